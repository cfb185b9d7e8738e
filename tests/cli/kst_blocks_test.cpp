// kst with frames of blocks, run as a user runs it: pipes of unknown length,
// blocks decoded on several threads, a damaged block refused by its number
// and offset with nothing written, frames cut at every block boundary, holes
// for runs of zeros, -l from the headers alone, and frames of version 1
// still read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "generators.h"
#include "internals.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testkit::IoResult;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class KstBlocks : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kst-blocks");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    IoResult Run(const std::vector<std::string>& args, const std::string& input = {})
    {
        return testkit::RunWithInput(KESTRUVAN_CLI_EXE, dir_, args, input);
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    void Put(const std::string& name, const Bytes& data) { testkit::WriteBytes(Path(name), data); }
    Bytes Get(const std::string& name) const { return testkit::ReadBytes(Path(name)); }
    std::vector<std::string> Listing() const { return testkit::Listing(dir_); }

    fs::path dir_;
};

// Data with every kind of block at 4 KiB: text, a run of zeros, noise.
Bytes Mixed()
{
    Bytes data = testgen::TextLike(30000, 3);
    data.insert(data.end(), 20000, 0);
    const Bytes noise = testgen::RandomBytes(9000, 256, 4);
    data.insert(data.end(), noise.begin(), noise.end());
    const Bytes more = testgen::TextLike(7000, 5);
    data.insert(data.end(), more.begin(), more.end());
    return data;
}

// The offsets of the blocks (and of the end) of a frame of version 2.
std::vector<size_t> BlockOffsets(const Bytes& frame)
{
    std::vector<size_t> at;
    size_t pos = (frame.at(5) & 1) != 0 ? KESTRUVAN_FRAME_HEADER_MAX : KESTRUVAN_FRAME_HEADER_MAX - 8;
    while (pos < frame.size()) {
        at.push_back(pos);
        if (frame[pos] == kestruvan::BLOCK_END)
            break;
        uint32_t stored = 0;
        std::memcpy(&stored, frame.data() + pos + 5, 4);
        pos += KESTRUVAN_BLOCK_HEADER_SIZE + stored;
    }
    return at;
}

