/*
 * group_levels.h - the answers of one group of positions that share their
 * first four bytes, worked out from that group alone.
 *
 * Any occurrence a probe can find at p starts with at least the 4 bytes at p,
 * so it lies in p's group: each group's answers depend on its own positions
 * and the input bytes, and groups can be worked on in any order, on any
 * thread. Within a group the needle lengths are taken longest first (24, 18,
 * 17, ..., 5, 4); a length's stretches of positions sharing that many bytes
 * are sorted by position and walked once.
 *
 * A group that is too big for one thread is split: its parts sharing 8 bytes
 * take the ten lengths of 8 and more on their own (the stretches of those
 * lengths never leave a part), and then the whole group takes 6, 5 and 4.
 */
#ifndef KESTRUVAN_GROUP_LEVELS_H
#define KESTRUVAN_GROUP_LEVELS_H

#include <cstddef>
#include <cstdint>

/* The needle lengths, longest first, by index: 0..9 are 24 down to 8 and need
 * only positions sharing 8 bytes; 10..12 are 6, 5 and 4. */
inline constexpr uint32_t KESTRUVAN_LEVEL_COUNT = 13;
inline constexpr uint32_t KESTRUVAN_FIRST_SHORT_LEVEL = 10;
/* Bytes shared by the positions of a part of a split group. */
inline constexpr uint32_t KESTRUVAN_PART_SHARED_BYTES = 8;
/* Bytes shared by the positions of a group. */
inline constexpr uint32_t KESTRUVAN_GROUP_SHARED_BYTES = 4;
/* Zero bytes that must follow the last common-prefix byte of a batch. */
inline constexpr uint32_t KESTRUVAN_PREFIX_PADDING = 8;

/*
 * Positions inside long runs of one byte value. Such a position p, with the
 * 4,096 bytes before it and the 24 from it all equal, is answered before the
 * sort: its 24 bytes occur 24 back, inside the nearest window, whose first
 * position (4,095 back) starts the same 24 bytes, so its token is always
 * KESTRUVAN_RUN_TOKEN. These positions are left out of the sort and of the
 * groups (an all-zero input would otherwise be one group of every position);
 * they still count as occurrences for the other positions, as spans: for
 * each byte value c, the sorted spans of such positions, whose keys are c
 * repeated, standing in every stretch of c repeated N times.
 */
struct KestruvanRunSpan {
    uint32_t begin;
    uint32_t end;
};
struct KestruvanRunSpans {
    const KestruvanRunSpan* spans; /* by byte value, then by position */
    const uint32_t* first;         /* byte value c's spans: first[c] .. first[c + 1] - 1 */
};
/* Equal bytes that must precede a position, and follow it (with it), for it
 * to be answered as a run position. */
inline constexpr uint32_t KESTRUVAN_RUN_BEFORE = 4096;
inline constexpr uint32_t KESTRUVAN_RUN_AFTER = 24;
/* The token of every run position: 24 bytes from 4,095 back. */
uint32_t KestruvanRunToken();

/* Scratch memory of one thread for the merges of the position sort; it grows
 * as needed and is freed with the object. */
struct KestruvanLevelScratch {
    uint32_t* positions = nullptr;
    uint8_t* ranks = nullptr;
    size_t capacity = 0;

    KestruvanLevelScratch() = default;
    KestruvanLevelScratch(const KestruvanLevelScratch&) = delete;
    KestruvanLevelScratch& operator=(const KestruvanLevelScratch&) = delete;
    ~KestruvanLevelScratch();
    bool Reserve(size_t count);
};

/*
 * What a group's levels write, one entry per position: the definition's
 * token (tokens), or the shortest-path parse's match word (parse_matches.h)
 * when tokens is null.
 */
struct KestruvanLevelOutput {
    uint32_t* tokens;
    uint64_t* matchWords;
};

/*
 * Works out needle levels [firstLevel, endLevel) for the count positions of a
 * group or a part of one. positions are in key order; prefix[t] (1 <= t <
 * count) is the common prefix (capped at 24) of the keys at t - 1 and t, and
 * the bytes prefix[count .. count + 7] must be readable and below the shared
 * bytes of the batch (the next batch's first prefix byte, or padding). ranks
 * holds one byte per position: set here when firstLevel is 0, and kept for
 * the later levels of the same positions. Writes the output of every p that
 * gains, and reorders positions and ranks within stretches. runs (or null)
 * are the run positions left out of the groups, which count as occurrences
 * here; a batch of one position is worked on when such spans share its key.
 * Returns false if scratch memory could not be had.
 */
bool KestruvanProcessLevels(const uint8_t* src, uint32_t* positions, uint8_t* ranks, const uint8_t* prefix,
                            uint32_t count, uint32_t firstLevel, uint32_t endLevel,
                            const KestruvanLevelOutput& output, KestruvanLevelScratch& scratch,
                            const KestruvanRunSpans* runs = nullptr);

/* The spans of runs (or null) that stand in the stretch of the `length`
 * bytes at `key` (all one byte value), or an empty range. */
void KestruvanRunSpansFor(const KestruvanRunSpans* runs, const uint8_t* key, uint32_t length,
                          const KestruvanRunSpan** begin, const KestruvanRunSpan** end);

#endif /* KESTRUVAN_GROUP_LEVELS_H */
