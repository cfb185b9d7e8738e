/*
 * report.cpp - formatting of the encoder's progress line and statistics.
 *
 * The progress line ends in a carriage return so that the next one overwrites
 * it on a console; the final line ends in a newline and keeps the spinner that
 * the next progress line would have shown. The match lines come in the order
 * of MatchKind, each naming its length class and window class and
 * printing length, token size and count.
 *
 * The ratio of an empty input is 0 / 0. It is produced as a positive quiet NaN
 * rather than by dividing, so that every compiler prints it as "nan" (a NaN
 * computed at run time on x86 carries the sign bit and would print "-nan").
 */
#include "encode/report.h"

#include <cmath>

static const char* const kSpinner[4] = {"|", "/", "-", "\\"};

/* Length-class and window-class names of the fifteen kinds, in print order. */
static const char* const kLengthClass[5] = {"Tiny", "Short", "Medium", "Long", "MaxLong"};
static const char* const kWindowClass[3] = {"Short", "Medium", "Long"};

namespace kestruvan {

void ReportStart(Report* report, FILE* file, uint32_t srcLen)
{
    report->file = file;
    report->srcLen = srcLen;
    report->previousLow16 = 0;
    report->spinnerIndex = 0;
    report->NumberOfFullLiterals = 0;
    report->NumberOfFlushLiteralsHeuristic = 0;
    for (uint32_t k = 0; k < KESTRUVAN_MATCH_KINDS; k++)
        report->matchCounts[k] = 0;
}

/* Percentage done, multiplied before it is divided, all in single precision.
 * p + 1 and srcLen + 1 are formed in 64 bits so that neither wraps. */
static int32_t PercentDone(uint32_t p, uint32_t srcLen)
{
    const float done = static_cast<float>(static_cast<uint64_t>(p) + 1) * 100.0f;
    return static_cast<int32_t>(done / static_cast<float>(static_cast<uint64_t>(srcLen) + 1));
}

static double CompressionRatio(uint32_t p, uint32_t out)
{
    if (out == 0)
        return static_cast<double>(NAN); /* only for p == 0: the empty input */
    return static_cast<double>(static_cast<float>(p) / static_cast<float>(out));
}

void ReportProgressLine(Report* report, uint32_t p, uint32_t out)
{
    if (report->file == nullptr)
        return;
    std::fprintf(report->file,
                 "%s; Each rotation means 64KB are encoded; Done %d%%; Compression Ratio: %.2f:1  \r",
                 kSpinner[report->spinnerIndex], static_cast<int>(PercentDone(p, report->srcLen)),
                 CompressionRatio(p, out));
    report->spinnerIndex = (report->spinnerIndex + 1) & 3;
}

void ReportFinal(const Report* report, uint32_t p, uint32_t out)
{
    FILE* const f = report->file;
    if (f == nullptr)
        return;
    std::fprintf(f,
                 "%s; Each rotation means 64KB are encoded; Done %d%%; Compression Ratio: %.2f:1  \n",
                 kSpinner[report->spinnerIndex], 100, CompressionRatio(p, out));
    std::fprintf(f, "NumberOfFullLiterals (lower-the-better): %d\n",
                 static_cast<int>(report->NumberOfFullLiterals));
    std::fprintf(f, "NumberOfFlushLiteralsHeuristic (bigger-the-better): %d\n",
                 static_cast<int>(report->NumberOfFlushLiteralsHeuristic));
    std::fputs("Legend: WindowSizes: 1/2/3/4=Tiny/Short/Medium/Long", f);
    std::fputc('\n', f);
    for (uint32_t k = 0; k < KESTRUVAN_MATCH_KINDS; k++) {
        const uint32_t tokenSize = k / 5 + 2;
        const uint32_t lengthClass = k % 5;
        const uint32_t matchLength = lengthClass == 4 ? 24 : tokenSize + 2 + 4 * lengthClass;
        std::fprintf(f, "NumberOf(%s)Matches[%s]Window (%d)[%d]: %d\n", kLengthClass[lengthClass],
                     kWindowClass[tokenSize - 2], static_cast<int>(matchLength),
                     static_cast<int>(tokenSize), static_cast<int>(report->matchCounts[k]));
    }
}

}  // namespace kestruvan
