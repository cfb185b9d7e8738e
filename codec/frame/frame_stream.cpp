/*
 * frame_stream.cpp - frames through buffers of any size: the compression and
 * the decompression context.
 *
 * Each holds one block of input and one block of output at most, so memory
 * does not grow with the frame. The compression context fills a block, then
 * encodes it (blocks.cpp) into its output, which the calls hand out as room
 * allows; the decompression context gathers a block's stored bytes (or takes
 * them from the caller's buffer directly, when they are all there), checks
 * and decodes them, and hands the data out. A frame of version 1 has no
 * blocks, only a decoded size: its context gathers the whole stream, walking
 * its tokens as they come to find where it ends, and then decodes it.
 */
#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "decode/decode.h"
#include "format/tokens.h"
#include "frame/frame.h"
#include "library/entry_checks.h"

using namespace kestruvan;

struct Kestruvan_CStream {
    Kestruvan_CompressOptions options;
    size_t blockSize;
    uint64_t contentSize; /* of the frame under way; KESTRUVAN_CONTENT_SIZE_UNKNOWN */
    Buffer<uint8_t> block; /* the block being filled */
    size_t blockFill;
    Buffer<uint8_t> out; /* encoded bytes not yet handed out: out[outPos..outFill) */
    size_t outPos;
    size_t outFill;
    Buffer<uint8_t> scratch;
    ContentHash content;
    uint64_t taken;     /* content bytes of the frame under way */
    bool headerWritten; /* the frame under way has begun */
    bool endWritten;    /* and its end is in out */
    Kestruvan_Status failed;
};

struct Kestruvan_DStream {
    enum Stage { FRAME_HEADER, BLOCK_HEADER, BLOCK_DATA, STREAM_FRAME };
    Stage stage;
    uint8_t header[32]; /* the header being read (frame, block or end) */
    size_t headerFill;
    FrameHeader frame;
    BlockHeader block;
    Buffer<uint8_t> stored; /* a block's stored bytes, or a version 1 stream */
    size_t storedFill;
    Buffer<uint8_t> data; /* decoded bytes not yet handed out: data[dataPos..dataFill) */
    size_t dataPos;
    size_t dataFill;
    ContentHash content;
    uint64_t produced; /* content bytes of the frame under way */
    /* A version 1 stream: how far its tokens have been walked, and whether
     * the last one walked breaks the stream's rules. */
    size_t walked;
    uint64_t walkedSize;
    bool walkedFault;
    Kestruvan_Status failed;
};

namespace {

/* Hands out what src[*pos..fill) it can; returns whether all of it went. */
bool HandOut(Kestruvan_OutBuffer* out, const uint8_t* src, size_t* pos, size_t fill)
{
    const size_t n = std::min(fill - *pos, out->size - out->pos);
    if (n != 0)
        std::memcpy(out->dst + out->pos, src + *pos, n);
    out->pos += n;
    *pos += n;
    return *pos == fill;
}

bool SoundBuffers(const Kestruvan_OutBuffer* out, const Kestruvan_InBuffer* in)
{
    return out != nullptr && in != nullptr && out->pos <= out->size && in->pos <= in->size &&
           !NullBuffer(out->dst, out->size) && !NullBuffer(in->src, in->size);
}

}  // namespace

