/*
 * frame.h - the frame's parts, for the library's frame functions, the
 * streaming contexts and the programs: the headers of the frame and of its
 * blocks, and one block encoded or decoded on its own, so that a caller can
 * run blocks on threads of its own (doc/format.md gives the layout).
 */
#ifndef KESTRUVAN_FRAME_FRAME_H
#define KESTRUVAN_FRAME_FRAME_H

#include <cstddef>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"
#include "common/buffer.h"
#include "decode/decode.h"

namespace kestruvan {

/* The magic number, for constant expressions. */
inline constexpr uint8_t kFrameMagic[4] = KESTRUVAN_FRAME_MAGIC_BYTES;

/* Whether src[0..srcLen) begins with the frame's magic number: a frame (whole
 * or damaged) rather than a bare stream, which, well formed, never begins so
 * (the magic's first byte is a match, and a stream begins with a literal run).
 * The programs tell the two kinds of input apart by it. */
inline bool IsFrame(const uint8_t* src, size_t srcLen)
{
    return srcLen >= sizeof kFrameMagic && src[0] == kFrameMagic[0] && src[1] == kFrameMagic[1] &&
           src[2] == kFrameMagic[2] && src[3] == kFrameMagic[3];
}

/* Byte 4 of a header: version 1 holds one token stream, version 2 blocks. */
inline constexpr uint8_t KESTRUVAN_FRAME_VERSION_STREAM = 1;
inline constexpr uint8_t KESTRUVAN_FRAME_VERSION = 2;

/* Version 1: magic 4 | version 1 | decoded size 8 | header check 1, the
 * stream, then the XXH64 of the data (8). */
inline constexpr size_t kStreamFrameHeaderSize = 14;
inline constexpr size_t kStreamFrameTrailerSize = 8;

/* Version 2: magic 4 | version 1 | flags 1 | block size 4 | [content size 8]
 * | header check 1. */
inline constexpr size_t kFrameHeaderMin = 11;
inline constexpr uint8_t kFlagContentSize = 0x01;
static_assert(kFrameHeaderMin + 8 == KESTRUVAN_FRAME_HEADER_MAX);

/* A block: type 1 | decoded size 4 | stored size 4 | checksum 4, then its
 * stored bytes; the end of a frame: the end type, then the content's XXH64. */
enum BlockType : uint8_t {
    BLOCK_TOKENS = 0, /* a token stream of the block's data alone */
    BLOCK_STORED = 1, /* the data as it is */
    BLOCK_RUN = 2,    /* one byte, repeated decoded-size times */
    BLOCK_END = 3,    /* no block: the frame's end */
};
static_assert(KESTRUVAN_BLOCK_HEADER_SIZE == 13 && KESTRUVAN_FRAME_END_SIZE == 9);

/* What a frame's header says (both versions). */
struct FrameHeader {
    uint8_t version;
    bool hasContentSize;  /* always, for version 1 */
    uint64_t contentSize;
    uint64_t blockSize;   /* version 1: the content size */
    size_t headerSize;
};

/*
 * Reads the header at src[0..srcLen): KESTRUVAN_OK;
 * KESTRUVAN_ERROR_NOT_A_FRAME (the bytes there, as many as there are, are
 * not the magic); KESTRUVAN_ERROR_FRAME_TRUNCATED (the bytes end inside the
 * header; h->headerSize is its length once the bytes show it, else 0);
 * KESTRUVAN_ERROR_FRAME_HEADER. Reads only src[0..srcLen).
 */
Kestruvan_Status ReadFrameHeader(const uint8_t* src, size_t srcLen, FrameHeader* h);

/* Writes a version 2 header for blocks of blockSize bytes, with the content
 * size unless it is KESTRUVAN_CONTENT_SIZE_UNKNOWN; returns its length (at
 * most KESTRUVAN_FRAME_HEADER_MAX). */
size_t WriteFrameHeader(uint8_t* dst, uint64_t blockSize, uint64_t contentSize);

/* The header checksum: bits 8-15 of XXH64 of the header's bytes before it. */
uint8_t FrameHeaderChecksum(const uint8_t* header, size_t length);

/* What a block's header says. */
struct BlockHeader {
    BlockType type;
    uint32_t decodedSize;
    uint32_t storedSize; /* bytes after the header */
    uint32_t checksum;
};

/*
 * Reads the block header (or the end mark) at src[0..srcLen), in a frame of
 * blocks of at most blockSize bytes: KESTRUVAN_OK;
 * KESTRUVAN_ERROR_FRAME_TRUNCATED (fewer bytes than a header);
 * KESTRUVAN_ERROR_FRAME_HEADER (an unknown type, a decoded size of 0 or above
 * blockSize, a stored size its type does not allow). For BLOCK_END the sizes
 * are 0 and the content checksum follows the type byte.
 */
Kestruvan_Status ReadBlockHeader(const uint8_t* src, size_t srcLen, uint64_t blockSize, BlockHeader* b);

/* A block's checksum: the low 32 bits of XXH64 of its stored bytes, with the
 * XXH64 of its header's first nine bytes as the seed, so that a damaged size
 * or type is caught with damaged data, before anything is decoded. */
uint32_t BlockChecksum(const uint8_t* header, const uint8_t* stored, size_t storedSize);

/* The seed of a block's checksum: XXH64 of its header's first nine bytes. A
 * ContentHash reset to it and given the stored bytes, in pieces of any size,
 * has BlockChecksum's value in the low 32 bits of its digest. */
uint64_t BlockChecksumSeed(const uint8_t* header);

/* The most bytes a block of n bytes takes, header included. */
inline constexpr size_t BlockBound(size_t n) { return KESTRUVAN_BLOCK_HEADER_SIZE + n; }

/*
 * Encodes src[0..n) (1 <= n <= KESTRUVAN_BLOCK_SIZE_MAX) as one block at
 * dst[0..dstCapacity), dstCapacity at least BlockBound(n): a run block for one byte value, a
 * token block when its stream is smaller than n, else a stored block. The
 * token stream is compressed into scratch when dst lacks room for the
 * compression bound. With keepAfter, dst after the block is the caller's and
 * is left as it was (tokens compressed straight into dst that turn out not
 * smaller than n have the bytes they took put back); without, dst may be
 * written up to the compression bound. Stores the block's length in
 * *written. Returns KESTRUVAN_OK or an error of
 * Kestruvan_CompressWithOptions.
 */
Kestruvan_Status EncodeBlock(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t n,
                             const Kestruvan_CompressOptions* options, Buffer<uint8_t>& scratch, size_t* written,
                             bool keepAfter);

/*
 * Decodes the block whose header is b (its bytes at header) and whose stored
 * bytes are stored[0..b.storedSize) into dst[0..b.decodedSize), once its
 * checksum holds. On an error *faultAt is the offset, from the block's
 * header, of what is at fault: 0 for the checksum, the token's for a bad
 * token or a stream that does not decode to exactly the block's size
 * (KESTRUVAN_ERROR_FRAME_SIZE). dst is written only once the checksum holds.
 */
Kestruvan_Status DecodeBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* header, const uint8_t* stored,
                             uint64_t* faultAt);

