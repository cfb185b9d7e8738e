/*
 * Kestruvan_Lumbrel.h - the Kestruvan 'Lumbrel' codec: format constants and
 * the codec's functions.
 *
 * The stream is a bare sequence of tokens, byte aligned, with no header, no
 * stored length and no checksum. The low four bits of a token's first byte
 * (its nibble) say everything about it:
 *
 *   nibble 0      a literal run: the run byte is count * 16 (count 1..15),
 *                 followed by count literal bytes.
 *   nibble 1..15  a match token of 2, 3 or 4 bytes, read as one little-endian
 *                 value V = distance * 16 + nibble. The match copies a fixed
 *                 length (4..18 or 24) from `distance` bytes back.
 *
 * A nibble that is not a multiple of 4 gives a token of (nibble & 3) + 1 bytes
 * and a match of nibble + 3 bytes; the nibbles 4, 8 and 12 give 24-byte matches
 * in tokens of nibble / 4 + 1 bytes. The trusting decoder copies every
 * literal run as 16 bytes and every match as 24, so its callers leave slack
 * behind both buffers.
 *
 * Two groups of functions live here:
 *  - the core functions (Compress, Decompress, SearchIntoSlidingWindow)
 *    and the pieces the console program is assembled from: the encoding loop
 *    with a choice of match finder and report, the indexed match finder, and
 *    the stream check;
 *  - the library surface (Kestruvan_*), which checks everything it is given
 *    and never prints.
 */
#ifndef KESTRUVAN_LUMBREL_H
#define KESTRUVAN_LUMBREL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Version of the codec and its library; the build holds the project version
 * to it. */
#define KESTRUVAN_VERSION_MAJOR 1
#define KESTRUVAN_VERSION_MINOR 0
#define KESTRUVAN_VERSION_PATCH 0
#define KESTRUVAN_VERSION_STRING "1.0.0"

/* ------------------------------------------------------------------------
 * Stream format
 * ------------------------------------------------------------------------ */

/* Nibbles of the fifteen match kinds, named window class then length class.
 * Short window: 2-byte tokens, Medium window: 3-byte, Long window: 4-byte. */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LITERAL_RUN = 0;
inline constexpr uint32_t KESTRUVAN_NIBBLE_SHORT_TINY = 1;      /* 2 bytes, 4 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_MEDIUM_TINY = 2;     /* 3 bytes, 5 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LONG_TINY = 3;       /* 4 bytes, 6 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_SHORT_MAXLONG = 4;   /* 2 bytes, 24 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_SHORT_SHORT = 5;     /* 2 bytes, 8 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_MEDIUM_SHORT = 6;    /* 3 bytes, 9 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LONG_SHORT = 7;      /* 4 bytes, 10 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_MEDIUM_MAXLONG = 8;  /* 3 bytes, 24 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_SHORT_MEDIUM = 9;    /* 2 bytes, 12 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_MEDIUM_MEDIUM = 10;  /* 3 bytes, 13 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LONG_MEDIUM = 11;    /* 4 bytes, 14 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LONG_MAXLONG = 12;   /* 4 bytes, 24 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_SHORT_LONG = 13;     /* 2 bytes, 16 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_MEDIUM_LONG = 14;    /* 3 bytes, 17 */
inline constexpr uint32_t KESTRUVAN_NIBBLE_LONG_LONG = 15;      /* 4 bytes, 18 */

/* Largest distance each token size can hold. */
inline constexpr uint32_t KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE = 0xFFF;      /* 2-byte tokens */
inline constexpr uint32_t KESTRUVAN_MEDIUM_WINDOW_MAX_DISTANCE = 0xFFFFF;   /* 3-byte tokens */
inline constexpr uint32_t KESTRUVAN_LONG_WINDOW_MAX_DISTANCE = 0xFFFFFFF;   /* 4-byte tokens */

/* Literal runs: at most 15 literals, run byte = count * 16. */
inline constexpr uint32_t KESTRUVAN_LITERAL_RUN_MAX = 15;
inline constexpr uint32_t KestruvanRunByte(uint32_t count) { return count << 4; }

/* Fixed copy widths of the decoder. */
inline constexpr uint32_t KESTRUVAN_MATCH_COPY_WIDTH = 24;
inline constexpr uint32_t KESTRUVAN_LITERAL_COPY_WIDTH = 16;

