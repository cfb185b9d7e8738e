/*
 * library.cpp - the codec as a library: checked, silent entry points.
 *
 * The console program owns its buffers, sizes them with slack and checks a
 * stream before it hands it to the trusting decoder. A program that embeds
 * the codec gets the same guarantees from these functions without knowing
 * about slack: every size is checked against the caller's capacity, nothing
 * is printed, and no byte outside the buffers given is read or written,
 * whatever the input.
 *
 * Compression is the console program's: the indexed match finder and the one
 * encoding loop, with the report switched off, so the library writes the same
 * bytes as the program.
 *
 * Safe decoding is one pass, the trusting decoder's loop with the checks of
 * the stream check folded in, in two phases:
 *  - the fast phase copies with fixed widths (one 4-byte token load, 16-byte
 *    literal copies, three ordered 8-byte moves per match) while a whole
 *    token step stays inside both buffers: at least 17 bytes of input left
 *    (the run byte and 16 copied bytes) and at least 24 bytes of room in dst.
 *    Within those margins no token can be cut by the end of the stream or
 *    pass dstCapacity, so only a match's distance needs testing: at least 1,
 *    within the data produced, and at least 8 where the match overlaps its
 *    own output, the condition under which the 8-byte moves are exact.
 *  - the tail finishes the last tokens with exact-length copies (literals as
 *    they stand, matches byte by byte in increasing order, which is exact for
 *    any overlap) and tests everything: truncation, distance, room.
 * The faults are tested in the stream check's order, so both report the same
 * fault at the same offset. A pass that checked the whole stream first would
 * leave dst untouched on a fault, but it reads every token twice, and ran at
 * less than half the speed.
 */
#include <cassert>
#include <cstring>

#include "Kestruvan_Lumbrel.h"

namespace {

/* Input bytes a fast token step may read: the run byte and 16 literals. */
constexpr size_t kFastInputReach = 1 + KESTRUVAN_LITERAL_COPY_WIDTH;
/* Output bytes a fast token step may write. */
constexpr size_t kFastOutputReach = KESTRUVAN_MATCH_COPY_WIDTH;

inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void Move8(uint8_t* dst, const uint8_t* src)
{
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

/*
 * The fault of a match of `length` bytes at `distance` after `produced`
 * decoded bytes, tested in the order of the stream check, or KESTRUVAN_OK.
 */
inline int MatchFault(size_t distance, uint32_t length, size_t produced)
{
    if (distance == 0)
        return KESTRUVAN_ERROR_DISTANCE_ZERO;
    if (distance > produced)
        return KESTRUVAN_ERROR_DISTANCE_TOO_FAR;
    if (distance < length && distance < KESTRUVAN_MIN_OVERLAP_DISTANCE)
        return KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE;
    return KESTRUVAN_OK;
}

}  // namespace

size_t Kestruvan_CompressBound(size_t n)
{
    if (n > KESTRUVAN_MAX_DECODED_SIZE)
        return 0;
    return static_cast<size_t>(KestruvanCompressBound(n));
}

int Kestruvan_Compress(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                       size_t* compressedSize)
{
    *compressedSize = 0;
    if (srcLen > KESTRUVAN_MAX_DECODED_SIZE)
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (dstCapacity < Kestruvan_CompressBound(srcLen))
        return KESTRUVAN_ERROR_DST_TOO_SMALL;
    if (srcLen == 0)
        return KESTRUVAN_OK;

    const uint32_t n = static_cast<uint32_t>(srcLen);
    KestruvanMatchIndex* index = BuildMatchIndex(src, n);
    if (index == nullptr)
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    const uint32_t written = CompressWithFinder(dst, src, n, IndexedMatchFinder, index, nullptr);
    FreeMatchIndex(index);

    assert(written <= Kestruvan_CompressBound(srcLen));
    *compressedSize = written;
    return KESTRUVAN_OK;
}

int Kestruvan_CheckStream(const uint8_t* src, size_t srcLen, size_t decodedLimit,
                          size_t* decodedSize, size_t* errorOffset)
{
    uint64_t size = 0;
    uint64_t offset = 0;
    const int status = CheckStream(src, srcLen, decodedLimit, &size, &offset);
    *decodedSize = static_cast<size_t>(size);
    *errorOffset = static_cast<size_t>(offset);
    return status;
}

int Kestruvan_DecompressSafe(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                             size_t* decodedSize, size_t* errorOffset)
{
    *decodedSize = 0;
    *errorOffset = 0;

    const uint8_t* in = src;
    const uint8_t* const inEnd = src + srcLen;
    uint8_t* out = dst;
    uint8_t* const outEnd = dst + dstCapacity;
    int status = KESTRUVAN_OK;

    /* A fast step starts at in < inFast and out < outFast. Both limits are
     * the buffer's start when the buffer is too short for any fast step. */
    const uint8_t* const inFast = srcLen >= kFastInputReach ? inEnd - (kFastInputReach - 1) : src;
    uint8_t* const outFast = dstCapacity >= kFastOutputReach ? outEnd - (kFastOutputReach - 1) : dst;

    while (in < inFast && out < outFast) {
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
        status = MatchFault(distance, length, static_cast<size_t>(out - dst));
        if (status != KESTRUVAN_OK)
            break;
        in += k + 1;

        const uint8_t* from = out - distance;
        Move8(out, from);
        Move8(out + 8, from + 8);
        Move8(out + 16, from + 16);
        out += length;
    }

    while (status == KESTRUVAN_OK && in < inEnd) {
        const size_t left = static_cast<size_t>(inEnd - in);
        const size_t room = static_cast<size_t>(outEnd - out);
        const uint32_t first = *in;
        const uint32_t nibble = first & 15;

        if (nibble == KESTRUVAN_NIBBLE_LITERAL_RUN) {
            const uint32_t count = first >> 4;
            if (count >= left)
                status = KESTRUVAN_ERROR_TRUNCATED;
            else if (count > room)
                status = KESTRUVAN_ERROR_TOO_LARGE;
            else {
                for (uint32_t i = 0; i < count; i++)
                    out[i] = in[1 + i];
                in += count + 1;
                out += count;
            }
            continue;
        }

        const uint32_t size = KestruvanTokenSize(nibble);
        const uint32_t length = KestruvanMatchLength(nibble);
        if (size > left) {
            status = KESTRUVAN_ERROR_TRUNCATED;
            continue;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; i++)
            value |= static_cast<uint32_t>(in[i]) << (8 * i);
        const size_t distance = value >> 4;
        status = MatchFault(distance, length, static_cast<size_t>(out - dst));
        if (status == KESTRUVAN_OK && length > room)
            status = KESTRUVAN_ERROR_TOO_LARGE;
        if (status != KESTRUVAN_OK)
            continue;
        in += size;

        const uint8_t* from = out - distance;
        for (uint32_t j = 0; j < length; j++)
            out[j] = from[j];
        out += length;
    }

    if (status != KESTRUVAN_OK) {
        *errorOffset = static_cast<size_t>(in - src);
        return status;
    }
    *decodedSize = static_cast<size_t>(out - dst);
    return KESTRUVAN_OK;
}
