/*
 * kestruvan_internal.h - the building blocks the programs, the benchmarks,
 * the tests and the fuzzers are assembled from: the encoder's parameters,
 * the encoding loop with a choice of match finder and report, the indexed
 * match finder, the stream check, the checked decoder and the frame's parts.
 *
 * Not installed: the library surface of Kestruvan_Lumbrel.h is the API.
 */
#ifndef KESTRUVAN_INTERNAL_H
#define KESTRUVAN_INTERNAL_H

#include <cstdio>

#include "Kestruvan_Lumbrel.h"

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
 * Building blocks of the console program
 * ------------------------------------------------------------------------ */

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
 * progress line and statistics; null prints nothing. `progress`, if not null,
 * is called now and then with KESTRUVAN_STAGE_ENCODE, the input bytes encoded
 * so far and srcLen, and once at the end with srcLen, srcLen.
 */
uint32_t CompressWithFinder(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                            KestruvanMatchFinder* finder, void* finderState, FILE* report,
                            KestruvanProgressFunction* progress = nullptr, void* progressOpaque = nullptr);

/*
 * The indexed match finder: every position's answer is computed up front from
 * the positions sorted by their first 24 bytes, and then read in constant
 * time. Its answers are those of SlidingWindowMatchFinder, byte for byte,
 * whatever the number of threads.
 *
 * BuildMatchIndex uses `threads` threads (0: every core the process may use,
 * KestruvanAvailableThreads) and, if `progress` is not null, calls it now and
 * then from the calling thread with KESTRUVAN_STAGE_INDEX. It returns null
 * when memory cannot be had. The index refers to src, which must stay
 * unchanged while it is used.
 */
struct KestruvanMatchIndex;
KestruvanMatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads,
                                     KestruvanProgressFunction* progress, void* progressOpaque);
/* The cores the process may run on: its CPU affinity mask, limited by its
 * cgroup's CPU quota; at least 1. */
unsigned KestruvanAvailableThreads();
void FreeMatchIndex(KestruvanMatchIndex* index);
/* finderState is the KestruvanMatchIndex. */
void IndexedMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                        uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength);

/*
 * CheckStream - walk the tokens of src[0..srcLen) without copying anything
 * and report whether the trusting decoder may run on it with a decoded size of
 * at most decodedLimit. Returns KESTRUVAN_OK and the decoded size in
 * *decodedSize, or an error and, in *errorOffset, the offset of the token at
 * fault. Reads only src[0..srcLen).
 */
