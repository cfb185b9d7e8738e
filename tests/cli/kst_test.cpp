// The program kst as a user meets it: run in a fresh temporary folder
// with files, standard input, pipelines through /bin/sh and a
// pseudo-terminal, and judged by its exit status, its two output streams and
// the files it leaves behind. Frames written by the program are checked
// against the bare stream the program Kestruvan writes for the same data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Kestruvan_Lumbrel.h"
#include "format/tokens.h"
#include "generators.h"
#include "program_runner.h"
#include "sanitizers.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testkit::IoResult;
using testkit::ReadBytes;
using testkit::WriteBytes;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool HasMagic(const Bytes& b)
{
    return b.size() >= 4 && std::memcmp(b.data(), KESTRUVAN_FRAME_MAGIC, 4) == 0;
}

// What a terminal showed, and how the program ended.
struct PtyResult {
    int status = -1;
    std::string screen;
};

// Runs `exe` with `args` in `dir` on a pseudo-terminal: standard error is the
// terminal, and so are standard input and output unless files are named for
// them.
PtyResult RunOnTerminal(const char* exe, const fs::path& dir, const std::vector<std::string>& args,
                        const fs::path& stdinFile = {}, const fs::path& stdoutFile = {})
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(101);
        if (!stdinFile.empty()) {
            const int fd = open(stdinFile.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(102);
        }
        if (!stdoutFile.empty()) {
            const int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(102);
        }
        testkit::ExecProgram(exe, args);
    }
    PtyResult r;
    if (pid < 0)
        return r;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the child has gone and closed the terminal
        r.screen.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

// Whether the library reports progress at all (the program can show only
// what it is told).
bool LibraryReportsProgress()
{
    const Bytes data = testgen::TextLike(1 << 16, 1);
    Bytes out(Kestruvan_CompressBound(data.size()));
    int calls = 0;
    Kestruvan_CompressOptions o{};
    o.progress = [](void* opaque, Kestruvan_Stage, uint64_t, uint64_t) { ++*static_cast<int*>(opaque); };
    o.progressOpaque = &calls;
    size_t n = 0;
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), data.data(), data.size(), &o, &n), KESTRUVAN_OK);
    return calls > 0;
}

// A single-quoted word for /bin/sh.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class KstCli : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kst-cli");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    IoResult Run(const std::vector<std::string>& args, const std::string& input = {})
    {
        return testkit::RunWithInput(KESTRUVAN_CLI_EXE, dir_, args, input);
    }
    // A shell command line with $K standing for the program and $OLD for Kestruvan.
    IoResult Shell(const std::string& script)
    {
        return testkit::RunWithInput("/bin/sh", dir_,
                                     {"-c", "K=" + Quote(KESTRUVAN_CLI_EXE) + "; OLD=" + Quote(KESTRUVAN_EXE) +
                                                "; " + script});
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    void Put(const std::string& name, const Bytes& data) { WriteBytes(Path(name), data); }
    Bytes Get(const std::string& name) const { return ReadBytes(Path(name)); }
    bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Path(name))); }
    std::vector<std::string> Listing() const { return testkit::Listing(dir_); }

    fs::path dir_;
};

struct Sample {
    const char* name;
    Bytes data;
};

std::vector<Sample> Samples()
{
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"text", testgen::TextLike(50000, 7)},
        {"random", testgen::RandomBytes(20000, 256, 8)},
        {"periodic", testgen::Periodic(30000, 13, 9)},
    };
}

// --------------------------------------------------------------------------
// Round trips through files, standard output and standard input

