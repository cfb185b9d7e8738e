/*
 * blocks.cpp - the parts of a frame of version 2: its header, and its blocks
 * one at a time.
 *
 * Blocks are independent: a token block's matches never reach before the
 * block's start, so any block decodes on its own, on any thread, and a reader
 * holds one block at a time. A block's checksum covers its header and its
 * stored bytes, so a reader verifies a block before it decodes it, and the
 * data of a block whose checksum holds is the data the writer had (the
 * decoder is exact). The content checksum at the end, XXH64 of all the data
 * in order as in version 1, catches blocks dropped, repeated or reordered.
 */
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "decode/decode.h"
#include "frame/frame.h"

namespace kestruvan {

uint64_t ContentChecksum(const uint8_t* data, uint64_t size)
{
    static const uint8_t kNothing = 0;
    return XXH64(size != 0 ? data : &kNothing, static_cast<size_t>(size), 0);
}

void ReportBlockProgress(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    const BlockProgress& p = *static_cast<const BlockProgress*>(opaque);
    const uint64_t part =
        total == 0 ? p.length : static_cast<uint64_t>(static_cast<unsigned __int128>(done) * p.length / total);
    const uint64_t whole = p.total != KESTRUVAN_CONTENT_SIZE_UNKNOWN ? p.total : p.offset + p.length;
    p.progress(p.opaque, stage, p.offset + part, whole);
}

ContentHash::ContentHash() : state_(XXH64_createState())
{
    Reset();
}

ContentHash::~ContentHash()
{
    XXH64_freeState(static_cast<XXH64_state_t*>(state_));
}

void ContentHash::Reset(uint64_t seed)
{
    if (state_ != nullptr)
        XXH64_reset(static_cast<XXH64_state_t*>(state_), seed);
}

void ContentHash::CopyFrom(const ContentHash& other)
{
    if (state_ != nullptr && other.state_ != nullptr)
        XXH64_copyState(static_cast<XXH64_state_t*>(state_), static_cast<const XXH64_state_t*>(other.state_));
}

void ContentHash::Update(const uint8_t* data, size_t size)
{
    /* One thread's misses alone bring memory in at a fraction of its speed
     * (about 3 GB/s of XXH64 against 4 to 5 with this, AMD EPYC, KVM); data
     * in the cache loses nothing to it. */
    constexpr size_t kStep = 4096;
    constexpr size_t kAhead = 64 << 10;
    constexpr size_t kLine = 64;
    auto* state = static_cast<XXH64_state_t*>(state_);
    while (size > kAhead + kStep) {
        for (size_t at = kAhead; at < kAhead + kStep; at += kLine)
            __builtin_prefetch(data + at);
        XXH64_update(state, data, kStep);
        data += kStep;
        size -= kStep;
    }
    if (size != 0)
        XXH64_update(state, data, size);
}

uint64_t ContentHash::Digest() const
{
    return XXH64_digest(static_cast<const XXH64_state_t*>(state_));
}

uint8_t FrameHeaderChecksum(const uint8_t* header, size_t length)
{
    return static_cast<uint8_t>(XXH64(header, length, 0) >> 8);
}

Kestruvan_Status ReadFrameHeader(const uint8_t* src, size_t srcLen, FrameHeader* h)
{
    *h = {};
    for (size_t i = 0; i < sizeof kFrameMagic && i < srcLen; i++)
        if (src[i] != kFrameMagic[i])
            return KESTRUVAN_ERROR_NOT_A_FRAME;
    if (srcLen < 5)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    if (src[4] == KESTRUVAN_FRAME_VERSION_STREAM) {
        h->headerSize = kStreamFrameHeaderSize;
        if (srcLen < kStreamFrameHeaderSize)
            return KESTRUVAN_ERROR_FRAME_TRUNCATED;
        const uint64_t size = Load64LE(src + 5);
        if (src[13] != FrameHeaderChecksum(src, 13) || size > KESTRUVAN_MAX_DECODED_SIZE)
            return KESTRUVAN_ERROR_FRAME_HEADER;
        h->version = KESTRUVAN_FRAME_VERSION_STREAM;
        h->hasContentSize = true;
        h->contentSize = size;
        h->blockSize = size;
        return KESTRUVAN_OK;
    }
    if (src[4] != KESTRUVAN_FRAME_VERSION)
        return KESTRUVAN_ERROR_FRAME_HEADER;
    if (srcLen < 6)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    const uint8_t flags = src[5];
    if ((flags & ~kFlagContentSize) != 0)
        return KESTRUVAN_ERROR_FRAME_HEADER;
    const bool hasSize = (flags & kFlagContentSize) != 0;
    h->headerSize = kFrameHeaderMin + (hasSize ? 8 : 0);
    if (srcLen < h->headerSize)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    const uint32_t blockSize = Load32LE(src + 6);
    const size_t checkAt = h->headerSize - 1;
    if (src[checkAt] != FrameHeaderChecksum(src, checkAt) || blockSize < KESTRUVAN_BLOCK_SIZE_MIN ||
        blockSize > KESTRUVAN_BLOCK_SIZE_MAX)
        return KESTRUVAN_ERROR_FRAME_HEADER;
    h->version = KESTRUVAN_FRAME_VERSION;
    h->hasContentSize = hasSize;
    h->contentSize = hasSize ? Load64LE(src + 10) : KESTRUVAN_CONTENT_SIZE_UNKNOWN;
    h->blockSize = blockSize;
    return KESTRUVAN_OK;
}

size_t WriteFrameHeader(uint8_t* dst, uint64_t blockSize, uint64_t contentSize)
{
    const bool hasSize = contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN;
    std::memcpy(dst, kFrameMagic, sizeof kFrameMagic);
    dst[4] = KESTRUVAN_FRAME_VERSION;
    dst[5] = hasSize ? kFlagContentSize : 0;
    StoreLE(dst + 6, blockSize, 4);
    size_t at = 10;
    if (hasSize) {
        Store64LE(dst + at, contentSize);
        at += 8;
    }
    dst[at] = FrameHeaderChecksum(dst, at);
    return at + 1;
}

Kestruvan_Status ReadBlockHeader(const uint8_t* src, size_t srcLen, uint64_t blockSize, BlockHeader* b)
{
    *b = {};
    if (srcLen == 0)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    if (src[0] == BLOCK_END) {
        b->type = BLOCK_END;
        return srcLen < KESTRUVAN_FRAME_END_SIZE ? KESTRUVAN_ERROR_FRAME_TRUNCATED : KESTRUVAN_OK;
    }
    if (src[0] > BLOCK_END)
        return KESTRUVAN_ERROR_FRAME_HEADER;
    if (srcLen < KESTRUVAN_BLOCK_HEADER_SIZE)
        return KESTRUVAN_ERROR_FRAME_TRUNCATED;
    b->type = static_cast<BlockType>(src[0]);
    b->decodedSize = Load32LE(src + 1);
    b->storedSize = Load32LE(src + 5);
    b->checksum = Load32LE(src + 9);
    const uint32_t n = b->decodedSize;
    bool sound = n != 0 && n <= blockSize;
    if (b->type == BLOCK_TOKENS)
        sound = sound && b->storedSize != 0 && b->storedSize <= KESTRUVAN_COMPRESS_BOUND(n);
    else if (b->type == BLOCK_STORED)
        sound = sound && b->storedSize == n;
    else
        sound = sound && b->storedSize == 1;
    return sound ? KESTRUVAN_OK : KESTRUVAN_ERROR_FRAME_HEADER;
}

uint32_t BlockChecksum(const uint8_t* header, const uint8_t* stored, size_t storedSize)
{
    return static_cast<uint32_t>(XXH64(stored, storedSize, BlockChecksumSeed(header)));
}

uint64_t BlockChecksumSeed(const uint8_t* header)
{
    return XXH64(header, 9, 0);
}

size_t BlockSizeOf(const Kestruvan_CompressOptions* options)
{
    const size_t size = options == nullptr || options->blockSize == 0 ? KESTRUVAN_BLOCK_SIZE_DEFAULT
                                                                     : options->blockSize;
    return size >= KESTRUVAN_BLOCK_SIZE_MIN && size <= KESTRUVAN_BLOCK_SIZE_MAX ? size : 0;
}

Kestruvan_Status EncodeBlock(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t n,
                             const Kestruvan_CompressOptions* options, Buffer<uint8_t>& scratch, size_t* written,
                             bool keepAfter)
{
    *written = 0;
    uint8_t* const stored = dst + KESTRUVAN_BLOCK_HEADER_SIZE;
    BlockType type = BLOCK_RUN;
    size_t storedSize = 1;
    if (std::all_of(src + 1, src + n, [&](uint8_t c) { return c == src[0]; })) {
        stored[0] = src[0];
    } else {
        /* Tokens straight into dst when the bound fits there, else beside.
         * Straight in, with keepAfter, the bytes after the block's n that
         * tokens not smaller than n would take are kept aside first, and put
         * back if the block is stored. */
        const size_t bound = KESTRUVAN_COMPRESS_BOUND(n);
        const size_t beyond = bound - n;
        uint8_t* tokens = stored;
        if (dstCapacity - KESTRUVAN_BLOCK_HEADER_SIZE < bound) {
            if (!scratch.Reserve(bound))
                return KESTRUVAN_ERROR_OUT_OF_MEMORY;
            tokens = scratch.data;
        } else if (keepAfter) {
            if (!scratch.Reserve(beyond))
                return KESTRUVAN_ERROR_OUT_OF_MEMORY;
            std::memcpy(scratch.data, stored + n, beyond);
        }
        size_t packed = 0;
        const Kestruvan_Status status = Kestruvan_CompressWithOptions(tokens, bound, src, n, options, &packed);
        if (status != KESTRUVAN_OK)
            return status;
        if (packed < n) {
            type = BLOCK_TOKENS;
            storedSize = packed;
            if (tokens != stored)
                std::memcpy(stored, tokens, packed);
        } else {
            type = BLOCK_STORED;
            storedSize = n;
            std::memcpy(stored, src, n);
            if (tokens == stored && keepAfter)
                std::memcpy(stored + n, scratch.data, packed - n);
        }
    }
    dst[0] = type;
    StoreLE(dst + 1, n, 4);
    StoreLE(dst + 5, storedSize, 4);
    StoreLE(dst + 9, BlockChecksum(dst, stored, storedSize), 4);
    *written = KESTRUVAN_BLOCK_HEADER_SIZE + storedSize;
    return KESTRUVAN_OK;
}

namespace {

/* Bytes of decoded data told at a time: small enough to be still in the
 * core's cache when hashed, large enough that the calls cost nothing. */
constexpr uint64_t kHashPiece = uint64_t{256} << 10;

void HashPiece(void* content, const uint8_t* data, size_t n)
{
    static_cast<ContentHash*>(content)->Update(data, n);
}

/* The decoder's verdict on a block's token stream as DecodeBlock gives it. */
Kestruvan_Status TokenVerdict(Kestruvan_Status status, const BlockHeader& b, uint64_t consumed, uint64_t tokenAt,
                              uint64_t* faultAt)
{
    if (status != KESTRUVAN_OK) {
        *faultAt = KESTRUVAN_BLOCK_HEADER_SIZE + tokenAt;
        return status == KESTRUVAN_ERROR_TOO_LARGE || status == KESTRUVAN_ERROR_TRUNCATED ? KESTRUVAN_ERROR_FRAME_SIZE
                                                                                           : status;
    }
    if (consumed != b.storedSize) {
        *faultAt = KESTRUVAN_BLOCK_HEADER_SIZE + consumed;
        return KESTRUVAN_ERROR_FRAME_SIZE;
    }
    return KESTRUVAN_OK;
}

}  // namespace

Kestruvan_Status DecodeBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* header, const uint8_t* stored,
                             uint64_t* faultAt)
{
    *faultAt = 0;
    if (BlockChecksum(header, stored, b.storedSize) != b.checksum)
        return KESTRUVAN_ERROR_CHECKSUM;
    return DecodeVerifiedBlock(dst, b, stored, faultAt, nullptr, nullptr);
}

