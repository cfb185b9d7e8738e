/*
 * encoder.h - the exact encoder: the one encoding loop, the two match
 * finders that give it the same answers (the sliding-window search, and the
 * indexed finder built on the match index), and the report.
 */
#ifndef KESTRUVAN_ENCODE_ENCODER_H
#define KESTRUVAN_ENCODE_ENCODER_H

#include <cstdint>
#include <cstdio>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

/*
 * A match finder answers, for `position` of `src`, exactly what
 * SearchIntoSlidingWindow answers with windowBase = src + WindowBase
 * (position) and current = needle = src + position. The encoder calls it only
 * where position + KESTRUVAN_LITERAL_TAIL < srcLen.
 */
typedef void MatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                                  uint32_t* tokenSize, uint32_t* tokenValue,
                                  uint32_t* matchLength);

/* SearchIntoSlidingWindow in the shape of a MatchFinder; finderState is unused. */
void SlidingWindowMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                              uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength);

/*
 * CompressWithFinder - the one encoding loop. Compress is this loop with
 * SlidingWindowMatchFinder and the report on stdout. `report` receives the
 * progress line and statistics; null prints nothing. `progress`, if not null,
 * is called now and then with KESTRUVAN_STAGE_ENCODE, the input bytes encoded
 * so far and srcLen, and once at the end with srcLen, srcLen.
 */
uint32_t CompressWithFinder(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                            MatchFinder* finder, void* finderState, FILE* report,
                            Kestruvan_ProgressFunction* progress = nullptr, void* progressOpaque = nullptr);

/*
 * The indexed match finder: every position's answer is computed up front from
 * the positions sorted by their first 24 bytes, and then read in constant
 * time. Its answers are those of SlidingWindowMatchFinder, byte for byte,
 * whatever the number of threads.
 *
 * BuildMatchIndex uses `threads` threads (0: every core the process may use,
 * AvailableThreads) and, if `progress` is not null, calls it now and
 * then from the calling thread with KESTRUVAN_STAGE_INDEX. It returns null
 * when memory cannot be had. The index refers to src, which must stay
 * unchanged while it is used.
 */
struct MatchIndex;
struct IndexTuning;
MatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads,
                                     Kestruvan_ProgressFunction* progress, void* progressOpaque);
/* BuildMatchIndex with other sizes of its work; the index is the same. */
MatchIndex* BuildMatchIndexTuned(const uint8_t* src, uint32_t srcLen, unsigned threads, const IndexTuning& tuning,
                                 Kestruvan_ProgressFunction* progress, void* progressOpaque);
void FreeMatchIndex(MatchIndex* index);
/* finderState is the MatchIndex. */
void IndexedMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                        uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength);

}  // namespace kestruvan

#endif /* KESTRUVAN_ENCODE_ENCODER_H */