TEST_F(KstCli, CompressesIntoFramesAndRestoresThemExactly)
{
    for (const Sample& s : Samples()) {
        SCOPED_TRACE(s.name);
        Put("f", s.data);
        IoResult r = Run({"f"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Get("f"), s.data) << "the input is kept";
        const Bytes frame = Get("f.kst");
        EXPECT_TRUE(HasMagic(frame));

        // -c writes the same frame to standard output; -dc and -t read it.
        r = Run({"-c", "f"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(AsBytes(r.out), frame);
        r = Run({"-dc", "f.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(AsBytes(r.out), s.data);
        r = Run({"-t", "f.kst"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");

        // -d restores the file under its own name.
        fs::remove(Path("f"));
        r = Run({"-d", "f.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Get("f"), s.data);
        EXPECT_TRUE(Exists("f.kst"));
        EXPECT_EQ(Listing(), (std::vector<std::string>{"f", "f.kst"}));
        fs::remove(Path("f"));
        fs::remove(Path("f.kst"));
    }
}

// Standard input open on a regular file has a size: what lies past its
// offset. The frame states it, as that of the file named would.
TEST_F(KstCli, StandardInputOnAFileStatesTheSizeLeftInIt)
{
    const Bytes data = testgen::TextLike(100000, 37);
    Put("m", data);
    Put("t", Bytes(data.begin() + 1000, data.end()));
    const IoResult r = Shell("\"$K\" -B 4K < m > in.kst && \"$K\" -B 4K -o m.kst m && "
                             "{ dd bs=1000 count=1 of=/dev/null 2>/dev/null; \"$K\" -B 4K; } < m > tail.kst && "
                             "\"$K\" -B 4K -o t.kst t && \"$K\" -dc tail.kst | cmp - t && echo ok");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_TRUE(Get("in.kst") == Get("m.kst"));
    EXPECT_TRUE(Get("tail.kst") == Get("t.kst"));
}

// Files whose size says nothing of their data (those of /proc report 0, of
// /sys a page) are read to their end, into a frame that states no content
// size; an empty file still gets the frame of an empty input with its size,
// as the library writes it.
TEST_F(KstCli, AFileThatReportsNoSizeIsReadToItsEnd)
{
    const IoResult r = Shell("\"$K\" -c /proc/version | \"$K\" -d | cmp - /proc/version; echo $?; "
                             "\"$K\" -o v.kst /proc/version && \"$K\" -dc v.kst | cmp - /proc/version; echo $?; "
                             "\"$K\" -lv v.kst | grep -c 'content size not stated'; "
                             "f=/sys/kernel/mm/transparent_hugepage/enabled; [ -r $f ] || f=/sys/power/state; "
                             "[ -r $f ] || f=/proc/version; \"$K\" -c $f | \"$K\" -d | cmp - $f; echo $?");
    EXPECT_EQ(r.out, "0\n0\n1\n0\n");
    EXPECT_EQ(r.err, "");

    Put("e", {});
    ASSERT_EQ(Run({"e"}).status, 0);
    Bytes library(Kestruvan_FrameBound(0));
    size_t size = 0;
    ASSERT_EQ(Kestruvan_CompressFrame(library.data(), library.size(), nullptr, 0, nullptr, &size), KESTRUVAN_OK);
    library.resize(size);
    EXPECT_EQ(Get("e.kst"), library);
}

TEST_F(KstCli, RawIsKestruvansFileAndTheFrameHoldsTheSameStream)
{
    for (const Sample& s : Samples()) {
        SCOPED_TRACE(s.name);
        fs::create_directory(Path("old"));
        WriteBytes(Path("old") / "f", s.data);
        ASSERT_EQ(testkit::RunWithInput(KESTRUVAN_EXE, Path("old"), {"f"}).status, 0);
        const Bytes stream = ReadBytes(Path("old") / "f.Kestruvan");

        Put("f", s.data);
        ASSERT_EQ(Run({"--parse=definition", "--raw", "f"}).status, 0);
        EXPECT_EQ(Get("f.Kestruvan"), stream);
        ASSERT_EQ(Run({"--parse=definition", "f"}).status, 0);
        // Data of one block: its token block holds the very stream (unless a
        // run or the data itself is smaller).
        const Bytes frame = Get("f.kst");
        constexpr size_t kHead = KESTRUVAN_FRAME_HEADER_MAX;
        constexpr size_t kBlock = KESTRUVAN_BLOCK_HEADER_SIZE;
        constexpr size_t kEnd = KESTRUVAN_FRAME_END_SIZE;
        if (s.data.empty()) {
            EXPECT_EQ(frame.size(), kHead + kEnd);
        } else if (frame.at(kHead) == 0) {
            ASSERT_EQ(frame.size(), kHead + kBlock + stream.size() + kEnd);
            EXPECT_EQ(Bytes(frame.begin() + kHead + kBlock, frame.end() - kEnd), stream);
        } else {
            EXPECT_TRUE(stream.size() >= s.data.size() || frame.size() == kHead + kBlock + 1 + kEnd);
        }

        // A bare stream decodes too, and -v says it cannot be verified.
        IoResult r = Run({"-dcv", "f.Kestruvan"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(AsBytes(r.out), s.data);
        EXPECT_NE(r.err.find("kst: f.Kestruvan: a bare stream: it holds no checksum, so it cannot be verified"),
                  std::string::npos)
            << r.err;
        r = Run({"-t", "f.Kestruvan"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        fs::remove(Path("f"));
        ASSERT_EQ(Run({"-d", "f.Kestruvan"}).status, 0);
        EXPECT_EQ(Get("f"), s.data);
        fs::remove_all(Path("old"));
        for (const char* n : {"f", "f.kst", "f.Kestruvan"})
            fs::remove(Path(n));
    }
}

TEST_F(KstCli, StandardInputGoesToStandardOutput)
{
    const Bytes data = testgen::TextLike(40000, 3);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-"}, {"-c", "-"}}) {
        IoResult c = Run(args, AsString(data));
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_TRUE(HasMagic(AsBytes(c.out)));
        std::vector<std::string> d = args;
        d.insert(d.begin(), "-d");
        IoResult r = Run(d, c.out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(AsBytes(r.out), data);
        EXPECT_EQ(Listing(), std::vector<std::string>{});
    }
    // -o names a file for what standard input gives.
    IoResult r = Run({"-o", "x.kst"}, AsString(data));
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"-d", "-o", "y"}, AsString(Get("x.kst")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get("y"), data);
    // Standard input holding a bare stream is read as one when --raw says so;
    // without it, bytes with no frame's magic are refused.
    r = Run({"--raw"}, AsString(data));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(HasMagic(AsBytes(r.out)));
    const std::string stream = r.out;
    r = Run({"-d", "--raw"}, stream);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(AsBytes(r.out), data);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-d"}, {"-t"}, {"-l"}, {"-dc", "-"}}) {
        SCOPED_TRACE(args[0]);
        for (const std::string& input : {stream, std::string(93522, '\0')}) {
            r = Run(args, input);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kst: stdin: not a .kst frame\n");
        }
    }
    EXPECT_EQ(Listing(), (std::vector<std::string>{"x.kst", "y"}));
}

TEST_F(KstCli, PipelinesRestoreExactly)
{
    fs::create_directories(Path("tree/sub"));
    WriteBytes(Path("tree/a.txt"), testgen::TextLike(70000, 11));
    WriteBytes(Path("tree/sub/b.bin"), testgen::RandomBytes(30000, 256, 12));
    WriteBytes(Path("tree/sub/empty"), {});
    IoResult r = Shell("tar cf orig.tar tree && tar tf orig.tar > want &&"
                       " tar cf - tree | \"$K\" | \"$K\" -d | tar tf - > got && cmp want got &&"
                       " tar cf - tree | \"$K\" | \"$K\" -d | cmp - orig.tar &&"
                       " \"$K\" -c orig.tar > x && \"$K\" -dc x > y && cmp y orig.tar &&"
                       " mkdir back && \"$K\" < orig.tar | \"$K\" -d | (cd back && tar xf -) &&"
                       " diff -r tree back/tree && echo done");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done\n") << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(KstCli, SeveralFilesGoToStandardOutputAsConcatenatedFrames)
{
    const Bytes a = testgen::TextLike(20000, 21), b = testgen::RandomBytes(5000, 4, 22);
    Put("a", a);
    Put("b", b);
    IoResult r = Run({"-c", "a", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    Put("ab.kst", AsBytes(r.out));
    r = Run({"-d", "ab.kst"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(Get("ab"), both);
}

// Concatenated frames are decoded, checked and written one after another:
// the output is the data of every frame in turn, whatever their sizes
// (empty ones among them), and -t and -l take them the same way. A damaged
// or foreign frame after good ones fails the whole file.
TEST_F(KstCli, ConcatenatedFramesAreTakenFrameByFrame)
{
    const Bytes big = testgen::TextLike(300000, 23), small = testgen::RandomBytes(700, 256, 24), none;
    struct Case {
        const char* name;
        std::vector<const Bytes*> parts;
    };
    const Case cases[] = {
        {"small then big", {&small, &big}},
        {"big then small", {&big, &small}},
        {"empty frames between", {&none, &big, &none, &none, &small, &none}},
        {"only empty frames", {&none, &none}},
        {"three the same", {&small, &small, &small}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frames, want;
        for (const Bytes* part : c.parts) {
            Put("p", *part);
            const IoResult r = Run({"-c", "p"});
            ASSERT_EQ(r.status, 0) << r.err;
            frames.insert(frames.end(), r.out.begin(), r.out.end());
            want.insert(want.end(), part->begin(), part->end());
        }
        fs::remove(Path("p"));
        Put("cat.kst", frames);
        IoResult r = Run({"-d", "cat.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Get("cat") == want);
        r = Run({"-dc"}, AsString(frames));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(AsBytes(r.out) == want);
        r = Run({"-tv", "cat.kst"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "kst: cat.kst: OK (" + std::to_string(want.size()) + " bytes, checksum verified)\n");
        r = Run({"-lv", "cat.kst"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string decodedColumn = std::string(" ").append(std::to_string(want.size())).append("  ");
        EXPECT_NE(r.out.find(decodedColumn), std::string::npos) << r.out;

        // The last frame damaged, or followed by bytes that are no frame.
        for (const bool garbage : {false, true}) {
            Bytes bad = frames;
            if (garbage)
                bad.insert(bad.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            else
                bad[bad.size() - 1] ^= 0x40;
            fs::remove(Path("cat"));
            Put("cat.kst", bad);
            // -l reads headers only: a damaged content checksum is -t's.
            for (const char* mode : {"-d", "-t", "-l"}) {
                if (!garbage && std::string(mode) == "-l")
                    continue;
                r = Run({mode, "cat.kst"});
                EXPECT_EQ(r.status, 1) << mode;
                EXPECT_EQ(r.err.rfind("kst: cat.kst: damaged frame: ", 0), 0u) << r.err;
                EXPECT_EQ(Listing(), std::vector<std::string>{"cat.kst"});
            }
            // Standard output has had the blocks checked before the fault
            // (each block's own checksum held): all of them before bytes
            // that are no frame, and a prefix of the data before a damaged
            // content checksum.
            r = Run({"-dc", "cat.kst"});
            EXPECT_EQ(r.status, 1);
            const Bytes out = AsBytes(r.out);
            if (garbage) {
                EXPECT_TRUE(out == want) << out.size() << " bytes";
            } else {
                EXPECT_LE(out.size(), want.size());
                EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin())) << "a prefix of the data";
            }
        }
        fs::remove(Path("cat.kst"));
    }
}

// Where the data may not go as asked, the run fails and says why, and
// nothing is left behind: standard output closed, a file size limit (the
// program ignores SIGXFSZ so that the write fails and the cleanup runs), a
// pipe closed by its reader. Files the program opens for itself still never
// become its standard output. Each case is a shell line that ends by
// printing the program's status; $K is the program.
TEST_F(KstCli, DataThatCannotBeDeliveredFailsTheRun)
{
    Put("a", testgen::TextLike(20000, 33));
    Put("r", testgen::RandomBytes(1 << 20, 256, 34));
    ASSERT_EQ(Run({"a"}).status, 0);
    ASSERT_EQ(Run({"r"}).status, 0);
    struct Case {
        const char* script;
        const char* status;
        const char* err;
    };
    const Case cases[] = {
        {"\"$K\" -c a >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -dc a.kst >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" < a >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -d < a.kst >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -l a.kst >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -l a.kst > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
        {"\"$K\" -lv a.kst > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
        {"\"$K\" --help > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
        {"\"$K\" -f -o /dev/stdout a >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -d -f -o /dev/fd/1 a.kst >&-; echo $?", "1\n", "kst: stdout: Bad file descriptor\n"},
        {"\"$K\" -d -o /dev/stderr a.kst 2>&-; echo $?", "1\n", ""},
        {"\"$K\" -d <&-; echo $?", "1\n", "kst: stdin: Bad file descriptor\n"},
        {"\"$K\" -f -c /dev/stdin <&- > /dev/null; echo $?", "1\n", "kst: /dev/stdin: Bad file descriptor\n"},
        {"\"$K\" -c - <&-; echo $?", "1\n", "kst: stdin: Bad file descriptor\n"},
        {"\"$K\" -o x.kst a >&-; echo $?", "0\n", ""},
        {"\"$K\" -d -o x a.kst >&- 2>&-; echo $?", "0\n", ""},
        {"(ulimit -f 20; \"$K\" -o x.kst r; echo $?)", "1\n", "kst: x.kst: File too large\n"},
        {"(ulimit -f 20; \"$K\" -d -o x r.kst; echo $?)", "1\n", "kst: x: File too large\n"},
        {"(ulimit -f 20; \"$K\" --raw -o x.Kestruvan r; echo $?)", "1\n", "kst: x.Kestruvan: File too large\n"},
        {"{ \"$K\" -c r; echo $? > st; } | head -c1 > /dev/null; cat st", "1\n", "kst: stdout: Broken pipe\n"},
        {"{ \"$K\" -dc r.kst; echo $? > st; } | head -c1 > /dev/null; cat st", "1\n",
         "kst: stdout: Broken pipe\n"},
        // The files after it would fail the same way: not tried, one message.
        {"{ \"$K\" -dc r.kst r.kst r.kst; echo $? > st; } | head -c1 > /dev/null; cat st", "1\n",
         "kst: stdout: Broken pipe\n"},
        {"{ \"$K\" -c r a r; echo $? > st; } | head -c1 > /dev/null; cat st", "1\n", "kst: stdout: Broken pipe\n"},
        // So for any write to standard output that failed.
        {"\"$K\" -l a.kst r.kst a.kst > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
        {"\"$K\" -c a r a > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
        {"\"$K\" -dc a.kst r.kst > /dev/full; echo $?", "1\n", "kst: stdout: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const IoResult r = Shell(c.script);
        EXPECT_EQ(r.out, c.status);
        EXPECT_EQ(r.err, c.err);
        fs::remove(Path("st"));
        const std::vector<std::string> want = std::string(c.status) == "0\n"
                                                  ? std::vector<std::string>{"a", "a.kst", "r", "r.kst", "x"}
                                                  : std::vector<std::string>{"a", "a.kst", "r", "r.kst"};
        std::vector<std::string> got = Listing();
        if (std::string(c.status) == "0\n") {
            EXPECT_EQ(got.size(), 5u);
            fs::remove(Path("x"));
            fs::remove(Path("x.kst"));
        } else {
            EXPECT_EQ(got, want) << "no partial or temporary file";
        }
    }
}

// -o naming the standard output or error itself (here links to
// /proc/self/fd/1 and /proc/self/fd/2, as /dev/stdout and /dev/stderr are)
// writes to it, with or without -f, whether it is a file or a pipe; the link
// is never replaced by a file. /dev/null stays a name of its own when
// standard output is closed.
TEST_F(KstCli, AnOutputNamingAStandardStreamWritesThere)
{
    const Bytes data = testgen::TextLike(20000, 36);
    Put("a", data);
    ASSERT_EQ(Run({"a"}).status, 0);
    fs::create_symlink("/proc/self/fd/1", Path("out"));
    fs::create_symlink("/proc/self/fd/2", Path("err"));
    const char* const scripts[] = {
        "\"$K\" -d -o out a.kst > got; echo $?",
        "\"$K\" -d -f -o out a.kst > got; echo $?",
        "\"$K\" -d -f -o out a.kst | cat > got; echo $?",
        "\"$K\" -f -o out a > got.kst && \"$K\" -dc got.kst > got; echo $?",
        "\"$K\" -d -f -o err a.kst 2> got; echo $?",
        "\"$K\" -f -o err a 2> got.kst && \"$K\" -dc got.kst > got; echo $?",
        "\"$K\" -f -o /dev/null a >&- && \"$K\" -dc a.kst > got; echo $?",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const IoResult r = Shell(script);
        EXPECT_EQ(r.out, "0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Get("got") == data);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("out"))));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("err"))));
        fs::remove(Path("got"));
        fs::remove(Path("got.kst"));
    }
}

// Names of the standard streams (links to /proc/self/fd/N, as /dev/stdin
// is) are no data when the stream was closed, for either program: they read
// as nothing and are never written as files; standard input is never an
// output, and its link is never replaced.
TEST_F(KstCli, NamesOfStandardStreamsAreNotFiles)
{
    Put("a", testgen::TextLike(5000, 39));
    for (int fd : {0, 1, 2})
        fs::create_symlink("/proc/self/fd/" + std::to_string(fd), Path("fd" + std::to_string(fd)));
    struct Case {
        const char* script;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"\"$OLD\" fd0 <&-; echo $?", "Kestruvan: Can't open 'fd0' file: it is not a regular file.\n13\n", ""},
        {"\"$K\" -f -c fd0 <&- > /dev/null; echo $?", "1\n", "kst: fd0: Bad file descriptor\n"},
        {"\"$K\" -f -o x.kst fd1 >&- 2> err; echo $? >&2; cat err >&2", "", "1\nkst: fd1: Bad file descriptor\n"},
        {"\"$K\" -f -o x.kst fd2 2>&-; echo $?", "1\n", ""},
        {"\"$K\" -f -o fd0 a < a; echo $?", "1\n", "kst: fd0: is the standard input; not written (use -o FILE or -c)\n"},
        {"\"$K\" -f -o fd0 a <&-; echo $?", "1\n", "kst: fd0: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const IoResult r = Shell(c.script);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.err);
        fs::remove(Path("err"));
        EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "fd0", "fd1", "fd2"})) << "no output";
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("fd0"))));
    }
}

// Standard output open on the input itself (appended to, or opened for
// reading and writing) is refused before anything is written, as cat does:
// the file stays as it was.
TEST_F(KstCli, StandardOutputOntoTheInputIsRefused)
{
    Put("a", testgen::TextLike(30000, 41));
    ASSERT_EQ(Run({"-k", "a"}).status, 0);
    const Bytes plain = Get("a"), frame = Get("a.kst");
    const struct {
        const char* script;
        const char* err;
    } cases[] = {
        {"\"$K\" -f -c a >> a; echo $?", "kst: a: input and output are the same file\n"},
        {"\"$K\" -f -c a 1<> a; echo $?", "kst: a: input and output are the same file\n"},
        {"\"$K\" -c < a >> a; echo $?", "kst: stdin: input and output are the same file\n"},
        {"\"$K\" -d -f -c a.kst >> a.kst; echo $?", "kst: a.kst: input and output are the same file\n"},
        {"\"$K\" -d < a.kst >> a.kst; echo $?", "kst: stdin: input and output are the same file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const IoResult r = Shell(c.script);
        EXPECT_EQ(r.out, "1\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(Get("a") == plain);
        EXPECT_TRUE(Get("a.kst") == frame);
    }
}

// A block that the memory limit cannot hold fails its file with one message
// and leaves no output; the next file, in smaller blocks, is still done.
TEST_F(KstCli, NoMemoryForABlockFailsTheFileCleanly)
{
#ifdef KESTRUVAN_UNDER_ASAN_OR_TSAN
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit gives";
#else
    Put("a", testgen::TextLike(3 << 20, 42));
    const IoResult r = Shell("ulimit -v 400000; \"$K\" -B 1G a; echo $?; \"$K\" -B 1M -o b.kst a; echo $?");
    EXPECT_EQ(r.out, "1\n0\n");
    EXPECT_EQ(r.err, "kst: a: out of memory for a block of 1073741824 bytes\n");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b.kst"}));
    EXPECT_EQ(Run({"-t", "b.kst"}).status, 0);
#endif
}

// A system that gives no thread fails the file with the reason, leaves no
// temporary file, and the next file is still tried. Run as an unprivileged
// user (root is not held to the process limit), with a limit of one process,
// which the program's own main thread already takes.
TEST_F(KstCli, NoThreadToStartFailsTheFileCleanly)
{
#ifdef KESTRUVAN_UNDER_ASAN_OR_TSAN
    GTEST_SKIP() << "the sanitizer's own threads need what the limit takes";
#else
    Put("a", testgen::TextLike(200000, 38));
    ASSERT_EQ(Run({"a"}).status, 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    struct Case {
        const char* args;
        const char* err;
    };
    const Case cases[] = {
        {"-f -o x.kst a", "kst: a: cannot start a thread: Resource temporarily unavailable\n"},
        {"-9 -f -o x.kst a", "kst: a: cannot start a thread: Resource temporarily unavailable\n"},
        {"-d -f -o x a.kst", "kst: a.kst: cannot start a thread: Resource temporarily unavailable\n"},
        {"-t a.kst a.kst", "kst: a.kst: cannot start a thread: Resource temporarily unavailable\n"
                           "kst: a.kst: cannot start a thread: Resource temporarily unavailable\n"},
        {"-c a", "kst: a: cannot start a thread: Resource temporarily unavailable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const IoResult r = Shell(as + "bash -c 'ulimit -u 1; exec \"$0\" " + c.args + "' \"$K\"; echo $?");
        EXPECT_EQ(r.out, "1\n") << "no partial frame on standard output either";
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "a.kst"})) << "no partial or temporary file";
    }
#endif
}

// A FIFO given without -f is refused from its name, unopened: a writer
// waiting on it stays waiting, and its data goes to the next reader (were
// the writer released, the reader would wait for no one: hence the timeout).
TEST_F(KstCli, ARefusedFifoIsNotOpened)
{
    Put("a", testgen::TextLike(50000, 37));
    ASSERT_EQ(mkfifo(Path("ff").c_str(), 0600), 0);
    const IoResult r =
        Shell("(cat a > ff; echo \"writer $?\" > w) & sleep 0.2; \"$K\" ff; echo $?; timeout 10 cat ff > got; wait; cat w");
    EXPECT_EQ(r.out, "1\nwriter 0\n");
    EXPECT_EQ(r.err, "kst: ff: not a regular file; ignored (use -f to read it)\n");
    EXPECT_TRUE(Get("got") == Get("a"));
}

// An existing target that is not a regular file is written into, as zstd
// does, never replaced by a file (as root, -f -o /dev/null must not end
// /dev/null): a device node and a FIFO made here.
TEST_F(KstCli, DevicesAndFifosAsTargetsAreWrittenNotReplaced)
{
    Put("a", testgen::TextLike(20000, 35));
    ASSERT_EQ(Run({"a"}).status, 0);
    const Bytes frame = Get("a.kst");
    struct Case {
        std::vector<std::string> args;
        Bytes data;  // what reaches the FIFO's reader
    };
    const Case cases[] = {
        {{"-f", "-o", "node", "a"}, frame},
        {{"-d", "-f", "-o", "node", "a.kst"}, Get("a")},
        {{"-f", "--rm", "-o", "node", "a"}, frame},  // the input stays: no file holds the data
    };
    const bool haveNode = mknod(Path("nul").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (!haveNode)
        std::printf("mknod is not permitted here: the device node's cases are left out\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1] + " " + c.args[0]);
        if (haveNode) {
            fs::rename(Path("nul"), Path("node"));
            const IoResult r = Run(c.args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            struct stat st;
            ASSERT_EQ(lstat(Path("node").c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node is still one";
            EXPECT_EQ(st.st_rdev, makedev(1, 3));
            fs::rename(Path("node"), Path("nul"));
        }
        ASSERT_EQ(mkfifo(Path("node").c_str(), 0600), 0);
        std::string command = "cat node > got & \"$K\"";
        for (const std::string& arg : c.args)
            command.append(" ").append(Quote(arg));
        const IoResult r = Shell(command + "; echo $?; wait");
        EXPECT_EQ(r.out, "0\n") << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Get("got") == c.data);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Path("node"))));
        fs::remove(Path("node"));
        fs::remove(Path("got"));
        EXPECT_TRUE(Exists("a")) << "--rm keeps an input whose data went into a node";
        std::vector<std::string> want = {"a", "a.kst"};
        if (haveNode)
            want.push_back("nul");
        EXPECT_EQ(Listing(), want);
    }
    // Without -f the node is refused like any existing file.
    ASSERT_EQ(mkfifo(Path("node").c_str(), 0600), 0);
    const IoResult r = Run({"-o", "node", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst: node: already exists; not overwritten (use -f to overwrite)\n");
    fs::remove(Path("node"));
    // Standard input on the same device is no reason to refuse it (as
    // under xargs, cron or ssh -n): every name of /dev/null is one node.
    for (const char* script : {"\"$K\" -d -f -o /dev/null a.kst < /dev/null > out; echo $?",
                               "\"$K\" -f -o /dev/null a < /dev/null > out; echo $?"}) {
        SCOPED_TRACE(script);
        const IoResult n = Shell(script);
        EXPECT_EQ(n.out, "0\n");
        EXPECT_EQ(n.err, "");
        EXPECT_TRUE(Get("out").empty());
        fs::remove(Path("out"));
    }
}

// A regular file whose size is over the bare stream's limit is refused from
// its size alone, before it is read (a sparse file here); frames have no
// limit, and a file that is no frame is refused from its first bytes.
TEST_F(KstCli, InputsOverTheLimitAreRefusedUnread)
{
    for (const char* name : {"huge", "huge.kst"}) {
        SCOPED_TRACE(name);
        const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool made = ftruncate(fd, off_t{3} << 30) == 0;
        close(fd);
        if (!made) {
            std::printf("no sparse file of 3 GiB here\n");
            return;
        }
    }
    IoResult r = Run({"--raw", "huge"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst: huge: too large: 3221225472 bytes, more than the " +
                         std::to_string(KESTRUVAN_MAX_DECODED_SIZE) + " bytes a bare stream holds\n");
    r = Run({"-t", "huge.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst: huge.kst: not a .kst frame\n");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"huge", "huge.kst"}));
}

// Both programs ignore SIGPIPE: a write to a pipe its reader has closed fails
// with EPIPE. Where that pipe carries the data (kst -c), the run fails
// (DataThatCannotBeDeliveredFailsTheRun); where it carries only Kestruvan's
// report, the file is the work and the run succeeds.
TEST_F(KstCli, ABrokenPipeFailsTheRunOnlyWhereItCarriesTheData)
{
    const Bytes data = testgen::TextLike(200000, 36);
    Put("f", data);
    IoResult r = Shell("{ \"$OLD\" f; echo $? > st; } | head -c1 > /dev/null; cat st");
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_EQ(r.err, "");
    r = Shell("{ \"$K\" -c f; echo $? > st; } | head -c1 > /dev/null; cat st");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "kst: stdout: Broken pipe\n");
    fs::remove(Path("f"));
    r = Shell("{ \"$OLD\" f.Kestruvan; echo $? > st; } | head -c1 > /dev/null; cat st");
    EXPECT_EQ(r.out, "0\n") << r.err;
    EXPECT_TRUE(Get("f") == data);
}

// --------------------------------------------------------------------------
// Options, one case each: arguments, files before, what must follow

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> before;  // files present: "a" (text), "a.kst" (its frame), "raw.Kestruvan", "odd"
    int status;
    std::vector<std::string> after;   // the folder afterwards
    const char* errPart;              // a part of standard error, or "" for none at all
};

std::vector<OptionCase> OptionCases()
{
    return {
        {"keeps the input", {"a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        {"--rm removes the input", {"--rm", "a"}, {"a"}, 0, {"a.kst"}, ""},
        {"-k keeps it after --rm", {"--rm", "-k", "a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        {"-d --rm removes the frame", {"-d", "--rm", "a.kst"}, {"a.kst"}, 0, {"a"}, ""},
        {"--rm with -c keeps the input", {"--rm", "-c", "a"}, {"a"}, 0, {"a"}, ""},
        {"-t writes nothing", {"-t", "--rm", "a.kst"}, {"a.kst"}, 0, {"a.kst"}, ""},
        {"-o names the output", {"-o", "out", "a"}, {"a"}, 0, {"a", "out"}, ""},
        {"-o - is standard output", {"-o", "-", "a"}, {"a"}, 0, {"a"}, ""},
        {"-d -o names the output", {"-d", "-o", "out", "a.kst"}, {"a.kst"}, 0, {"a.kst", "out"}, ""},
        {"existing output refused", {"a"}, {"a", "a.kst"}, 1, {"a", "a.kst"},
         "kst: a.kst: already exists; not overwritten (use -f to overwrite)\n"},
        {"-f replaces it", {"-f", "a"}, {"a", "a.kst"}, 0, {"a", "a.kst"}, ""},
        {"-d existing output refused", {"-d", "a.kst"}, {"a", "a.kst"}, 1, {"a", "a.kst"},
         "kst: a: already exists"},
        {"-d -f replaces it", {"-df", "a.kst"}, {"a", "a.kst"}, 0, {"a", "a.kst"}, ""},
        {"-d unknown suffix", {"-d", "odd"}, {"odd"}, 1, {"odd"},
         "kst: odd: unknown suffix (not .kst or .Kestruvan); use -o or -c to name the output\n"},
        {"-d unknown suffix with -o", {"-d", "-o", "out", "odd"}, {"odd"}, 0, {"odd", "out"}, ""},
        {"-d unknown suffix with -c", {"-dc", "odd"}, {"odd"}, 0, {"odd"}, ""},
        {"-d of a name that is only the suffix", {"-d", "sub/.kst"}, {"sub/", "sub/.kst"}, 1, {"sub"},
         "kst: sub/.kst: unknown suffix (not .kst or .Kestruvan); use -o or -c to name the output\n"},
        {"-d of a bare stream", {"-d", "raw.Kestruvan"}, {"raw.Kestruvan"}, 0, {"raw", "raw.Kestruvan"}, ""},
        {"-d of a plain file", {"-d", "-o", "out", "a"}, {"a"}, 1, {"a"}, "kst: a: not a .kst frame\n"},
        {"missing file", {"nothing"}, {}, 1, {}, "kst: nothing: No such file or directory\n"},
        {"a folder", {"sub"}, {"sub/"}, 1, {"sub"}, "kst: sub: Is a directory\n"},
        {"-q silences failures", {"-q", "nothing"}, {}, 1, {}, ""},
        {"-v tells what was done", {"-v", "a"}, {"a"}, 0, {"a", "a.kst"}, "kst: a: "},
        {"--verbose -t", {"--verbose", "--test", "a.kst"}, {"a.kst"}, 0, {"a.kst"},
         "kst: a.kst: OK (20000 bytes, checksum verified)\n"},
        {"same file in and out", {"-f", "-o", "a", "a"}, {"a"}, 1, {"a"},
         "kst: a: input and output are the same file\n"},
        {"empty .kst refused", {"-d", "e.kst"}, {"e.kst"}, 1, {"e.kst"}, "kst: e.kst: empty input"},
        {"empty bare stream", {"-d", "e.Kestruvan"}, {"e.Kestruvan"}, 0, {"e", "e.Kestruvan"}, ""},
        {"-z after -d compresses", {"-d", "-z", "a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        {"--output=", {"--output=out", "a"}, {"a"}, 0, {"a", "out"}, ""},
        {"--uncompress --stdout", {"--uncompress", "--stdout", "a.kst"}, {"a.kst"}, 0, {"a.kst"}, ""},
        {"--force", {"--force", "a"}, {"a", "a.kst"}, 0, {"a", "a.kst"}, ""},
        {"--rm --keep", {"--rm", "--keep", "a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        {"--quiet", {"--quiet", "-d", "odd"}, {"odd"}, 1, {"odd"}, ""},
        {"-T1", {"-T1", "a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        {"--threads=4", {"--threads=4", "a"}, {"a"}, 0, {"a", "a.kst"}, ""},
        // A .kst name, -t and -l need a frame: zeros are a valid bare stream
        // of nothing, never to be taken for one.
        {"-d --rm of zeros named .kst", {"-d", "--rm", "z.kst"}, {"z.kst"}, 1, {"z.kst"},
         "kst: z.kst: not a .kst frame\n"},
        {"-t of zeros", {"-t", "z.kst"}, {"z.kst"}, 1, {"z.kst"}, "kst: z.kst: not a .kst frame\n"},
        {"-l of zeros", {"-l", "z.kst"}, {"z.kst"}, 1, {"z.kst"}, "kst: z.kst: not a .kst frame\n"},
        {"-dc of zeros under another name", {"-dc", "odd0"}, {"odd0"}, 1, {"odd0"}, "kst: odd0: not a .kst frame\n"},
        {"-v tells why it is not a frame", {"-dv", "z.kst"}, {"z.kst"}, 1, {"z.kst"},
         "kst: z.kst: not a .kst frame (it does not begin with the magic number 4B B5 2F D1; a bare stream is read "
         "only from a .Kestruvan name or with --raw)\n"},
        {"--raw reads zeros as a bare stream", {"-d", "--raw", "z.kst"}, {"z.kst"}, 0, {"z", "z.kst"}, ""},
        {"-t of a bare stream named .kst", {"-t", "raw.kst"}, {"raw.kst"}, 1, {"raw.kst"},
         "kst: raw.kst: not a .kst frame\n"},
        {"-t --raw of it", {"-t", "--raw", "raw.kst"}, {"raw.kst"}, 0, {"raw.kst"}, ""},
        // Inputs gzip and zstd refuse without -f.
        {"a symbolic link is not followed", {"link"}, {"a", "link"}, 1, {"a", "link"},
         "kst: link: is a symbolic link; not followed (use -f to follow it)\n"},
        {"-f follows it", {"-f", "link"}, {"a", "link"}, 0, {"a", "link", "link.kst"}, ""},
        {"-d of a symbolic link", {"-d", "lk.kst"}, {"a.kst", "lk.kst"}, 1, {"a.kst", "lk.kst"},
         "kst: lk.kst: is a symbolic link; not followed"},
        {"a FIFO is not read", {"fifo"}, {"fifo"}, 1, {"fifo"},
         "kst: fifo: not a regular file; ignored (use -f to read it)\n"},
        {"a device is not read", {"-c", "/dev/zero"}, {}, 1, {}, "kst: /dev/zero: not a regular file; ignored"},
        {"--rm of a multiply-linked file", {"--rm", "a"}, {"a", "hard"}, 1, {"a", "hard"},
         "kst: a: has 1 other link; not processed, as --rm would remove only this name (use -f to go on)\n"},
        {"-d --rm of a multiply-linked frame", {"-d", "--rm", "a.kst"}, {"a.kst", "hard.kst"}, 1,
         {"a.kst", "hard.kst"}, "kst: a.kst: has 1 other link"},
        {"-f --rm removes that one name", {"-f", "--rm", "a"}, {"a", "hard"}, 0, {"a.kst", "hard"}, ""},
        {"without --rm links do not matter", {"a"}, {"a", "hard"}, 0, {"a", "a.kst", "hard"}, ""},
        // A compressed file again: refused, as the name shows it is done.
        {"a .kst is not compressed again", {"a.kst"}, {"a.kst"}, 1, {"a.kst"},
         "kst: a.kst: already has the .kst suffix; not compressed again (use -f to compress it anyway)\n"},
        {"-f compresses it again", {"-f", "a.kst"}, {"a.kst"}, 0, {"a.kst", "a.kst.kst"}, ""},
        {"--raw of a .Kestruvan", {"--raw", "raw.Kestruvan"}, {"raw.Kestruvan"}, 1, {"raw.Kestruvan"},
         "kst: raw.Kestruvan: already has the .Kestruvan suffix; not compressed again"},
        {"-c of a .kst is asked for", {"-c", "a.kst"}, {"a.kst"}, 0, {"a.kst"}, ""},
    };
}

TEST_F(KstCli, OptionsTable)
{
    const Bytes text = testgen::TextLike(20000, 31);
    for (const OptionCase& c : OptionCases()) {
        SCOPED_TRACE(c.name);
        testkit::RemoveTempFolder(dir_);
        fs::create_directory(dir_);
        Bytes frame, raw;
        {
            Put("a", text);
            ASSERT_EQ(Run({"a"}).status, 0);
            ASSERT_EQ(Run({"--raw", "a"}).status, 0);
            frame = Get("a.kst");
            raw = Get("a.Kestruvan");
            for (const char* n : {"a", "a.kst", "a.Kestruvan"})
                fs::remove(Path(n));
        }
        for (const std::string& b : c.before) {
            if (b == "a")
                Put(b, text);
            else if (b == "a.kst")
                Put(b, frame);
            else if (b == "raw.Kestruvan")
                Put(b, raw);
            else if (b == "odd" || b == "sub/.kst")
                Put(b, frame);
            else if (b == "z.kst" || b == "odd0")
                Put(b, Bytes(93522, 0));
            else if (b == "raw.kst")
                Put(b, raw);
            else if (b == "sub/")
                fs::create_directory(Path("sub"));
            else if (b == "link")
                fs::create_symlink("a", Path(b));
            else if (b == "lk.kst")
                fs::create_symlink("a.kst", Path(b));
            else if (b == "hard")
                fs::create_hard_link(Path("a"), Path(b));
            else if (b == "hard.kst")
                fs::create_hard_link(Path("a.kst"), Path(b));
            else if (b == "fifo")
                ASSERT_EQ(mkfifo(Path(b).c_str(), 0600), 0);
            else
                Put(b, {});
        }
        const Bytes frameBefore = Exists("a.kst") ? Get("a.kst") : Bytes{};
        const IoResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(Listing(), c.after);
        if (std::string(c.errPart).empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        }
        // Whatever holds the data holds it exactly.
        for (const std::string n : {"a", "out", "raw"}) {
            if (!Exists(n) || std::find(c.before.begin(), c.before.end(), n) != c.before.end())
                continue;
            const Bytes got = Get(n);
            EXPECT_TRUE(got == text || got == frame) << n;
        }
        if (c.status != 0 && !frameBefore.empty()) {
            EXPECT_EQ(Get("a.kst"), frameBefore) << "a refused run leaves the old file";
        }
        if (std::string(c.name).rfind("-f replaces", 0) == 0) {
            EXPECT_EQ(Get("a.kst"), frame);
        }
        if (std::find(c.args.begin(), c.args.end(), "-dc") != c.args.end() && c.status == 0) {
            EXPECT_EQ(AsBytes(r.out), text);
        }
    }
}

TEST_F(KstCli, UsageErrorsExitWithTwoAndTouchNothing)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus", "a"}, "unrecognized option '--bogus'"},
        {{"--s", "a"}, "option '--s' is ambiguous; possibilities: '--stdout' '--sparse'"},
        {{"--f=1", "a"}, "option '--f' is ambiguous; possibilities: '--force' '--fast'"},
        {{"-x", "a"}, "invalid option -- 'x'"},
        {{"-T"}, "option requires an argument -- 'T'"},
        {{"-Tmany", "a"}, "invalid thread count 'many' (a number from 0 to 4096)"},
        {{"--threads=-1", "a"}, "invalid thread count '-1' (a number from 0 to 4096)"},
        {{"a", "--parse"}, "option '--parse' requires an argument"},
        {{"a", "--memory"}, "option '--memory' requires an argument"},
        {{"--parse=fast", "a"}, "invalid parse 'fast' (definition, smallest or balanced)"},
        {{"-o"}, "option requires an argument -- 'o'"},
        {{"-o", "out", "a", "b"}, "-o names one output, but 2 files were given"},
        {{"--rm=yes", "a"}, "option '--rm' doesn't allow an argument"},
        {{"--fast=3", "a"}, "option '--fast' doesn't allow an argument"},
        {{"-q", "--best=1", "a"}, "option '--best' doesn't allow an argument"},
    };
    Put("a", testgen::TextLike(1000, 1));
    Put("b", testgen::TextLike(1000, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const IoResult r = Run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kst: " + std::string(c.message) + "\nTry 'kst --help' for more information.\n");
        EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b"}));
    }
}

TEST_F(KstCli, HelpAndVersion)
{
    for (const char* h : {"-h", "--help"}) {
        const IoResult r = Run({h});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: kst [OPTION]... [FILE]...\n", 0), 0u) << r.out;
        for (const char* option : {"-d", "-t", "-l", "-c", "-o, --output=FILE", "-f", "--rm", "--raw", "-T#", "--parse=",
                                   "--best", "-q", "-v", "-V"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
        EXPECT_EQ(r.err, "");
    }
    for (const char* v : {"-V", "--version"}) {
        const IoResult r = Run({v});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "kst " KESTRUVAN_VERSION_STRING " (Kestruvan 'Lumbrel' codec)\n");
    }
}

TEST_F(KstCli, ListShowsSizesRatioAndCheck)
{
    const Bytes text = testgen::TextLike(60000, 41);
    Put("t", text);
    ASSERT_EQ(Run({"t"}).status, 0);
    ASSERT_EQ(Run({"--raw", "t"}).status, 0);
    const uint64_t framed = Get("t.kst").size(), bare = Get("t.Kestruvan").size();

    IoResult r = Run({"-lv", "t.kst", "t.Kestruvan"});
    ASSERT_EQ(r.status, 0) << r.err;
    char ratio[2][16];
    std::snprintf(ratio[0], 16, "%.3f", 60000.0 / static_cast<double>(framed));
    std::snprintf(ratio[1], 16, "%.3f", 60000.0 / static_cast<double>(bare));
    // Each row, and under a frame's row (with -v) the frame and its blocks,
    // read from their headers.
    char want[1024];
    std::snprintf(want, sizeof want,
                  "    Compressed    Uncompressed     Ratio  Check     Filename\n"
                  "%14llu           60000  %8s  XXH64     t.kst\n"
                  "  frame 1: version 2 at byte offset 0, blocks of 33554432 bytes, 60000 bytes of content\n"
                  "    block 1: tokens %10llu ->      60000 bytes at byte offset 19\n"
                  "%14llu           60000  %8s  none      t.Kestruvan\n",
                  static_cast<unsigned long long>(framed), ratio[0],
                  static_cast<unsigned long long>(framed - KESTRUVAN_FRAME_HEADER_MAX - KESTRUVAN_BLOCK_HEADER_SIZE -
                                                  KESTRUVAN_FRAME_END_SIZE),
                  static_cast<unsigned long long>(bare), ratio[1]);
    EXPECT_EQ(r.out.substr(0, std::strlen(want)), want);
    EXPECT_NE(r.out.find("2 files"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    // Without -v the sizes are in binary units, as zstd -l shows them.
    r = Run({"-l", "t.kst"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("58.59 KiB  "), std::string::npos) << r.out;

    // A damaged header is refused and gets no row; -l reads headers only, so
    // damage to the data is for -t to find.
    Bytes bad = Get("t.kst");
    bad[7] ^= 1;
    Put("bad.kst", bad);
    r = Run({"-l", "bad.kst", "t.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("bad.kst"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t.kst"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("kst: bad.kst: damaged frame: damaged or unknown frame header"), std::string::npos) << r.err;
    bad = Get("t.kst");
    bad[bad.size() - 1] ^= 1;
    Put("bad.kst", bad);
    EXPECT_EQ(Run({"-l", "bad.kst"}).status, 0);
    r = Run({"-t", "bad.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kst: bad.kst: damaged frame: checksum mismatch"), std::string::npos) << r.err;
}

// --------------------------------------------------------------------------
// Several files, odd names, modes and times

TEST_F(KstCli, AFailureDoesNotStopTheOtherFiles)
{
    const Bytes a = testgen::TextLike(10000, 51), b = testgen::RandomBytes(3000, 16, 52);
    Put("a", a);
    Put("b", b);
    IoResult r = Run({"a", "missing", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst: missing: No such file or directory\n");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "a.kst", "b", "b.kst"}));

    Bytes damaged = Get("a.kst");
    damaged[damaged.size() / 2] ^= 0x10;
    Put("bad.kst", damaged);
    fs::remove(Path("a"));
    fs::remove(Path("b"));
    r = Run({"-d", "a.kst", "bad.kst", "b.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kst: bad.kst: damaged frame: ", 0), 0u) << r.err;
    EXPECT_EQ(Get("a"), a);
    EXPECT_EQ(Get("b"), b);
    EXPECT_FALSE(Exists("bad"));
}

TEST_F(KstCli, NamesBeginningWithADashAndNamesWithControlCharacters)
{
    const Bytes data = testgen::TextLike(5000, 61);
    Put("-v", data);
    IoResult r = Run({"--", "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Exists("-v.kst"));
    fs::remove(Path("-v"));
    r = Run({"-d", "--", "-v.kst"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Get("-v"), data);

    r = Run({"no\nsuch\tfile\x1b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kst: no\\nsuch\\tfile\\x1B: No such file or directory\n");
}

TEST_F(KstCli, ModesAndTimesAreKept)
{
    const Bytes data = testgen::TextLike(8000, 71);
    for (mode_t mode : {0600, 0640, 0755, 0664}) {
        SCOPED_TRACE(mode);
        Put("m", data);
        ASSERT_EQ(chmod(Path("m").c_str(), mode), 0);
        const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, Path("m").c_str(), times, 0), 0);
        IoResult r = Run({"--rm", "m"});
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(Path("m.kst").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
        r = Run({"-d", "--rm", "m.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(Path("m").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
        EXPECT_EQ(Get("m"), data);
        EXPECT_EQ(Listing(), std::vector<std::string>{"m"});
        fs::remove(Path("m"));
    }
}

TEST_F(KstCli, AnInterruptLeavesNothingBehind)
{
    Put("big", testgen::TextLike(4 << 20, 75));
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGXCPU}) {
        SCOPED_TRACE(sig);
        // SIGQUIT and SIGXCPU dump core by default: no core file may land among the outputs.
        const struct rlimit noCore = {0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);

        const pid_t pid = testkit::StartProgram(KESTRUVAN_CLI_EXE, dir_, {"--parse=definition", "-T1", "big"});
        ASSERT_GT(pid, 0);
        // The temporary output exists from the start; stop the work midway.
        for (int i = 0; i < 200 && Listing().size() < 2; i++)
            usleep(5000);
        usleep(100000);
        kill(pid, sig);
        const int wstatus = testkit::WaitProgram(pid);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << wstatus;
        EXPECT_EQ(Listing(), std::vector<std::string>{"big"});
    }
}

// --------------------------------------------------------------------------
// Threads and parses

TEST_F(KstCli, OutputDoesNotDependOnTheThreadCount)
{
    Put("t", testgen::TextLike(300000, 81));
    std::vector<Bytes> outputs;
    for (const char* t : {"-T1", "-T4", "-T0", "--threads=3"}) {
        const IoResult r = Run({t, "-c", "t"});
        ASSERT_EQ(r.status, 0) << r.err;
        outputs.push_back(AsBytes(r.out));
    }
    for (const Bytes& o : outputs)
        EXPECT_EQ(o, outputs[0]);
}

TEST_F(KstCli, EveryParseRoundTripsInFramesAndBareStreams)
{
    const Bytes data = testgen::TextLike(60000, 91);
    Put("t", data);
    const std::string defaultFrame = Run({"--parse=definition", "-c", "t"}).out;
    const IoResult def = Run({"--parse=definition", "-c", "t"});
    ASSERT_EQ(def.status, 0) << def.err;
    EXPECT_EQ(def.out, defaultFrame);

    const std::string smallest = Run({"--parse=smallest", "-c", "t"}).out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--parse=smallest"}, {"--best"}, {"--parse=balanced"},
          {"--best", "--raw"}, {"--parse=balanced", "--raw"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        std::vector<std::string> command = args;
        command.push_back("t");
        const IoResult r = Run(command);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const bool raw = args.size() > 1;
        const std::string packed = raw ? "t.Kestruvan" : "t.kst";
        const IoResult back = Run({"-dc", packed});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(AsBytes(back.out), data);
        if (args[0] != "--parse=balanced") {
            // The smallest stream, whether framed or bare, and --best is it.
            constexpr size_t kOneBlockFrame =
                KESTRUVAN_FRAME_HEADER_MAX + KESTRUVAN_BLOCK_HEADER_SIZE + KESTRUVAN_FRAME_END_SIZE;
            EXPECT_LT(Get(packed).size() + (raw ? kOneBlockFrame : 0), defaultFrame.size());
            if (!raw) {
                EXPECT_EQ(Get(packed), AsBytes(smallest));
            }
        }
        fs::remove(Path(packed));
    }
}

// --------------------------------------------------------------------------
// Terminals

TEST_F(KstCli, ProgressShowsOnATerminalOnly)
{
    // Long enough on one thread for the progress to show (it waits a moment).
    const Bytes big = testgen::TextLike(3 << 20, 101);
    Put("big", big);
    const PtyResult t = RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, {"--parse=definition", "-T1", "-c", "big"}, {}, Path("big.kst"));
    ASSERT_EQ(t.status, 0) << t.screen;
    const IoResult back = Run({"-dc", "big.kst"});
    ASSERT_EQ(back.status, 0);
    EXPECT_TRUE(AsBytes(back.out) == big);
    if (LibraryReportsProgress()) {
        for (const char* part : {"kst: big: indexing ", "kst: big: encoding ", "%", " MB/s", " left"})
            EXPECT_NE(t.screen.find(part), std::string::npos) << part << " in " << t.screen;
        // Redrawn in place and erased at the end: the screen ends with a
        // carriage return after blanks, and holds no new line.
        EXPECT_EQ(t.screen.find('\n'), std::string::npos);
        ASSERT_FALSE(t.screen.empty());
        EXPECT_EQ(t.screen.back(), '\r');
        const size_t last = t.screen.find_last_not_of(' ', t.screen.size() - 2);
        EXPECT_EQ(t.screen[last], '\r');
    } else {
        EXPECT_EQ(t.screen, "");
    }
    // Standard error that is a file or a pipe gets none of it; nor does -q.
    IoResult r = Run({"-c", "big"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = Shell("\"$K\" -c big 2>&1 >/dev/null | cat");
    EXPECT_EQ(r.out, "");
    const PtyResult q = RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, {"-qc", "big"}, {}, Path("q.kst"));
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.screen, "");
}

// Block after block, the parses over the index report indexing and then
// encoding over each block; the line is of the whole input, so its percent
// only rises. Of a pipe it shows megabytes, and a message erases it for good.
TEST_F(KstCli, ProgressOverBlocksRisesAndGivesWayToMessages)
{
    if (!LibraryReportsProgress())
        GTEST_SKIP() << "the library reports no progress";
    const Bytes big = testgen::TextLike(3 << 20, 103);
    Put("big", big);
    const std::vector<std::string> slow = {"--parse=definition", "-T1", "-B", "512K"};
    auto withSlow = [&](std::vector<std::string> args) {
        args.insert(args.begin(), slow.begin(), slow.end());
        return args;
    };
    // The lines drawn, one a carriage return.
    auto lines = [](const std::string& screen) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t at; (at = screen.find('\r', from)) != std::string::npos; from = at + 1)
            if (screen.find_first_not_of(' ', from) < at)
                out.push_back(screen.substr(from, at - from));
        return out;
    };

    const PtyResult t = RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, withSlow({"-c", "big"}), {}, Path("big.kst"));
    ASSERT_EQ(t.status, 0) << t.screen;
    int last = -1;
    bool indexing = false, encoding = false;
    for (const std::string& line : lines(t.screen)) {
        SCOPED_TRACE(line);
        for (const char* stage : {"indexing ", "encoding "}) {
            const size_t at = line.find(stage);
            if (at == std::string::npos)
                continue;
            (stage[0] == 'i' ? indexing : encoding) = true;
            const int percent = std::atoi(line.c_str() + at + std::strlen(stage));
            EXPECT_GE(percent, last);
            EXPECT_LE(percent, 100);
            last = percent;
        }
    }
    EXPECT_TRUE(indexing && encoding) << t.screen;
    EXPECT_GT(last, 50) << t.screen;

    const std::string kst = Quote(KESTRUVAN_CLI_EXE);
    std::string command = "cat big | " + kst;
    for (const std::string& a : slow)
        command += " " + a;
    const PtyResult pipe = RunOnTerminal("/bin/sh", dir_, {"-c", command + " > piped.kst"});
    ASSERT_EQ(pipe.status, 0) << pipe.screen;
    EXPECT_NE(pipe.screen.find(" MB, "), std::string::npos) << pipe.screen;
    EXPECT_EQ(pipe.screen.find('%'), std::string::npos) << pipe.screen;
    EXPECT_EQ(pipe.screen.find(" left"), std::string::npos) << pipe.screen;

    // A file size limit fails the frame at its first block, with blocks after
    // it in flight, whether or not the line has been drawn yet: the message
    // stands on a line of its own, and nothing is drawn after it.
    fs::remove(Path("big.kst"));
    command = "ulimit -f 100; exec " + kst;
    for (const std::string& a : slow)
        command += " " + a;
    const PtyResult failed = RunOnTerminal("/bin/sh", dir_, {"-c", command + " big"});
    EXPECT_EQ(failed.status, 1) << failed.screen;
    const std::string message = "kst: big.kst: File too large\r\n";
    const size_t at = failed.screen.find(message);
    ASSERT_NE(at, std::string::npos) << failed.screen;
    EXPECT_TRUE(at == 0 || failed.screen[at - 1] == '\r' || failed.screen[at - 1] == '\n') << failed.screen;
    EXPECT_EQ(failed.screen.find("ing ", at), std::string::npos) << failed.screen;
    EXPECT_FALSE(Exists("big.kst"));
}

TEST_F(KstCli, ProgressOfAFastLevelRisesAsItsBlocksAreWritten)
{
    // The fast levels encode whole blocks on several workers; their progress
    // is each block as it is written. Level 6 on one thread over small
    // blocks is slow enough for several lines.
    const Bytes big = testgen::TextLike(6 << 20, 102);
    Put("big", big);
    const PtyResult t =
        RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, {"-6", "-T1", "-B", "256K", "-c", "big"}, {}, Path("big.kst"));
    ASSERT_EQ(t.status, 0) << t.screen;
    const IoResult back = Run({"-dc", "big.kst"});
    ASSERT_EQ(back.status, 0);
    EXPECT_TRUE(AsBytes(back.out) == big);
    const std::string label = "kst: big: encoding ";
    int most = -1;
    for (size_t at = t.screen.find(label); at != std::string::npos; at = t.screen.find(label, at + 1))
        most = std::max(most, std::atoi(t.screen.c_str() + at + label.size()));
    EXPECT_GT(most, 0) << t.screen;
    EXPECT_LE(most, 100) << t.screen;
}

TEST_F(KstCli, CompressedDataNeverMeetsATerminal)
{
    Put("a", testgen::TextLike(3000, 111));
    ASSERT_EQ(Run({"a"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        bool stdinFromFile;
        const char* message;
    };
    const Case cases[] = {
        {{"-c", "a"}, false, "kst: stdout: refusing to write compressed data to a terminal"},
        {{"--raw", "-c", "a"}, false, "kst: stdout: refusing to write compressed data to a terminal"},
        {{"-f", "-c", "a"}, false, "kst: stdout: refusing to write compressed data to a terminal"},
        {{}, true, "kst: stdout: refusing to write compressed data to a terminal"},
        {{"-f", "-o", "/dev/tty", "a"}, false, "kst: /dev/tty: refusing to write compressed data to a terminal"},
        {{"-d"}, false, "kst: stdin: refusing to read compressed data from a terminal"},
        {{"-t", "-"}, false, "kst: stdin: refusing to read compressed data from a terminal"},
        {{"-l"}, false, "kst: stdin: refusing to read compressed data from a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const PtyResult r = RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, c.args, c.stdinFromFile ? Path("a") : fs::path{});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.screen.find(c.message), std::string::npos) << r.screen;
        EXPECT_EQ(r.screen.find(static_cast<char>(KESTRUVAN_FRAME_MAGIC[1])), std::string::npos) << "no frame on the screen";
    }
    // Decoded data may go to the terminal, as standard output or by name.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-dc", "a.kst"},
                                                 std::vector<std::string>{"-d", "-f", "-o", "/dev/tty", "a.kst"}}) {
        const PtyResult r = RunOnTerminal(KESTRUVAN_CLI_EXE, dir_, args);
        EXPECT_EQ(r.status, 0) << r.screen;
        EXPECT_NE(r.screen.find(AsString(Get("a")).substr(0, 8)), std::string::npos) << r.screen;
    }
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "a.kst"}));
}

// --------------------------------------------------------------------------
// Damage

// Every single-bit flip and every truncation of small framed files: -d and -t
// refuse each with status 1 and leave nothing behind, unless the damaged frame
// still decodes to exactly the original data (a match whose distance moved
// onto identical bytes, as in runs of zeros): then both accept it, and the
// data written is the original. Nothing ever decodes to wrong bytes. The
// damaged files go to the program a hundred at a time, as "kst -t *.kst"
// would give them, each judged by its own message and output; a sample also
// runs alone, for its own exit status.
TEST_F(KstCli, EveryFlipAndTruncationOfAFrameIsRefused)
{
    std::vector<testkit::FileSlice> inputs = testkit::FileSlices(
        {KESTRUVAN_SOURCE_DIR "/codec/Kestruvan_Lumbrel.h", "/bin/sh"}, 240);
    if (inputs.size() < 2)
        inputs.push_back({"generated text", testgen::TextLike(200, 121)});
    size_t flips = 0, truncations = 0, harmless = 0, alone = 0;
    for (const testkit::FileSlice& input : inputs) {
        SCOPED_TRACE(input.name);
        Put("x", input.data);
        ASSERT_EQ(Run({"--rm", "x"}).status, 0);
        const Bytes frame = Get("x.kst");
        fs::remove(Path("x.kst"));

        std::vector<Bytes> damaged;
        for (size_t bit = 0; bit < frame.size() * 8; bit++) {
            damaged.push_back(frame);
            damaged.back()[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        }
        for (size_t length = 0; length < frame.size(); length++)
            damaged.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
        flips += frame.size() * 8;
        truncations += frame.size();
        auto what = [&](size_t i) {
            return i < frame.size() * 8 ? "flip of bit " + std::to_string(i)
                                        : "cut to " + std::to_string(i - frame.size() * 8);
        };

        size_t harmlessHere = 0;
        constexpr size_t kBatch = 100;
        for (size_t first = 0; first < damaged.size(); first += kBatch) {
            const size_t last = std::min(damaged.size(), first + kBatch);
            std::vector<std::string> names;
            for (size_t i = first; i < last; i++) {
                names.push_back(std::string("c").append(std::to_string(i)).append(".kst"));
                Put(names.back(), damaged[i]);
            }
            for (const char* mode : {"-d", "-t"}) {
                std::vector<std::string> args = {mode};
                args.insert(args.end(), names.begin(), names.end());
                const IoResult r = Run(args);
                EXPECT_EQ(r.status, 1) << mode;
                EXPECT_EQ(r.out, "");
                for (size_t i = first; i < last; i++) {
                    const std::string name = names[i - first];
                    const std::string restored = name.substr(0, name.size() - 4);
                    const bool refused =
                        r.err.find(std::string("kst: ").append(name).append(": ")) != std::string::npos;
                    if (!refused) {
                        // Accepted: then it must hold the original data.
                        if (std::string(mode) == "-d") {
                            EXPECT_TRUE(Exists(restored) && Get(restored) == input.data) << what(i);
                            harmlessHere++;
                        }
                        fs::remove(Path(restored));
                        continue;
                    }
                    EXPECT_FALSE(Exists(restored)) << what(i) << " " << mode << " wrote a file";
                }
            }
            for (const std::string& name : names)
                fs::remove(Path(name));
            EXPECT_EQ(Listing(), std::vector<std::string>{}) << "nothing else is left behind";
        }
        // A sample alone: status 1 for each of -d and -t, and nothing written.
        for (size_t i = 0; i < damaged.size(); i += 23) {
            Put("x.kst", damaged[i]);
            const IoResult d = Run({"-d", "x.kst"});
            if (d.status == 0 && Exists("x") && Get("x") == input.data) {
                fs::remove(Path("x"));
                continue;
            }
            const IoResult t = Run({"-t", "x.kst"});
            EXPECT_EQ(d.status, 1) << what(i);
            EXPECT_EQ(t.status, 1) << what(i);
            EXPECT_EQ(d.err.rfind("kst: x.kst: ", 0), 0u) << what(i) << " " << d.err;
            EXPECT_EQ(Listing(), std::vector<std::string>{"x.kst"}) << what(i);
            alone++;
        }
        fs::remove(Path("x.kst"));
        std::printf("%s: frame of %zu bytes: %zu flips and %zu truncations, %zu of them decoding to the "
                    "original data\n",
                    input.name.c_str(), frame.size(), frame.size() * 8, frame.size(), harmlessHere);
        harmless += harmlessHere;
    }
    std::printf("%zu single-bit flips and %zu truncations: %zu refused by -d and -t, %zu decoding to the "
                "original data (%zu also run alone)\n",
                flips, truncations, flips + truncations - harmless, harmless, alone);
    EXPECT_GE(flips + truncations, 3000u);
    EXPECT_LE(harmless * 100, flips) << "only a few flips may leave the data as it was";
}

}  // namespace
