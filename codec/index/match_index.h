/*
 * match_index.h - the match index: every searchable position of an input,
 * sorted by its first 24 bytes, walked group by group and length by length.
 *
 * Any earlier occurrence of the N bytes at p starts with the 4 bytes at p, so
 * it lies in p's group of positions sharing those 4 bytes: each group can be
 * worked on alone, in any order, on any thread. Within a group the match
 * lengths are taken longest first (24, 18, 17, ..., 5, 4); each length's
 * stretches of positions sharing that many bytes are sorted by position and
 * handed, one at a time, to the index's consumer, which answers its own
 * question of them (the exact encoder's probes, the parse's nearest
 * occurrences) and writes its answers for the stretch's positions only. So
 * the answers are the same whatever the number of threads and the order of
 * the work.
 *
 * Positions inside long runs of one byte value (the 4,096 bytes before and
 * the 24 from the position all equal) have one answer, given by the consumer
 * up front; they are left out of the sort and of the groups (an all-zero
 * input would otherwise be one group of every position), and stand in the
 * stretches of their byte value as spans of occurrences.
 */
#ifndef KESTRUVAN_INDEX_MATCH_INDEX_H
#define KESTRUVAN_INDEX_MATCH_INDEX_H

#include <cstddef>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

struct IndexTuning;

/* Equal bytes that must precede a position, and follow it (with it), for it
 * to be a run position. */
inline constexpr uint32_t KESTRUVAN_RUN_BEFORE = 4096;
inline constexpr uint32_t KESTRUVAN_RUN_AFTER = 24;

/* Run positions [begin, end), all of one byte value. */
struct RunSpan {
    uint32_t begin;
    uint32_t end;
};

/*
 * One stretch: the count positions that share their first kLengths[level]
 * bytes, sorted by position, with the run spans [spans, spansEnd) that stand
 * in it (every position of a span is an occurrence too). marks holds one byte
 * per position that is the consumer's own: it travels with its position
 * through the sorts and keeps its value from one length to the next. grown
 * says the stretch holds more than one stretch of the previous length (at
 * level 0: always false), so that a consumer may skip what it has seen.
 */
struct Stretch {
    const uint8_t* src;
    const uint32_t* positions;
    uint8_t* marks;
    uint32_t count;
    uint32_t level;
    bool grown;
    const RunSpan* spans;
    const RunSpan* spansEnd;
};

/*
 * Who reads the index. runs(state, span) gives the answer of the run
 * positions of one span; stretch(state, stretch) works out one stretch. Both
 * are called from several threads at once, each time for positions no other
 * call has. Every position's mark is firstMark before its first stretch.
 */
struct IndexConsumer {
    void* state;
    uint8_t firstMark;
    void (*runs)(void* state, const RunSpan& span);
    void (*stretch)(void* state, const Stretch& stretch);
};

/*
 * Walks the index of src[0..srcLen) for `consumer`: the positions p with
 * p + KESTRUVAN_LITERAL_TAIL < srcLen (each with 34 readable bytes), on up to
 * `threads` threads (0: AvailableThreads()), calling progress, if not null,
 * now and then from the calling thread with KESTRUVAN_STAGE_INDEX. Returns
 * false when memory cannot be had.
 */
bool WalkMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads, const IndexTuning& tuning,
                    const IndexConsumer& consumer, Kestruvan_ProgressFunction* progress, void* progressOpaque);

}  // namespace kestruvan

#endif /* KESTRUVAN_INDEX_MATCH_INDEX_H */
