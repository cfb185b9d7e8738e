/*
 * frame.cpp - the frame's one-shot functions: a frame written from a buffer,
 * and the frames of a buffer read or decoded.
 *
 * A bare stream carries no length and no checksum: a flipped bit in a match
 * usually still gives a well-formed stream, which decodes "successfully" to
 * other bytes, and a stream cut at a token boundary is a shorter valid
 * stream. The frame adds what it takes to catch that (doc/format.md):
 *
 *   header | block | block | ... | end mark | XXH64 of the content
 *
 * and each block its type, its sizes and its checksum (blocks.cpp). The
 * frames of version 1 are one token stream between a header with the decoded
 * size and the XXH64 of the data; they are read as before. The stream of a
 * version 1 frame keeps no length of its own: it ends at the first token
 * boundary where it has produced the decoded size, so the checked decoder
 * runs into a buffer of exactly that size and tells where the stream ended.
 * Frames one after another decode to the concatenation of their data, as
 * gzip and zstd members do.
 *
 * XXH64 comes from libxxhash: zstd's frames use it too, and it is one
 * well-kept library call instead of a hash written here (its cost beside the
 * decoder's: doc/decoder.md).
 */
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/pages.h"
#include "common/threads.h"
#include "decode/decode.h"
#include "fast/fast.h"
#include "frame/checksum_helper.h"
#include "frame/frame.h"
#include "library/entry_checks.h"

