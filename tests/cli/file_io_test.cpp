// The programs' file layer on its own: reading to the end whatever size was
// reported, all-or-nothing output with the input's mode and times, refusals
// with the system's reason, temporary files removed by the three signals,
// and names made printable. The reported size is passed in by the test, so a
// file that "grows" or reports 0 needs no special file system here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"
#include "generators.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;

class FileIo : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kestruvan-fileio");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> Listing() const { return testkit::Listing(dir_); }

    fs::path dir_;
};

struct Read {
    ReadResult result;
    uint64_t size;
    int error;
    Bytes data;
    bool slackZero;
};

Read ReadFd(int fd, uint64_t hint, uint64_t limit, uint64_t slack)
{
    Buffer buffer;
    Read r{};
    r.result = ReadToEnd(fd, hint, limit, slack, &buffer, &r.size, &r.error);
    if (r.result == ReadResult::Ok) {
        r.data.assign(buffer.get(), buffer.get() + r.size);
        r.slackZero = true;
        for (uint64_t i = 0; i < slack; i++)
            r.slackZero = r.slackZero && buffer.get()[r.size + i] == 0;
    }
    return r;
}

// Every size around the first block and the growth steps, with the reported
// size right, 0 (a /proc file), too small (a file that grew) and too large
// (a file that shrank).
TEST_F(FileIo, ReadsToTheEndWhateverSizeWasReported)
{
    for (const size_t size : {0u, 1u, 511u, 65535u, 65536u, 65537u, 200000u, 1000003u}) {
        const Bytes content = testgen::RandomBytes(size, 256, static_cast<uint32_t>(size));
        testkit::WriteBytes(dir_ / "f", content);
        for (const uint64_t hint : {uint64_t{size}, uint64_t{0}, uint64_t{1}, uint64_t{size / 3}, uint64_t{2 * size + 7}}) {
            for (const uint64_t slack : {uint64_t{0}, uint64_t{512}}) {
                SCOPED_TRACE(testing::Message() << "size " << size << " hint " << hint << " slack " << slack);
                const int fd = open(Path("f").c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                const Read r = ReadFd(fd, hint, 1u << 30, slack);
                close(fd);
                ASSERT_EQ(r.result, ReadResult::Ok);
                EXPECT_EQ(r.size, size);
                EXPECT_TRUE(r.data == content);
                EXPECT_TRUE(r.slackZero);
            }
        }
    }
}

TEST_F(FileIo, ReadsAPipeThatArrivesInPieces)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Bytes content = testgen::RandomBytes(300000, 256, 9);
    std::thread writer([&] {
        for (size_t at = 0; at < content.size(); at += 4093) {
            const size_t n = std::min<size_t>(4093, content.size() - at);
            ASSERT_EQ(write(fds[1], content.data() + at, n), static_cast<ssize_t>(n));
        }
        close(fds[1]);
    });
    const Read r = ReadFd(fds[0], 0, 1u << 30, 16);
    writer.join();
    close(fds[0]);
    ASSERT_EQ(r.result, ReadResult::Ok);
    EXPECT_TRUE(r.data == content);
    EXPECT_TRUE(r.slackZero);
}

// The limit holds for what is read, not for what was reported.
TEST_F(FileIo, MoreThanTheLimitIsTooLarge)
{
    const Bytes content = testgen::RandomBytes(100000, 256, 3);
    testkit::WriteBytes(dir_ / "f", content);
    for (const uint64_t hint : {uint64_t{0}, uint64_t{10}, uint64_t{100000}}) {
        SCOPED_TRACE(hint);
        for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, uint64_t{99999}, uint64_t{100000}}) {
            const int fd = open(Path("f").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            const Read r = ReadFd(fd, hint, limit, 512);
            close(fd);
            if (limit < content.size()) {
                EXPECT_EQ(r.result, ReadResult::TooLarge) << limit;
                EXPECT_EQ(r.size, limit + 1);
            } else {
                EXPECT_EQ(r.result, ReadResult::Ok) << limit;
                EXPECT_TRUE(r.data == content);
            }
        }
    }
}

TEST_F(FileIo, AFailedReadGivesItsReason)
{
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const Read r = ReadFd(fd, 0, 1000, 0);
    close(fd);
    EXPECT_EQ(r.result, ReadResult::CannotRead);
    EXPECT_EQ(r.error, EISDIR);
}

