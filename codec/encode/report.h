/*
 * report.h - the encoder's progress line and statistics, private to the codec.
 *
 * The encoder runs its progress step after every literal and every match. The
 * step itself is one comparison of the position's low 16 bits with those of
 * the position before: they only fall when the position reaches or passes a
 * multiple of 65536, so a line is formatted once per 64 KiB of input and the
 * encoding loop pays a 16-bit test per token otherwise. The test is inline;
 * everything that formats is out of line.
 *
 * The figures are single-precision on purpose: the percentage is
 * (float)(p + 1) * 100 / (float)(srcLen + 1) truncated toward zero, and the
 * ratio (float)p / (float)out widened to double for "%.2f". Doing either in
 * double, or dividing before multiplying, changes some printed digits.
 *
 * A null FILE* prints nothing; the counters are kept either way.
 */
#ifndef KESTRUVAN_REPORT_H
#define KESTRUVAN_REPORT_H

#include <cstdint>
#include <cstdio>

namespace kestruvan {

/* The fifteen match kinds in the order the statistics print them: Short
 * window (2-byte tokens) lengths 4, 8, 12, 16, 24, then Medium window (3-byte)
 * 5, 9, 13, 17, 24, then Long window (4-byte) 6, 10, 14, 18, 24. */
inline constexpr uint32_t KESTRUVAN_MATCH_KINDS = 15;

/* Index 0..14 of the kind (tokenSize, matchLength), which must be one of the
 * fifteen: within a token size the lengths step by 4 from tokenSize + 2, and
 * 24 is the last. */
inline constexpr uint32_t MatchKind(uint32_t tokenSize, uint32_t matchLength)
{
    return (tokenSize - 2) * 5 + (matchLength == 24 ? 4 : (matchLength - tokenSize - 2) / 4);
}

struct Report {
    FILE* file;                /* where lines go; null prints nothing */
    uint32_t srcLen;           /* input length of the call, for the percentage */
    uint32_t previousLow16;    /* position before the latest step, modulo 65536 */
    uint32_t spinnerIndex;     /* 0..3: "|", "/", "-", "\\" */
    int32_t NumberOfFullLiterals;           /* runs closed full by a further literal */
    int32_t NumberOfFlushLiteralsHeuristic; /* lazy steps taken */
    int32_t matchCounts[KESTRUVAN_MATCH_KINDS];
};

/* Starts the report of one call: counters zero, spinner "|". */
void ReportStart(Report* report, FILE* file, uint32_t srcLen);

/* Prints the progress line for position p and output length out, and turns
 * the spinner. Called by ReportStep only. */
void ReportProgressLine(Report* report, uint32_t p, uint32_t out);

/* The progress step, after every emitted literal and match. */
inline void ReportStep(Report* report, uint32_t p, uint32_t out)
{
    const uint32_t low16 = p & 0xFFFF;
    if (low16 < report->previousLow16)
        ReportProgressLine(report, p, out);
    report->previousLow16 = low16;
}

/* The final line, the two literal counters, the legend and the fifteen match
 * lines, for the final position p and output length out. */
void ReportFinal(const Report* report, uint32_t p, uint32_t out);

}  // namespace kestruvan

#endif /* KESTRUVAN_REPORT_H */
