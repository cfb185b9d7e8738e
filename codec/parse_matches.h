/*
 * parse_matches.h - the match data of the shortest-path parse.
 *
 * The parse must know, at every position, which of the format's 13 match
 * lengths a token of each size (2, 3 or 4 bytes) can copy: the nearest
 * earlier occurrence a token may copy from (distance at least the length, or
 * at least 8 for a copy that overlaps its own output) must lie within the
 * size's reach (4,095, 1,048,575 or 268,435,455 bytes back). An occurrence
 * of a length serves every shorter length too, so for each reach what the
 * parse needs is the longest length it holds: L2 <= L3 <= L4. To write the
 * stream, a distance that serves each of them is kept beside (D3, D4); the
 * ones within 4,095 bytes are found again for the matches taken, near and in
 * cache, rather than stored (FindNearDistances).
 *
 * One 64-bit word per position, a field per token size in bytes of its own,
 * so that the index writes each field once with a plain store and never
 * reads a word back (the words are far apart in memory, a read would wait):
 *   bits  0-3   L2 as a length code (0: none; 1..13: 4, 5, 6, 8, 9, 10, 12,
 *               13, 14, 16, 17, 18, 24); bits 4-7 are 0
 *   bits  8-11  L3; bits 12-31 D3, the nearest admissible distance of L3
 *               bytes
 *   bits 32-35  L4; bits 36-63 D4, the nearest admissible distance of L4
 *               bytes
 * The bytes are in little-endian order whatever the machine's.
 * (D3 matters only when L3 > L2, D4 only when L4 > L3.) The words come from
 * the match index's sorted groups (indexed_finder.cpp, group_levels.cpp),
 * which take the lengths longest first; the last positions, which the index
 * does not sort, by a scan back over the input.
 *
 * Private to the parse.
 */
#ifndef KESTRUVAN_PARSE_MATCHES_H
#define KESTRUVAN_PARSE_MATCHES_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "Kestruvan_Lumbrel.h"

struct KestruvanIndexTuning;
struct KestruvanRunSpan;

/* The 13 match lengths, longest first: the order the index visits them. */
inline constexpr uint32_t KESTRUVAN_LENGTH_COUNT = 13;
inline constexpr uint8_t kKestruvanLengths[KESTRUVAN_LENGTH_COUNT] = {24, 18, 17, 16, 14, 13, 12,
                                                                        10, 9,  8,  6,  5,  4};

/* The length code of the length at level l of kKestruvanLengths, and back. */
inline constexpr uint32_t KestruvanLengthCode(uint32_t level) { return KESTRUVAN_LENGTH_COUNT - level; }
inline constexpr uint32_t KestruvanCodeLength(uint32_t code)
{
    return code == 0 ? 0 : kKestruvanLengths[KESTRUVAN_LENGTH_COUNT - code];
}

/* Largest distance of a token of 2, 3 or 4 bytes. */
inline constexpr uint32_t KestruvanMaxDistance(uint32_t tokenSize)
{
    return tokenSize == 2 ? 0xFFFu : tokenSize == 3 ? 0xFFFFFu : 0xFFFFFFFu;
}
/* Smallest token that holds distance d (1..0xFFFFFFF); 0 when none does. */
inline constexpr uint32_t KestruvanSizeForDistance(uint32_t d)
{
    return d <= 0xFFFu ? 2 : d <= 0xFFFFFu ? 3 : d <= 0xFFFFFFFu ? 4 : 0;
}
/* The nearest a copy of `length` bytes may start. */
inline constexpr uint32_t KestruvanLeastDistance(uint32_t length)
{
    return length < KESTRUVAN_MIN_OVERLAP_DISTANCE ? length : KESTRUVAN_MIN_OVERLAP_DISTANCE;
}