/* The longest match; an overlapping match (distance below its length) needs
 * a distance of at least the decoder's move width. */
inline constexpr uint32_t KESTRUVAN_MAX_MATCH_LENGTH = 24;
inline constexpr uint32_t KESTRUVAN_MIN_OVERLAP_DISTANCE = 8;

/* Token size in bytes and match length of a match nibble (1..15), by the two
 * rules of the format. */
inline constexpr uint32_t KestruvanTokenSize(uint32_t nibble)
{
    return (nibble & 3) != 0 ? (nibble & 3) + 1 : (nibble >> 2) + 1;
}
inline constexpr uint32_t KestruvanMatchLength(uint32_t nibble)
{
    return (nibble & 3) != 0 ? nibble + 3 : 24;
}

/* Slack the trusting decoder needs behind its buffers, for a well-formed
 * stream. Input: a final run of one literal reads 15 bytes past the end, and a
 * final zero byte (an empty run) copies 16 bytes from just past it. Output: a
 * final 4-byte match stores 24 bytes, 20 past the decoded data. */
inline constexpr uint32_t KESTRUVAN_DECODE_INPUT_SLACK = 16;
inline constexpr uint32_t KESTRUVAN_DECODE_OUTPUT_SLACK = 20;

/* The largest decoded size the console program supports: 1711 MiB. */
inline constexpr uint64_t KESTRUVAN_MAX_DECODED_SIZE = 0x6AF00000;

/* ------------------------------------------------------------------------
 * Encoder parameters
 * ------------------------------------------------------------------------ */

/* No match is searched for at position p unless p + 33 < srcLen. */
inline constexpr uint32_t KESTRUVAN_LITERAL_TAIL = 33;
/* The window base lies at most this far behind the position searched. */
inline constexpr uint32_t KESTRUVAN_WINDOW_BASE_REACH = 0x1FFFFFFF;
/* Reaches of the four nested search windows. */
inline constexpr uint32_t KESTRUVAN_REACH_4K = 0xFFF;
inline constexpr uint32_t KESTRUVAN_REACH_256K = 0x3FFFF;
inline constexpr uint32_t KESTRUVAN_REACH_1M = 0xFFFFF;
inline constexpr uint32_t KESTRUVAN_REACH_256M = 0xFFFFFFF;

/* Window base of Compress for position p. */
inline constexpr uint32_t KestruvanWindowBase(uint32_t p)
{
    return p > KESTRUVAN_WINDOW_BASE_REACH - 1 ? p - KESTRUVAN_WINDOW_BASE_REACH : 0;
}

/* ------------------------------------------------------------------------
 * The core functions
 * ------------------------------------------------------------------------ */

/*
 * Compress - encode src[0..srcLen) into dst with the sliding-window match
 * finder, printing the progress line and the statistics report on standard
 * output. Returns the number of bytes written.
 *
 * dst must have room for KestruvanCompressBound(srcLen) bytes.
 */
uint32_t Compress(uint8_t* dst, const uint8_t* src, uint32_t srcLen);

/*
 * Decompress - decode the well-formed stream src[0..srcLen) into dst and
 * return the decoded size. Trusts its input completely:
 *  1. the stream must be well formed (CheckStream accepts it);
 *  2. src must be readable for KESTRUVAN_DECODE_INPUT_SLACK bytes past srcLen;
 *  3. dst must be writable for the decoded size plus
 *     KESTRUVAN_DECODE_OUTPUT_SLACK bytes.
 * Bytes of dst past the decoded size may have been overwritten.
 */
uint64_t Decompress(uint8_t* dst, const uint8_t* src, uint64_t srcLen);

/*
 * SearchIntoSlidingWindow - the match the encoder prefers at `current`: the
 * first success of the 28-probe table, each probe a substring search for the
 * first N bytes of `needle` in one of four windows ending just before
 * `current` and starting no earlier than `windowBase`.
 *
 * On success *tokenSize is 2, 3 or 4, *tokenValue the finished token
 * (distance * 16 + nibble) and *matchLength its length; otherwise all three
 * are 0. The bytes from windowBase to current must be readable, and 24 bytes
 * at needle. A 24-byte occurrence may run on past current, so the search
 * reads up to 20 bytes from current on: a caller whose needle is not at
 * current must make those readable too.
 */
