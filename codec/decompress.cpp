/*
 * decompress.cpp - the trusting decoder.
 *
 * Every token is read with one unaligned 4-byte load, whatever its size, and
 * every literal run is copied as 16 bytes and every match as 24, whatever
 * their real lengths. The bytes stored past a token's real length are scratch
 * that the next token overwrites. So there is no loop over bytes and no bounds
 * check in the loop: the caller has checked the stream (CheckStream) and left
 * slack behind both buffers instead.
 *
 * A match is copied as three 8-byte moves in order, each load made after the
 * store before it. Each move loads the 8 bytes that lie `distance` bytes
 * before the 8 it stores; with a distance of at least 8 those bytes end at or
 * before the first byte the move stores, so they already hold their final
 * values, set before the match or by an earlier move of it. That reproduces
 * the byte-by-byte meaning of a match exactly, overlapping matches included
 * (the encoder writes 24-byte matches at distances down to 13). A general
 * overlap-safe block move may load all 24 bytes before storing any and would
 * get those matches wrong.
 */
#include <cstring>

#include "Kestruvan_Lumbrel.h"

static inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

static inline void Move8(uint8_t* dst, const uint8_t* src)
{
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

uint64_t Decompress(uint8_t* dst, const uint8_t* src, uint64_t srcLen)
{
    if (srcLen == 0)
        return 0;

    const uint8_t* in = src;
    const uint8_t* const end = src + srcLen;
    uint8_t* out = dst;

    do {
        uint32_t w = Load32(in);
        const uint32_t nibble = w & 15;

        if (nibble == KESTRUVAN_NIBBLE_LITERAL_RUN) {
            Move8(out, in + 1);
            Move8(out + 8, in + 9);
            const uint32_t count = (w >> 4) & 15;
            in += count + 1;
            out += count;
            continue;
        }

        uint32_t length;
        if ((w & 3) != 0) {
            length = nibble + 3;
        } else {
            /* Nibbles 4, 8 and 12: 24 bytes, size code in bits 2-3. */
            length = KESTRUVAN_MAX_MATCH_LENGTH;
            w |= nibble >> 2;
        }
        const uint32_t k = w & 3; /* token size - 1 */
        w &= 0xFFFFFFFFu >> (8 * (3 - k));
        const uint32_t distance = w >> 4;
        in += k + 1;

        const uint8_t* from = out - distance;
        Move8(out, from);
        Move8(out + 8, from + 8);
        Move8(out + 16, from + 16);
        out += length;
    } while (in < end);

    return static_cast<uint64_t>(out - dst);
}
