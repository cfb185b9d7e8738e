/*
 * Skerrow_Tollbarrow_BailOut.h - first-occurrence substring search for short
 * needles, with a 64 KiB presence table that lets most haystack positions be
 * skipped after one table probe.
 *
 * Knows nothing of any compressed format: it is a plain byte-string search.
 * Installed with the library, which exports its one function.
 */
#ifndef SKERROW_TOLLBARROW_BAILOUT_H
#define SKERROW_TOLLBARROW_BAILOUT_H

#include <cstdint>

/* Marks the one function a shared library built from the search exports. */
#if defined(__GNUC__)
#define SKERROW_TOLLBARROW_API __attribute__((visibility("default")))
#else
#define SKERROW_TOLLBARROW_API
#endif

/*
 * Skerrow_Tollbarrow_BailOut - the first occurrence of needle[0..needleLength)
 * in haystack[0..haystackLength), scanning from the haystack's first byte, or
 * null. With P the result minus haystack:
 *  - needleLength 2..19: the smallest P <= haystackLength - needleLength at
 *    which the needle occurs wholly inside the haystack;
 *  - needleLength 20 or more: the smallest P <= haystackLength - (A + L), A and
 *    L the needle's anchor, at which the needleLength bytes in memory equal
 *    the needle. Such an occurrence may run past the haystack's end by up to
 *    needleLength - A - L bytes (at most needleLength - 4), which must be
 *    readable; everything else stays inside the haystack;
 *  - needleLength 0 or 1: null.
 * The anchor is a distinct stretch of the needle: A is its offset and L its
 * length, the longest run of bytes from A on in which no 4-byte word occurs
 * twice. Of the starts 0..needleLength - 5, the first whose stretch is longer
 * than 128 bytes is taken, else the longest stretch, the later one on ties.
 * Returns null whenever haystackLength < needleLength, even where a long
 * needle's anchor would fit. Writes nothing outside its own frame and keeps no
 * state: the same arguments over the same bytes give the same result.
 */
SKERROW_TOLLBARROW_API const uint8_t* Skerrow_Tollbarrow_BailOut(const uint8_t* haystack, const uint8_t* needle,
                                                                 uint32_t haystackLength, uint32_t needleLength);

#endif /* SKERROW_TOLLBARROW_BAILOUT_H */
