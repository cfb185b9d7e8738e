/*
 * kestruvan.h - the Kestruvan 'Lumbrel' codec as a C library.
 *
 * Kestruvan compresses data once, thoroughly, into a byte-aligned LZ stream
 * that decodes with a short loop of fixed-width copies. The stream is a bare
 * sequence of tokens with no header, no stored length and no checksum; the
 * frame wraps it with a decoded size and a checksum of the data. doc/format.md
 * describes both byte by byte.
 *
 * Plain C (C99 and later, and C++): every name is Kestruvan_ or KESTRUVAN_,
 * and the functions have C linkage. Kestruvan_Lumbrel.h adds, for C++, the
 * stream format's constants and the three core functions that trust their
 * caller.
 */
#ifndef KESTRUVAN_H
#define KESTRUVAN_H

#include <stddef.h>
#include <stdint.h>

/* Version of the codec and its library; the build holds the project version
 * to it. */
#define KESTRUVAN_VERSION_MAJOR 1
#define KESTRUVAN_VERSION_MINOR 0
#define KESTRUVAN_VERSION_PATCH 0
#define KESTRUVAN_VERSION_STRING "1.0.0"

/* Marks the names the shared library exports; everything else is hidden. */
#if defined(KESTRUVAN_BUILDING_LIBRARY) && defined(__GNUC__)
#define KESTRUVAN_API __attribute__((visibility("default")))
#else
#define KESTRUVAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Library surface
 *
 * The functions for programs that embed the codec. They check everything
 * they are given, never print, and never read or write outside the buffers
 * they are given, whatever the bytes: no slack is needed behind any buffer.
 * Each returns a Kestruvan_Status (KESTRUVAN_OK or an error, which
 * Kestruvan_StatusText describes). Sizes come back through out-parameters,
 * which are cleared at entry; any out-parameter may be null when the caller
 * does not want it. They keep no state between calls, so calls on separate
 * buffers are independent of each other.
 *
 * Round trip of a bare stream, in short:
 *
 *   size_t bound = Kestruvan_CompressBound(srcLen);
 *   ... dst = a buffer of bound bytes ...
 *   size_t packed;
 *   if (Kestruvan_Compress(dst, bound, src, srcLen, &packed) != KESTRUVAN_OK) ...
 *   size_t decoded, offset;
 *   Kestruvan_Status s = Kestruvan_DecompressSafe(out, outCapacity, dst, packed, &decoded, &offset);
 *   if (s != KESTRUVAN_OK) ... Kestruvan_StatusText(s), offset ...
 *
 * The bare stream stores no decoded size: keep it beside the stream, ask
 * Kestruvan_CheckStream for it before decoding, or use the frame
 * (Kestruvan_CompressFrame), which stores it and a checksum.
 * ------------------------------------------------------------------------ */

/* Results of the library's functions. */
typedef enum Kestruvan_Status {
    KESTRUVAN_OK = 0,
    KESTRUVAN_ERROR_DISTANCE_ZERO,      /* a match with distance 0 */
    KESTRUVAN_ERROR_DISTANCE_TOO_FAR,   /* a match reaching before the start of the output */
    KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE,  /* a match overlapping itself at a distance below 8 */
    KESTRUVAN_ERROR_TRUNCATED,          /* the last token runs past the end of the stream */
    KESTRUVAN_ERROR_TOO_LARGE,          /* decoded data beyond the limit or the buffer */
    KESTRUVAN_ERROR_INPUT_TOO_LARGE,    /* an input beyond what the format can restore */
    KESTRUVAN_ERROR_OUT_OF_MEMORY,      /* working memory could not be had */
    KESTRUVAN_ERROR_DST_TOO_SMALL,      /* the output buffer is below the compression bound */
    KESTRUVAN_ERROR_BUFFERS_OVERLAP,    /* source and destination share bytes */
    KESTRUVAN_ERROR_BAD_OPTIONS,        /* an option outside its range */
    KESTRUVAN_ERROR_NOT_A_FRAME,        /* the bytes do not begin with the frame's magic number */
    KESTRUVAN_ERROR_FRAME_HEADER,       /* a frame header of an unknown version or with a bad checksum */
    KESTRUVAN_ERROR_FRAME_TRUNCATED,    /* a frame cut short of its stream or its checksum */
    KESTRUVAN_ERROR_FRAME_SIZE,         /* a frame's stream does not decode to the size its header states */
    KESTRUVAN_ERROR_CHECKSUM,           /* the decoded data does not match the frame's checksum */
    KESTRUVAN_ERROR_NULL_BUFFER,        /* a null pointer given with a non-zero length */
    KESTRUVAN_STATUS_COUNT              /* not a status: the number of them */
} Kestruvan_Status;