namespace kestruvan {
namespace {

/* Read as a bare stream, a frame begins with a match, which the stream check
 * refuses with nothing before it: a frame is never decoded as a stream, and
 * the magic tells the two apart. */
static_assert((kFrameMagic[0] & 15) != KESTRUVAN_NIBBLE_LITERAL_RUN);

/* Whether blocks of `block` bytes at these options are encoded from a copy in
 * large pages. The one-pass and middle levels read candidates from anywhere
 * in the block, and from 4 KiB pages most of those loads miss the TLB; a copy
 * in 2 MiB pages, a pass over the block, made them up to 1.4 times as fast
 * from a caller's heap memory on blocks of 4 MiB to 32 MiB (level 4), and no
 * faster on 1 MiB (doc/levels.md). kst and the compression context hold their
 * blocks in large pages already. */
bool CopyBlocks(const Kestruvan_CompressOptions& o, size_t block)
{
    return IsFastLevel(o.level) && block >= 2 * kLargePage;
}

/* What reading one frame gives: its decoded size and its length in src, or,
 * on an error, the offset in src of what is at fault. */
struct FrameRead {
    uint64_t size;
    uint64_t length;
    uint64_t faultAt;
};

/* A frame of version 1 at src[0..srcLen), whose header h has been read. With
 * kDecode, decodes it into dst[0..room) and checks the checksum, otherwise
 * only walks its tokens. Faults: the frame's first byte for its size, the
 * token for a bad one or one that passes the size, the trailer for a
 * checksum, and srcLen when the frame is cut short. */
template <bool kDecode>
Kestruvan_Status StreamFrame(uint8_t* dst, uint64_t room, const uint8_t* src, uint64_t srcLen, const FrameHeader& h,
                             FrameRead* r)
{
    const uint64_t decoded = h.contentSize;
    if (kDecode && decoded > room)
        return KESTRUVAN_ERROR_TOO_LARGE;
    const uint8_t* const stream = src + kStreamFrameHeaderSize;
    const uint64_t left = srcLen - kStreamFrameHeaderSize;
    uint64_t consumed = 0;
    uint64_t tokenAt = 0;
    const Kestruvan_Status status = kDecode ? DecompressCheckedToSize(dst, decoded, stream, left, &consumed, &tokenAt)
                                            : CheckStreamToSize(stream, left, decoded, &consumed, &tokenAt);
    if (status == KESTRUVAN_ERROR_TRUNCATED) {
        r->faultAt = srcLen;
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    }
    if (status != KESTRUVAN_OK) {
        r->faultAt = kStreamFrameHeaderSize + tokenAt;
        return status == KESTRUVAN_ERROR_TOO_LARGE ? KESTRUVAN_ERROR_FRAME_SIZE : status;
    }
    const uint64_t trailerAt = kStreamFrameHeaderSize + consumed;
    if (srcLen - trailerAt < kStreamFrameTrailerSize) {
        r->faultAt = srcLen;
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    }
    if (kDecode && ContentChecksum(dst, decoded) != Load64LE(src + trailerAt)) {
        r->faultAt = trailerAt;
        return KESTRUVAN_ERROR_CHECKSUM;
    }
    r->size = decoded;
    r->length = trailerAt + kStreamFrameTrailerSize;
    return KESTRUVAN_OK;
}

/* A frame of blocks at src[0..srcLen), whose header h has been read. With
 * kDecode, decodes every block into dst[0..room) once its checksum holds, and
 * checks the content checksum; otherwise reads the block headers only and
 * skips their stored bytes. */
template <bool kDecode>
Kestruvan_Status BlockFrame(uint8_t* dst, uint64_t room, const uint8_t* src, uint64_t srcLen, const FrameHeader& h,
                            FrameRead* r)
{
    ContentHash content;
    if (kDecode && !content.Ok())
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    /* A large frame's checksums go to a second thread where there is a
     * core for it, which takes over content. */
    ChecksumHelper helper;
    bool helped = false;
    bool helpAsked = false;
    uint64_t pos = h.headerSize;
    uint64_t produced = 0;
    for (uint64_t index = 0;; index++) {
        BlockHeader b;
        Kestruvan_Status status = ReadBlockHeader(src + pos, static_cast<size_t>(srcLen - pos), h.blockSize, &b);
        if (status != KESTRUVAN_OK) {
            r->faultAt = status == KESTRUVAN_ERROR_FRAME_TRUNCATED ? srcLen : pos;
            return status;
        }
        if (b.type == BLOCK_END) {
            if (h.hasContentSize && produced != h.contentSize) {
                r->faultAt = pos;
                return KESTRUVAN_ERROR_FRAME_SIZE;
            }
            if (kDecode && (helped ? helper.Finish() : content.Digest()) != Load64LE(src + pos + 1)) {
                r->faultAt = pos + 1;
                return KESTRUVAN_ERROR_CHECKSUM;
            }
            r->size = produced;
            r->length = pos + KESTRUVAN_FRAME_END_SIZE;
            return KESTRUVAN_OK;
        }
        /* What the block's header alone shows comes first, as for the
         * streaming context, which sees the header before the bytes. */
        if ((h.hasContentSize && b.decodedSize > h.contentSize - produced) ||
            b.decodedSize > UINT64_MAX - produced) {
            r->faultAt = pos;
            return KESTRUVAN_ERROR_FRAME_SIZE;
        }
        if (srcLen - pos - KESTRUVAN_BLOCK_HEADER_SIZE < b.storedSize) {
            r->faultAt = srcLen;
            return KESTRUVAN_ERROR_FRAME_TRUNCATED;
        }
        if (kDecode) {
            if (b.decodedSize > room - produced) {
                r->faultAt = pos;
                return KESTRUVAN_ERROR_TOO_LARGE;
            }
            const uint8_t* const header = src + pos;
            const uint8_t* const stored = header + KESTRUVAN_BLOCK_HEADER_SIZE;
            if (!helpAsked && ((h.hasContentSize && h.contentSize >= kChecksumHelperFrom) ||
                               produced + b.decodedSize >= kChecksumHelperFrom)) {
                helpAsked = true;
                helped = AvailableThreads() > 1 &&
                         helper.Start(src, srcLen, pos, index, h.blockSize, dst + produced, content);
            }
            uint64_t at = 0;
            if (!helped) {
                status = DecodeBlock(dst + produced, b, header, stored, &at, content);
            } else {
                const ChecksumHelper::Verdict v = helper.Block(index);
                if (v == ChecksumHelper::Verdict::kFails ||
                    (v == ChecksumHelper::Verdict::kUnknown &&
                     BlockChecksum(header, stored, static_cast<size_t>(b.storedSize)) != b.checksum))
                    status = KESTRUVAN_ERROR_CHECKSUM;
                else
                    status = DecodeVerifiedBlock(dst + produced, b, stored, &at, ChecksumHelper::Decoded, &helper);
            }
            if (status != KESTRUVAN_OK) {
                r->faultAt = pos + at;
                return status;
            }
        }
        produced += b.decodedSize;
        pos += KESTRUVAN_BLOCK_HEADER_SIZE + b.storedSize;
    }
}

/* The frame at src[0..srcLen), of either version. */
template <bool kDecode>
Kestruvan_Status OneFrame(uint8_t* dst, uint64_t room, const uint8_t* src, uint64_t srcLen, FrameRead* r)
{
    *r = {};
    FrameHeader h;
    const Kestruvan_Status status = ReadFrameHeader(src, static_cast<size_t>(srcLen), &h);
    if (status != KESTRUVAN_OK) {
        r->faultAt = status == KESTRUVAN_ERROR_FRAME_TRUNCATED ? srcLen : 0;
        return status;
    }
    return h.version == KESTRUVAN_FRAME_VERSION_STREAM ? StreamFrame<kDecode>(dst, room, src, srcLen, h, r)
                                                       : BlockFrame<kDecode>(dst, room, src, srcLen, h, r);
}

}  // namespace

Kestruvan_Status WalkFrame(const uint8_t* src, size_t srcLen, uint64_t* decodedSize, uint64_t* length,
                           uint64_t* faultAt)
{
    FrameRead r;
    const Kestruvan_Status status = OneFrame<false>(nullptr, 0, src, srcLen, &r);
    *decodedSize = r.size;
    *length = r.length;
    *faultAt = r.faultAt;
    return status;
}

}  // namespace kestruvan

