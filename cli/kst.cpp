/*
 * kst.cpp - the conventional command line: kst [OPTION]... [FILE]...
 *
 * Where the program Kestruvan takes one name and decides the direction from
 * it, this one behaves as gzip, lz4 and zstd users expect: FILE is compressed
 * into FILE.kst, a frame that stores the decoded size and a checksum of the
 * data, so that a damaged or cut file is refused rather than decoded to wrong
 * bytes; -d restores it; no name or "-" reads standard input and writes
 * standard output, so the program sits in pipelines. Every file is handled in
 * turn and a failure does not stop the others (but for a standard output
 * that can take no more). Messages go to standard error
 * as "kst: NAME: reason"; standard output carries data (or the -l table) only.
 *
 * The options and messages live in kst_options, the work on each file in
 * kst_jobs, the progress line in progress, and the file layer both programs
 * share in file_io.
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "kst_jobs.h"
#include "kst_options.h"

namespace {

/* Whether standard output cannot take more: a write to it has failed, or it
 * is a pipe or socket whose reader has gone. The files after one that
 * failed on it would only fail the same way, each with its message; gzip and
 * zstd stop at a failed write (or, ended by SIGPIPE, never try them). */
bool StandardOutputGone()
{
    if (StdoutFailed())
        return true;
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int status = ParseArguments(argc, argv, &o);
    if (status >= 0)  /* help, version, the benchmark, or a usage error */
        return FlushStdout() || status != 0 ? status : kStatusFailure;
    const unsigned closed = InstallSignalHandlers();
    o.stdinClosed = (closed & 1u) != 0;
    o.stdoutClosed = (closed & 2u) != 0;
    o.stderrClosed = (closed & 4u) != 0;
    ReleaseLargeBlocksAtOnce();

    bool ok = true;
    ListTotals totals;
    for (const std::string& name : o.files) {
        if (ProcessFile(o, name, &totals))
            continue;
        ok = false;
        const bool toStdout = o.mode == Mode::List || o.toStdout || name == "-" || (o.haveOutput && o.output == "-");
        if (toStdout && StandardOutputGone())
            return kStatusFailure;
    }
    ListSummary(o, totals);
    ok = FlushStdout() && ok;
    return ok ? 0 : kStatusFailure;
}