/* A short lower-case description of a status, e.g. "token cut by the end of
 * the stream"; "unknown error" for a value that is not a status. */
KESTRUVAN_API const char* Kestruvan_StatusText(int status);

/* The largest decoded size the codec supports: 1711 MiB. */
#define KESTRUVAN_MAX_DECODED_SIZE UINT64_C(0x6AF00000)

/*
 * Kestruvan_CompressBound() :
 *  The largest compressed size of n input bytes, n + ceil(n / 15) (nothing
 *  but literal runs): a dst capacity with which Kestruvan_Compress cannot
 *  fail for lack of room. 0 when n is above KESTRUVAN_MAX_DECODED_SIZE, an
 *  input that Kestruvan_Compress refuses whatever the capacity (and 0 for
 *  n = 0, whose stream is empty). KESTRUVAN_COMPRESS_BOUND is the same as a
 *  constant expression, to size buffers at compile time.
 */
#define KESTRUVAN_COMPRESS_BOUND(n) \
    ((uint64_t)(n) > KESTRUVAN_MAX_DECODED_SIZE ? (size_t)0 : (size_t)(n) + ((size_t)(n) + 14) / 15)
KESTRUVAN_API size_t Kestruvan_CompressBound(size_t n);

/* How the encoder chooses its tokens. Every parse writes the same format and
 * decodes with the same decoder. */
typedef enum Kestruvan_Parse {
    KESTRUVAN_PARSE_DEFINITION = 0,  /* the 28-probe greedy parse: the Kestruvan program's stream */
    KESTRUVAN_PARSE_SMALLEST = 1,    /* the shortest stream the format can hold */
    KESTRUVAN_PARSE_BALANCED = 2     /* fewer, nearer copies: larger than the smallest, faster to decode */
} Kestruvan_Parse;

/* Compression levels, fastest to smallest (doc/levels.md). Level 0 leaves
 * the choice to the parse. 1 to 3: one pass over a hash table, greedy then
 * lazy; 4: one lazy pass over rows of each hash's last positions; 5 and 6:
 * the shortest path over matches from such rows or a binary tree; 7 to 9:
 * the shortest path over the exact match index, 9 the smallest stream and 7
 * and 8 priced for faster decoding. The default of kst is 4. */
#define KESTRUVAN_LEVEL_PARSE 0
#define KESTRUVAN_LEVEL_MIN 1
#define KESTRUVAN_LEVEL_FAST_MAX 6
#define KESTRUVAN_LEVEL_MAX 9

/* Stages of a compression, as progress reports them. */
typedef enum Kestruvan_Stage {
    KESTRUVAN_STAGE_INDEX = 0,   /* building the match index */
    KESTRUVAN_STAGE_ENCODE = 1   /* choosing and writing the tokens */
} Kestruvan_Stage;

/* Called now and then during a compression, from the calling thread, with
 * how much of the stage is done out of its total (in units of its own).
 * Levels 1 to 6 have no index and report the encoding only as begun and as
 * done; a frame's compression reports block by block. */
typedef void Kestruvan_ProgressFunction(void* opaque, Kestruvan_Stage stage, uint64_t done,
                                       uint64_t total);

