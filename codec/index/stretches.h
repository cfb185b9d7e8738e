/*
 * stretches.h - the work of one group of positions sharing their first four
 * bytes, inside the match index: its stretches, length by length, handed to
 * the consumer (match_index.h).
 *
 * A group that is too big for one thread is split: its parts sharing 8 bytes
 * take the ten lengths of 8 and more on their own (the stretches of those
 * lengths never leave a part), and then the whole group takes 6, 5 and 4.
 */
#ifndef KESTRUVAN_INDEX_STRETCHES_H
#define KESTRUVAN_INDEX_STRETCHES_H

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"
#include "index/match_index.h"

namespace kestruvan {

/* The match lengths, longest first, by level (kLengths): 0..9 are 24 down
 * to 8 and need only positions sharing 8 bytes; 10..12 are 6, 5 and 4. */
inline constexpr uint32_t KESTRUVAN_FIRST_SHORT_LEVEL = 10;
/* Bytes shared by the positions of a part of a split group. */
inline constexpr uint32_t KESTRUVAN_PART_SHARED_BYTES = 8;
/* Bytes shared by the positions of a group. */
inline constexpr uint32_t KESTRUVAN_GROUP_SHARED_BYTES = 4;
/* Zero bytes that must follow the last common-prefix byte of a batch. */
inline constexpr uint32_t KESTRUVAN_PREFIX_PADDING = 8;

/* The run positions by byte value: byte value c's spans, in position order,
 * are spans[first[c]] .. spans[first[c + 1] - 1]. */
struct RunSpans {
    const RunSpan* spans;
    const uint32_t* first;
};

/* Scratch memory of one thread for the merges of the position sort; it grows
 * as needed and is freed with the object. */
struct LevelScratch {
    Buffer<uint32_t> positions;
    Buffer<uint8_t> ranks;

    bool Reserve(size_t count);
};

/*
 * Works out levels [firstLevel, endLevel) for the count positions of a group
 * or a part of one, handing each stretch to the consumer. positions are in
 * key order; prefix[t] (1 <= t < count) is the common prefix (capped at 24)
 * of the keys at t - 1 and t, and the bytes prefix[count .. count + 7] must
 * be readable and below the shared bytes of the batch (the next batch's
 * first prefix byte, or padding). marks holds the consumer's byte per
 * position: set to its firstMark when firstLevel is 0, and kept for the later
 * levels of the same positions. Reorders positions and marks within
 * stretches. runs (or null) are the run positions left out of the groups; a
 * batch of one position is worked on when such spans share its key. Returns
 * false if scratch memory could not be had.
 */
bool ProcessLevels(const uint8_t* src, uint32_t* positions, uint8_t* marks, const uint8_t* prefix, uint32_t count,
                   uint32_t firstLevel, uint32_t endLevel, const IndexConsumer& consumer, LevelScratch& scratch,
                   const RunSpans* runs);

/* The spans of runs (or null) that stand in the stretch of the `length`
 * bytes at `key` (all one byte value), or an empty range. */
void RunSpansFor(const RunSpans* runs, const uint8_t* key, uint32_t length, const RunSpan** begin,
                 const RunSpan** end);

}  // namespace kestruvan

#endif /* KESTRUVAN_INDEX_STRETCHES_H */