/* The word of position p, and its fields. */
inline uint64_t KestruvanLoadWord(const uint64_t* words, uint32_t p)
{
    uint64_t word;
    std::memcpy(&word, words + p, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}
inline void KestruvanStoreWord(uint64_t* words, uint32_t p, uint64_t word)
{
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    std::memcpy(words + p, &word, sizeof word);
}
inline constexpr uint32_t KestruvanWordCode(uint64_t word, uint32_t tokenSize)
{
    return static_cast<uint32_t>(word >> (tokenSize == 2 ? 0 : tokenSize == 3 ? 8 : 32)) & 15;
}
inline constexpr uint32_t KestruvanWordDistance3(uint64_t word) { return static_cast<uint32_t>(word >> 12) & 0xFFFFF; }
inline constexpr uint32_t KestruvanWordDistance4(uint64_t word) { return static_cast<uint32_t>(word >> 36); }
/* The three length codes side by side, L2 | L3 << 4 | L4 << 8. */
inline constexpr uint32_t KestruvanWordCodes(uint64_t word)
{
    return static_cast<uint32_t>((word & 15) | ((word >> 4) & 0xF0) | ((word >> 24) & 0xF00));
}

/* Every token size of the parse settled: the rank byte's value in the index. */
inline constexpr uint8_t KESTRUVAN_ALL_SIZES_SETTLED = 7;

/*
 * One length over one stretch of the index: positions[0..count) share their
 * first `length` bytes and are sorted by position; [spans, spansEnd) are the
 * run positions (group_levels.h) that share them too. settled[i] has bit
 * s - 2 set for each token size s whose longest length is known at
 * positions[i]; the sizes whose reach holds the nearest admissible
 * occurrence are settled here, and their fields of words[positions[i]]
 * written. With `nearerThan` below UINT32_MAX the stretch is the one a
 * longer length saw, whose least distance was nearerThan: only occurrences
 * nearer than that can be new, and there are no spans.
 */
void KestruvanScanParseStretch(const uint32_t* positions, uint8_t* settled, uint32_t count, uint32_t length,
                               uint32_t nearerThan, uint64_t* words, const KestruvanRunSpan* spans,
                               const KestruvanRunSpan* spansEnd);

/* The word of a run position: every length 8 bytes back or nearer. */
uint64_t KestruvanRunMatchWord();

/* The index's part: the words of the positions it sorts (p + 33 < srcLen),
 * into words[0..srcLen), which start at 0 (indexed_finder.cpp). False when
 * memory cannot be had. */
bool KestruvanIndexMatchWords(const uint8_t* src, uint32_t srcLen, unsigned threads,
                              const KestruvanIndexTuning& tuning, KestruvanProgressFunction* progress,
                              void* progressOpaque, uint64_t* words);

/*
 * The word of every position of src[0..n) into words[0..n), on up to
 * `threads` threads (0: every core; the words are the same for any number),
 * with the index's sizes `tuning`. words must be zero on entry. progress, if
 * not null, sees KESTRUVAN_STAGE_INDEX from the calling thread. False when
 * memory cannot be had.
 */
bool BuildMatchWords(const uint8_t* src, uint32_t n, unsigned threads, const KestruvanIndexTuning& tuning,
                     KestruvanProgressFunction* progress, void* progressOpaque, uint64_t* words);

/* A match the path takes: where it starts, and its distance << 4 | its level
 * in kKestruvanLengths (a distance of 0: not known yet). */
struct KestruvanTakenMatch {
    uint32_t position;
    uint32_t distanceLevel;
};

/* Whether the match of `level` at a position with this word copies from
 * within 4,095 bytes (its length is at most L2); if not, its distance is D3
 * when the length is at most L3, else D4. Each lies in the reach of the token
 * the parse priced. */
inline bool KestruvanIsNearMatch(uint32_t level, uint64_t word)
{
    return KestruvanLengthCode(level) <= KestruvanWordCode(word, 2);
}
inline uint32_t KestruvanFarDistance(uint32_t level, uint64_t word)
{
    return KestruvanLengthCode(level) <= KestruvanWordCode(word, 3) ? KestruvanWordDistance3(word)
                                                                   : KestruvanWordDistance4(word);
}

/*
 * Finds the distance of every match of matches[0..count) (in position order)
 * whose distance is 0: the nearest admissible copy of its length, which lies
 * within 4,095 bytes. On up to `threads` threads (the result is the same for
 * any number). False when memory cannot be had.
 */
bool FindNearDistances(const uint8_t* src, uint32_t n, unsigned threads, KestruvanTakenMatch* matches,
                       size_t count);

#endif /* KESTRUVAN_PARSE_MATCHES_H */