TEST(PrintableName, EscapesControlCharactersOnly)
{
    EXPECT_EQ(PrintableName(""), "");
    EXPECT_EQ(PrintableName("plain name.txt"), "plain name.txt");
    EXPECT_EQ(PrintableName("a\nb\tc"), "a\\nb\\tc");
    EXPECT_EQ(PrintableName(std::string("\x00\x01\x1b[2J\x1f\x7f", 8)), "\\x00\\x01\\x1B[2J\\x1F\\x7F");
    EXPECT_EQ(PrintableName("caf\xc3\xa9 \\ ' \x80\xff"), "caf\xc3\xa9 \\ ' \x80\xff");
}

TEST_F(FileIo, OutputTakesTheModeOwnerAndTimesOfItsInput)
{
    for (const mode_t mode : {mode_t{0600}, mode_t{0755}, mode_t{0664}, mode_t{0640}, mode_t{0444}, mode_t{01777}}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        testkit::WriteBytes(dir_ / "in", {'i'});
        ASSERT_EQ(chmod(Path("in").c_str(), mode), 0);
        const timespec times[2] = {{1500000000, 111}, {1600000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, Path("in").c_str(), times, 0), 0);
        struct stat like;
        ASSERT_EQ(stat(Path("in").c_str(), &like), 0);

        testkit::WriteBytes(dir_ / "out", {'o', 'l', 'd'});
        chmod(Path("out").c_str(), 0666);
        OutputFile out;
        ASSERT_TRUE(out.Create(Path("out")));
        ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("new "), 4));
        ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("data"), 4));
        ASSERT_TRUE(out.Commit(&like, true));
        struct stat st;
        ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, like.st_uid);
        EXPECT_EQ(st.st_gid, like.st_gid);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
        EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
        EXPECT_EQ(testkit::ReadText(dir_ / "out"), "new data");
        EXPECT_EQ(Listing(), (std::vector<std::string>{"in", "out"}));
        fs::remove(dir_ / "in");
        fs::remove(dir_ / "out");
    }
}

TEST_F(FileIo, OutputWithoutAnInputTakesTheUmask)
{
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        const mode_t old = umask(mask);
        OutputFile out;
        ASSERT_TRUE(out.Create(Path("out")));
        ASSERT_TRUE(out.Commit(nullptr, true));
        umask(old);
        struct stat st;
        ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        fs::remove(dir_ / "out");
    }
}

// The temporary file is there from Create on, private, and gone on Discard,
// on destruction and on a refused commit.
TEST_F(FileIo, NothingIsLeftOfAnOutputNotCommitted)
{
    {
        OutputFile out;
        ASSERT_TRUE(out.Create(Path("out")));
        const std::vector<std::string> names = Listing();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind(".Kestruvan-", 0), 0u) << names[0];
        struct stat st;
        ASSERT_EQ(stat((dir_ / names[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("x"), 1));
        out.Discard();
        EXPECT_TRUE(Listing().empty());
        EXPECT_FALSE(out.Commit(nullptr, true));
    }
    {
        OutputFile out;
        ASSERT_TRUE(out.Create(Path("out")));
        ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("x"), 1));
    }
    EXPECT_TRUE(Listing().empty());

    // Not replacing an existing target.
    testkit::WriteBytes(dir_ / "out", {'o', 'l', 'd'});
    OutputFile out;
    ASSERT_TRUE(out.Create(Path("out")));
    ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("new"), 3));
    EXPECT_FALSE(out.Commit(nullptr, false));
    EXPECT_EQ(out.error(), EEXIST);
    EXPECT_EQ(testkit::ReadText(dir_ / "out"), "old");
    EXPECT_EQ(Listing(), std::vector<std::string>{"out"});
    // ... and making a new one.
    ASSERT_TRUE(out.Create(Path("new")));
    ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("new"), 3));
    EXPECT_TRUE(out.Commit(nullptr, false));
    EXPECT_EQ(testkit::ReadText(dir_ / "new"), "new");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"new", "out"}));
}