using namespace kestruvan;

size_t Kestruvan_FrameBound(size_t n)
{
    const size_t blocks = n / KESTRUVAN_BLOCK_SIZE_MIN + 1;
    const size_t fixed = KESTRUVAN_FRAME_HEADER_MAX + KESTRUVAN_FRAME_END_SIZE + blocks * KESTRUVAN_BLOCK_HEADER_SIZE;
    return n > SIZE_MAX - fixed ? 0 : KESTRUVAN_FRAME_BOUND(n);
}

Kestruvan_Status Kestruvan_CompressFrame(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                                        const Kestruvan_CompressOptions* options, size_t* frameSize)
{
    ClearOut(frameSize);
    if (NullBuffer(dst, dstCapacity) || NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    const size_t bound = Kestruvan_FrameBound(srcLen);
    if (bound == 0 || dstCapacity < bound)
        return KESTRUVAN_ERROR_DST_TOO_SMALL;
    if (BuffersOverlap(dst, dstCapacity, src, srcLen))
        return KESTRUVAN_ERROR_BUFFERS_OVERLAP;
    const size_t blockSize = BlockSizeOf(options);
    if (blockSize == 0 || !KnownEncoderOptions(options))
        return KESTRUVAN_ERROR_BAD_OPTIONS;

    Kestruvan_CompressOptions blockOptions = options != nullptr ? *options : Kestruvan_CompressOptions{};
    BlockProgress progress = {blockOptions.progress, blockOptions.progressOpaque, 0, 0, srcLen};
    if (blockOptions.progress != nullptr) {
        blockOptions.progress = ReportBlockProgress;
        blockOptions.progressOpaque = &progress;
    }
    size_t pos = WriteFrameHeader(dst, blockSize, srcLen);
    Buffer<uint8_t> scratch;
    /* The copy is a hint, as large pages are: without the memory for it the
     * blocks are encoded where they are. */
    Buffer<uint8_t> copy;
    const size_t largest = std::min(blockSize, srcLen);
    const bool copies = CopyBlocks(blockOptions, largest) && copy.ReserveLarge(largest);
    for (size_t at = 0; at < srcLen; at += blockSize) {
        const size_t n = std::min(blockSize, srcLen - at);
        progress.offset = at;
        progress.length = n;
        const uint8_t* block = src + at;
        if (copies) {
            std::memcpy(copy.data, block, n);
            block = copy.data;
        }
        size_t written = 0;
        const Kestruvan_Status status =
            EncodeBlock(dst + pos, dstCapacity - pos, block, n, &blockOptions, scratch, &written, true);
        if (status != KESTRUVAN_OK)
            return status;
        pos += written;
    }
    dst[pos] = BLOCK_END;
    Store64LE(dst + pos + 1, ContentChecksum(src, srcLen));
    pos += KESTRUVAN_FRAME_END_SIZE;
    assert(pos <= bound);
    StoreOut(frameSize, pos);
    return KESTRUVAN_OK;
}

Kestruvan_Status Kestruvan_GetFrameInfo(const uint8_t* src, size_t srcLen, Kestruvan_FrameInfo* info)
{
    if (info != nullptr)
        *info = {};
    if (NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    FrameHeader h;
    const Kestruvan_Status status = ReadFrameHeader(src, srcLen, &h);
    if (info != nullptr) {
        info->headerSize = h.headerSize;
        if (status == KESTRUVAN_OK) {
            info->version = h.version;
            info->contentSize = h.hasContentSize ? h.contentSize : KESTRUVAN_CONTENT_SIZE_UNKNOWN;
            info->blockSize = static_cast<size_t>(h.blockSize);
        }
    }
    return status;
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
        FrameRead r;
        const Kestruvan_Status status = OneFrame<false>(nullptr, 0, src + pos, srcLen - pos, &r);
        if (status != KESTRUVAN_OK) {
            StoreOut(errorOffset, pos + r.faultAt);
            return status;
        }
        if (r.size > UINT64_MAX - total) {
            StoreOut(errorOffset, pos);
            return KESTRUVAN_ERROR_TOO_LARGE;
        }
        total += r.size;
        pos += static_cast<size_t>(r.length);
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
        FrameRead r;
        const Kestruvan_Status status = OneFrame<true>(dst + produced, dstCapacity - produced, src + pos,
                                                       srcLen - pos, &r);
        if (status != KESTRUVAN_OK) {
            StoreOut(errorOffset, pos + r.faultAt);
            return status;
        }
        assert(r.size <= dstCapacity - produced && r.length <= srcLen - pos);
        produced += static_cast<size_t>(r.size);
        pos += static_cast<size_t>(r.length);
    } while (pos < srcLen);
    StoreOut(decodedSize, produced);
    return KESTRUVAN_OK;
}
