/*
 * stream_check.cpp - proves a stream safe for the trusting decoder.
 *
 * A .Kestruvan file comes from anywhere and carries no length and no
 * checksum, while the decoder trusts every distance and copies past every
 * token's end. This pass walks the tokens once, copying nothing, and accepts
 * the stream only if every token lies wholly inside it, every match reaches
 * back into the output already produced (1 <= distance <= produced), every
 * overlapping match keeps the distance of at least 8 that the decoder's 8-byte
 * moves need, and the decoded size stays within the caller's limit. A stream
 * it accepts decodes exactly, reading at most KESTRUVAN_DECODE_INPUT_SLACK
 * bytes past its end and writing at most KESTRUVAN_DECODE_OUTPUT_SLACK past the
 * decoded data.
 *
 * A zero byte where a token is expected is a run of no literals: it is
 * consumed and produces nothing, and it is well formed.
 *
 * A frame's stream has no length of its own, only a decoded size: it ends at
 * the first token boundary where the output reaches that size.
 * CheckStreamToSize is the same walk stopping there. Reading the sizes of a
 * file of frames walks every stream to find the next frame, so it first goes
 * over whole blocks the way the decoder does: the size of every byte's token
 * computed in a pass that vectorizes, the walk then one load and one add a
 * token, and the tests of the distances folded into a flag with no branch
 * (doc/decoder.md has what that gains). A block with a fault is walked again
 * the plain way, which names the fault.
 */
#include <cstring>

#include "common/bytes.h"
#include "decode/decode.h"
#include "format/tokens.h"

namespace kestruvan {
namespace {

/* Stream bytes whose token sizes are computed at a time. */
constexpr size_t kBlock = 4096;

/*
 * Walks whole blocks from *pos, with *produced bytes made before, while every
 * token of the block lies inside src with room for a 4-byte load and cannot
 * reach `size` (at most kMostPerStreamByte bytes a stream byte): so only distances
 * need testing. Leaves *pos and *produced at the first token it did not walk;
 * returns false if a block holds a bad distance.
 */
bool WalkBlocks(const uint8_t* src, uint64_t srcLen, uint64_t size, uint64_t* pos, uint64_t* produced)
{
    constexpr uint64_t kReach = kBlock + 16; /* a last token starts before kBlock, ends before this */
    alignas(64) uint8_t sizes[kBlock];
    uint64_t at = *pos;
    uint64_t made = *produced;
    while (srcLen - at >= kReach && size - made >= kMostPerStreamByte * kReach) {
        const uint8_t* const block = src + at;
        for (size_t i = 0; i < kBlock; i++)
            sizes[i] = static_cast<uint8_t>(TokenBytes(block[i]));
        size_t next = 0;
        uint32_t bad = 0;
        while (next < kBlock) {
            const uint32_t v = Load32(block + next);
            const uint32_t first = v & 0xFF;
            const uint64_t distance = (v & kTokenTable.distanceMask[first]) >> 4;
            bad |= static_cast<uint32_t>(distance < kTokenTable.leastDistance[first]) |
                   static_cast<uint32_t>(distance > made);
            made += kTokenTable.advance[first];
            next += sizes[next];
        }
        if (bad != 0)
            return false;
        at += next;
        *pos = at;
        *produced = made;
    }
    return true;
}

/* The walk of both checks, token by token from `pos`, with `produced` bytes
 * made before it. kToSize stops at the first token boundary where
 * decodedLimit bytes have been produced, and calls a stream that ends before
 * that truncated, at its end. */
template <bool kToSize>
Kestruvan_Status Walk(const uint8_t* src, uint64_t srcLen, uint64_t decodedLimit, uint64_t pos, uint64_t produced,
                     uint64_t* decodedSize, uint64_t* consumed, uint64_t* errorOffset)
{
    *decodedSize = 0;
    *consumed = 0;
    *errorOffset = 0;

    Kestruvan_Status status = KESTRUVAN_OK;

    while (pos < srcLen && !(kToSize && produced == decodedLimit)) {
        const uint32_t first = src[pos];
        const uint32_t nibble = first & 15;
        const uint64_t left = srcLen - pos;

        if (nibble == KESTRUVAN_NIBBLE_LITERAL_RUN) {
            const uint32_t count = first >> 4;
            if (count >= left) {
                status = KESTRUVAN_ERROR_TRUNCATED;
                break;
            }
            if (count > decodedLimit - produced) {
                status = KESTRUVAN_ERROR_TOO_LARGE;
                break;
            }
            produced += count;
            pos += count + 1;
            continue;
        }

        const uint32_t size = TokenSize(nibble);
        const uint32_t length = MatchLength(nibble);
        if (size > left) {
            status = KESTRUVAN_ERROR_TRUNCATED;
            break;
        }
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; i++)
            value |= static_cast<uint32_t>(src[pos + i]) << (8 * i);
        const uint32_t distance = value >> 4;

        if (distance == 0) {
            status = KESTRUVAN_ERROR_DISTANCE_ZERO;
            break;
        }
        if (distance > produced) {
            status = KESTRUVAN_ERROR_DISTANCE_TOO_FAR;
            break;
        }
        if (distance < length && distance < KESTRUVAN_MIN_OVERLAP_DISTANCE) {
            status = KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE;
            break;
        }
        if (length > decodedLimit - produced) {
            status = KESTRUVAN_ERROR_TOO_LARGE;
            break;
        }
        produced += length;
        pos += size;
    }

    if (kToSize && status == KESTRUVAN_OK && produced != decodedLimit)
        status = KESTRUVAN_ERROR_TRUNCATED;
    if (status != KESTRUVAN_OK) {
        *errorOffset = pos;
        return status;
    }
    *decodedSize = produced;
    *consumed = pos;
    return KESTRUVAN_OK;
}

}  // namespace

Kestruvan_Status CheckStream(const uint8_t* src, uint64_t srcLen, uint64_t decodedLimit,
                            uint64_t* decodedSize, uint64_t* errorOffset)
{
    uint64_t consumed = 0;
    return Walk<false>(src, srcLen, decodedLimit, 0, 0, decodedSize, &consumed, errorOffset);
}

Kestruvan_Status CheckStreamToSize(const uint8_t* src, uint64_t srcLen, uint64_t size, uint64_t* consumed,
                                  uint64_t* errorOffset)
{
    uint64_t pos = 0;
    uint64_t produced = 0;
    if (!WalkBlocks(src, srcLen, size, &pos, &produced)) {
        pos = 0;
        produced = 0;
    }
    uint64_t decodedSize = 0;
    return Walk<true>(src, srcLen, size, pos, produced, &decodedSize, consumed, errorOffset);
}

}  // namespace kestruvan
