// The report goes to an open_memstream buffer, so nothing touches the disk;
// standard output is redirected at the descriptor level, since the code
// under test prints through stdio's stdout.
#include "report_capture.h"

#include <unistd.h>

#include <cstdlib>

namespace testkit {

std::string CaptureReport(const std::function<void(FILE*)>& write)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    write(f);
    // Closing brings `text` and `size` up to date, so they are read only afterwards; the buffer is
    // then the caller's to free.
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

std::string CaptureStdout(const std::function<void()>& fn)
{
    // Text still buffered from before must leave for the real standard output, or it would turn up
    // in the capture.
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    const int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    // Flushed while descriptor 1 still points at the file; after the restore, buffered output of
    // `fn` would miss the capture.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string s;
    // The duplicated descriptor shares its file offset with `tmp`, so the position is at the end
    // of what was printed.
    std::rewind(tmp);
    // `ch` is an int so that a byte 0xFF stays distinct from EOF.
    for (int ch; (ch = std::fgetc(tmp)) != EOF;)
        s.push_back(static_cast<char>(ch));
    std::fclose(tmp);
    return s;
}

// Lines run by window, five lengths to each, so index 7 (5 + 2) is the Medium length in the Medium
// window, "(13)[3]".
std::string StatisticsText(int fullLiterals, int flushHeuristic, const std::array<int, 15>& matches)
{
    static const char* const kMatchLines[15] = {
        "NumberOf(Tiny)Matches[Short]Window (4)[2]: ",    "NumberOf(Short)Matches[Short]Window (8)[2]: ",
        "NumberOf(Medium)Matches[Short]Window (12)[2]: ", "NumberOf(Long)Matches[Short]Window (16)[2]: ",
        "NumberOf(MaxLong)Matches[Short]Window (24)[2]: ", "NumberOf(Tiny)Matches[Medium]Window (5)[3]: ",
        "NumberOf(Short)Matches[Medium]Window (9)[3]: ",  "NumberOf(Medium)Matches[Medium]Window (13)[3]: ",
        "NumberOf(Long)Matches[Medium]Window (17)[3]: ",  "NumberOf(MaxLong)Matches[Medium]Window (24)[3]: ",
        "NumberOf(Tiny)Matches[Long]Window (6)[4]: ",     "NumberOf(Short)Matches[Long]Window (10)[4]: ",
        "NumberOf(Medium)Matches[Long]Window (14)[4]: ",  "NumberOf(Long)Matches[Long]Window (18)[4]: ",
        "NumberOf(MaxLong)Matches[Long]Window (24)[4]: ",
    };
    std::string s = "NumberOfFullLiterals (lower-the-better): " + std::to_string(fullLiterals) + "\n" +
                    "NumberOfFlushLiteralsHeuristic (bigger-the-better): " + std::to_string(flushHeuristic) +
                    "\nLegend: WindowSizes: 1/2/3/4=Tiny/Short/Medium/Long\n";
    for (int k = 0; k < 15; k++)
        s += kMatchLines[k] + std::to_string(matches[static_cast<size_t>(k)]) + "\n";
    return s;
}

}  // namespace testkit