// A target that cannot be written is refused by Create, with its reason,
// before anything exists.
TEST_F(FileIo, UnwritableTargetsFailAtCreate)
{
    fs::create_directory(dir_ / "folder");
    struct Case {
        std::string target;
        int error;
    } cases[] = {
        {"", ENOENT},
        {Path("folder"), EISDIR},
        {Path("folder/"), EISDIR},
        {Path("missing/out"), ENOENT},
        {Path(std::string(256, 'n')), ENAMETOOLONG},
        {"/" + std::string(PATH_MAX, 'p'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 80));
        OutputFile out;
        EXPECT_FALSE(out.Create(c.target));
        EXPECT_EQ(out.error(), c.error) << std::strerror(out.error());
    }
    if (geteuid() != 0) {
        fs::permissions(dir_ / "folder", fs::perms::owner_read | fs::perms::owner_exec);
        OutputFile out;
        EXPECT_FALSE(out.Create(Path("folder/out")));
        EXPECT_EQ(out.error(), EACCES);
        fs::permissions(dir_ / "folder", fs::perms::owner_all);
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    // The longest name the file system takes is fine.
    OutputFile out;
    EXPECT_TRUE(out.Create(Path(std::string(255, 'n'))));
}

// What OpenInput takes under each of its rules: by default regular files
// only (through symbolic links); a link refused when it is not to be
// followed; FIFOs and devices only when asked for; folders never.
TEST_F(FileIo, OpenInputTakesWhatItsRulesSay)
{
    testkit::WriteBytes(dir_ / "file", {'a', 'b', 'c'});
    fs::create_symlink("file", dir_ / "link");
    fs::create_directory(dir_ / "folder");
    struct Case {
        std::string name;
        OpenRules rules;
        OpenResult result;
    };
    const OpenRules plain, noLinks{false, false}, anything{true, true}, anythingNoLinks{false, true};
    const Case cases[] = {
        {Path("file"), plain, OpenResult::Ok},
        {Path("file"), noLinks, OpenResult::Ok},
        {Path("link"), plain, OpenResult::Ok},
        {Path("link"), noLinks, OpenResult::SymbolicLink},
        {Path("link"), anythingNoLinks, OpenResult::SymbolicLink},
        {"/dev/zero", plain, OpenResult::NotRegularFile},
        {"/dev/zero", anything, OpenResult::Ok},
        {Path("folder"), plain, OpenResult::NotRegularFile},
        {Path("folder"), anything, OpenResult::NotRegularFile},
        {Path("missing"), plain, OpenResult::CannotOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.rules.followSymbolicLink ? " following" : " not following") +
                     (c.rules.takeNonRegular ? ", any kind" : ", regular only"));
        InputFile file;
        EXPECT_EQ(OpenInput(c.name.c_str(), &file, c.rules), c.result);
        if (c.result == OpenResult::Ok) {
            EXPECT_GE(file.fd, 0);
        }
        if (c.result == OpenResult::CannotOpen) {
            EXPECT_EQ(file.error, ENOENT);
        }
    }
}

// An existing node given as the target with intoExisting is written where it
// is and stays a node; without it, the node is replaced as any file is.
TEST_F(FileIo, AnExistingNodeIsWrittenIntoWhenAsked)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    OutputFile out;
    ASSERT_TRUE(out.Create(Path("fifo"), true)) << std::strerror(out.error());
    EXPECT_TRUE(out.direct());
    ASSERT_TRUE(out.Write(reinterpret_cast<const uint8_t*>("data"), 4));
    ASSERT_TRUE(out.Commit(nullptr, true)) << std::strerror(out.error());
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 4);
    EXPECT_STREQ(got, "data");
    close(reader);
    EXPECT_TRUE(fs::is_fifo(Path("fifo")));
    EXPECT_EQ(Listing(), std::vector<std::string>{"fifo"});

    ASSERT_TRUE(out.Create(Path("fifo")));
    EXPECT_FALSE(out.direct());
    ASSERT_TRUE(out.Commit(nullptr, true));
    EXPECT_TRUE(fs::is_regular_file(Path("fifo"))) << "replaced, as it was not asked for";
}

// In a child: SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGXCPU while outputs are pending removes
// every pending temporary file, keeps what was committed, and the child dies
// of the signal.
TEST_F(FileIo, SignalsRemoveEveryPendingOutput)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
        SCOPED_TRACE(sig);
        // SIGQUIT and SIGXCPU dump core by default: no core file may land among the outputs.
        const struct rlimit noCore = {0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);

        testkit::WriteBytes(dir_ / "b", {'o', 'l', 'd'});
        const pid_t pid = fork();
        if (pid == 0) {
            InstallSignalHandlers();
            OutputFile a, b, c;
            const bool ok = a.Create(Path("a")) && a.Write(reinterpret_cast<const uint8_t*>("a"), 1) &&
                            a.Commit(nullptr, true) && a.Create(Path("again")) && b.Create(Path("b")) &&
                            b.Write(reinterpret_cast<const uint8_t*>("new"), 3) && c.Create(Path("c"));
            if (!ok)
                _exit(1);
            raise(sig);
            _exit(2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(Listing(), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(testkit::ReadText(dir_ / "b"), "old");
        fs::remove(dir_ / "a");
    }
}

}  // namespace
