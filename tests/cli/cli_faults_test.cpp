// Faults met through the built program: a folder that fills up or cannot be
// written, an input that cannot be read, and broken streams of every kind.
// Whatever fails, the run ends with a message and status 13, leaves no
// partial or temporary file, and leaves an existing target exactly as it was.
//
// Full and read-only folders are small tmpfs mounts made for the test, which
// needs the right to mount (root in most containers); without it those tests
// are skipped. As root, the unreadable input is tried as an unprivileged user,
// since root reads any file.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "program_runner.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;

constexpr uid_t kNobody = 65534;
using testkit::kCannotDropPrivileges;
using testkit::Listing;
using testkit::ReadText;
using testkit::WriteBytes;

void WriteText(const fs::path& p, const std::string& s)
{
    WriteBytes(p, testkit::Str(s));
}

using testkit::ExpandingStream;

class CliFaults : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kestruvan-faults");
        ASSERT_FALSE(dir_.empty());
    }

    void TearDown() override
    {
        for (const fs::path& m : mounts_)
            umount2(m.c_str(), MNT_DETACH);
        testkit::RemoveTempFolder(dir_);
    }

    // Runs the program in the test's folder, as `uid` when that is given
    // (which needs root). The output is checked as printed, timing unmasked.
    testkit::RunResult Run(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1))
    {
        testkit::RunResult r = testkit::RunProgram(KESTRUVAN_EXE, dir_, args, uid);
        r.out = r.raw;
        return r;
    }

    // A fresh tmpfs of `size` at dir_/name, or an empty path when this
    // process may not mount.
    fs::path Mount(const std::string& name, const std::string& size)
    {
        const fs::path p = dir_ / name;
        fs::create_directory(p);
        const std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", p.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return {};
        mounts_.push_back(p);
        return p;
    }

    static bool MakeReadOnly(const fs::path& p)
    {
        return mount(nullptr, p.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

    fs::path dir_;
    std::vector<fs::path> mounts_;
};

// The last line the program printed.
std::string LastLine(const std::string& out)
{
    const size_t end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
    const size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

TEST_F(CliFaults, FullFolderLeavesNoPartialFileAndKeepsTheOldOne)
{
    const fs::path full = Mount("full", "256k");
    if (full.empty())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";

    // Compressing: 160 KiB that do not compress, whose output does not fit
    // beside them.
    WriteBytes(full / "data", testgen::RandomBytes(160 << 10, 256, 1));
    WriteText(full / "data.Kestruvan", "old compressed");
    testkit::RunResult r = Run({"full/data"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(LastLine(r.out), "Kestruvan: Can't write 'full/data.Kestruvan' file: No space left on device.\n") << r.out;
    EXPECT_EQ(ReadText(full / "data.Kestruvan"), "old compressed");
    EXPECT_EQ(Listing(full), (std::vector<std::string>{"data", "data.Kestruvan"}));
    fs::remove(full / "data.Kestruvan");
    r = Run({"full/data"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(Listing(full), (std::vector<std::string>{"data"}));
    fs::remove(full / "data");

    // Decompressing: 50 KB of stream that decode to 600 KB.
    WriteBytes(full / "x.Kestruvan", ExpandingStream(600'000));
    WriteText(full / "x", "old plain");
    r = Run({"full/x.Kestruvan"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(LastLine(r.out), "Kestruvan: Can't write 'full/x' file: No space left on device.\n") << r.out;
    EXPECT_EQ(ReadText(full / "x"), "old plain");
    EXPECT_EQ(Listing(full), (std::vector<std::string>{"x", "x.Kestruvan"}));
    fs::remove(full / "x");
    EXPECT_EQ(Run({"full/x.Kestruvan"}).status, 13);
    EXPECT_EQ(Listing(full), (std::vector<std::string>{"x.Kestruvan"}));

    // The same run succeeds once there is room: the failures above were the
    // folder's, not the data's.
    fs::remove(full / "x.Kestruvan");
    WriteBytes(full / "x.Kestruvan", ExpandingStream(100'000));
    EXPECT_EQ(Run({"full/x.Kestruvan"}).status, 0);
    EXPECT_GE(fs::file_size(full / "x"), 100'000u);
}

TEST_F(CliFaults, ReadOnlyFolderKeepsTheOldFile)
{
    const fs::path ro = Mount("ro", "1m");
    if (ro.empty())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    WriteText(ro / "data", "some text some text some text some text some text");
    WriteText(ro / "data.Kestruvan", "old compressed");
    WriteBytes(ro / "x.Kestruvan", ExpandingStream(1000));
    WriteText(ro / "x", "old plain");
    ASSERT_TRUE(MakeReadOnly(ro));
    const std::vector<std::string> before = Listing(ro);

    // Even root cannot write here.
    testkit::RunResult r = Run({"ro/data"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(LastLine(r.out), "Kestruvan: Can't write 'ro/data.Kestruvan' file: Read-only file system.\n") << r.out;
    r = Run({"ro/x.Kestruvan"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(LastLine(r.out), "Kestruvan: Can't write 'ro/x' file: Read-only file system.\n") << r.out;

    EXPECT_EQ(ReadText(ro / "data.Kestruvan"), "old compressed");
    EXPECT_EQ(ReadText(ro / "x"), "old plain");
    EXPECT_EQ(Listing(ro), before);
}

TEST_F(CliFaults, UnreadableInputIsRefused)
{
    uid_t runAs = static_cast<uid_t>(-1);
    if (geteuid() == 0) {
        // Root reads any file: run as an unprivileged user, who must be able
        // to enter the folder and write there.
        runAs = kNobody;
        fs::permissions(dir_, fs::perms::all);
    }
    // The same user can work on a readable file here, so what fails below is
    // the reading alone.
    WriteBytes(dir_ / "open.Kestruvan", {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00});
    const testkit::RunResult control = Run({"open.Kestruvan"}, runAs);
    if (control.status == kCannotDropPrivileges)
        GTEST_SKIP() << "cannot run the program as an unprivileged user";
    ASSERT_EQ(control.status, 0) << control.out;
    fs::remove(dir_ / "open");
    fs::remove(dir_ / "open.Kestruvan");

    for (const std::string name : {"secret", "secret.Kestruvan"}) {
        SCOPED_TRACE(name);
        WriteBytes(dir_ / name, {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00});
        fs::permissions(dir_ / name, fs::perms::owner_write);
        const testkit::RunResult r = Run({name}, runAs);
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(LastLine(r.out), "Kestruvan: Can't open '" + name + "' file: Permission denied.\n") << r.out;
        EXPECT_EQ(Listing(dir_), std::vector<std::string>{name});
        fs::remove(dir_ / name);
    }
}

// Every broken stream of the table whose fault is the stream's own, in every
// token size and position; each is refused with its reason and the offset of
// the token at fault, before any output exists.
TEST_F(CliFaults, EveryBrokenRuleIsRefusedAndChangesNothing)
{
    WriteText(dir_ / "bad", "keep");
    for (const testkit::BrokenStream& c : testkit::BrokenStreams()) {
        if (c.limit != testkit::kNoLimit)
            continue;
        SCOPED_TRACE(c.name);
        WriteBytes(dir_ / "bad.Kestruvan", c.stream);
        const testkit::RunResult r = Run({"bad.Kestruvan"});
        EXPECT_EQ(r.status, 13);
        const std::string tail = "Note: This compile can handle files up to 1711MB.\nDecompressing " +
                                 std::to_string(c.stream.size()) +
                                 " bytes ...\nKestruvan: 'bad.Kestruvan' is not a valid Kestruvan stream: " +
                                 testkit::ProgramReason(c) + ".\n";
        EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
            << r.out;
        EXPECT_EQ(ReadText(dir_ / "bad"), "keep");
        EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"bad", "bad.Kestruvan"}));
    }
}

}  // namespace
