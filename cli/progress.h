/*
 * progress.h - kst's progress line on a terminal.
 *
 * One line on standard error, redrawn in place with \r (stage, percent,
 * MB/s, time left) and erased at the end. Nothing is drawn before the work
 * has run a moment, so short work leaves nothing to see; nothing at all is
 * drawn when the line is not enabled (standard error is not a terminal, or
 * -q was given).
 *
 * The percent is of the whole input: where the work reports two stages
 * (indexing, then encoding, each over the whole input or block after
 * block), each counts for the share of the time it took in the blocks
 * done (half, within the first), so the figure only grows. The speed and
 * the time left come from it and the time since the start. Of an input of no
 * known size the line shows the megabytes done and the speed.
 */
#ifndef KESTRUVAN_CLI_PROGRESS_H
#define KESTRUVAN_CLI_PROGRESS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "Kestruvan_Lumbrel.h"

class Progress {
public:
    /* `prefix` begins the line ("kst"), `name` is the input as given and
     * `bytes` its size (0: not known), from which the speed is figured. */
    Progress(bool enabled, const char* prefix, const std::string& name, uint64_t bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /* The library's progress callback; opaque is the Progress. */
    static void Report(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total);

    /* Removes the line, if one is shown. */
    void Erase();

private:
    friend void EraseProgressLine();

    void Update(Kestruvan_Stage stage, uint64_t done, uint64_t total);
    void EraseLocked();

    bool enabled_;
    const char* prefix_;
    std::string name_;
    uint64_t bytes_;
    double start_;
    double lastDraw_ = 0;
    int stage_ = -1;
    double stageStart_ = 0;
    double stageTime_[2] = {}; /* seconds spent in each stage, by its number */
    bool weighed_ = false;     /* a block has been done: stageTime_ tells the shares */
    bool indexed_ = false;     /* an indexing stage has been reported */
    uint64_t done_[2] = {}; /* the last report of each stage, by its number */
    double fraction_[2] = {};
    size_t shown_ = 0;
};

/* Erases the line of the work under way, if one is shown, and draws it no
 * more: a message is about to be printed, and the work it is about has
 * failed or has something to say. */
void EraseProgressLine();

#endif /* KESTRUVAN_CLI_PROGRESS_H */
