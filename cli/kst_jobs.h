/*
 * kst_jobs.h - kst's work on one name of the command line: open and vet the
 * input, choose and create the output, then compress, decompress, test or
 * list it.
 */
#ifndef KESTRUVAN_CLI_KST_JOBS_H
#define KESTRUVAN_CLI_KST_JOBS_H

#include <cstdint>
#include <string>

#include "kst_options.h"

/* What -l has listed so far. */
struct ListTotals {
    uint64_t files = 0;
    uint64_t packed = 0;
    uint64_t decoded = 0;
    bool headerShown = false;
};

/* Everything for one name ("-" for standard input); false when it failed,
 * after a message saying why. */
bool ProcessFile(const Options& o, const std::string& given, ListTotals* totals);

/* -l's closing row, for more than one file. */
void ListSummary(const Options& o, const ListTotals& totals);

#endif /* KESTRUVAN_CLI_KST_JOBS_H */