/* Settings of a compression; zero-initialised is the default. */
typedef struct Kestruvan_CompressOptions {
    int parse;                            /* a Kestruvan_Parse; default KESTRUVAN_PARSE_DEFINITION */
    unsigned threads;                     /* 0: every core the process may use; 1: one thread */
    Kestruvan_ProgressFunction* progress;  /* null: no reports */
    void* progressOpaque;                 /* handed to progress */
    size_t blockSize;                     /* a frame's blocks: 0 for KESTRUVAN_BLOCK_SIZE_DEFAULT */
    int level;                            /* 0: the parse decides; 1..9: a level (parse checked, not used) */
} Kestruvan_CompressOptions;

/*
 * Kestruvan_Compress() :
 *  Compresses src[0..srcLen) into dst[0..dstCapacity) and stores the
 *  compressed size in *compressedSize. Prints nothing. The stream is the one
 *  the Kestruvan program writes for the same data, byte for byte, and
 *  Kestruvan_CompressBound(srcLen) bytes is always enough room.
 *  Returns KESTRUVAN_OK, or, with *compressedSize left 0, in this order:
 *   KESTRUVAN_ERROR_NULL_BUFFER      dst or src is null with a non-zero length;
 *   KESTRUVAN_ERROR_INPUT_TOO_LARGE  srcLen is above KESTRUVAN_MAX_DECODED_SIZE
 *                                    (1711 MiB);
 *   KESTRUVAN_ERROR_DST_TOO_SMALL    dstCapacity is below
 *                                    Kestruvan_CompressBound(srcLen);
 *   KESTRUVAN_ERROR_BUFFERS_OVERLAP  src and dst share bytes;
 *   KESTRUVAN_ERROR_OUT_OF_MEMORY    the working memory could not be allocated.
 *  Notes:
 *   1. src must be readable for srcLen bytes and dst writable for dstCapacity
 *      bytes. Only src[0..srcLen) is read and only dst[0..compressedSize) is
 *      written. srcLen 0 gives an empty stream.
 *   2. Working memory of a few bytes per input byte (doc/memory.md) is
 *      allocated and freed within the call; nothing else is allocated.
 *   3. Compression is thorough rather than fast: it is meant for data that
 *      is compressed once and decompressed often.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_Compress(uint8_t* dst, size_t dstCapacity, const uint8_t* src,
                                                 size_t srcLen, size_t* compressedSize);

/*
 * Kestruvan_CompressWithOptions() :
 *  Kestruvan_Compress with a choice of parse, thread count and progress
 *  reports; options may be null for the defaults, which make it
 *  Kestruvan_Compress. The stream never depends on the thread count.
 *  Returns what Kestruvan_Compress returns, or KESTRUVAN_ERROR_BAD_OPTIONS
 *  (once the buffers have passed) for a parse that is not a Kestruvan_Parse
 *  or a level outside 0..9. The smallest and the balanced
 *  parse take about twice the default parse's working memory (doc/memory.md)
 *  and about as long.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CompressWithOptions(uint8_t* dst, size_t dstCapacity,
                                                            const uint8_t* src, size_t srcLen,
                                                            const Kestruvan_CompressOptions* options,
                                                            size_t* compressedSize);

/*
 * Kestruvan_CheckStream() :
 *  Walks the tokens of src[0..srcLen) without decoding them and reports
 *  whether the stream is well formed and decodes to at most decodedLimit
 *  bytes. Returns KESTRUVAN_OK and the decoded size in *decodedSize, or an
 *  error with, in *errorOffset, the byte offset of the token at fault:
 *   KESTRUVAN_ERROR_DISTANCE_ZERO      a match with distance 0;
 *   KESTRUVAN_ERROR_DISTANCE_TOO_FAR   a match reaching before the start of
 *                                      the decoded data;
 *   KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE  a match overlapping its own output at a
 *                                      distance below 8;
 *   KESTRUVAN_ERROR_TRUNCATED          a token cut by the end of the stream;
 *   KESTRUVAN_ERROR_TOO_LARGE          the decoded data would pass
 *                                      decodedLimit.
 *  Reads only src[0..srcLen). Use it to learn the decoded size of a stream
 *  (with decodedLimit SIZE_MAX) before allocating its output, or to prove a
 *  stream safe for the trusting Decompress.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CheckStream(const uint8_t* src, size_t srcLen,
                                                    size_t decodedLimit, size_t* decodedSize,
                                                    size_t* errorOffset);

/*
 * Kestruvan_DecompressSafe() :
 *  Decodes src[0..srcLen) into dst[0..dstCapacity) and stores the decoded
 *  size in *decodedSize. Returns KESTRUVAN_OK, or an error of
 *  Kestruvan_CheckStream with the byte offset of the token at fault in
 *  *errorOffset; KESTRUVAN_ERROR_TOO_LARGE means the decoded data does not
 *  fit dstCapacity, and KESTRUVAN_ERROR_BUFFERS_OVERLAP that src and dst
 *  share bytes.
 *  Notes:
 *   1. Whatever the bytes of src, nothing outside src[0..srcLen) is read and
 *      nothing outside dst[0..dstCapacity) is written. No slack is needed.
 *   2. The stream is checked as it is decoded: on an error, dst may have been
 *      partly written. Call Kestruvan_CheckStream first where a damaged
 *      stream must leave dst as it was.
 *   3. On success dst[0..*decodedSize) holds the data; bytes of dst after it
 *      may have been overwritten.
 *   4. Speed: this is the loop of Decompress with the checks folded in; the
 *      last few KiB of src, and whatever falls in the last 48 KiB of dst, are
 *      decoded token by token at exact lengths. Room to spare behind the
 *      decoded size in dst keeps more of the data on the fast path.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_DecompressSafe(uint8_t* dst, size_t dstCapacity,
                                                       const uint8_t* src, size_t srcLen,
                                                       size_t* decodedSize, size_t* errorOffset);

/* ------------------------------------------------------------------------
 * The frame
 *
 * A frame is a header (a magic number, a version, the block size, the
 * content size when it is known, a header checksum), a sequence of blocks
 * and the XXH64 of the whole content. Each block states its type, its decoded
 * size and its stored size, and carries a checksum of its own, so a reader
 * can skip it or verify it before decoding it. A token block is a bare token
 * stream of its own data alone (byte for byte what
 * Kestruvan_CompressWithOptions writes for it); a stored block is the data
 * itself, used whenever tokens would not be smaller; a run block is one byte
 * repeated. Frames written one after another decode to the concatenation of
 * their contents. doc/format.md gives the layout; the readers also take the
 * frames of version 1 (one token stream, no blocks).
 * ------------------------------------------------------------------------ */