// From a file (content size known) and from a pipe (not known), at one and
// at eight threads: the same data back, and the frame never depends on the
// thread count; from the pipe, the header lacks only the content size.
TEST_F(KstBlocks, PipesAndFilesGiveTheSameBlocksAtAnyThreadCount)
{
    const Bytes data = Mixed();
    Put("m", data);
    ASSERT_EQ(Run({"-B", "4K", "-T1", "-o", "one.kst", "m"}).status, 0);
    ASSERT_EQ(Run({"-B", "4K", "-T8", "-o", "eight.kst", "m"}).status, 0);
    EXPECT_TRUE(Get("one.kst") == Get("eight.kst"));
    const IoResult piped = testkit::RunWithInput(
        "/bin/sh", dir_, {"-c", std::string("cat | '") + KESTRUVAN_CLI_EXE + "' -B 4K"}, AsString(data));
    ASSERT_EQ(piped.status, 0) << piped.err;
    const Bytes fromFile = Get("one.kst"), fromPipe = AsBytes(piped.out);
    EXPECT_EQ(fromFile.size(), fromPipe.size() + 8);
    EXPECT_EQ(fromPipe[5] & 1, 0) << "no content size from a pipe";
    EXPECT_EQ(fromFile[5] & 1, 1);
    EXPECT_TRUE(std::equal(fromFile.begin() + KESTRUVAN_FRAME_HEADER_MAX, fromFile.end(),
                           fromPipe.begin() + KESTRUVAN_FRAME_HEADER_MAX - 8));
    for (const char* threads : {"-T1", "-T3", "-T8"}) {
        SCOPED_TRACE(threads);
        for (const Bytes* frame : {&fromFile, &fromPipe}) {
            const IoResult r = Run({"-dc", threads}, AsString(*frame));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(AsBytes(r.out) == data);
        }
    }
    // The kinds of block: tokens, run (the zeros) and stored (the noise).
    const IoResult list = Run({"-lv", "one.kst"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* kind : {"block 1: tokens", ": run ", ": stored "})
        EXPECT_NE(list.out.find(kind), std::string::npos) << kind << "\n" << list.out;
}

// A damaged block is refused by its number and offset before any of its
// bytes are written: no output file at all, and on standard output only the
// blocks before it. -l, which reads headers only, does not see it.
TEST_F(KstBlocks, ADamagedBlockIsRefusedByNumberAndOffset)
{
    const Bytes data = Mixed();
    Put("m", data);
    ASSERT_EQ(Run({"-B", "4K", "m"}).status, 0);
    const Bytes frame = Get("m.kst");
    const std::vector<size_t> at = BlockOffsets(frame);
    ASSERT_GT(at.size(), 6u);
    Bytes bad = frame;
    bad[at[2] + KESTRUVAN_BLOCK_HEADER_SIZE + 1] ^= 0x10;  // block 3's data
    Put("bad.kst", bad);
    fs::remove(Path("m"));
    IoResult r = Run({"-d", "-o", "out", "bad.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("kst: bad.kst: damaged frame: checksum mismatch (block 3 of frame 1, at byte offset ")
                         .append(std::to_string(at[2]))
                         .append(")\n"));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"bad.kst", "m.kst"}));
    r = Run({"-dc", "bad.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(AsBytes(r.out) == Bytes(data.begin(), data.begin() + 2 * 4096));
    EXPECT_EQ(Run({"-t", "bad.kst"}).status, 1);
    EXPECT_EQ(Run({"-l", "bad.kst"}).status, 0);
}

// A frame cut at every block boundary, and inside each block header, is a
// frame cut short, whatever the mode; nothing is left behind.
TEST_F(KstBlocks, AFrameCutAnywhereIsRefused)
{
    const Bytes data = Mixed();
    Put("m", data);
    ASSERT_EQ(Run({"-B", "4K", "m"}).status, 0);
    const Bytes frame = Get("m.kst");
    std::vector<size_t> cuts = {0, 1, 4, 5, 6, KESTRUVAN_FRAME_HEADER_MAX - 1};
    for (const size_t at : BlockOffsets(frame))
        for (const size_t d : {size_t{0}, size_t{1}, size_t{12}, size_t{14}})
            if (at + d < frame.size())
                cuts.push_back(at + d);
    cuts.push_back(frame.size() - 1);
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        Put("cut.kst", Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
        for (const char* mode : {"-d", "-t", "-l"}) {
            const IoResult r = Run({mode, "cut.kst"});
            EXPECT_EQ(r.status, 1) << mode;
            if (cut > 0) {
                EXPECT_NE(r.err.find("frame cut short"), std::string::npos) << mode << ": " << r.err;
            }
        }
        EXPECT_FALSE(fs::exists(Path("cut")));
    }
}

// Pages of zeros become holes of a regular output file, which reads back as
// the data; --no-sparse writes them out, and a --sparse after it undoes it.
// The content is the same either way.
TEST_F(KstBlocks, RunsOfZerosBecomeHoles)
{
    Bytes data = testgen::TextLike(5000, 9);
    data.insert(data.end(), 8 << 20, 0);
    const Bytes tail = testgen::TextLike(3000, 10);
    data.insert(data.end(), tail.begin(), tail.end());
    data.insert(data.end(), 1 << 20, 0);  // ends in a hole
    Put("z", data);
    ASSERT_EQ(Run({"z"}).status, 0);
    fs::remove(Path("z"));
    ASSERT_EQ(Run({"-d", "z.kst"}).status, 0);
    EXPECT_TRUE(Get("z") == data);
    struct stat st {};
    ASSERT_EQ(stat(Path("z").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
    const bool holes = static_cast<size_t>(st.st_blocks) * 512 < data.size() / 2;
    ASSERT_EQ(Run({"-d", "--no-sparse", "-o", "full", "z.kst"}).status, 0);
    EXPECT_TRUE(Get("full") == data);
    ASSERT_EQ(stat(Path("full").c_str(), &st), 0);
    if (holes)  // where the file system keeps holes at all
        EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, data.size());
    else
        std::printf("this file system keeps no holes\n");
    ASSERT_EQ(Run({"-d", "--no-sparse", "--sparse", "-o", "again", "z.kst"}).status, 0);
    EXPECT_TRUE(Get("again") == data);
    ASSERT_EQ(stat(Path("again").c_str(), &st), 0);
    if (holes) {
        EXPECT_LT(static_cast<size_t>(st.st_blocks) * 512, data.size() / 2);
    }
}

// Holes anywhere in the output: before data, between data, at the end, in
// one block or across blocks and frames. Each letter is a piece: 'z' a page
// of zeros, 'd' a page of text, 'h' 100 zeros, 'x' 100 bytes of text. Every
// layout must read back whole, at its full length.
TEST_F(KstBlocks, SparseOutputKeepsEveryByte)
{
    const char* const layouts[] = {"zdz", "dzdz", "zzdzzd", "zdzdzdz", "xzzdhz", "hzdx", "dzzzzzzzzx", "zzzz"};
    uint64_t seed = 20;
    for (const char* layout : layouts) {
        Bytes data;
        for (const char* c = layout; *c != '\0'; c++) {
            const size_t size = *c == 'z' || *c == 'd' ? 4096 : 100;
            const Bytes text = testgen::TextLike(size, seed++);
            if (*c == 'z' || *c == 'h')
                data.insert(data.end(), size, 0);
            else
                data.insert(data.end(), text.begin(), text.end());
        }
        for (const char* block : {"1M", "4K"}) {
            SCOPED_TRACE(std::string(layout) + ", blocks of " + block);
            Put("s", data);
            ASSERT_EQ(Run({"-f", "-B", block, "s"}).status, 0);
            fs::remove(Path("s"));
            ASSERT_EQ(Run({"-d", "s.kst"}).status, 0);
            EXPECT_TRUE(Get("s") == data);
            // Two frames in a row: the second begins where the first's hole ends.
            const Bytes frame = Get("s.kst");
            Bytes twice = frame;
            twice.insert(twice.end(), frame.begin(), frame.end());
            Put("two.kst", twice);
            ASSERT_EQ(Run({"-d", "-f", "two.kst"}).status, 0);
            Bytes both = data;
            both.insert(both.end(), data.begin(), data.end());
            EXPECT_TRUE(Get("two") == both);
        }
    }
}

// Frames of version 1 (one stream, no blocks), alone and before and after
// frames of version 2, are still read by every mode.
TEST_F(KstBlocks, FramesOfVersionOneAreStillRead)
{
    const Bytes data = testgen::TextLike(40000, 12);
    Put("f", data);
    ASSERT_EQ(testkit::RunWithInput(KESTRUVAN_EXE, dir_, {"f"}).status, 0);
    const Bytes stream = Get("f.Kestruvan");
    Bytes v1 = {0x4B, 0xB5, 0x2F, 0xD1, 0x01};
    for (int i = 0; i < 8; i++)
        v1.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    v1.push_back(kestruvan::FrameHeaderChecksum(v1.data(), 13));
    v1.insert(v1.end(), stream.begin(), stream.end());
    const uint64_t sum = XXH64(data.data(), data.size(), 0);
    for (int i = 0; i < 8; i++)
        v1.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    ASSERT_EQ(Run({"f"}).status, 0);
    const Bytes v2 = Get("f.kst");

    Bytes twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    struct Case {
        const char* name;
        Bytes frames;
        const Bytes* want;
        const char* versions;  // of the frames -lv lists, in order
    };
    Bytes v1v2 = v1, v2v1 = v2;
    v1v2.insert(v1v2.end(), v2.begin(), v2.end());
    v2v1.insert(v2v1.end(), v1.begin(), v1.end());
    Bytes four = v1v2;  // v1 v1 v2 v1
    four.insert(four.begin(), v1.begin(), v1.end());
    four.insert(four.end(), v1.begin(), v1.end());
    Bytes fourTimes = twice;
    fourTimes.insert(fourTimes.end(), twice.begin(), twice.end());
    const Case cases[] = {{"v1", v1, &data, "1"},
                          {"v1 then v2", v1v2, &twice, "12"},
                          {"v2 then v1", v2v1, &twice, "21"},
                          {"v1 v1 v2 v1", four, &fourTimes, "1121"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put("c.kst", c.frames);
        IoResult r = Run({"-dc", "c.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(AsBytes(r.out) == *c.want);
        r = Run({"-dc"}, AsString(c.frames));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(AsBytes(r.out) == *c.want);
        EXPECT_EQ(Run({"-t", "c.kst"}).status, 0);
        r = Run({"-lv", "c.kst"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string column = std::string(" ").append(std::to_string(c.want->size())).append(" ");
        EXPECT_NE(r.out.find(column), std::string::npos) << r.out;
        std::string versions;
        for (size_t at = r.out.find(": version "); at != std::string::npos; at = r.out.find(": version ", at + 1))
            versions.push_back(r.out[at + 10]);
        EXPECT_EQ(versions, c.versions) << r.out;
    }
    // Damaged, its checksum still refuses it.
    Bytes bad = v1;
    bad.back() ^= 1;
    Put("bad.kst", bad);
    const IoResult r = Run({"-d", "bad.kst"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("checksum mismatch"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("bad")));
}

// The sizes -B and --memory take, and what they refuse.
TEST_F(KstBlocks, BlockSizeAndMemoryOptions)
{
    const Bytes data = Mixed();
    Put("m", data);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{"-B", "1K"}, 0, ""},
        {{"--block-size=64KiB"}, 0, ""},
        {{"--memory=1M"}, 0, ""},
        {{"--memory=4G", "-B", "1M"}, 0, ""},
        {{"-B", "1000"}, 2, "kst: invalid block size '1000' (1K to 1G)\n"},
        {{"-B", "2G"}, 2, "kst: invalid block size '2G' (1K to 1G)\n"},
        {{"--memory=12X"}, 2, "kst: invalid memory size '12X' (1M or more, e.g. 512M or 4G)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("-c");
        args.push_back("m");
        const IoResult r = Run(args);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 2) {
            EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
            continue;
        }
        const IoResult back = Run({"-dc"}, r.out);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(AsBytes(back.out) == data);
    }
}

}  // namespace
