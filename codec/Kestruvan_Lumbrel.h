/*
 * Kestruvan_Lumbrel.h - the Kestruvan 'Lumbrel' codec: its stream format and
 * its three core functions, for C++, on top of the C library of kestruvan.h.
 *
 *  - the library (Kestruvan_*, kestruvan.h), which checks everything it is
 *    given, never prints and never reads or writes outside the buffers it is
 *    given;
 *  - the stream format's constants;
 *  - the core functions Compress, Decompress and SearchIntoSlidingWindow,
 *    which trust their caller and work on buffers with slack behind them.
 */
#ifndef KESTRUVAN_LUMBREL_H
#define KESTRUVAN_LUMBREL_H

#include <cstddef>
#include <cstdint>

#include "kestruvan.h"

/* ------------------------------------------------------------------------
 * Stream format: the constants of the token stream that doc/format.md
 * describes (the nibble table, the rules a stream keeps, the slack).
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

/* Fixed copy widths of the decoder. */
inline constexpr uint32_t KESTRUVAN_MATCH_COPY_WIDTH = 24;
inline constexpr uint32_t KESTRUVAN_LITERAL_COPY_WIDTH = 16;

/* The longest match; an overlapping match (distance below its length) needs
 * a distance of at least the decoder's move width. */
inline constexpr uint32_t KESTRUVAN_MAX_MATCH_LENGTH = 24;
inline constexpr uint32_t KESTRUVAN_MIN_OVERLAP_DISTANCE = 8;

/* Slack the trusting decoder needs behind its buffers, for a well-formed
 * stream. Input: a final run of one literal reads 15 bytes past the end, and a
 * final zero byte (an empty run) copies 16 bytes from just past it. Output: a
 * final 4-byte match stores 24 bytes, 20 past the decoded data. */
inline constexpr uint32_t KESTRUVAN_DECODE_INPUT_SLACK = 16;
inline constexpr uint32_t KESTRUVAN_DECODE_OUTPUT_SLACK = 20;


/* ------------------------------------------------------------------------
 * The core functions
 * ------------------------------------------------------------------------ */

/*
 * Compress - encode src[0..srcLen) into dst with the sliding-window match
 * finder, printing the progress line and the statistics report on standard
 * output. Returns the number of bytes written.
 *
 * dst must have room for Kestruvan_CompressBound(srcLen) bytes.
 */
KESTRUVAN_API uint32_t Compress(uint8_t* dst, const uint8_t* src, uint32_t srcLen);

/*
 * Decompress - decode the well-formed stream src[0..srcLen) into dst and
 * return the decoded size. Trusts its input completely:
 *  1. the stream must be well formed (Kestruvan_CheckStream accepts it);
 *  2. src must be readable for KESTRUVAN_DECODE_INPUT_SLACK bytes past srcLen;
 *  3. dst must be writable for the decoded size plus
 *     KESTRUVAN_DECODE_OUTPUT_SLACK bytes.
 * Bytes of dst past the decoded size may have been overwritten.
 */
KESTRUVAN_API uint64_t Decompress(uint8_t* dst, const uint8_t* src, uint64_t srcLen);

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
KESTRUVAN_API void SearchIntoSlidingWindow(uint32_t* tokenSize, uint32_t* tokenValue,
                                           uint32_t* matchLength, const uint8_t* windowBase,
                                           const uint8_t* current, const uint8_t* needle);

#endif /* KESTRUVAN_LUMBREL_H */