/* The magic number's four bytes, in file order. Their first byte's nibble is
 * a match's, so the stream check refuses a frame read as a bare stream at
 * offset 0 (a match with nothing before it). */
#define KESTRUVAN_FRAME_MAGIC_BYTES {0x4B, 0xB5, 0x2F, 0xD1}
static const uint8_t KESTRUVAN_FRAME_MAGIC[4] = KESTRUVAN_FRAME_MAGIC_BYTES;

/* Block sizes: the default, and the range a frame may state. */
#define KESTRUVAN_BLOCK_SIZE_DEFAULT ((size_t)32 << 20)
#define KESTRUVAN_BLOCK_SIZE_MIN ((size_t)1 << 10)
#define KESTRUVAN_BLOCK_SIZE_MAX ((size_t)1 << 30)
/* A frame's fixed costs: the longest header and the end (a mark and the
 * content checksum), and the header of each block. */
#define KESTRUVAN_FRAME_HEADER_MAX ((size_t)19)
#define KESTRUVAN_FRAME_END_SIZE ((size_t)9)
#define KESTRUVAN_BLOCK_HEADER_SIZE ((size_t)13)
/* The content size of a frame that does not state it. */
#define KESTRUVAN_CONTENT_SIZE_UNKNOWN UINT64_MAX

