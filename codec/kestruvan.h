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
    KESTRUVAN_PARSE_BALANCED = 2     /* a little larger than the smallest, faster to decode */
} Kestruvan_Parse;

/* Stages of a compression, as progress reports them. */
typedef enum Kestruvan_Stage {
    KESTRUVAN_STAGE_INDEX = 0,   /* building the match index */
    KESTRUVAN_STAGE_ENCODE = 1   /* choosing and writing the tokens */
} Kestruvan_Stage;

/* Called now and then during a compression, from the calling thread, with
 * how much of the stage is done out of its total (in units of its own). */
typedef void Kestruvan_ProgressFunction(void* opaque, Kestruvan_Stage stage, uint64_t done,
                                       uint64_t total);

/* Settings of a compression; zero-initialised is the default. */
typedef struct Kestruvan_CompressOptions {
    int parse;                            /* a Kestruvan_Parse; default KESTRUVAN_PARSE_DEFINITION */
    unsigned threads;                     /* 0: every core the process may use; 1: one thread */
    Kestruvan_ProgressFunction* progress;  /* null: no reports */
    void* progressOpaque;                 /* handed to progress */
} Kestruvan_CompressOptions;

/*
 * Kestruvan_Compress() :
 *  Compresses src[0..srcLen) into dst[0..dstCapacity) and stores the
 *  compressed size in *compressedSize. Prints nothing. The stream is the one
 *  the Kestruvan program writes for the same data, byte for byte, and
 *  Kestruvan_CompressBound(srcLen) bytes is always enough room.
 *  Returns KESTRUVAN_OK, or, with *compressedSize left 0:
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
 *  for a parse that is not a Kestruvan_Parse. The smallest and the balanced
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
 * A frame is the token stream with a header in front (a magic number, a
 * version byte, the decoded size and a header checksum) and a 64-bit
 * checksum of the decoded data behind it (XXH64). Its stream is byte for
 * byte the bare stream of the same data. Frames written one after another
 * decode to the concatenation of their contents. doc/format.md gives the
 * layout.
 * ------------------------------------------------------------------------ */

/* The magic number's four bytes, in file order, and the frame's fixed parts.
 * The first byte's nibble is a match's, so the stream check refuses a frame
 * read as a bare stream at offset 0 (a match with nothing before it). */
#define KESTRUVAN_FRAME_MAGIC_BYTES {0x4B, 0xB5, 0x2F, 0xD1}
static const uint8_t KESTRUVAN_FRAME_MAGIC[4] = KESTRUVAN_FRAME_MAGIC_BYTES;
#define KESTRUVAN_FRAME_HEADER_SIZE ((size_t)14)  /* magic 4, version 1, size 8, check 1 */
#define KESTRUVAN_FRAME_TRAILER_SIZE ((size_t)8)  /* XXH64 of the decoded data */

/*
 * Kestruvan_FrameBound() :
 *  The largest frame of n input bytes: Kestruvan_CompressBound(n) plus the
 *  header and the trailer. 0 when n is above KESTRUVAN_MAX_DECODED_SIZE.
 *  KESTRUVAN_FRAME_BOUND is the same as a constant expression.
 */
#define KESTRUVAN_FRAME_BOUND(n)                         \
    ((uint64_t)(n) > KESTRUVAN_MAX_DECODED_SIZE ? (size_t)0 \
                                                : KESTRUVAN_COMPRESS_BOUND(n) + KESTRUVAN_FRAME_HEADER_SIZE + KESTRUVAN_FRAME_TRAILER_SIZE)
KESTRUVAN_API size_t Kestruvan_FrameBound(size_t n);

