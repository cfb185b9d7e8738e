// Running the built program as a user would: in a folder of the test's own,
// with nothing on standard input and standard output captured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace testkit {

// Exit status of a child that could not take the user it was asked to run as.
constexpr int kCannotDropPrivileges = 104;

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out;  // standard output, with the timing figures replaced by N
    std::string raw;  // standard output as printed
};

// In a forked child: replaces the process by `exe` with `args`, or ends it
// with status 103 when that fails.
[[noreturn]] void ExecProgram(const char* exe, const std::vector<std::string>& args);

// Runs `exe` with `args` in `dir`, as `uid` when that is given (which needs
// root). Standard output goes through a file in `dir` that is removed again.
RunResult RunProgram(const char* exe, const std::filesystem::path& dir,
                     const std::vector<std::string>& args, uid_t uid = static_cast<uid_t>(-1));

// Standard output of a program started by StartProgram: /dev/null, or closed.
constexpr int kOutputToNull = -1;
constexpr int kOutputClosed = -2;

// Starts `exe` with `args` in `dir` and returns at once with its process id
// (or -1); standard input is /dev/null and standard output is `out` (a
// descriptor the child gets as its descriptor 1, or one of the two above).
pid_t StartProgram(const char* exe, const std::filesystem::path& dir, const std::vector<std::string>& args,
                   int out = kOutputToNull);

// Waits for a program started by StartProgram; its wait status.
int WaitProgram(pid_t pid);

// A run with standard input fed from `input` and standard error captured
// apart from standard output. All three are files, never terminals.
struct IoResult {
    int status = -1;  // exit status, or -1 when the program did not exit
    int signal = 0;   // the signal that ended it, if one did
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs `exe` with `args` in `dir`, `input` on standard input.
IoResult RunWithInput(const char* exe, const std::filesystem::path& dir, const std::vector<std::string>& args,
                      const std::string& input = {});

// Replaces the figure of every "RAM-to-RAM performance: N ..." by N.
std::string MaskTiming(const std::string& out);

}  // namespace testkit