/*
 * Kestruvan_FrameBound() :
 *  The largest frame of n input bytes that Kestruvan_CompressFrame writes,
 *  whatever the block size: the data stored as it is, a block header every
 *  KESTRUVAN_BLOCK_SIZE_MIN bytes, the header and the end; 0 when that does
 *  not fit a size_t. A compression context writes no more, but for a block
 *  header (KESTRUVAN_BLOCK_HEADER_SIZE bytes) for each KESTRUVAN_FLUSH that
 *  ends a block. KESTRUVAN_FRAME_BOUND is the same as a constant expression,
 *  for the n whose bound fits (beyond them it wraps).
 */
#define KESTRUVAN_FRAME_BOUND(n)                                                  \
    ((size_t)(n) + KESTRUVAN_FRAME_HEADER_MAX + KESTRUVAN_FRAME_END_SIZE +        \
     ((size_t)(n) + KESTRUVAN_BLOCK_SIZE_MIN - 1) / KESTRUVAN_BLOCK_SIZE_MIN * KESTRUVAN_BLOCK_HEADER_SIZE)
KESTRUVAN_API size_t Kestruvan_FrameBound(size_t n);

/*
 * Kestruvan_CompressFrame() :
 *  Compresses src[0..srcLen) into one frame in dst[0..dstCapacity), in blocks
 *  of options->blockSize bytes (the last shorter), with the content size in
 *  the header, and stores the frame's size in *frameSize. options may be null
 *  for the defaults. Each token block is byte for byte what
 *  Kestruvan_CompressWithOptions writes for its data: data no larger than one
 *  block makes exactly that stream. Returns KESTRUVAN_OK, or, with
 *  *frameSize left 0: KESTRUVAN_ERROR_NULL_BUFFER, KESTRUVAN_ERROR_DST_TOO_SMALL
 *  (below Kestruvan_FrameBound(srcLen)), KESTRUVAN_ERROR_BUFFERS_OVERLAP,
 *  KESTRUVAN_ERROR_BAD_OPTIONS (a parse that is not a Kestruvan_Parse, a block
 *  size outside KESTRUVAN_BLOCK_SIZE_MIN..MAX), KESTRUVAN_ERROR_OUT_OF_MEMORY.
 *  Only dst[0..*frameSize) is written. Input of any size. At levels 1 to 6,
 *  blocks of 4 MiB and more are encoded from a copy in 2 MiB pages where the
 *  system gives them, which the level reads faster: one block's size more
 *  working memory.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CompressFrame(uint8_t* dst, size_t dstCapacity,
                                                      const uint8_t* src, size_t srcLen,
                                                      const Kestruvan_CompressOptions* options,
                                                      size_t* frameSize);

/* What a frame's header says. */
typedef struct Kestruvan_FrameInfo {
    unsigned version;      /* 1 or 2 */
    uint64_t contentSize;  /* KESTRUVAN_CONTENT_SIZE_UNKNOWN when the header does not state it */
    size_t blockSize;      /* the largest block; for version 1, the content size */
    size_t headerSize;     /* bytes of the header */
} Kestruvan_FrameInfo;

