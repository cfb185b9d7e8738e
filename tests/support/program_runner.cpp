// The child is made with fork and execv rather than system(), so that no
// shell stands between the test and the program's arguments, exit status and
// working folder.
#include "program_runner.h"

#include <fcntl.h>
#include <errno.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>


namespace testkit {

namespace fs = std::filesystem;

// Entry 0 of the argument list is `exe` itself, then `args` in order, then the null pointer that
// execv needs as its end. The pointers reach into the caller's strings, which stay alive because
// execv returns only on failure.
void ExecProgram(const char* exe, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    // _exit rather than exit, so the forked child neither runs the parent's exit handlers nor
    // flushes its copy of the parent's stdio buffers a second time.
    _exit(103);
}

// `dir` has to be absolute: the child opens the output path after chdir, while the parent reads it
// from its own working folder. A relative `exe` is likewise looked up from `dir`.
RunResult RunProgram(const char* exe, const fs::path& dir, const std::vector<std::string>& args, uid_t uid)
{
    const fs::path outPath = dir / ".stdout";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(101);
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int devnull = open("/dev/null", O_RDONLY);
        if (fd < 0 || devnull < 0)
            _exit(102);
        dup2(fd, 1);
        dup2(devnull, 0);
        // Entering the folder and opening the output come first, so `uid` itself needs no rights
        // to either. Groups go before the user, since setuid away from root gives up the right to
        // change them. `uid` also serves as the group id.
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(kCannotDropPrivileges);
        ExecProgram(exe, args);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.raw = ReadText(outPath);
    fs::remove(outPath);
    r.out = MaskTiming(r.raw);
    return r;
}

// The caller must collect the child with WaitProgram, and keeps its own copy of `out` open.
pid_t StartProgram(const char* exe, const fs::path& dir, const std::vector<std::string>& args, int out)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(101);
        // Opened for reading and writing because the one descriptor may serve as both input and
        // output.
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0)
            _exit(102);
        dup2(devnull, 0);
        if (out == kOutputClosed)
            close(1);
        else
            dup2(out == kOutputToNull ? devnull : out, 1);
        if (devnull > 1)
            close(devnull);
        // Without this a pipe passed as `out` would have a second write end open in the program.
        if (out > 1)
            close(out);
        ExecProgram(exe, args);
    }
    return pid;
}

// Gives the raw wait status, to be taken apart with WIFEXITED and its kin, or -1 when waitpid
// fails for a reason other than an interrupting signal.
int WaitProgram(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            return -1;
    return wstatus;
}

IoResult RunWithInput(const char* exe, const fs::path& dir, const std::vector<std::string>& args,
                      const std::string& input)
{
    const fs::path inPath = dir / ".stdin";
    const fs::path outPath = dir / ".stdout";
    const fs::path errPath = dir / ".stderr";
    // Written in full before the fork, so the child finds all its input and then end of file.
    WriteBytes(inPath, testgen::Bytes(input.begin(), input.end()));
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(101);
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(102);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        ExecProgram(exe, args);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    IoResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.out = ReadText(outPath);
    r.err = ReadText(errPath);
    fs::remove(inPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
}

// For example, "RAM-to-RAM performance: 512 MB" becomes "RAM-to-RAM performance: N MB". The N is
// added even when no digit follows the key.
std::string MaskTiming(const std::string& out)
{
    const std::string key = "RAM-to-RAM performance: ";
    std::string masked;
    size_t from = 0;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, from)) {
        size_t end = at + key.size();
        while (end < out.size() && out[end] >= '0' && out[end] <= '9')
            end++;
        masked.append(out, from, at + key.size() - from);
        masked.push_back('N');
        from = end;
    }
    // Copies the rest after the last figure, or the whole text when the key never occurs.
    masked.append(out, from, std::string::npos);
    return masked;
}

}  // namespace testkit
