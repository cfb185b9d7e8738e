/*
 * frame.cpp - the frame: the token stream with its decoded size in front and
 * a checksum of the data behind it, so that damage is refused instead of
 * decoded to wrong bytes.
 *
 * A bare stream carries no length and no checksum: a flipped bit in a match
 * usually still gives a well-formed stream, which decodes "successfully" to
 * other bytes, and a stream cut at a token boundary is a shorter valid
 * stream. The frame adds what it takes to catch that and nothing more:
 *
 *   magic (4) | version (1) | decoded size (8, LE) | header check (1)
 *   | the token stream, byte for byte the bare stream of the same data
 *   | XXH64 of the decoded data (8, LE)
 *
 * doc/format.md gives it byte by byte. The stream keeps no length of its own:
 * it ends at the first token boundary where it has produced the decoded size,
 * so the checked decoder runs into a buffer of exactly that size and tells
 * where the stream ended (DecompressCheckedToSize); a stream that passes the
 * size, or ends before it, is refused. Frames one after another decode to the
 * concatenation of their data, as gzip and zstd members do.
 *
 * XXH64 comes from libxxhash: zstd's frames use it too, and it is one
 * well-kept library call instead of a hash written here (its cost beside the
 * decoder's: doc/decoder.md).
 */
#include <xxhash.h>

#include <cassert>
#include <cstdint>

#include "common/bytes.h"
#include "decode/decode.h"
#include "frame/frame.h"
#include "library/entry_checks.h"

namespace kestruvan {
namespace {

constexpr size_t kSizeAt = 5;    /* the decoded size: bytes 5 to 12 */
constexpr size_t kCheckAt = 13;  /* the header checksum */
static_assert(kCheckAt + 1 == KESTRUVAN_FRAME_HEADER_SIZE);

/* Read as a bare stream, a frame begins with a match, which the stream check
 * refuses with nothing before it: a frame is never decoded as a stream, and
 * the magic tells the two apart. */
static_assert((kFrameMagic[0] & 15) != KESTRUVAN_NIBBLE_LITERAL_RUN);


/* XXH64 with seed 0; any pointer will do for no bytes. */
uint64_t Checksum(const uint8_t* data, uint64_t size)
{
    static const uint8_t kNothing = 0;
    return XXH64(size != 0 ? data : &kNothing, static_cast<size_t>(size), 0);
}

/*
 * The frame at src[0..srcLen): its header, its stream and its trailer.
 * Stores its decoded size and its length in src; with kDecode, decodes it into
 * dst[0..room) and checks the checksum, otherwise only walks its tokens. On an
 * error, *faultAt is the offset in src of what is at fault: the frame's first
 * byte for its header, the token for a bad one or one that passes the size,
 * the trailer for a checksum, and srcLen when the frame is cut short.
 */
template <bool kDecode>
Kestruvan_Status OneFrame(uint8_t* dst, uint64_t room, const uint8_t* src, uint64_t srcLen, uint64_t* size,
                         uint64_t* length, uint64_t* faultAt)
{
    *size = 0;
    *length = 0;
    *faultAt = 0;

    uint64_t decoded = 0;
    Kestruvan_Status status = ReadFrameHeader(src, static_cast<size_t>(srcLen), &decoded);
    if (status != KESTRUVAN_OK) {
        *faultAt = status == KESTRUVAN_ERROR_FRAME_TRUNCATED ? srcLen : 0;
        return status;
    }
    if (kDecode && decoded > room)
        return KESTRUVAN_ERROR_TOO_LARGE;

    const uint8_t* const stream = src + KESTRUVAN_FRAME_HEADER_SIZE;
    const uint64_t left = srcLen - KESTRUVAN_FRAME_HEADER_SIZE;
    uint64_t consumed = 0;
    uint64_t tokenAt = 0;
    status = kDecode ? DecompressCheckedToSize(dst, decoded, stream, left, &consumed, &tokenAt)
                     : CheckStreamToSize(stream, left, decoded, &consumed, &tokenAt);
    if (status == KESTRUVAN_ERROR_TRUNCATED) {
        *faultAt = srcLen;
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    }
    if (status != KESTRUVAN_OK) {
        *faultAt = KESTRUVAN_FRAME_HEADER_SIZE + tokenAt;
        return status == KESTRUVAN_ERROR_TOO_LARGE ? KESTRUVAN_ERROR_FRAME_SIZE : status;
    }

    const uint64_t trailerAt = KESTRUVAN_FRAME_HEADER_SIZE + consumed;
    if (srcLen - trailerAt < KESTRUVAN_FRAME_TRAILER_SIZE) {
        *faultAt = srcLen;
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    }
    if (kDecode && Checksum(dst, decoded) != Load64LE(src + trailerAt)) {
        *faultAt = trailerAt;
        return KESTRUVAN_ERROR_CHECKSUM;
    }
    *size = decoded;
    *length = trailerAt + KESTRUVAN_FRAME_TRAILER_SIZE;
    return KESTRUVAN_OK;
}

}  // namespace

uint8_t FrameHeaderChecksum(const uint8_t* header)
{
    return static_cast<uint8_t>(XXH64(header, kCheckAt, 0) >> 8);
}

Kestruvan_Status ReadFrameHeader(const uint8_t* src, size_t srcLen, uint64_t* decodedSize)
{
    *decodedSize = 0;
    for (size_t i = 0; i < sizeof KESTRUVAN_FRAME_MAGIC && i < srcLen; i++)
        if (src[i] != KESTRUVAN_FRAME_MAGIC[i])
            return KESTRUVAN_ERROR_NOT_A_FRAME;
    if (srcLen < KESTRUVAN_FRAME_HEADER_SIZE)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    const uint64_t size = Load64LE(src + kSizeAt);
    if (src[4] != KESTRUVAN_FRAME_VERSION || src[kCheckAt] != FrameHeaderChecksum(src) ||
        size > KESTRUVAN_MAX_DECODED_SIZE)
        return KESTRUVAN_ERROR_FRAME_HEADER;
    *decodedSize = size;
    return KESTRUVAN_OK;
}

}  // namespace kestruvan

