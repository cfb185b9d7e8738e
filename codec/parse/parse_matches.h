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
 * the match index's stretches (match_index.h), which take the lengths longest first; the last positions, which the index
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
#include "common/bytes.h"
#include "format/tokens.h"

namespace kestruvan {

struct IndexTuning;

/* The word of position p, and its fields. */
inline uint64_t LoadWord(const uint64_t* words, uint32_t p)
{
    return Load64LE(reinterpret_cast<const uint8_t*>(words + p));
}
inline void StoreWord(uint64_t* words, uint32_t p, uint64_t word)
{
    Store64LE(reinterpret_cast<uint8_t*>(words + p), word);
}
inline constexpr uint32_t WordCode(uint64_t word, uint32_t tokenSize)
{
    return static_cast<uint32_t>(word >> (tokenSize == 2 ? 0 : tokenSize == 3 ? 8 : 32)) & 15;
}
inline constexpr uint32_t WordDistance3(uint64_t word) { return static_cast<uint32_t>(word >> 12) & 0xFFFFF; }
inline constexpr uint32_t WordDistance4(uint64_t word) { return static_cast<uint32_t>(word >> 36); }
/* The three length codes side by side, L2 | L3 << 4 | L4 << 8. */
inline constexpr uint32_t WordCodes(uint64_t word)
{
    return static_cast<uint32_t>((word & 15) | ((word >> 4) & 0xF0) | ((word >> 24) & 0xF00));
}

/* Every token size of the parse settled: the rank byte's value in the index. */
inline constexpr uint8_t KESTRUVAN_ALL_SIZES_SETTLED = 7;

/*
 * The word of every position of src[0..n) into words[0..n), on up to
 * `threads` threads (0: every core; the words are the same for any number),
 * with the index's sizes `tuning`. words must be zero on entry. progress, if
 * not null, sees KESTRUVAN_STAGE_INDEX from the calling thread. False when
 * memory cannot be had.
 */
bool BuildMatchWords(const uint8_t* src, uint32_t n, unsigned threads, const IndexTuning& tuning,
                     Kestruvan_ProgressFunction* progress, void* progressOpaque, uint64_t* words);

/* A match the path takes: where it starts, and its distance << 4 | its level
 * in kLengths (a distance of 0: not known yet). */
struct TakenMatch {
    uint32_t position;
    uint32_t distanceLevel;
};

/* Whether the match of `level` at a position with this word copies from
 * within 4,095 bytes (its length is at most L2); if not, its distance is D3
 * when the length is at most L3, else D4. Each lies in the reach of the token
 * the parse priced. */
inline bool IsNearMatch(uint32_t level, uint64_t word)
{
    return LengthCode(level) <= WordCode(word, 2);
}
inline uint32_t FarDistance(uint32_t level, uint64_t word)
{
    return LengthCode(level) <= WordCode(word, 3) ? WordDistance3(word)
                                                                   : WordDistance4(word);
}

/*
 * Finds the distance of every match of matches[0..count) (in position order)
 * whose distance is 0: the nearest admissible copy of its length, which lies
 * within 4,095 bytes. On up to `threads` threads (the result is the same for
 * any number). False when memory cannot be had.
 */
bool FindNearDistances(const uint8_t* src, uint32_t n, unsigned threads, TakenMatch* matches,
                       size_t count);

}  // namespace kestruvan

#endif /* KESTRUVAN_PARSE_MATCHES_H */
