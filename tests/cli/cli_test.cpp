// The program as a user meets it: run in a fresh temporary folder, checked by
// its exit status, its standard output (timing figures masked) and the files
// it leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "program_runner.h"
#include "report_capture.h"
#include "stream_table.h"

using namespace kestruvan;

using namespace kestruvan;

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;

// The banner is checked only up to this prefix, so the rest of that line may differ without
// failing a test.
const std::string kBannerStart = "Kestruvan 'Lumbrel', ";
// Compared byte for byte, and the limit matches the one enforced in
// HugeSparseFileIsRefusedWithoutReading: 1711 * 1048576 = 1794113536 bytes.
const std::string kNote = "Note: This compile can handle files up to 1711MB.\n";

using testkit::ReadBytes;
using testkit::ReadText;
using testkit::WriteBytes;
using Result = testkit::RunResult;

// Gives each test a new, empty folder that serves as the program's working directory, so tests can
// pass bare file names and compare the whole listing afterwards.
class Cli : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kestruvan-cli");
        // A fatal failure here makes the framework skip the test body, so no test runs the program
        // without a folder of its own.
        ASSERT_FALSE(dir_.empty());
    }
    // Runs after a failed test too, so the files of a failure are not kept for inspection.
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    // Runs the program in the temporary folder with the given arguments.
    Result Run(const std::vector<std::string>& args) { return testkit::RunProgram(KESTRUVAN_EXE, dir_, args); }

    // What the folder holds, apart from the captured output.
    std::vector<std::string> Listing() const { return testkit::Listing(dir_); }

    fs::path dir_;
};

// The figure after "RAM-to-RAM performance: " as a number, or -1.
long long PerformanceFigure(const std::string& out)
{
    // Works on the raw output only: in the masked text the figure is the letter N, on which
    // std::stoll throws.
    const std::string key = "RAM-to-RAM performance: ";
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return -1;
    return std::stoll(out.substr(at + key.size()));
}

// Standard output up to and including the note, then `rest`.
std::string Expect(const std::string& rest)
{
    // Tests compare this with the whole of AfterBanner's result, so an unexpected extra line fails
    // them as surely as a missing one.
    return kNote + rest;
}

// Drops the banner line after checking how it begins.
std::string AfterBanner(const Result& r)
{
    // A non-fatal check: the test goes on and also shows how the remaining text differs. Output
    // shorter than the prefix compares unequal, so an empty output fails here as well.
    EXPECT_EQ(r.out.compare(0, kBannerStart.size(), kBannerStart), 0) << r.out;
    const size_t nl = r.out.find('\n');
    // Without a line end the whole text is returned, so that the caller's comparison prints
    // everything the program wrote.
    return nl == std::string::npos ? r.out : r.out.substr(nl + 1);
}

// Seven bytes that decode to the eight bytes "abcdabcd". This is set up before main runs, so
// testkit::Valid must not depend on globals of other source files being ready.
const Bytes kAbcdStream = testkit::Valid("abcd_twice").stream;

TEST_F(Cli, NoArgumentPrintsUsage)
{
    const Result r = Run({});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(AfterBanner(r), Expect("Usage: Kestruvan filename\nKestruvan: No file name given.\n"));
}

TEST_F(Cli, InputThatCannotBeOpened)
{
    // The empty name is a real argument, unlike the empty list in NoArgumentPrintsUsage, and gets
    // as far as the failing open. "missing.Kestruvan" takes the decompressing direction and must
    // fail with the same words.
    for (const std::string name : {"", "missing", "missing.Kestruvan"}) {
        const Result r = Run({name});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r), Expect("Kestruvan: Can't open '" + name + "' file: No such file or directory.\n"));
    }
    // The loop creates no input, so any entry here would be an output left behind by a failed run.
    EXPECT_TRUE(Listing().empty());
}

TEST_F(Cli, DecompressesAbcd)
{
    WriteBytes(dir_ / "abcd.Kestruvan", kAbcdStream);
    const Result r = Run({"abcd.Kestruvan"});
    EXPECT_EQ(r.status, 0);
    // The ratio is decoded size over stream size: 8 / 7 = 1.142..., printed as 1.14.
    EXPECT_EQ(AfterBanner(r), Expect("Decompressing 7 bytes ...\n"
                                     "RAM-to-RAM performance: N MB/s.\n"
                                     "Compression Ratio (bigger-the-better): 1.14:1\n"));
    EXPECT_EQ(ReadText(dir_ / "abcd"), "abcdabcd");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"abcd", "abcd.Kestruvan"}));
}