void SearchIntoSlidingWindow(uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength,
                             const uint8_t* windowBase, const uint8_t* current,
                             const uint8_t* needle);

/* ------------------------------------------------------------------------
 * Building blocks of the console program
 * ------------------------------------------------------------------------ */

/* Worst-case compressed size of n input bytes: all literal runs. */
inline constexpr uint64_t KestruvanCompressBound(uint64_t n) { return n + (n + 14) / 15; }

/*
 * A match finder answers, for `position` of `src`, exactly what
 * SearchIntoSlidingWindow answers with windowBase = src + KestruvanWindowBase
 * (position) and current = needle = src + position. The encoder calls it only
 * where position + KESTRUVAN_LITERAL_TAIL < srcLen.
 */
typedef void KestruvanMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                                  uint32_t* tokenSize, uint32_t* tokenValue,
                                  uint32_t* matchLength);

/* SearchIntoSlidingWindow in the shape of a KestruvanMatchFinder; finderState is unused. */
void SlidingWindowMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                              uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength);

/*
 * CompressWithFinder - the one encoding loop. Compress is this loop with
 * SlidingWindowMatchFinder and the report on stdout. `report` receives the
 * progress line and statistics; null prints nothing.
 */
uint32_t CompressWithFinder(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                            KestruvanMatchFinder* finder, void* finderState, FILE* report);

/*
 * The indexed match finder: every position's answer is computed up front from
 * a suffix array of the whole input, and then read in constant time. Its
 * answers are those of SlidingWindowMatchFinder, byte for byte.
 *
 * BuildMatchIndex returns null when memory cannot be had. The index refers to
 * src, which must stay unchanged while it is used.
 */
struct KestruvanMatchIndex;
KestruvanMatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen);
void FreeMatchIndex(KestruvanMatchIndex* index);
/* finderState is the KestruvanMatchIndex. */
void IndexedMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                        uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength);

/* Results of the checking functions. */
enum KestruvanStatus : int {
    KESTRUVAN_OK = 0,
    KESTRUVAN_ERROR_DISTANCE_ZERO,      /* a match with distance 0 */
    KESTRUVAN_ERROR_DISTANCE_TOO_FAR,   /* a match reaching before the start of the output */
    KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE,  /* a match overlapping itself at a distance below 8 */
    KESTRUVAN_ERROR_TRUNCATED,          /* the last token runs past the end of the stream */
    KESTRUVAN_ERROR_TOO_LARGE,          /* decoded data beyond the limit or the buffer */
    KESTRUVAN_ERROR_INPUT_TOO_LARGE,    /* an input beyond what the format can restore */
    KESTRUVAN_ERROR_OUT_OF_MEMORY,      /* working memory could not be had */
    KESTRUVAN_ERROR_DST_TOO_SMALL,      /* the output buffer is below the compression bound */
};

/* A short lower-case description of a status, e.g. "truncated token". */
const char* KestruvanStatusText(int status);

/*
 * CheckStream - walk the tokens of src[0..srcLen) without copying anything
 * and report whether the trusting decoder may run on it with a decoded size of
 * at most decodedLimit. Returns KESTRUVAN_OK and the decoded size in
 * *decodedSize, or an error and, in *errorOffset, the offset of the token at
 * fault. Reads only src[0..srcLen).
 */
int CheckStream(const uint8_t* src, uint64_t srcLen, uint64_t decodedLimit,
                uint64_t* decodedSize, uint64_t* errorOffset);

/*
 * DecompressChecked - CheckStream and Decompress in one pass: decode
 * src[0..srcLen) into dst[0..dstCapacity), testing every token as CheckStream
 * does with decodedLimit = dstCapacity. Returns what CheckStream returns for
 * the stream, with the same *decodedSize and *errorOffset; on KESTRUVAN_OK
 * dst[0..*decodedSize) holds the data, on an error dst may be partly written.
 * Whatever the bytes, reads nothing outside src[0..srcLen) and writes nothing
 * outside dst[0..dstCapacity): no slack is needed. A stream of n bytes
 * decodes to at most 12 * n bytes.
 */