Kestruvan_Status Kestruvan_CreateCStream(Kestruvan_CStream** stream, const Kestruvan_CompressOptions* options,
                                        uint64_t contentSize)
{
    if (stream == nullptr)
        return KESTRUVAN_ERROR_NULL_BUFFER;
    *stream = nullptr;
    const size_t blockSize = BlockSizeOf(options);
    if (blockSize == 0 || !KnownEncoderOptions(options))
        return KESTRUVAN_ERROR_BAD_OPTIONS;
    Kestruvan_CStream* s = new (std::nothrow) Kestruvan_CStream{};
    if (s == nullptr)
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    s->options = options != nullptr ? *options : Kestruvan_CompressOptions{};
    s->blockSize = blockSize;
    s->contentSize = contentSize;
    s->failed = KESTRUVAN_OK;
    /* Room for a block's tokens in place, and for a header or an end; the
     * block the encoder reads in large pages where the system gives them. */
    if (!s->content.Ok() || !s->block.ReserveLarge(blockSize) ||
        !s->out.Reserve(KESTRUVAN_BLOCK_HEADER_SIZE + KESTRUVAN_COMPRESS_BOUND(blockSize))) {
        delete s;
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    *stream = s;
    return KESTRUVAN_OK;
}

void Kestruvan_FreeCStream(Kestruvan_CStream* stream)
{
    delete stream;
}

Kestruvan_Status Kestruvan_CompressStream(Kestruvan_CStream* s, Kestruvan_OutBuffer* out, Kestruvan_InBuffer* in,
                                         Kestruvan_EndOp endOp, size_t* pending)
{
    ClearOut(pending);
    if (s == nullptr || !SoundBuffers(out, in))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    if (endOp != KESTRUVAN_CONTINUE && endOp != KESTRUVAN_FLUSH && endOp != KESTRUVAN_END)
        return KESTRUVAN_ERROR_BAD_OPTIONS;
    if (s->failed != KESTRUVAN_OK)
        return s->failed;
    for (;;) {
        if (!HandOut(out, s->out.data, &s->outPos, s->outFill))
            break;
        s->outPos = s->outFill = 0;
        if (s->endWritten) {
            /* The frame is complete; the next call begins another. */
            s->headerWritten = s->endWritten = false;
            s->taken = 0;
            s->contentSize = KESTRUVAN_CONTENT_SIZE_UNKNOWN;
            s->content.Reset();
            return KESTRUVAN_OK;
        }
        if (!s->headerWritten) {
            /* A frame begins with input or with its end: calls that bring
             * nothing leave no header of a frame that may never follow. */
            if (in->pos == in->size && endOp != KESTRUVAN_END)
                break;
            s->outFill = WriteFrameHeader(s->out.data, s->blockSize, s->contentSize);
            s->headerWritten = true;
            continue;
        }
        const size_t n = std::min(s->blockSize - s->blockFill, in->size - in->pos);
        if (n != 0) {
            std::memcpy(s->block.data + s->blockFill, in->src + in->pos, n);
            s->content.Update(in->src + in->pos, n);
            s->blockFill += n;
            in->pos += n;
            s->taken += n;
            if (s->contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN && s->taken > s->contentSize)
                return s->failed = KESTRUVAN_ERROR_FRAME_SIZE;
        }
        const bool inputTaken = in->pos == in->size;
        if (s->blockFill == s->blockSize || (s->blockFill != 0 && inputTaken && endOp != KESTRUVAN_CONTINUE)) {
            const Kestruvan_Status status = EncodeBlock(s->out.data, s->out.capacity, s->block.data, s->blockFill,
                                                        &s->options, s->scratch, &s->outFill, false);
            if (status != KESTRUVAN_OK)
                return s->failed = status;
            s->blockFill = 0;
            continue;
        }
        if (endOp == KESTRUVAN_END && inputTaken && s->blockFill == 0) {
            if (s->contentSize != KESTRUVAN_CONTENT_SIZE_UNKNOWN && s->taken != s->contentSize)
                return s->failed = KESTRUVAN_ERROR_FRAME_SIZE;
            s->out.data[0] = BLOCK_END;
            Store64LE(s->out.data + 1, s->content.Digest());
            s->outFill = KESTRUVAN_FRAME_END_SIZE;
            s->endWritten = true;
            continue;
        }
        break;
    }
    /* What is held, and one more where the end asked for is not yet in it:
     * a block to encode, or the frame's end mark. */
    size_t held = s->outFill - s->outPos;
    if ((endOp == KESTRUVAN_END && !s->endWritten) || (endOp == KESTRUVAN_FLUSH && s->blockFill != 0))
        held += 1;
    StoreOut(pending, held);
    return KESTRUVAN_OK;
}

Kestruvan_Status Kestruvan_CreateDStream(Kestruvan_DStream** stream)
{
    if (stream == nullptr)
        return KESTRUVAN_ERROR_NULL_BUFFER;
    *stream = nullptr;
    Kestruvan_DStream* s = new (std::nothrow) Kestruvan_DStream{};
    if (s == nullptr || !s->content.Ok()) {
        delete s;
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    s->stage = Kestruvan_DStream::FRAME_HEADER;
    s->failed = KESTRUVAN_OK;
    *stream = s;
    return KESTRUVAN_OK;
}

void Kestruvan_FreeDStream(Kestruvan_DStream* stream)
{
    delete stream;
}

namespace {

/* Takes input into s->header one byte at a time until `read` says more than
 * "cut short". Returns KESTRUVAN_ERROR_FRAME_TRUNCATED while input lacks. */
template <typename Read>
Kestruvan_Status GatherHeader(Kestruvan_DStream* s, Kestruvan_InBuffer* in, Read&& read)
{
    for (;;) {
        const Kestruvan_Status status = s->headerFill == 0 ? KESTRUVAN_ERROR_FRAME_TRUNCATED : read();
        if (status != KESTRUVAN_ERROR_FRAME_TRUNCATED)
            return status;
        if (in->pos == in->size || s->headerFill == sizeof s->header)
            return KESTRUVAN_ERROR_FRAME_TRUNCATED;
        s->header[s->headerFill++] = in->src[in->pos++];
    }
}

/* Walks the tokens of the version 1 stream gathered so far, as far as they
 * are whole, until they reach the frame's decoded size, or up to a match
 * whose distance breaks the stream's rules. The stream has no length of its
 * own: without that test, a damaged one whose tokens never land on the
 * size would be read on into the input after it, waiting for more. */
void WalkStream(Kestruvan_DStream* s)
{
    const uint8_t* const p = s->stored.data;
    while (s->walkedSize < s->frame.contentSize && s->walked < s->storedFill) {
        const uint8_t first = p[s->walked];
        const uint32_t bytes = TokenBytes(first);
        if (s->storedFill - s->walked < bytes)
            return;
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes && i < 4; i++)
            value |= uint32_t{p[s->walked + i]} << (8 * i);
        const uint32_t distance = (value & kTokenTable.distanceMask[first]) >> 4;
        s->walked += bytes;
        if (distance < kTokenTable.leastDistance[first] || distance > s->walkedSize) {
            s->walkedFault = true;
            return;
        }
        s->walkedSize += kTokenTable.advance[first];
    }
}

/* One step of a version 1 frame: gathers it, and once whole decodes it. */
Kestruvan_Status StreamFrameStep(Kestruvan_DStream* s, Kestruvan_InBuffer* in, bool* done)
{
    *done = false;
    const size_t room = s->stored.capacity - s->storedFill;
    if (room == 0) {
        /* Grown by half again, first up to the largest stream of its size
         * and past it only for empty runs, which make no bytes (or for a
         * damaged stream, which the decoding below refuses as the one-shot
         * function does). */
        const size_t most = KESTRUVAN_COMPRESS_BOUND(s->frame.contentSize) + kStreamFrameTrailerSize;
        size_t want = std::max<size_t>(s->stored.capacity / 2 * 3, 1 << 16);
        if (s->stored.capacity < most)
            want = std::min(want, most);
        Buffer<uint8_t> grown;
        if (!grown.Reserve(want))
            return KESTRUVAN_ERROR_OUT_OF_MEMORY;
        if (s->storedFill != 0)
            std::memcpy(grown.data, s->stored.data, s->storedFill);
        std::swap(grown.data, s->stored.data);
        std::swap(grown.capacity, s->stored.capacity);
        return KESTRUVAN_OK;
    }
    /* Take no more than the stream and its checksum can need. */
    size_t n = std::min(room, in->size - in->pos);
    if (s->walkedFault)
        n = 0;
    else if (s->walkedSize >= s->frame.contentSize)
        n = std::min(n, s->walked + kStreamFrameTrailerSize - std::min(s->storedFill, s->walked + kStreamFrameTrailerSize));
    else
        n = std::min<size_t>(n, 1 << 20);
    if (n != 0)  /* in->src may be null when there is nothing */
        std::memcpy(s->stored.data + s->storedFill, in->src + in->pos, n);
    s->storedFill += n;
    in->pos += n;
    WalkStream(s);
    /* Bytes past the stream's checksum belong to what follows: given back
     * (they were all taken by this call, as the walk would have reached the
     * size before). */
    const size_t frameEnd = s->walked + kStreamFrameTrailerSize;
    if (s->walkedSize >= s->frame.contentSize && s->storedFill > frameEnd) {
        const size_t excess = s->storedFill - frameEnd;
        in->pos -= excess;
        s->storedFill = frameEnd;
    }
    if (!s->walkedFault &&
        (s->walkedSize < s->frame.contentSize || s->storedFill < s->walked + kStreamFrameTrailerSize))
        return n != 0 || in->pos < in->size ? KESTRUVAN_OK : KESTRUVAN_ERROR_FRAME_TRUNCATED;
    /* Decoded as far as the walk went; a fault found there is the
     * decoder's to name, as it names it in the one-shot function. */
    const size_t size = static_cast<size_t>(s->frame.contentSize);
    if (!s->data.Reserve(std::max<size_t>(size, 1)))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    uint64_t consumed = 0;
    uint64_t at = 0;
    const Kestruvan_Status status =
        DecompressCheckedToSize(s->data.data, size, s->stored.data, s->walked, &consumed, &at);
    if (status != KESTRUVAN_OK)
        return status == KESTRUVAN_ERROR_TOO_LARGE || status == KESTRUVAN_ERROR_TRUNCATED ? KESTRUVAN_ERROR_FRAME_SIZE
                                                                                           : status;
    if (ContentChecksum(s->data.data, size) != Load64LE(s->stored.data + s->walked))
        return KESTRUVAN_ERROR_CHECKSUM;
    s->dataPos = 0;
    s->dataFill = size;
    s->stored.Release();
    *done = true;
    return KESTRUVAN_OK;
}

}  // namespace

Kestruvan_Status Kestruvan_DecompressStream(Kestruvan_DStream* s, Kestruvan_OutBuffer* out, Kestruvan_InBuffer* in,
                                           size_t* hint)
{
    ClearOut(hint);
    if (s == nullptr || !SoundBuffers(out, in))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    if (s->failed != KESTRUVAN_OK)
        return s->failed;
    size_t want = 1;
    for (;;) {
        if (!HandOut(out, s->data.data, &s->dataPos, s->dataFill))
            break;
        s->dataPos = s->dataFill = 0;
        if (s->stage == Kestruvan_DStream::FRAME_HEADER) {
            const Kestruvan_Status status =
                GatherHeader(s, in, [&] { return ReadFrameHeader(s->header, s->headerFill, &s->frame); });
            if (status == KESTRUVAN_ERROR_FRAME_TRUNCATED) {
                want = s->headerFill == 0 ? 0 : std::max<size_t>(s->frame.headerSize, s->headerFill + 1) - s->headerFill;
                break;
            }
            if (status != KESTRUVAN_OK)
                return s->failed = status;
            s->headerFill = 0;
            s->produced = 0;
            s->content.Reset();
            if (s->frame.version == KESTRUVAN_FRAME_VERSION_STREAM) {
                s->stage = Kestruvan_DStream::STREAM_FRAME;
                s->storedFill = s->walked = 0;
                s->walkedSize = 0;
                s->walkedFault = false;
            } else {
                s->stage = Kestruvan_DStream::BLOCK_HEADER;
            }
            continue;
        }
        if (s->stage == Kestruvan_DStream::STREAM_FRAME) {
            bool done = false;
            const size_t before = in->pos;
            const size_t capacity = s->stored.capacity;
            const Kestruvan_Status status = StreamFrameStep(s, in, &done);
            if (status == KESTRUVAN_ERROR_FRAME_TRUNCATED)
                break;
            if (status != KESTRUVAN_OK)
                return s->failed = status;
            if (done) {
                s->stage = Kestruvan_DStream::FRAME_HEADER;
                continue;
            }
            if (in->pos == before && s->stored.capacity == capacity)
                break;
            continue;
        }
        if (s->stage == Kestruvan_DStream::BLOCK_HEADER) {
            const Kestruvan_Status status =
                GatherHeader(s, in, [&] { return ReadBlockHeader(s->header, s->headerFill, s->frame.blockSize, &s->block); });
            if (status == KESTRUVAN_ERROR_FRAME_TRUNCATED) {
                /* Until its type is known, no more than the shorter of the
                 * two can follow: a hint never reaches past the frame. */
                const size_t whole = s->headerFill == 0 ? std::min<size_t>(KESTRUVAN_FRAME_END_SIZE, KESTRUVAN_BLOCK_HEADER_SIZE)
                                     : s->header[0] == BLOCK_END ? KESTRUVAN_FRAME_END_SIZE
                                                                 : KESTRUVAN_BLOCK_HEADER_SIZE;
                want = whole - s->headerFill;
                break;
            }
            if (status != KESTRUVAN_OK)
                return s->failed = status;
            s->headerFill = 0;
            if (s->block.type == BLOCK_END) {
                if (s->frame.hasContentSize && s->produced != s->frame.contentSize)
                    return s->failed = KESTRUVAN_ERROR_FRAME_SIZE;
                if (s->content.Digest() != Load64LE(s->header + 1))
                    return s->failed = KESTRUVAN_ERROR_CHECKSUM;
                s->stage = Kestruvan_DStream::FRAME_HEADER;
                continue;
            }
            const BlockHeader& b = s->block;
            if (s->frame.hasContentSize && b.decodedSize > s->frame.contentSize - s->produced)
                return s->failed = KESTRUVAN_ERROR_FRAME_SIZE;
            if (!s->data.ReserveLarge(b.decodedSize))
                return s->failed = KESTRUVAN_ERROR_OUT_OF_MEMORY;
            s->storedFill = 0;
            s->stage = Kestruvan_DStream::BLOCK_DATA;
            continue;
        }
        /* BLOCK_DATA: the stored bytes straight from the caller's buffer when
         * they are all there, else gathered. */
        const BlockHeader& b = s->block;
        const uint8_t* stored = nullptr;
        if (s->storedFill == 0 && in->size - in->pos >= b.storedSize) {
            stored = in->src + in->pos;
            in->pos += b.storedSize;
        } else {
            if (!s->stored.Reserve(b.storedSize))
                return s->failed = KESTRUVAN_ERROR_OUT_OF_MEMORY;
            const size_t n = std::min(b.storedSize - s->storedFill, in->size - in->pos);
            if (n != 0)
                std::memcpy(s->stored.data + s->storedFill, in->src + in->pos, n);
            s->storedFill += n;
            in->pos += n;
            if (s->storedFill < b.storedSize) {
                want = b.storedSize - s->storedFill;
                break;
            }
            stored = s->stored.data;
        }
        /* The checksum covers the header's bytes, still in s->header: nothing
         * is gathered there until the next block. The content checksum takes
         * the data while it is still in cache. */
        uint64_t at = 0;
        const Kestruvan_Status status = DecodeBlock(s->data.data, b, s->header, stored, &at, s->content);
        if (status != KESTRUVAN_OK)
            return s->failed = status;
        s->produced += b.decodedSize;
        s->dataPos = 0;
        s->dataFill = b.decodedSize;
        s->stage = Kestruvan_DStream::BLOCK_HEADER;
    }
    const bool between = s->stage == Kestruvan_DStream::FRAME_HEADER && s->headerFill == 0;
    StoreOut(hint, between && s->dataPos == s->dataFill ? 0 : std::max<size_t>(want, 1));
    return KESTRUVAN_OK;
}
