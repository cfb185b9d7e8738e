/*
 * key_sort.h - positions of an input sorted by their first 24 bytes.
 *
 * The match index needs, for every needle length N up to 24, the positions
 * whose first N bytes are equal side by side. Ordering the positions by their
 * first 24 bytes (the key) does that for every N at once, as a suffix array
 * would, but costs far less: no byte past the 24th is ever looked at. Equal
 * keys are ordered by position, so that the stretches of equal 24-byte keys
 * come out already in position order.
 *
 * The sort is an in-place radix sort on one key byte at a time (American flag
 * sort) that needs no memory beyond its own stack: a bucket that all shares
 * its next bytes is passed through in one comparison instead of one pass per
 * byte, and small ranges are finished by insertion. It is not stable, which
 * does not matter: (key, position) is a total order, so the result is the one
 * order whatever the input order.
 */
#ifndef KESTRUVAN_KEY_SORT_H
#define KESTRUVAN_KEY_SORT_H

#include <cstddef>
#include <cstdint>

/* Bytes of the key: common prefixes are capped here. */
inline constexpr uint32_t KESTRUVAN_KEY_BYTES = 24;

/*
 * Sorts positions[0..count) by the 24 bytes at src + position, equal keys by
 * position. The caller promises that all of them share their first
 * `knownBytes` bytes (0..24), which are not looked at, and that 24 bytes are
 * readable at src + position for each. Positions must be distinct.
 */
void KestruvanSortByKey(const uint8_t* src, uint32_t* positions, size_t count, uint32_t knownBytes);

/* Length of the common prefix of the 24 bytes at a and at b (0..24). */
uint32_t KestruvanCommonPrefix(const uint8_t* a, const uint8_t* b);

#endif /* KESTRUVAN_KEY_SORT_H */
