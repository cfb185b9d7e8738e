// kst's levels as a user meets them: every level round trips through files
// and pipes, its frame does not depend on the thread count, --best is the
// smallest parse, the environment sets the level and the threads unless an
// option says otherwise, and the benchmark mode reports each level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "generators.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testkit::IoResult;

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class KstLevels : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kst-levels");
        ASSERT_FALSE(dir_.empty());
        data_ = testgen::TextLike(120000, 31);
        const Bytes noise = testgen::RandomBytes(5000, 256, 32);
        data_.insert(data_.end(), noise.begin(), noise.end());
        data_.insert(data_.end(), 9000, 'z');
        testkit::WriteBytes(dir_ / "d", data_);
    }
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    IoResult Run(const std::vector<std::string>& args, const std::string& input = {})
    {
        return testkit::RunWithInput(KESTRUVAN_CLI_EXE, dir_, args, input);
    }
    // The program under `env` (NAME=VALUE words) through the shell.
    IoResult WithEnv(const std::string& env, const std::string& args)
    {
        return testkit::RunWithInput("/bin/sh", dir_,
                                     {"-c", env + " '" + std::string(KESTRUVAN_CLI_EXE) + "' " + args});
    }

    fs::path dir_;
    Bytes data_;
};

TEST_F(KstLevels, EveryLevelRoundTripsTheSameAtAnyThreadCount)
{
    for (const char* level : {"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "--fast", "--best"}) {
        SCOPED_TRACE(level);
        const IoResult one = Run({level, "-T1", "-B", "16K", "-c", "d"});
        ASSERT_EQ(one.status, 0) << one.err;
        const IoResult many = Run({level, "-T6", "-B", "16K", "-c", "d"});
        ASSERT_EQ(many.status, 0) << many.err;
        EXPECT_TRUE(one.out == many.out) << "the frame depends on the thread count";
        const IoResult back = Run({"-dc"}, one.out);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(AsBytes(back.out) == data_);
        const IoResult piped = Run({level, "-B", "16K"}, AsString(data_));
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(AsBytes(Run({"-dc"}, piped.out).out) == data_);
    }
    // --best and -9 are the smallest parse; --fast is -1.
    EXPECT_EQ(Run({"--best", "-c", "d"}).out, Run({"--parse=smallest", "-c", "d"}).out);
    EXPECT_EQ(Run({"-9", "-c", "d"}).out, Run({"--parse=smallest", "-c", "d"}).out);
    EXPECT_EQ(Run({"--fast", "-c", "d"}).out, Run({"-1", "-c", "d"}).out);
}

TEST_F(KstLevels, TheEnvironmentSetsWhatNoOptionSays)
{
    const std::string one = Run({"-1", "-c", "d"}).out;
    const std::string nine = Run({"-9", "-c", "d"}).out;
    const std::string byDefault = Run({"-c", "d"}).out;
    ASSERT_NE(one, nine);
    struct Case {
        const char* env;
        const char* args;
        const std::string* want;
        bool warns;
    };
    const Case cases[] = {
        {"KESTRUVAN_CLEVEL=1", "-c d", &one, false},
        {"KESTRUVAN_CLEVEL=1", "-9 -c d", &nine, false},
        {"KESTRUVAN_CLEVEL=9 KESTRUVAN_NBTHREADS=1", "-c d", &nine, false},
        {"KESTRUVAN_NBTHREADS=2", "-c d", &byDefault, false},
        {"KESTRUVAN_CLEVEL=12", "-c d", &byDefault, true},
        {"KESTRUVAN_CLEVEL=fast", "-c d", &byDefault, true},
        {"KESTRUVAN_NBTHREADS=-3", "-c d", &byDefault, true},
        {"KESTRUVAN_CLEVEL=fast", "-q -c d", &byDefault, false},  // -q silences the warning
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        const IoResult r = WithEnv(c.env, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == *c.want);
        EXPECT_EQ(r.err.find("kst: warning: ignoring ") == 0, c.warns) << r.err;
    }
}

TEST_F(KstLevels, LevelsOutOfRangeAreUsageErrors)
{
    for (const char* bad : {"-12", "-0", "-b10", "-b0"}) {
        SCOPED_TRACE(bad);
        const IoResult r = Run({bad, "-c", "d"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
    }
    // Two digits are one level wherever they stand in a group of short
    // options; the argument of an option (short or long, attached or the
    // next word) is no level.
    for (const char* bad : {"-c12", "-v19", "-fc12"}) {
        SCOPED_TRACE(bad);
        const IoResult r = Run({bad, "d"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("kst: invalid level '-1", 0), 0u) << r.err;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "-T12", "d"}, {"-cT12", "d"}, {"-B", "12K", "-c", "d"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const IoResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char* output : {"--output", "--out", "-o"}) {
        SCOPED_TRACE(output);
        const IoResult r = Run({"-f", output, "-12", "d"});
        EXPECT_EQ(r.status, 0) << r.err;
        const IoResult back = Run({"-d", "-c", "--", "-12"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(AsBytes(back.out) == data_);
    }
}

// -b names each level with its ratio and speeds, and writes no file.
TEST_F(KstLevels, TheBenchmarkReportsEachLevel)
{
    const IoResult r = Run({"-b1", "-e3", "-i1", "d"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* level : {" 1# d ", " 2# d ", " 3# d "})
        EXPECT_NE(r.out.find(level), std::string::npos) << level << "\n" << r.out;
    EXPECT_NE(r.out.find(std::to_string(data_.size()) + " ->"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::Listing(dir_), std::vector<std::string>{"d"});

    // A file it cannot read fails the run with the system's reason; the
    // others are still measured.
    fs::create_directory(dir_ / "sub");
    const IoResult bad = Run({"-b1", "-i1", "sub", "none", "d"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "kst: sub: Is a directory\nkst: none: No such file or directory\n");
    EXPECT_NE(bad.out.find(" 1# d "), std::string::npos) << bad.out;

    // -e and -i say how to benchmark: without -b, usage errors.
    for (const char* option : {"-e3", "-i1"}) {
        SCOPED_TRACE(option);
        const IoResult alone = Run({option, "-c", "d"});
        EXPECT_EQ(alone.status, 2);
        EXPECT_EQ(alone.out, "");
        EXPECT_EQ(alone.err.rfind("kst: " + std::string(option, 2) + " needs -b", 0), 0u) << alone.err;
    }
}

// -b with no number takes the level in effect, as lz4's and zstd's do: the
// default, or the one -# or KESTRUVAN_CLEVEL set, wherever it comes, or the
// parse that --parse set.
TEST_F(KstLevels, TheBenchmarkAloneTakesTheLevelInEffect)
{
    const struct {
        const char* env;
        const char* args;
        const char* line;
    } cases[] = {
        {"", "-b -i1 d", " 4# d "},
        {"", "-2 -b -i1 d", " 2# d "},
        {"", "-b -3 -i1 d", " 3# d "},
        {"KESTRUVAN_CLEVEL=1", "-b -i1 d", " 1# d "},
        {"", "--parse=balanced -b -i1 d", "balanced# d "},
        {"", "-2 --parse=definition -b -i1 d", "definition# d "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        const IoResult r = WithEnv(c.env, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('#', r.out.find('#') + 1), std::string::npos) << "one level only:\n" << r.out;
    }
}

}  // namespace
