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
 * Ranges of up to KESTRUVAN_KEY_SORT_RECORDS positions are sorted as records
 * of eight key bytes and the position, in the caller's scratch memory, so
 * that the radix passes do not reach into the input; records with equal key
 * bytes are then sorted again on the next eight. Bigger ranges are first cut
 * by an in-place radix pass on one key byte (American flag sort), which needs
 * no memory. The result is the one order (key, position) whatever the order
 * the positions came in.
 */
#ifndef KESTRUVAN_KEY_SORT_H
#define KESTRUVAN_KEY_SORT_H

#include <cstddef>
#include <cstdint>

#include "common/buffer.h"

namespace kestruvan {

/* Bytes of the key: common prefixes are capped here. */
inline constexpr uint32_t KESTRUVAN_KEY_BYTES = 24;

/* Positions in the biggest range sorted as records. */
inline constexpr size_t KESTRUVAN_KEY_SORT_RECORDS = size_t{1} << 13;

/* Scratch memory of one thread for the records (two arrays of `capacity`,
 * the second for the radix passes); it grows as needed, up to
 * KESTRUVAN_KEY_SORT_RECORDS records each, and is freed with the object. */
struct KeySortScratch {
    struct Record {
        uint64_t key; /* eight key bytes, the first the most significant */
        uint32_t position;
    };
    Buffer<Record> records; /* two halves of `capacity` records */
    size_t capacity = 0;
};

/*
 * Sorts positions[0..count) by the 24 bytes at src + position, equal keys by
 * position. The caller promises that all of them share their first
 * `knownBytes` bytes (0..24), which are not looked at, and that 24 bytes are
 * readable at src + position for each. Positions must be distinct. Returns
 * false, with the positions in some order, if scratch memory could not be had.
 */
bool SortByKey(const uint8_t* src, uint32_t* positions, size_t count, uint32_t knownBytes,
                        KeySortScratch& scratch);

/*
 * Cuts positions[0..count) (with the promises of SortByKey) by one
 * in-place pass, on the first key byte in which they differ or, when one
 * value of that byte holds most of them, on the bytes they share with one of
 * those keys, so that the pieces can be sorted on their own, on different
 * threads:
 * emit(context, begin, end, known) receives each range positions[begin..end)
 * and the key bytes its positions share, in key order. Neighbouring buckets
 * of at most `limit` positions are handed out together until they hold
 * `pack`; a bucket of more than `limit` goes out alone and may be cut again
 * by the caller, unless all its 24 bytes are shared. Positions that all share
 * 24 bytes go out as one range. At most count / pack + 3 * count / limit + 1
 * ranges are emitted. scratch[0..count) is overwritten: it holds each
 * position's bucket while they are moved, so that no key is read twice.
 */
void SplitByKey(const uint8_t* src, uint32_t* positions, uint8_t* scratch, size_t count,
                         uint32_t knownBytes, size_t limit, size_t pack,
                         void (*emit)(void* context, size_t begin, size_t end, uint32_t knownBytes), void* context);

/* Length of the common prefix of the 24 bytes at a and at b (0..24). */
uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b);

}  // namespace kestruvan

#endif /* KESTRUVAN_KEY_SORT_H */