/*
 * Kestruvan_CompressFrame() :
 *  Compresses src[0..srcLen) into one frame in dst[0..dstCapacity) and stores
 *  its size in *frameSize. options may be null for the defaults. The frame's
 *  stream is byte for byte what Kestruvan_CompressWithOptions writes for the
 *  same data and options. Returns what Kestruvan_CompressWithOptions returns,
 *  the bound being Kestruvan_FrameBound(srcLen), with *frameSize left 0 on an
 *  error. Only dst[0..*frameSize) is written.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_CompressFrame(uint8_t* dst, size_t dstCapacity,
                                                      const uint8_t* src, size_t srcLen,
                                                      const Kestruvan_CompressOptions* options,
                                                      size_t* frameSize);

/*
 * Kestruvan_FrameDecodedSize() :
 *  Reads the frames that src[0..srcLen) holds one after another and stores
 *  the sum of their decoded sizes in *decodedSize, without decoding anything
 *  and without looking at the checksums. Returns KESTRUVAN_OK, or the error
 *  of the first frame at fault, with an offset in src in *errorOffset, as
 *  Kestruvan_DecompressFrame reports it.
 *  Notes:
 *   1. The stream stores no length of its own, so the next frame is found by
 *      walking each stream's tokens (checked as Kestruvan_CheckStream checks
 *      them), at roughly the speed of decoding. Data of one frame can be
 *      decoded into a dst of the size its header states (bytes 5 to 12):
 *      Kestruvan_DecompressFrame refuses with KESTRUVAN_ERROR_TOO_LARGE, at
 *      the offset of the next frame, when more frames follow.
 *   2. Reads only src[0..srcLen).
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_FrameDecodedSize(const uint8_t* src, size_t srcLen,
                                                         uint64_t* decodedSize, size_t* errorOffset);

/*
 * Kestruvan_DecompressFrame() :
 *  Decodes the frames that src[0..srcLen) holds one after another into
 *  dst[0..dstCapacity), checking each header, each token and each checksum,
 *  and stores the decoded size (the sum of the frames') in *decodedSize.
 *  Returns KESTRUVAN_OK, or the error of the first frame at fault, with in
 *  *errorOffset the offset in src where it was found:
 *   KESTRUVAN_ERROR_NOT_A_FRAME      no magic number where a frame begins
 *                                    (also bytes after the last frame that are
 *                                    not a frame); the offset of those bytes;
 *   KESTRUVAN_ERROR_FRAME_HEADER     an unknown version, a header checksum
 *                                    that does not match, or a decoded size
 *                                    above KESTRUVAN_MAX_DECODED_SIZE; the
 *                                    offset of the frame;
 *   KESTRUVAN_ERROR_TOO_LARGE        the frame's data does not fit what is left
 *                                    of dstCapacity; the offset of the frame;
 *   KESTRUVAN_ERROR_DISTANCE_ZERO, _DISTANCE_TOO_FAR, _OVERLAP_TOO_CLOSE
 *                                    a bad token, as Kestruvan_CheckStream
 *                                    reports it; the offset of the token;
 *   KESTRUVAN_ERROR_FRAME_SIZE       a token that passes the decoded size the
 *                                    header states; the offset of the token;
 *   KESTRUVAN_ERROR_FRAME_TRUNCATED  the bytes end inside a header, a stream
 *                                    (before its decoded size) or a checksum,
 *                                    or there are none; srcLen;
 *   KESTRUVAN_ERROR_CHECKSUM         the decoded data does not match the
 *                                    frame's checksum; the offset of the
 *                                    checksum;
 *   KESTRUVAN_ERROR_BUFFERS_OVERLAP  src and dst share bytes.
 *  Notes:
 *   1. Whatever the bytes of src, nothing outside src[0..srcLen) is read and
 *      nothing outside dst[0..dstCapacity) is written. No slack is needed: a
 *      dst of exactly the decoded size (Kestruvan_FrameDecodedSize) will do.
 *   2. Each frame's stream is decoded into exactly its decoded size, checked
 *      as it goes; its data is then checked against its checksum. On an error,
 *      dst may have been partly written, though not by a frame refused for its
 *      header or for not fitting: those are refused before their stream is
 *      looked at.
 */
KESTRUVAN_API Kestruvan_Status Kestruvan_DecompressFrame(uint8_t* dst, size_t dstCapacity,
                                                        const uint8_t* src, size_t srcLen,
                                                        size_t* decodedSize, size_t* errorOffset);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUVAN_H */