/*
 * Kestruvan_GetFrameInfo() :
 *  Reads the header of the frame that begins src[0..srcLen), from its first
 *  bytes alone (at most KESTRUVAN_FRAME_HEADER_MAX), into *info. Returns
 *  KESTRUVAN_OK, KESTRUVAN_ERROR_NOT_A_FRAME, KESTRUVAN_ERROR_FRAME_TRUNCATED
 *  (more bytes are needed: info->headerSize says how many, when known) or
 *  KESTRUVAN_ERROR_FRAME_HEADER.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_GetFrameInfo(const uint8_t* src, size_t srcLen,
                                                     Kestruvan_FrameInfo* info);

/*
 * Kestruvan_FrameDecodedSize() :
 *  Reads the frames that src[0..srcLen) holds one after another and stores
 *  the sum of their decoded sizes in *decodedSize, without decoding anything
 *  and without looking at the checksums: the headers of the blocks are read,
 *  their data skipped (a frame of version 1 has its tokens walked instead).
 *  Returns KESTRUVAN_OK, or the error of the first frame at fault, with an
 *  offset in src in *errorOffset, as Kestruvan_DecompressFrame reports it.
 *  Reads only src[0..srcLen).
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_FrameDecodedSize(const uint8_t* src, size_t srcLen,
                                                         uint64_t* decodedSize, size_t* errorOffset);

/*
 * Kestruvan_DecompressFrame() :
 *  Decodes the frames that src[0..srcLen) holds one after another into
 *  dst[0..dstCapacity), checking each header, each block's checksum before
 *  its data is decoded, each token and each content checksum, and stores the
 *  decoded size (the sum of the frames') in *decodedSize. Returns
 *  KESTRUVAN_OK, or the error of the first frame at fault, with in
 *  *errorOffset the offset in src where it was found:
 *   KESTRUVAN_ERROR_NULL_BUFFER      a null buffer with a length;
 *   KESTRUVAN_ERROR_BUFFERS_OVERLAP  src and dst share bytes;
 *   KESTRUVAN_ERROR_NOT_A_FRAME      no magic number where a frame begins
 *                                    (also bytes after the last frame that are
 *                                    not a frame); the offset of those bytes;
 *   KESTRUVAN_ERROR_FRAME_HEADER     an unknown version or flag, a header
 *                                    checksum that does not match, a block
 *                                    size out of range, a block header of an
 *                                    unknown type or with sizes its type or
 *                                    the frame's block size do not allow; the
 *                                    offset of the header;
 *   KESTRUVAN_ERROR_TOO_LARGE        the data does not fit what is left of
 *                                    dstCapacity; the offset of the frame (of
 *                                    version 1) or of the block;
 *   KESTRUVAN_ERROR_CHECKSUM         a block whose checksum does not match
 *                                    (the offset of its header), or data that
 *                                    does not match the content checksum (the
 *                                    offset of the checksum);
 *   KESTRUVAN_ERROR_DISTANCE_ZERO, _DISTANCE_TOO_FAR, _OVERLAP_TOO_CLOSE
 *                                    a bad token, as Kestruvan_CheckStream
 *                                    reports it; the offset of the token;
 *   KESTRUVAN_ERROR_FRAME_SIZE       a token stream that does not decode to
 *                                    exactly its block's size (its frame's,
 *                                    for version 1), or blocks that do not add
 *                                    up to the content size the header states;
 *   KESTRUVAN_ERROR_FRAME_TRUNCATED  the bytes end inside a frame, or there are
 *                                    none; srcLen.
 *  Notes:
 *   1. Whatever the bytes of src, nothing outside src[0..srcLen) is read and
 *      nothing outside dst[0..dstCapacity) is written. No slack is needed: a
 *      dst of exactly the decoded size (Kestruvan_FrameDecodedSize) will do.
 *   2. On an error dst may have been partly written, though never with the
 *      data of a block whose checksum does not hold.
 *   3. A frame that states a content size of 4 MiB or more has its
 *      checksums taken on a second thread, where the process may use more
 *      than one core (a frame that states none, from the block that brings
 *      its data to 4 MiB): each block's checksum while the block before is
 *      decoded, and the content checksum a little behind the decoding. The
 *      thread ends before the call returns; the verdicts are the same.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_DecompressFrame(uint8_t* dst, size_t dstCapacity,
                                                        const uint8_t* src, size_t srcLen,
                                                        size_t* decodedSize, size_t* errorOffset);

/* ------------------------------------------------------------------------
 * Streaming
 *
 * Frames of any length through buffers of any size, in bounded memory: the
 * caller hands in input and output buffers, each with a position that the
 * call moves on, as with zstd's and lz4's streaming functions. A context
 * holds at most a block of input and a block of output (plus, compressing,
 * the codec's working memory for one block), whatever the frame's length.
 * ------------------------------------------------------------------------ */

