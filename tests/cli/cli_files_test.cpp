// The program's files as a user expects them, run through the built program:
// the output keeps its input's mode, owner and times; the whole input is read
// whatever size the file system reports; a closed standard output does not
// stop the file work; an interrupt leaves no temporary file and the old
// target intact; a target that cannot be written is reported before any
// work; and every failure says why, in a line of its own that begins with
// the program's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "program_runner.h"

using namespace kestruvan;

namespace {

namespace fs = std::filesystem;
using testgen::Bytes;
using testkit::ReadBytes;
using testkit::ReadText;
using testkit::WriteBytes;

constexpr uid_t kNobody = 65534;
const std::string kHead = "Note: This compile can handle files up to 1711MB.\n";

class CliFiles : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testkit::MakeTempFolder("kestruvan-files");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testkit::RemoveTempFolder(dir_); }

    testkit::RunResult Run(const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1))
    {
        return testkit::RunProgram(KESTRUVAN_EXE, dir_, args, uid);
    }
    std::vector<std::string> Listing() const { return testkit::Listing(dir_); }
    fs::path dir_;
};

// Standard output after the banner line.
std::string AfterBanner(const std::string& out)
{
    const size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

struct stat Stat(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
}

// Sets the umask for the life of the object (the child inherits it).
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

TEST_F(CliFiles, ModesAndTimesSurviveARoundTrip)
{
    const Bytes data = testgen::TextLike(5000, 1);
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        for (const mode_t mode : {mode_t{0600}, mode_t{0700}, mode_t{0755}, mode_t{0664}, mode_t{0660}, mode_t{0444}}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << " mode " << mode);
            const Umask scoped(mask);
            WriteBytes(dir_ / "f", data);
            ASSERT_EQ(chmod((dir_ / "f").c_str(), mode), 0);
            const timespec times[2] = {{1400000000, 5}, {1500000000, 987654321}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);

            ASSERT_EQ(Run({"f"}).status, 0);
            struct stat st = Stat(dir_ / "f.Kestruvan");
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

            fs::remove(dir_ / "f");
            ASSERT_EQ(Run({"f.Kestruvan"}).status, 0);
            st = Stat(dir_ / "f");
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
            EXPECT_EQ(ReadBytes(dir_ / "f"), data);
            fs::remove(dir_ / "f");
            fs::remove(dir_ / "f.Kestruvan");
        }
    }
}

// An existing target is replaced by a file of the input's mode: a private
// input never leaves a wider file behind, in either direction.
TEST_F(CliFiles, ReplacedTargetTakesTheInputsMode)
{
    WriteBytes(dir_ / "f", testgen::TextLike(3000, 2));
    ASSERT_EQ(chmod((dir_ / "f").c_str(), 0600), 0);
    WriteBytes(dir_ / "f.Kestruvan", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir_ / "f.Kestruvan").c_str(), 0666), 0);
    ASSERT_EQ(Run({"f"}).status, 0);
    EXPECT_EQ(Stat(dir_ / "f.Kestruvan").st_mode & 07777, 0600u);

    ASSERT_EQ(chmod((dir_ / "f").c_str(), 0644), 0);
    ASSERT_EQ(Run({"f.Kestruvan"}).status, 0);
    EXPECT_EQ(Stat(dir_ / "f").st_mode & 07777, 0600u);
}

