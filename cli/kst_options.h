/*
 * kst_options.h - kst's command line: the options, the help and version
 * texts, and the messages on standard error, whose verbosity the options
 * set.
 */
#ifndef KESTRUVAN_CLI_KST_OPTIONS_H
#define KESTRUVAN_CLI_KST_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Kestruvan_Lumbrel.h"

inline constexpr const char* kProgram = "kst";
inline constexpr int kStatusFailure = 1;
inline constexpr int kStatusUsage = 2;
/* The level kst compresses at unless told otherwise (doc/levels.md). */
inline constexpr int kDefaultLevel = 4;

enum class Mode { Compress, Decompress, Test, List };

struct Options {
    Mode mode = Mode::Compress;
    bool toStdout = false;      /* -c */
    bool force = false;         /* -f */
    bool removeInput = false;   /* --rm */
    bool raw = false;           /* --raw */
    int verbosity = 1;          /* 0 with -q, 2 with -v */
    bool haveOutput = false;    /* -o */
    std::string output;
    Kestruvan_CompressOptions codec{}; /* the block size among them: 0 to choose it from memory;
                                          the level kDefaultLevel, KESTRUVAN_CLEVEL or -#, and 0
                                          after --parse (the parse decides) */
    uint64_t memory = uint64_t{512} << 20; /* --memory */
    bool sparse = true;                     /* holes for runs of zeros in an output file */
    std::vector<std::string> files;

    /* Not options: standard input, output or error was closed when the
     * program started (each is now open on an empty file of its own). */
    bool stdinClosed = false;
    bool stdoutClosed = false;
    bool stderrClosed = false;
};

/* Reads the command line into *o; returns -1 to go on, or the exit status
 * (0 after --help or --version, kStatusUsage after a usage error, which has
 * been reported; after -b, the benchmark's, which runs here on the files
 * named). Sets the verbosity of Message. */
int ParseArguments(int argc, char** argv, Options* o);

/* The word --parse takes for parse p. */
const char* ParseName(int p);

/* "kst: NAME: text" on standard error when the verbosity is at least
 * `level` (1: failures and warnings, silenced by -q; 2: -v). NAME is made
 * printable. */
void Message(int level, const std::string& name, const char* format, ...) __attribute__((format(printf, 3, 4)));

/* A failure (or a refusal): Message at level 1. */
void Fail(const std::string& name, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Flushes what standard output holds (the -l table, -b's rows, help). A
 * write that failed, now or in an earlier flush, is a failure of the run:
 * said here, once, and false. */
bool FlushStdout();

/* Whether a write to standard output has failed in this run (a flush, or
 * data written to it: NoteStdoutFailed). The files after it would only
 * fail the same way. */
bool StdoutFailed();
void NoteStdoutFailed();

#endif /* KESTRUVAN_CLI_KST_OPTIONS_H */