Kestruvan_Status DecodeBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* header, const uint8_t* stored,
                             uint64_t* faultAt, ContentHash& content)
{
    *faultAt = 0;
    if (BlockChecksum(header, stored, b.storedSize) != b.checksum)
        return KESTRUVAN_ERROR_CHECKSUM;
    return DecodeVerifiedBlock(dst, b, stored, faultAt, HashPiece, &content);
}

Kestruvan_Status DecodeVerifiedBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* stored, uint64_t* faultAt,
                                     DecodedPiece* onPiece, void* opaque)
{
    *faultAt = 0;
    if (b.type == BLOCK_RUN || b.type == BLOCK_STORED) {
        const uint64_t step = onPiece != nullptr ? kHashPiece : b.decodedSize;
        for (uint64_t at = 0; at < b.decodedSize; at += step) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(step, b.decodedSize - at));
            if (b.type == BLOCK_RUN)
                std::memset(dst + at, stored[0], n);
            else
                std::memcpy(dst + at, stored + at, n);
            if (onPiece != nullptr)
                onPiece(opaque, dst + at, n);
        }
        return KESTRUVAN_OK;
    }
    uint64_t consumed = 0;
    uint64_t tokenAt = 0;
    const Kestruvan_Status status =
        onPiece != nullptr ? DecompressCheckedToSizeInPieces(dst, b.decodedSize, stored, b.storedSize, kHashPiece,
                                                             onPiece, opaque, &consumed, &tokenAt)
                           : DecompressCheckedToSize(dst, b.decodedSize, stored, b.storedSize, &consumed, &tokenAt);
    return TokenVerdict(status, b, consumed, tokenAt, faultAt);
}

}  // namespace kestruvan