typedef struct Kestruvan_InBuffer {
    const uint8_t* src;  /* the bytes */
    size_t size;         /* how many */
    size_t pos;          /* how many have been taken; moved on by the call */
} Kestruvan_InBuffer;

typedef struct Kestruvan_OutBuffer {
    uint8_t* dst;  /* the room */
    size_t size;   /* how much */
    size_t pos;    /* how much has been written; moved on by the call */
} Kestruvan_OutBuffer;

/* What a call of Kestruvan_CompressStream is to do with what it has taken. */
typedef enum Kestruvan_EndOp {
    KESTRUVAN_CONTINUE = 0,  /* take input; write blocks as they fill */
    KESTRUVAN_FLUSH = 1,     /* also end the block under way and write it all out */
    KESTRUVAN_END = 2        /* also end the frame and write it all out */
} Kestruvan_EndOp;

typedef struct Kestruvan_CStream Kestruvan_CStream;
typedef struct Kestruvan_DStream Kestruvan_DStream;

/*
 * Kestruvan_CreateCStream() :
 *  A compression context with the given options (null for the defaults) and
 *  the size the frame's content will have (KESTRUVAN_CONTENT_SIZE_UNKNOWN if
 *  it is not known, as for a pipe; a known size goes into the header, and a
 *  frame that ends at another size is refused). Stores it in *stream, or
 *  null with KESTRUVAN_ERROR_BAD_OPTIONS or KESTRUVAN_ERROR_OUT_OF_MEMORY.
 *  Kestruvan_FreeCStream frees it (null is fine).
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CreateCStream(Kestruvan_CStream** stream,
                                                      const Kestruvan_CompressOptions* options,
                                                      uint64_t contentSize);
KESTRUVAN_API void Kestruvan_FreeCStream(Kestruvan_CStream* stream);

/*
 * Kestruvan_CompressStream() :
 *  Takes what it can of in, and writes what it can of the frame to out;
 *  endOp says whether the block or the frame ends with this input. Stores in
 *  *pending how many bytes of the frame it holds that did not fit out: call
 *  again (with more room, and the same endOp: *pending counts what that
 *  endOp asks for) until it is 0. Once a KESTRUVAN_END call has
 *  brought *pending to 0 the frame is complete, and the next call that
 *  brings input or ends begins another (with the same options and an
 *  unknown content size); calls with no input before then write nothing, so
 *  no frame is left begun and unfinished. Returns
 *  KESTRUVAN_OK, or an error of Kestruvan_CompressWithOptions, or
 *  KESTRUVAN_ERROR_FRAME_SIZE when the content does not have the size given
 *  at creation; after an error the context can only be freed.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CompressStream(Kestruvan_CStream* stream, Kestruvan_OutBuffer* out,
                                                       Kestruvan_InBuffer* in, Kestruvan_EndOp endOp,
                                                       size_t* pending);

/*
 * Kestruvan_CreateDStream() :
 *  A decompression context; Kestruvan_FreeDStream frees it (null is fine).
 *  Stores it in *stream, or null with KESTRUVAN_ERROR_OUT_OF_MEMORY.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CreateDStream(Kestruvan_DStream** stream);
KESTRUVAN_API void Kestruvan_FreeDStream(Kestruvan_DStream* stream);

/*
 * Kestruvan_DecompressStream() :
 *  Takes what it can of in, and writes to out what it has decoded and
 *  checked: a block's data only once its checksum holds. Frames follow one
 *  another. Stores in *hint 0 when every frame begun has been decoded,
 *  checked against its content checksum and written out, else a count of
 *  bytes it wants next (at least 1; input that ends with *hint above 0 ends
 *  inside a frame). Returns KESTRUVAN_OK, or an error of
 *  Kestruvan_DecompressFrame (an offset is not reported: the caller counts
 *  the input it has given); after an error the context can only be freed.
 *  A frame of version 1 has no blocks: the context holds it whole.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_DecompressStream(Kestruvan_DStream* stream, Kestruvan_OutBuffer* out,
                                                         Kestruvan_InBuffer* in, size_t* hint);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUVAN_H */
