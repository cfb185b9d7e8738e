/*
 * fast.h - the encoders of levels 1 to 6. Levels 1 to 4 are one pass over
 * the input with a hash table of recent positions (1 to 3) or rows of the
 * last positions of each hash (4), greedy or lazy. Levels 5 and 6
 * (fast_path.cpp) find, at every position, the longest copy each token size
 * can reach, from rows of the last positions of each hash (5) or a binary
 * tree (6) over a bounded window, and hand those match words to the
 * shortest-path parse with the smallest stream's prices. All write the same
 * format as the exact encoder, with all three token sizes, and keep every
 * rule of the stream check. doc/levels.md gives the levels' figures.
 */
#ifndef KESTRUVAN_FAST_FAST_H
#define KESTRUVAN_FAST_FAST_H

#include <cstddef>
#include <cstdint>

#include "kestruvan.h"

namespace kestruvan {

/* The settings of one fast level. */
struct FastSettings {
    uint32_t hashLog;    /* the table holds 2^hashLog positions */
    uint32_t hashBytes;  /* bytes hashed at each position: 4, 5 or 6 */
    uint32_t lazy;       /* positions tried after a match is found, for a better one */
    uint32_t depth;      /* 0: one position per hash; else rows of kRowWays, this many of them measured */
    uint32_t skipShift;  /* misses in a row, shifted by this, add to the step */
    uint32_t minGain;    /* the least a match must save over literals, in bytes (at least 1) */
    uint32_t farCost = 0; /* 1/64 bytes of gain a match loses per ns its distance costs the decoder */
};

/* The levels the fast encoders take. */
inline constexpr int kFastLevelFirst = 1;
inline constexpr int kFastLevelLast = 6;
static_assert(kFastLevelFirst == KESTRUVAN_LEVEL_MIN && kFastLevelLast == KESTRUVAN_LEVEL_FAST_MAX);

/* Whether a level of the options is one of these encoders'. */
inline constexpr bool IsFastLevel(int level) { return level >= kFastLevelFirst && level <= kFastLevelLast; }

/* The settings of a one-pass level, 1..kPathLevelFirst - 1. */
FastSettings FastLevelSettings(int level);

/* Elements of uint32_t working memory the settings need for n input bytes:
 * the table, of one position or a row per hash, no larger than about four
 * times n positions (a small input sets up a small table). */
size_t FastWorkSize(const FastSettings& settings, uint32_t n);

/* Encodes src[0..n) into dst, which has room for KESTRUVAN_COMPRESS_BOUND(n)
 * bytes, with `work` holding FastWorkSize(settings, n) elements (their
 * contents need not be set). Returns the stream's size. Writes nothing
 * outside dst[0..bound) and reads nothing outside src[0..n). */
uint32_t CompressFastWith(uint8_t* dst, const uint8_t* src, uint32_t n, const FastSettings& settings,
                          uint32_t* work);

/* Bytes of working memory the level 1..6 takes for n input bytes at its
 * peak, beyond the input and the stream. */
size_t FastLevelWorkBytes(int level, size_t n);

/* Encodes src[0..n) at a level of 1..6 into dst (room for the bound),
 * allocating the working memory; stores the size in *size. Returns
 * KESTRUVAN_OK or KESTRUVAN_ERROR_OUT_OF_MEMORY. */
Kestruvan_Status CompressFast(uint8_t* dst, const uint8_t* src, uint32_t n, int level, uint32_t* size);

/* How a middle level finds the earlier positions of a position's bytes. */
enum class PathFinder : uint8_t {
    Chains, /* a chain of links through the window's positions of each hash */
    Rows,   /* the last kRowWays positions of each hash side by side: the
               candidates chains give up to that depth, with fewer misses */
    Tree,   /* a binary tree of the window's positions of each hash */
};

/* The positions a row holds. */
inline constexpr uint32_t kRowWays = 4;

/* The settings of a middle level, whose matches feed the shortest path. */
struct PathSettings {
    uint32_t hashLog;   /* the heads of chains, rows or trees: 2^hashLog */
    uint32_t hashBytes; /* bytes hashed for chains and rows: 4 or 5 (the trees hash 4) */
    uint32_t windowLog; /* candidates reach back over the last 2^windowLog positions */
    uint32_t depth;     /* candidates looked at per position, at most (rows: at most kRowWays) */
    uint32_t fill;      /* a repeat covering the next positions by this many bytes (4..24; more: never) gives them their words */
    PathFinder finder;
    bool smallest;      /* the smallest stream's prices, else the balanced ones */
};

/* The first level that feeds the shortest path. */
inline constexpr int kPathLevelFirst = 5;

/* The settings of level kPathLevelFirst..kFastLevelLast. */
PathSettings PathLevelSettings(int level);

/* Elements of uint32_t working memory the word builder needs for n bytes. */
size_t PathWorkSize(const PathSettings& settings, uint32_t n);

/* Bytes of working memory CompressPathWith takes at its peak for n bytes. */
size_t PathWorkBytes(const PathSettings& settings, uint32_t n);

/* The match words of src[0..n) (parse/parse_matches.h) into words[0..n),
 * which must be zero, with `work` of PathWorkSize elements. */
bool BuildPathWords(const uint8_t* src, uint32_t n, const PathSettings& settings, uint32_t* work, uint64_t* words);

/* Encodes src[0..n) into dst (room for the bound) by the shortest path over
 * those words, on one thread; stores the size in *size. Returns KESTRUVAN_OK,
 * KESTRUVAN_ERROR_INPUT_TOO_LARGE above INT32_MAX bytes or
 * KESTRUVAN_ERROR_OUT_OF_MEMORY. */
Kestruvan_Status CompressPathWith(uint8_t* dst, const uint8_t* src, uint32_t n, const PathSettings& settings,
                                  uint32_t* size);

}  // namespace kestruvan

#endif /* KESTRUVAN_FAST_FAST_H */