int DecompressChecked(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src, uint64_t srcLen,
                      uint64_t* decodedSize, uint64_t* errorOffset);

/* ------------------------------------------------------------------------
 * Library surface
 *
 * The functions for programs that embed the codec. They check everything
 * they are given, never print, and never read or write outside the buffers
 * they are given, whatever the bytes: no slack is needed behind any buffer.
 * Each returns a KestruvanStatus (KESTRUVAN_OK or an error, which
 * KestruvanStatusText describes); sizes come back through out-parameters,
 * which are cleared at entry. They keep no state between calls, so calls on
 * separate buffers are independent of each other.
 *
 * Round trip, in short:
 *
 *   size_t bound = Kestruvan_CompressBound(srcLen);
 *   ... dst = a buffer of bound bytes ...
 *   size_t packed;
 *   if (Kestruvan_Compress(dst, bound, src, srcLen, &packed) != KESTRUVAN_OK) ...
 *   size_t decoded, offset;
 *   int s = Kestruvan_DecompressSafe(out, outCapacity, dst, packed, &decoded, &offset);
 *   if (s != KESTRUVAN_OK) ... KestruvanStatusText(s), offset ...
 *
 * The stream stores no decoded size: keep it beside the stream, or ask
 * Kestruvan_CheckStream for it before decoding.
 * ------------------------------------------------------------------------ */

/*
 * Kestruvan_CompressBound() :
 *  Returns the largest compressed size of n input bytes, n + ceil(n / 15)
 *  (nothing but literal runs): a dst capacity with which Kestruvan_Compress
 *  cannot fail for lack of room.
 *  Returns 0 when n is above KESTRUVAN_MAX_DECODED_SIZE, an input that
 *  Kestruvan_Compress refuses whatever the capacity (and 0 for n = 0, whose
 *  stream is empty). KestruvanCompressBound() is the same bound as a constant
 *  expression, for buffers sized at compile time.
 */
size_t Kestruvan_CompressBound(size_t n);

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
 *   KESTRUVAN_ERROR_OUT_OF_MEMORY    the working memory could not be allocated.
 *  Notes:
 *   1. src must be readable for srcLen bytes and dst writable for dstCapacity
 *      bytes; they must not overlap. Only src[0..srcLen) is read and only
 *      dst[0..compressedSize) is written. srcLen 0 gives an empty stream.
 *   2. Working memory of about 8 bytes per input byte is allocated and freed
 *      within the call; nothing else is allocated.
 *   3. Compression is thorough rather than fast: it is meant for data that
 *      is compressed once and decompressed often.
 */
int Kestruvan_Compress(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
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
int Kestruvan_CheckStream(const uint8_t* src, size_t srcLen, size_t decodedLimit,
                          size_t* decodedSize, size_t* errorOffset);

/*
 * Kestruvan_DecompressSafe() :
 *  Decodes src[0..srcLen) into dst[0..dstCapacity) and stores the decoded
 *  size in *decodedSize. Returns KESTRUVAN_OK, or an error of
 *  Kestruvan_CheckStream with the byte offset of the token at fault in
 *  *errorOffset; KESTRUVAN_ERROR_TOO_LARGE means the decoded data does not
 *  fit dstCapacity.
 *  Notes:
 *   1. Whatever the bytes of src, nothing outside src[0..srcLen) is read and
 *      nothing outside dst[0..dstCapacity) is written. No slack is needed.
 *   2. The stream is checked as it is decoded: on an error, dst may have been
 *      partly written. Call Kestruvan_CheckStream first where a damaged
 *      stream must leave dst as it was.
 *   3. On success dst[0..*decodedSize) holds the data; bytes of dst after it
 *      may have been overwritten.
 *   4. src and dst must not overlap.
 *   5. Speed: this is DecompressChecked, the loop of Decompress with the
 *      checks folded in; the last few KiB of src, and whatever falls in the
 *      last 48 KiB of dst, are decoded token by token at exact lengths. Room
 *      to spare behind the decoded size in dst keeps more of the data on the
 *      fast path.
 */
int Kestruvan_DecompressSafe(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                             size_t* decodedSize, size_t* errorOffset);

#endif /* KESTRUVAN_LUMBREL_H */
