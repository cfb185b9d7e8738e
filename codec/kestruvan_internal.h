/*
 * kestruvan_internal.h - the building blocks the programs, the benchmarks,
 * the tests and the fuzzers are assembled from: the encoder's parameters,
 * the encoding loop with a choice of match finder and report, the indexed
 * match finder, the stream check and the checked decoder.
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
 * Returns KESTRUVAN_OK, KESTRUVAN_ERROR_INPUT_TOO_LARGE above INT32_MAX bytes
 * or KESTRUVAN_ERROR_OUT_OF_MEMORY. Prints nothing.
 */
KestruvanStatus CompressOptimal(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                                const KestruvanParsePrices& prices, unsigned threads,
                                KestruvanProgressFunction* progress, void* progressOpaque, uint32_t* written);

#endif /* KESTRUVAN_INTERNAL_H */