// Taking the extension off ".Kestruvan" leaves an empty target name. The expected text has no
// "Decompressing" line, so the target must be refused before the work is announced.
TEST_F(Cli, NameThatIsOnlyTheExtension)
{
    WriteBytes(dir_ / ".Kestruvan", kAbcdStream);
    const Result r = Run({".Kestruvan"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(AfterBanner(r), Expect("Kestruvan: Can't write '' file: No such file or directory.\n"));
    EXPECT_EQ(Listing(), (std::vector<std::string>{".Kestruvan"}));
}

// An empty file is valid input in both directions and gives an empty output file. The ratio is 0 /
// 0, which prints as nan.
TEST_F(Cli, EmptyFiles)
{
    WriteBytes(dir_ / "empty.Kestruvan", {});
    Result r = Run({"empty.Kestruvan"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(AfterBanner(r), Expect("Decompressing 0 bytes ...\n"
                                     "RAM-to-RAM performance: N MB/s.\n"
                                     "Compression Ratio (bigger-the-better): nan:1\n"));
    // With no bytes processed the rate must be 0 however long the run took, so this figure can be
    // checked exactly. That needs the raw output, since the masked one shows N.
    EXPECT_EQ(r.raw.find("RAM-to-RAM performance: 0 MB/s.") != std::string::npos, true);
    EXPECT_TRUE(fs::exists(dir_ / "empty"));
    EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);

    WriteBytes(dir_ / "nothing", {});
    r = Run({"nothing"});
    EXPECT_EQ(r.status, 0);
    // Compression reports more than decompression: a progress line, the statistics block and a
    // rate in bytes/s instead of MB/s. The two spaces before the first line end are part of the
    // expected text.
    EXPECT_EQ(AfterBanner(r),
              Expect("Compressing 0 bytes ...\n"
                     "|; Each rotation means 64KB are encoded; Done 100%; Compression Ratio: nan:1  \n" +
                     testkit::StatisticsText(0, 0, {}) +
                     "RAM-to-RAM performance: N bytes/s.\n"
                     "Compressed to 0 bytes.\n"));
    EXPECT_NE(r.raw.find("RAM-to-RAM performance: 0 bytes/s."), std::string::npos);
    EXPECT_EQ(fs::file_size(dir_ / "nothing.Kestruvan"), 0u);
}

// The name decides the direction, looking only at its very end, byte for byte.
TEST_F(Cli, NamesThatAreCompressed)
{
    // Each name comes close to the extension but misses it: other letter case, extension not at
    // the end, or no leading dot. All must be compressed and get ".Kestruvan" appended.
    for (const std::string name : {"a", "short.txt", "x.KESTRUVAN", "x.Kestruvan.bak", "Kestruvan"}) {
        SCOPED_TRACE(name);
        WriteBytes(dir_ / name, {'h', 'i'});
        const Result r = Run({name});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Compressing 2 bytes ...\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Compressed to 3 bytes.\n"), std::string::npos) << r.out;
        // Two bytes offer nothing to match, so the stream is a single literal run: 0x20 holds the
        // run length 2 in its high four bits, and the two bytes follow, 3 bytes in all.
        EXPECT_EQ(ReadBytes(dir_ / (name + ".Kestruvan")), (Bytes{0x20, 'h', 'i'}));
    }
}

TEST_F(Cli, LongNamesWork)
{
    // The input's own name is within the file system's limit, but the ten characters of
    // ".Kestruvan" bring the output name to 260.
    const std::string name(250, 'n');  // with the extension, longer than 255 bytes of name buffer
    fs::create_directory(dir_ / "d");
    const std::string path = "d/" + name;
    WriteBytes(dir_ / path, {'x'});
    const Result r = Run({path});
    // The file system's own name limit (255) refuses the output name cleanly.
    EXPECT_EQ(r.status, 13);
    EXPECT_NE(r.out.find("Kestruvan: Can't write '" + path + ".Kestruvan' file: File name too long.\n"), std::string::npos);
    // Only the input may remain in the folder, neither an output nor a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "d"), {}), 1);

    // Here each component stays below 255 while the whole path has 403 characters, so a long path
    // as such must work in both directions.
    const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b') + "/f";
    fs::create_directories(dir_ / fs::path(deep).parent_path());
    WriteBytes(dir_ / deep, {'y', 'z'});
    EXPECT_EQ(Run({deep}).status, 0);
    const Result back = Run({deep + ".Kestruvan"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(ReadText(dir_ / deep), "yz");
}

TEST_F(Cli, ExtraArguments)
{
    const Bytes data = testgen::TextLike(20000, 5);
    WriteBytes(dir_ / "t", data);
    const Result one = Run({"t"});
    const Bytes single = ReadBytes(dir_ / "t.Kestruvan");
    // A second argument does not change a compression.
    const Result two = Run({"t", "bench"});
    EXPECT_EQ(two.status, 0);
    // Two separate runs can be compared as text only because the timing figures are masked.
    EXPECT_EQ(two.out, one.out);
    EXPECT_EQ(ReadBytes(dir_ / "t.Kestruvan"), single);

    // Removes the original, so that the file read back below can only come from the decoder.
    fs::remove(dir_ / "t");
    // Exactly two arguments: 64 decodes, so the MB/s figure is a multiple of 64.
    Result r = Run({"t.Kestruvan", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadBytes(dir_ / "t"), data);
    ASSERT_NE(r.raw.find(" MB/s."), std::string::npos);
    // A missing figure would give -1, and -1 % 64 is -1, so that case fails too.
    EXPECT_EQ(PerformanceFigure(r.raw) % 64, 0);
    // Three or more: a plain single decode.
    r = Run({"t.Kestruvan", "x", "y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadBytes(dir_ / "t"), data);
}

TEST_F(Cli, ExistingOutputIsReplaced)
{
    WriteBytes(dir_ / "abcd", {'o', 'l', 'd'});
    WriteBytes(dir_ / "abcd.Kestruvan", kAbcdStream);
    EXPECT_EQ(Run({"abcd.Kestruvan"}).status, 0);
    EXPECT_EQ(ReadText(dir_ / "abcd"), "abcdabcd");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"abcd", "abcd.Kestruvan"}));
}

// A refused stream must leave an existing target untouched, and "keep" stands in the target's
// place to show it.
TEST_F(Cli, MalformedStreamsAreRefusedAndChangeNothing)
{
    WriteBytes(dir_ / "bad", {'k', 'e', 'e', 'p'});
    for (const testkit::BrokenStream& c : testkit::BrokenStreams()) {
        // These cases need a decoding limit of their own, and the run here passes nothing but a
        // file name.
        if (c.limit != testkit::kNoLimit)
            continue;
        SCOPED_TRACE(c.name);
        WriteBytes(dir_ / "bad.Kestruvan", c.stream);
        const Result r = Run({"bad.Kestruvan"});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r), Expect("Decompressing " + std::to_string(c.stream.size()) +
                                         " bytes ...\nKestruvan: 'bad.Kestruvan' is not a valid "
                                         "Kestruvan stream: " + testkit::ProgramReason(c) + ".\n"));
        EXPECT_EQ(ReadText(dir_ / "bad"), "keep");
        EXPECT_EQ(Listing(), (std::vector<std::string>{"bad", "bad.Kestruvan"}));
    }
    // Without an existing file, nothing is created.
    fs::remove(dir_ / "bad");
    // Uses the stream that the last pass of the loop left in the folder.
    EXPECT_EQ(Run({"bad.Kestruvan"}).status, 13);
    EXPECT_EQ(Listing(), (std::vector<std::string>{"bad.Kestruvan"}));
}

TEST_F(Cli, StreamDecodingBeyondTheLimitIsRefused)
{
    // A run of 15, then 2-byte matches of 24 bytes at distance 8: 12 bytes out
    // per stream byte, so 150 MB of tokens decode to about 1.8 GB, past 1711 MiB.
    const size_t tokens = 75'000'000;
    // One token byte, 15 literals and the two-byte matches: 150,000,016 bytes, which decode to 15
    // + 24 * 75,000,000 = 1,800,000,015, just above the limit of 1,794,113,536. Fewer tokens could
    // fall below it.
    Bytes stream(16 + 2 * tokens, 'z');
    // The high four bits give the run of 15, filled by the 'z' bytes at 1 to 15. The first match
    // reaches back 8 bytes, so it needs at least that many before it.
    stream[0] = 0xF0;
    for (size_t i = 0; i < tokens; i++) {
        stream[16 + 2 * i] = 0x84;
        stream[17 + 2 * i] = 0x00;
    }
    WriteBytes(dir_ / "big.Kestruvan", stream);
    // clear() alone keeps the capacity; together with shrink_to_fit() it lets go of the 150 MB
    // before the program needs memory for its own work.
    stream.clear();
    stream.shrink_to_fit();
    const Result r = Run({"big.Kestruvan"});
    EXPECT_EQ(r.status, 13);
    EXPECT_NE(r.out.find("Kestruvan: 'big.Kestruvan' is not a valid Kestruvan stream: it decodes to "
                         "more than 1711 MiB"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "big"));
}

TEST_F(Cli, InputsThatAreNotRegularFiles)
{
    fs::create_directory(dir_ / "folder");
    // No process writes to this pipe, so a plain blocking open for reading would wait forever. The
    // program has to recognise the file type without getting stuck.
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    for (const std::string name : {"folder", "pipe", "pipe.Kestruvan", "/dev/null", "/dev/zero"}) {
        SCOPED_TRACE(name);
        if (name == "pipe.Kestruvan") {
            ASSERT_EQ(mkfifo((dir_ / name).c_str(), 0600), 0);
        }
        const Result r = Run({name});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r), Expect("Kestruvan: Can't open '" + name + "' file: it is not a regular file.\n"));
    }
}

TEST_F(Cli, HugeSparseFileIsRefusedWithoutReading)
{
    for (const std::string name : {"huge", "huge.Kestruvan"}) {
        SCOPED_TRACE(name);
        const fs::path p = dir_ / name;
        { std::ofstream f(p); }
        // Extending a file this way sets its size without writing data, so the test needs no 2 GiB
        // of disk. The file must exist first, hence the stream opened and closed just above. The
        // size is 2147483648 + 1, two more than the largest accepted.
        fs::resize_file(p, (uint64_t{2} << 30) + 1);
        const Result r = Run({name});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r), Expect("Kestruvan: '" + name + "' is too large: 2147483649 bytes; the largest "
                                         "file this program reads is 2147483647 bytes.\n"));
        fs::remove(p);
    }
    // Within the 32-bit length but beyond what can be restored: refused before any work.
    const fs::path p = dir_ / "large";
    { std::ofstream f(p); }
    // One byte past the largest input. Only compression is tried, as this limit concerns what
    // could be restored later.
    fs::resize_file(p, KESTRUVAN_MAX_DECODED_SIZE + 1);
    const Result r = Run({"large"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(AfterBanner(r), Expect("Kestruvan: 'large' is too large to compress: 1794113537 bytes; the largest "
                                     "input is 1794113536 bytes (1711 MiB), the most that can be decompressed.\n"));
    EXPECT_FALSE(fs::exists(dir_ / "large.Kestruvan"));
}

TEST_F(Cli, OutputThatCannotBeCreatedLeavesNothing)
{
    // The target is a folder.
    WriteBytes(dir_ / "d.Kestruvan", kAbcdStream);
    fs::create_directory(dir_ / "d");
    Result r = Run({"d.Kestruvan"});
    EXPECT_EQ(r.status, 13);
    EXPECT_NE(r.out.find("Kestruvan: Can't write 'd' file: Is a directory.\n"), std::string::npos);
    // The listing also shows that no temporary file stays behind after the refusal.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"d", "d.Kestruvan"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "d"));

    // A folder without write permission (root may write anywhere).
    if (geteuid() != 0) {
        fs::create_directory(dir_ / "ro");
        WriteBytes(dir_ / "ro" / "x.Kestruvan", kAbcdStream);
        WriteBytes(dir_ / "ro" / "x", {'o', 'l', 'd'});
        fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        r = Run({"ro/x.Kestruvan"});
        EXPECT_EQ(r.status, 13);
        EXPECT_NE(r.out.find("Kestruvan: Can't write 'ro/x' file: Permission denied.\n"), std::string::npos);
        // Write permission must come back before TearDown, since an ordinary user cannot delete
        // entries from a folder without it.
        fs::permissions(dir_ / "ro", fs::perms::owner_all);
        EXPECT_EQ(ReadText(dir_ / "ro" / "x"), "old");
    }
}

TEST_F(Cli, RoundTripsRealFiles)
{
    // A binary, a system table and a source file give three kinds of content. The first two may be
    // absent on some systems and are then passed over.
    for (const char* source : {"/bin/ls", "/etc/services", KESTRUVAN_SOURCE_DIR "/codec/Kestruvan_Lumbrel.h"}) {
        if (!fs::exists(source))
            continue;
        SCOPED_TRACE(source);
        const Bytes original = ReadBytes(source);
        // Works on a copy, so that the outputs land in the temporary folder and not beside the
        // source.
        WriteBytes(dir_ / "real", original);
        ASSERT_EQ(Run({"real"}).status, 0);
        fs::remove(dir_ / "real");
        const Bytes compressed = ReadBytes(dir_ / "real.Kestruvan");
        EXPECT_LT(compressed.size(), original.size());
        ASSERT_EQ(Run({"real.Kestruvan"}).status, 0);
        EXPECT_EQ(ReadBytes(dir_ / "real"), original);
        fs::remove(dir_ / "real");
        fs::remove(dir_ / "real.Kestruvan");
    }
}

}  // namespace