KestruvanStatus CheckStream(const uint8_t* src, uint64_t srcLen, uint64_t decodedLimit,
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
KestruvanStatus DecompressChecked(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src, uint64_t srcLen,
                                  uint64_t* decodedSize, uint64_t* errorOffset);

/*
 * A frame's stream has no length of its own: it ends at the first token
 * boundary where its output reaches the decoded size that the frame's header
 * states. CheckStreamToSize and DecompressCheckedToSize are CheckStream and
 * DecompressChecked for such a stream: they take the tokens of
 * src[0..srcLen) until exactly `size` bytes have been produced, store in
 * *consumed how many bytes of src the stream took (the bytes after it are not
 * looked at), and return KESTRUVAN_OK; or an error with the offset of the
 * token at fault in *errorOffset: those of CheckStream, KESTRUVAN_ERROR_TOO_LARGE
 * for a token that passes `size`, and KESTRUVAN_ERROR_TRUNCATED, at srcLen,
 * for a stream that ends before it. Both give the same verdict on the same
 * bytes. DecompressCheckedToSize writes only dst[0..size), which on success
 * holds the data.
 */
KestruvanStatus CheckStreamToSize(const uint8_t* src, uint64_t srcLen, uint64_t size, uint64_t* consumed,
                                  uint64_t* errorOffset);
KestruvanStatus DecompressCheckedToSize(uint8_t* dst, uint64_t size, const uint8_t* src, uint64_t srcLen,
                                        uint64_t* consumed, uint64_t* errorOffset);

/* ------------------------------------------------------------------------
 * The frame
 * ------------------------------------------------------------------------ */

/* Whether src[0..srcLen) begins with the frame's magic number: a frame (whole
 * or damaged) rather than a bare stream, which, well formed, never begins so
 * (the magic's first byte is a match, and a stream begins with a literal run).
 * The program tells its two kinds of input apart by it. */
inline bool KestruvanIsFrame(const uint8_t* src, size_t srcLen)
{
    return srcLen >= sizeof KESTRUVAN_FRAME_MAGIC && src[0] == KESTRUVAN_FRAME_MAGIC[0] &&
           src[1] == KESTRUVAN_FRAME_MAGIC[1] && src[2] == KESTRUVAN_FRAME_MAGIC[2] &&
           src[3] == KESTRUVAN_FRAME_MAGIC[3];
}

/* The one version of the frame format; byte 4 of the header. */
inline constexpr uint8_t KESTRUVAN_FRAME_VERSION = 1;

/*
 * ReadFrameHeader - checks the header of the frame at src[0..srcLen) (magic,
 * version, the header checksum, a decoded size of at most
 * KESTRUVAN_MAX_DECODED_SIZE) and stores its decoded size. Returns
 * KESTRUVAN_OK, KESTRUVAN_ERROR_NOT_A_FRAME, KESTRUVAN_ERROR_FRAME_HEADER or
 * KESTRUVAN_ERROR_FRAME_TRUNCATED (fewer than KESTRUVAN_FRAME_HEADER_SIZE
 * bytes that begin as a frame does). Reads only src[0..srcLen).
 */
KestruvanStatus ReadFrameHeader(const uint8_t* src, size_t srcLen, uint64_t* decodedSize);

/* The header checksum of a frame: byte 13, from bytes 0 to 12. */
uint8_t FrameHeaderChecksum(const uint8_t* header);
/* ------------------------------------------------------------------------
 * The shortest-path parse (optimal_parse.cpp)
 * ------------------------------------------------------------------------ */

/* Prices are in 1/64 of a byte. */
inline constexpr uint32_t KESTRUVAN_PRICE_UNIT = 64;

/* What the parse adds to a stream's size per token, beside its bytes: the
 * decoder's cost is per token, and far sources miss the cache. All zero is
 * the smallest stream. */
struct KestruvanParsePrices {
    uint32_t literalRun; /* per literal run */
    uint32_t match;      /* per match */
    uint32_t farMatch;   /* per 4-byte match, on top of match */
};

/* The prices of KESTRUVAN_PARSE_SMALLEST and KESTRUVAN_PARSE_BALANCED. The
 * balanced ones (4 bytes a literal run, 4 a match, 16 more a 4-byte match)
 * were chosen from the measured frontier (bench/run --parses): the fastest
 * decoding at no more than lz4 -12's size on text and source. */
inline constexpr KestruvanParsePrices KESTRUVAN_PRICES_SMALLEST = {0, 0, 0};
inline constexpr KestruvanParsePrices KESTRUVAN_PRICES_BALANCED = {256, 256, 1024};

/*
 * CompressOptimal - the cheapest stream for src[0..srcLen) under `prices`:
 * an exact shortest path over the stream's costs (bytes, plus the prices).
 * dst must have room for Kestruvan_CompressBound(srcLen) bytes; the size
 * written goes to *written. The match data is gathered on up to `threads`
 * threads (0: one per core); the stream is the same for any number.
 * progress, if not null, is called now and then from the calling thread.
 * The path and the walk back over it run in blocks of about pathBlock
 * positions, on the threads too; the stream is the same for any block size
 * (the tests make them small).
 * Returns KESTRUVAN_OK, KESTRUVAN_ERROR_INPUT_TOO_LARGE above INT32_MAX bytes
 * or KESTRUVAN_ERROR_OUT_OF_MEMORY. Prints nothing.
 */
inline constexpr uint32_t KESTRUVAN_PATH_BLOCK = uint32_t{1} << 18;
KestruvanStatus CompressOptimal(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                                const KestruvanParsePrices& prices, unsigned threads,
                                KestruvanProgressFunction* progress, void* progressOpaque, uint32_t* written,
                                uint32_t pathBlock = KESTRUVAN_PATH_BLOCK);

#endif /* KESTRUVAN_INTERNAL_H */
