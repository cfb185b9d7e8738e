/*
 * progress.h - kst's progress line on a terminal.
 *
 * One line on standard error, redrawn in place with \r (stage, percent,
 * MB/s, time left) and erased at the end. Nothing is drawn before the work
 * has run a moment, so short work leaves nothing to see; nothing at all is
 * drawn when the line is not enabled (standard error is not a terminal, or
 * -q was given).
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
     * `bytes` its size, from which the speed is figured. */
    Progress(bool enabled, const char* prefix, const std::string& name, uint64_t bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /* The library's progress callback; opaque is the Progress. */
    static void Report(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total);

    /* Removes the line, if one is shown. */
    void Erase();

private:
    void Update(Kestruvan_Stage stage, uint64_t done, uint64_t total);

    bool enabled_;
    const char* prefix_;
    std::string name_;
    uint64_t bytes_;
    double start_;
    double stageStart_ = 0;
    double lastDraw_ = 0;
    int stage_ = -1;
    size_t shown_ = 0;
};

#endif /* KESTRUVAN_CLI_PROGRESS_H */