/* The block size options ask for: KESTRUVAN_BLOCK_SIZE_DEFAULT for 0, or 0 when
 * it lies outside KESTRUVAN_BLOCK_SIZE_MIN..MAX. */
size_t BlockSizeOf(const Kestruvan_CompressOptions* options);

/* Walks the one frame that begins src[0..srcLen), of either version,
 * without decoding it or checking its checksums: its decoded size and its
 * length in src, or an error with the offset at fault (as
 * Kestruvan_FrameDecodedSize gives for a whole sequence of frames). */
Kestruvan_Status WalkFrame(const uint8_t* src, size_t srcLen, uint64_t* decodedSize, uint64_t* length,
                           uint64_t* faultAt);

/* Progress of one block of a longer input, told as progress of the whole:
 * `done` of a stage's total within the block becomes offset + that share of
 * its length, out of `total` (offset + length while the whole is not known,
 * KESTRUVAN_CONTENT_SIZE_UNKNOWN). ReportBlockProgress takes a BlockProgress
 * as its opaque. */
struct BlockProgress {
    Kestruvan_ProgressFunction* progress;
    void* opaque;
    uint64_t offset;
    uint64_t length;
    uint64_t total;
};
void ReportBlockProgress(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total);

/* XXH64 with seed 0 of data[0..size); any pointer will do for no bytes. */
uint64_t ContentChecksum(const uint8_t* data, uint64_t size);

/* The content checksum taken piece by piece: XXH64's streaming state. */
class ContentHash {
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;
    bool Ok() const { return state_ != nullptr; }
    void Reset(uint64_t seed = 0);
    /* Takes on the state of other: as if given the data other was given. */
    void CopyFrom(const ContentHash& other);
    /* Takes data[0..size). Long runs of data are read ahead of the hash
     * (prefetched), so that data no longer in the cache comes in at the
     * memory's speed rather than at one miss at a time. */
    void Update(const uint8_t* data, size_t size);
    uint64_t Digest() const;

private:
    void* state_; /* an XXH64_state_t */
};

/* DecodeBlock that also takes the block's data into `content`, a piece at a
 * time as it is decoded, while it is still in the cache: afterwards content
 * is as content.Update(dst, b.decodedSize) leaves it. On an error, content
 * holds some of the data or none. */
Kestruvan_Status DecodeBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* header, const uint8_t* stored,
                             uint64_t* faultAt, ContentHash& content);

/* DecodeBlock of a block whose checksum the caller has verified already (it
 * is not taken again), telling onPiece(opaque, data, n) of dst's data as it
 * is made, in successive pieces of about a quarter of a MiB from the start,
 * each final when told, as DecompressCheckedToSizeInPieces does; with
 * onPiece null, in one go, telling nothing. Same verdicts and *faultAt
 * otherwise. */
Kestruvan_Status DecodeVerifiedBlock(uint8_t* dst, const BlockHeader& b, const uint8_t* stored, uint64_t* faultAt,
                                     DecodedPiece* onPiece, void* opaque);

}  // namespace kestruvan

#endif /* KESTRUVAN_FRAME_FRAME_H */
