/*
 * parse_matches.h - the match data of the shortest-path parse.
 *
 * The parse needs to know, at every position and for each of the format's 13
 * match lengths, the nearest earlier occurrence that a token may copy from:
 * distance at least the length, or at least 8 for a copy that overlaps its
 * own output. Its distance decides the token's size. Storing 13 distances a
 * position would take 52 bytes a byte, so the data comes in two passes over
 * one suffix array:
 *  - reach: per position, which lengths each token size can reach (16 bits);
 *    the parse needs nothing else to price every edge;
 *  - distances: after the parse, the nearest distance of the one match that
 *    starts at each chosen position.
 * Private to the parse (optimal_parse.cpp and parse_matches.cpp).
 */
#ifndef KESTRUVAN_PARSE_MATCHES_H
#define KESTRUVAN_PARSE_MATCHES_H

#include <cstdint>

/* The 13 match lengths, longest first: the order the passes visit them. */
inline constexpr uint32_t KESTRUVAN_LENGTH_COUNT = 13;
inline constexpr uint8_t kKestruvanLengths[KESTRUVAN_LENGTH_COUNT] = {24, 18, 17, 16, 14, 13, 12,
                                                                        10, 9,  8,  6,  5,  4};

/*
 * A reach code, per position:
 *  bits 0-2  how many of 4, 8, 12, 16 a 2-byte token can copy (0..4);
 *  bits 3-5  how many of 5, 9, 13, 17 a 3-byte token can copy;
 *  bits 6-8  how many of 6, 10, 14, 18 a 4-byte token can copy;
 *  bits 9-10 the size of the token for 24 bytes: 0 none, else size - 1.
 * Within one token size the reachable lengths are always the shortest ones:
 * an occurrence that serves a length serves every shorter one.
 */
inline constexpr uint32_t KestruvanReachCount(uint32_t code, uint32_t tokenSize)
{
    return (code >> (3 * (tokenSize - 2))) & 7;
}
inline constexpr uint32_t KestruvanReach24(uint32_t code) { return (code >> 9) & 3; }

/* Largest distance of a token of 2, 3 or 4 bytes. */
inline constexpr uint32_t KestruvanMaxDistance(uint32_t tokenSize)
{
    return tokenSize == 2 ? 0xFFFu : tokenSize == 3 ? 0xFFFFFu : 0xFFFFFFFu;
}
/* Smallest token that holds distance d (1..0xFFFFFFF); 0 when none does. */
inline constexpr uint32_t KestruvanSizeForDistance(uint32_t d)
{
    return d <= 0xFFFu ? 2 : d <= 0xFFFFFu ? 3 : d <= 0xFFFFFFFu ? 4 : 0;
}

struct KestruvanParseIndex;

/* Suffix array of src[0..n), n at most INT32_MAX; null when memory cannot be
 * had. src must stay unchanged while the index is used. */
KestruvanParseIndex* BuildParseIndex(const uint8_t* src, uint32_t n);
void FreeParseIndex(KestruvanParseIndex* index);

/* Called now and then with the ranks of the suffix array handled so far. */
typedef void KestruvanParseTick(void* state, uint64_t done);

/* Fills reach[0..n) with the reach code of every position, on up to
 * `threads` threads (the result is the same for any number). False when
 * memory for a group's scratch cannot be had. tick is called from the
 * calling thread. */
bool ComputeReach(const KestruvanParseIndex* index, unsigned threads, uint16_t* reach,
                  KestruvanParseTick* tick, void* tickState);

/*
 * For every position p whose want[p] has 1 + an index into kKestruvanLengths
 * in its low 4 bits, calls found(state, p, distance) once with the nearest
 * distance an occurrence of that length may be copied from (0 when there is
 * none, which a want taken from the reach codes never meets). Positions
 * whose low 4 bits are 0 are left alone. found may be called from several
 * threads at once, never twice for one position.
 */
typedef void KestruvanParseFound(void* state, uint32_t position, uint32_t distance);
bool ComputeDistances(const KestruvanParseIndex* index, unsigned threads, const uint8_t* want,
                      KestruvanParseFound* found, void* foundState, KestruvanParseTick* tick,
                      void* tickState);

#endif /* KESTRUVAN_PARSE_MATCHES_H */