TEST_F(CliFiles, OwnerAndGroupAreKeptWherePermitted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another owner";
    WriteBytes(dir_ / "f", testgen::TextLike(3000, 3));
    ASSERT_EQ(chown((dir_ / "f").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod((dir_ / "f").c_str(), 0640), 0);
    ASSERT_EQ(Run({"f"}).status, 0);
    const struct stat st = Stat(dir_ / "f.Kestruvan");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A /proc file reports size 0 but has content. Reached through a symbolic
// link, so that the output lands in the test's folder: /proc/self/cmdline is
// the program's own argument vector, known to the test.
TEST_F(CliFiles, FileThatReportsSizeZeroIsReadWhole)
{
    fs::create_symlink("/proc/self/cmdline", dir_ / "cmdline");
    const testkit::RunResult r = Run({"cmdline"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string exe = KESTRUVAN_EXE;
    std::string expected = exe + '\0' + "cmdline" + '\0';
    EXPECT_NE(r.out.find("Compressing " + std::to_string(expected.size()) + " bytes ...\n"), std::string::npos)
        << r.out;

    const Bytes stream = ReadBytes(dir_ / "cmdline.Kestruvan");
    Bytes decoded(4096);
    size_t size = 0;
    ASSERT_EQ(Kestruvan_DecompressSafe(decoded.data(), decoded.size(), stream.data(), stream.size(), &size, nullptr),
              KESTRUVAN_OK);
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<long>(size)), expected);
}

// /proc/self/mem also reports size 0; reading it at offset 0 fails, which the
// program reports with the system's reason instead of writing an empty file.
TEST_F(CliFiles, FailedReadSaysWhy)
{
    fs::create_symlink("/proc/self/mem", dir_ / "mem");
    const testkit::RunResult r = Run({"mem"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(AfterBanner(r.out), kHead + "Kestruvan: Can't read 'mem' file: Input/output error.\n");
    EXPECT_EQ(Listing(), std::vector<std::string>{"mem"});
}

// Runs the program with `args` and standard output into a pipe whose reading
// end is closed after `linesRead` lines (0: before the program writes), as
// `head` does; its wait status.
int RunIntoClosedPipe(const fs::path& dir, const std::vector<std::string>& args, int linesRead)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    if (linesRead == 0)
        close(fds[0]);
    const pid_t pid = testkit::StartProgram(KESTRUVAN_EXE, dir, args, fds[1]);
    close(fds[1]);
    if (linesRead > 0) {
        char c;
        for (int lines = 0; lines < linesRead && read(fds[0], &c, 1) == 1;)
            lines += c == '\n';
        close(fds[0]);
    }
    return testkit::WaitProgram(pid);
}

TEST_F(CliFiles, ClosedStandardOutputDoesNotStopTheFileWork)
{
    const Bytes data = testgen::TextLike(300000, 4);
    for (const int linesRead : {0, 2}) {
        SCOPED_TRACE(linesRead);
        WriteBytes(dir_ / "f", data);
        int status = RunIntoClosedPipe(dir_, {"f"}, linesRead);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fs::remove(dir_ / "f");
        status = RunIntoClosedPipe(dir_, {"f.Kestruvan"}, linesRead);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(ReadBytes(dir_ / "f"), data);
        fs::remove(dir_ / "f.Kestruvan");
    }
    // Standard output not open at all: nothing the program opens takes its
    // place, so the console report cannot end up in the output file.
    pid_t pid = testkit::StartProgram(KESTRUVAN_EXE, dir_, {"f"}, testkit::kOutputClosed);
    int status = testkit::WaitProgram(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fs::remove(dir_ / "f");
    pid = testkit::StartProgram(KESTRUVAN_EXE, dir_, {"f.Kestruvan"}, testkit::kOutputClosed);
    status = testkit::WaitProgram(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBytes(dir_ / "f"), data);

    // The status still tells of a failed file work.
    fs::create_directory(dir_ / "g.Kestruvan");
    WriteBytes(dir_ / "g", data);
    status = RunIntoClosedPipe(dir_, {"g"}, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 13) << status;
    EXPECT_TRUE(fs::is_empty(dir_ / "g.Kestruvan"));
}

// The name of the temporary file in dir, or "".
std::string TemporaryFile(const fs::path& dir)
{
    for (const std::string& name : testkit::Listing(dir))
        if (name.rfind(".Kestruvan-", 0) == 0)
            return name;
    return "";
}

// Each signal is sent while the temporary file exists: the program is
// stopped as soon as the file appears (so that it cannot finish meanwhile),
// sent the signal and let go.
TEST_F(CliFiles, InterruptLeavesNoTemporaryFileAndTheOldTargetIntact)
{
    WriteBytes(dir_ / "data", testgen::TextLike(3 << 20, 5));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}) {
        SCOPED_TRACE(strsignal(sig));
        // SIGQUIT and SIGXCPU dump core by default: no core file may land among the outputs.
        const struct rlimit noCore = {0, 0};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);

        WriteBytes(dir_ / "data.Kestruvan", {'o', 'l', 'd'});
        const pid_t pid = testkit::StartProgram(KESTRUVAN_EXE, dir_, {"data"});
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                FAIL() << "the program ended (status " << status << ") without a temporary file being seen";
            seen = !TemporaryFile(dir_).empty();
            if (!seen)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(seen);
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_NE(TemporaryFile(dir_), "") << "the run finished before it could be stopped";
        kill(pid, sig);
        kill(pid, SIGCONT);
        status = testkit::WaitProgram(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(Listing(), (std::vector<std::string>{"data", "data.Kestruvan"}));
        EXPECT_EQ(ReadText(dir_ / "data.Kestruvan"), "old");
    }
}

// Under a file size limit the write fails (SIGXFSZ is ignored, so it does
// not kill the program) and the run fails as any failed write does: status
// 13, the system's reason, no partial file, the old target intact. Each case
// runs under the shell's ulimit -f 20 (blocks of 512 bytes in sh).
TEST_F(CliFiles, AFileSizeLimitLeavesNoPartialFile)
{
    const Bytes data = testgen::RandomBytes(1 << 20, 256, 7);
    WriteBytes(dir_ / "data", data);
    ASSERT_EQ(Run({"data"}).status, 0);
    fs::rename(dir_ / "data.Kestruvan", dir_ / "stream.Kestruvan");
    struct Case {
        const char* name;
        const char* target;
    } cases[] = {
        {"data", "data.Kestruvan"},
        {"stream.Kestruvan", "stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir_ / c.target, {'o', 'l', 'd'});
        const testkit::RunResult r =
            testkit::RunProgram("/bin/sh", dir_, {"-c", "ulimit -f 20 && exec \"$0\" \"$1\"", KESTRUVAN_EXE, c.name});
        EXPECT_EQ(r.status, 13) << r.out;
        const std::string last = std::string("Kestruvan: Can't write '").append(c.target).append("' file: ")
                                     .append(std::strerror(EFBIG)).append(".\n");
        ASSERT_GE(r.out.size(), last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
        EXPECT_EQ(TemporaryFile(dir_), "");
        EXPECT_EQ(ReadText(dir_ / c.target), "old");
        fs::remove(dir_ / c.target);
    }
    EXPECT_EQ(Listing(), (std::vector<std::string>{"data", "stream.Kestruvan"}));
}

// A target that cannot be written is reported right after the banner: no
// input is read and nothing is computed.
TEST_F(CliFiles, UnwritableTargetIsReportedBeforeTheWork)
{
    const Bytes data = testgen::TextLike(200000, 6);
    const Bytes stream = {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00};
    const std::string longName(250, 'n');
    WriteBytes(dir_ / "c", data);
    fs::create_directory(dir_ / "c.Kestruvan");
    WriteBytes(dir_ / "x.Kestruvan", stream);
    fs::create_directory(dir_ / "x");
    WriteBytes(dir_ / longName, data);
    struct Case {
        std::string arg;
        std::string message;
    } cases[] = {
        {"c", "Kestruvan: Can't write 'c.Kestruvan' file: Is a directory.\n"},
        {"x.Kestruvan", "Kestruvan: Can't write 'x' file: Is a directory.\n"},
        {longName, "Kestruvan: Can't write '" + longName + ".Kestruvan' file: File name too long.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg.substr(0, 40));
        const testkit::RunResult r = Run({c.arg});
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r.out), kHead + c.message);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "c.Kestruvan"));
    EXPECT_TRUE(fs::is_empty(dir_ / "x"));

    // A folder the user may not write in. Root may write anywhere, so there
    // the program runs as an unprivileged user, who may read the files.
    fs::create_directory(dir_ / "ro");
    WriteBytes(dir_ / "ro" / "f", data);
    WriteBytes(dir_ / "ro" / "f.Kestruvan", stream);
    uid_t runAs = static_cast<uid_t>(-1);
    if (geteuid() == 0) {
        runAs = kNobody;
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(dir_ / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    } else {
        fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    }
    for (const std::string arg : {"ro/f", "ro/f.Kestruvan"}) {
        SCOPED_TRACE(arg);
        const std::string target = arg == "ro/f" ? "ro/f.Kestruvan" : "ro/f";
        const testkit::RunResult r = Run({arg}, runAs);
        if (r.status == testkit::kCannotDropPrivileges)
            GTEST_SKIP() << "cannot run the program as an unprivileged user";
        EXPECT_EQ(r.status, 13);
        EXPECT_EQ(AfterBanner(r.out), kHead + "Kestruvan: Can't write '" + target + "' file: Permission denied.\n");
        EXPECT_EQ(testkit::Listing(dir_ / "ro"), (std::vector<std::string>{"f", "f.Kestruvan"}));
        EXPECT_EQ(ReadBytes(dir_ / "ro" / "f.Kestruvan"), stream);
    }
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
}

// Every failure ends with status 13 and says what failed in a line that
// begins with the program's name; names are shown with control characters
// escaped.
TEST_F(CliFiles, EveryFailureSaysWhyOnALineOfItsOwn)
{
    WriteBytes(dir_ / "bad.Kestruvan", {0x41, 0x00});
    fs::create_directory(dir_ / "folder");
    struct Case {
        std::vector<std::string> args;
        std::string last;
    } cases[] = {
        {{}, "Kestruvan: No file name given.\n"},
        {{"missing"}, "Kestruvan: Can't open 'missing' file: No such file or directory.\n"},
        {{"line\nbreak\t\x1b[31m"}, "Kestruvan: Can't open 'line\\nbreak\\t\\x1B[31m' file: No such file or directory.\n"},
        {{"folder"}, "Kestruvan: Can't open 'folder' file: it is not a regular file.\n"},
        {{"bad.Kestruvan"}, "Kestruvan: 'bad.Kestruvan' is not a valid Kestruvan stream: match reaching before the "
                            "start of the data at byte offset 0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        const testkit::RunResult r = Run(c.args);
        EXPECT_EQ(r.status, 13);
        ASSERT_GE(r.out.size(), c.last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.last.size()), c.last) << r.out;
        EXPECT_EQ(r.out[r.out.size() - c.last.size() - 1], '\n');
    }
}

}  // namespace
