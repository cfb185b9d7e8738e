/*
 * tokens.h - the token facts every layer of the codec reads: the two rules
 * that give a token's size and length from its nibble, the match lengths and
 * the distances each token size holds, the least distance of a copy, the
 * table of what a token's first byte says, and the encoders' search windows.
 * The constants themselves are the format's (Kestruvan_Lumbrel.h); this is
 * their one set of derived facts.
 */
#ifndef KESTRUVAN_FORMAT_TOKENS_H
#define KESTRUVAN_FORMAT_TOKENS_H

#include <cstdint>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

/* Token size in bytes and match length of a match nibble (1..15), by the two
 * rules of the format. */
inline constexpr uint32_t TokenSize(uint32_t nibble)
{
    return (nibble & 3) != 0 ? (nibble & 3) + 1 : (nibble >> 2) + 1;
}
inline constexpr uint32_t MatchLength(uint32_t nibble)
{
    return (nibble & 3) != 0 ? nibble + 3 : KESTRUVAN_MAX_MATCH_LENGTH;
}
/* Bytes a token occupies in the stream, from its first byte alone: the run
 * byte and its count of literals for a literal run (1 for a zero byte), the
 * token size for a match. Written in byte arithmetic without tables, so that
 * a loop over a block of bytes becomes sixteen lanes a vector instruction
 * (doc/decoder.md). */
inline constexpr uint32_t TokenBytes(uint8_t first)
{
    const uint8_t nibble = first & 15;
    const uint8_t low = nibble & 3;
    const uint8_t code = low != 0 ? low : static_cast<uint8_t>(nibble >> 2);
    return static_cast<uint8_t>((nibble != KESTRUVAN_NIBBLE_LITERAL_RUN ? code : static_cast<uint8_t>(first >> 4)) + 1);
}
/* The run byte of a literal run of `count` literals. */
inline constexpr uint32_t RunByte(uint32_t count) { return count << 4; }

/* The 13 match lengths, longest first: the order the index visits them. */
inline constexpr uint32_t kLengthCount = 13;
inline constexpr uint8_t kLengths[kLengthCount] = {24, 18, 17, 16, 14, 13, 12, 10, 9, 8, 6, 5, 4};

/* The length code of the length at level l of kLengths, and back. */
inline constexpr uint32_t LengthCode(uint32_t level) { return kLengthCount - level; }
inline constexpr uint32_t CodeLength(uint32_t code) { return code == 0 ? 0 : kLengths[kLengthCount - code]; }

/* Largest distance of a token of 2, 3 or 4 bytes. */
inline constexpr uint32_t MaxDistance(uint32_t tokenSize)
{
    return tokenSize == 2   ? KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE
           : tokenSize == 3 ? KESTRUVAN_MEDIUM_WINDOW_MAX_DISTANCE
                            : KESTRUVAN_LONG_WINDOW_MAX_DISTANCE;
}
/* Smallest token that holds distance d (1..0xFFFFFFF); 0 when none does. */
inline constexpr uint32_t SizeForDistance(uint32_t d)
{
    return d <= MaxDistance(2) ? 2 : d <= MaxDistance(3) ? 3 : d <= MaxDistance(4) ? 4 : 0;
}
/* The nearest a copy of `length` bytes may start: an overlapping copy needs
 * the decoder's move width. */
inline constexpr uint32_t LeastDistance(uint32_t length)
{
    return length < KESTRUVAN_MIN_OVERLAP_DISTANCE ? length : KESTRUVAN_MIN_OVERLAP_DISTANCE;
}

/* The most output one stream byte can make: a 2-byte match of 24 bytes. */
inline constexpr uint64_t kMostPerStreamByte = KESTRUVAN_MAX_MATCH_LENGTH / 2;

/* What a token's first byte says, for the decoders and the stream check. */
struct TokenTable {
    uint32_t distanceMask[256]; /* the token's bytes in its 4-byte load; 0 for a literal run */
    uint64_t fromStream[256];   /* all ones for a literal run: copy from the stream */
    uint8_t advance[256];       /* output bytes made: the count, or the match length */
    uint8_t thirdMove[256];     /* offset of the third 8-byte move: 16, or 8 for a literal run */
    uint8_t leastDistance[256]; /* smallest well-formed distance; 0 for a run */
};

constexpr TokenTable MakeTokenTable()
{
    TokenTable t{};
    for (uint32_t b = 0; b < 256; b++) {
        const uint32_t nibble = b & 15;
        if (nibble == KESTRUVAN_NIBBLE_LITERAL_RUN) {
            t.distanceMask[b] = 0;
            t.fromStream[b] = ~uint64_t{0};
            t.advance[b] = static_cast<uint8_t>(b >> 4);
            t.thirdMove[b] = 8;
            t.leastDistance[b] = 0;
        } else {
            const uint32_t length = MatchLength(nibble);
            t.distanceMask[b] = 0xFFFFFFFFu >> (8 * (4 - TokenSize(nibble)));
            t.fromStream[b] = 0;
            t.advance[b] = static_cast<uint8_t>(length);
            t.thirdMove[b] = 16;
            t.leastDistance[b] = static_cast<uint8_t>(LeastDistance(length));
        }
    }
    return t;
}

inline constexpr TokenTable kTokenTable = MakeTokenTable();

/* ------------------------------------------------------------------------
 * The encoders' rules, which the match index and the parse share
 * ------------------------------------------------------------------------ */

/* No match is searched for at position p unless p + 33 < srcLen. */
inline constexpr uint32_t KESTRUVAN_LITERAL_TAIL = 33;
/* The window base lies at most this far behind the position searched. */
inline constexpr uint32_t KESTRUVAN_WINDOW_BASE_REACH = 0x1FFFFFFF;
/* Reaches of the four nested search windows: the three token sizes' and one
 * between the nearest two. */
inline constexpr uint32_t KESTRUVAN_REACH_4K = KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE;
inline constexpr uint32_t KESTRUVAN_REACH_256K = 0x3FFFF;
inline constexpr uint32_t KESTRUVAN_REACH_1M = KESTRUVAN_MEDIUM_WINDOW_MAX_DISTANCE;
inline constexpr uint32_t KESTRUVAN_REACH_256M = KESTRUVAN_LONG_WINDOW_MAX_DISTANCE;

/* Window base of Compress for position p. */
inline constexpr uint32_t WindowBase(uint32_t p)
{
    return p > KESTRUVAN_WINDOW_BASE_REACH - 1 ? p - KESTRUVAN_WINDOW_BASE_REACH : 0;
}

}  // namespace kestruvan

#endif /* KESTRUVAN_FORMAT_TOKENS_H */