using namespace kestruvan;

size_t Kestruvan_FrameBound(size_t n)
{
    return KESTRUVAN_FRAME_BOUND(n);
}

Kestruvan_Status Kestruvan_CompressFrame(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                                        const Kestruvan_CompressOptions* options, size_t* frameSize)
{
    ClearOut(frameSize);
    const Kestruvan_Status checked =
        CheckCompressBuffers(dst, dstCapacity, src, srcLen, Kestruvan_FrameBound(srcLen));
    if (checked != KESTRUVAN_OK)
        return checked;

    uint8_t* const stream = dst + KESTRUVAN_FRAME_HEADER_SIZE;
    size_t packed = 0;
    const Kestruvan_Status status = Kestruvan_CompressWithOptions(
        stream, dstCapacity - KESTRUVAN_FRAME_HEADER_SIZE - KESTRUVAN_FRAME_TRAILER_SIZE, src, srcLen, options,
        &packed);
    if (status != KESTRUVAN_OK)
        return status;

    for (size_t i = 0; i < sizeof KESTRUVAN_FRAME_MAGIC; i++)
        dst[i] = KESTRUVAN_FRAME_MAGIC[i];
    dst[4] = KESTRUVAN_FRAME_VERSION;
    Store64LE(dst + kSizeAt, srcLen);
    dst[kCheckAt] = FrameHeaderChecksum(dst);
    Store64LE(stream + packed, Checksum(src, srcLen));

    StoreOut(frameSize, KESTRUVAN_FRAME_HEADER_SIZE + packed + KESTRUVAN_FRAME_TRAILER_SIZE);
    return KESTRUVAN_OK;
}

Kestruvan_Status Kestruvan_FrameDecodedSize(const uint8_t* src, size_t srcLen, uint64_t* decodedSize,
                                           size_t* errorOffset)
{
    ClearOut(decodedSize);
    ClearOut(errorOffset);
    if (NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    uint64_t total = 0;
    size_t pos = 0;
    do {
        uint64_t size = 0;
        uint64_t length = 0;
        uint64_t faultAt = 0;
        const Kestruvan_Status status = OneFrame<false>(nullptr, 0, src + pos, srcLen - pos, &size, &length, &faultAt);
        if (status != KESTRUVAN_OK) {
            StoreOut(errorOffset, pos + faultAt);
            return status;
        }
        if (size > UINT64_MAX - total) {
            StoreOut(errorOffset, pos);
            return KESTRUVAN_ERROR_TOO_LARGE;
        }
        total += size;
        pos += static_cast<size_t>(length);
    } while (pos < srcLen);
    StoreOut(decodedSize, total);
    return KESTRUVAN_OK;
}

Kestruvan_Status Kestruvan_DecompressFrame(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                                          size_t* decodedSize, size_t* errorOffset)
{
    ClearOut(decodedSize);
    ClearOut(errorOffset);
    if (const Kestruvan_Status refused = CheckDecodeBuffers(dst, dstCapacity, src, srcLen))
        return refused;
    size_t produced = 0;
    size_t pos = 0;
    do {
        uint64_t size = 0;
        uint64_t length = 0;
        uint64_t faultAt = 0;
        const Kestruvan_Status status = OneFrame<true>(dst + produced, dstCapacity - produced, src + pos,
                                                      srcLen - pos, &size, &length, &faultAt);
        if (status != KESTRUVAN_OK) {
            StoreOut(errorOffset, pos + faultAt);
            return status;
        }
        assert(size <= dstCapacity - produced && length <= srcLen - pos);
        produced += static_cast<size_t>(size);
        pos += static_cast<size_t>(length);
    } while (pos < srcLen);
    StoreOut(decodedSize, produced);
    return KESTRUVAN_OK;
}
