/*
 * key_sort.cpp - the in-place radix sort of positions by their 24-byte keys.
 *
 * One pass of the radix sort at key byte d counts the positions of a range
 * per byte value and then moves every position straight into its bucket by
 * following cycles of swaps (each position is moved once); each bucket is then
 * sorted from byte d + 1 on. Three things keep it cheap on real data:
 *  - ranges of up to kInsertionLimit positions are finished by insertion
 *    sort, comparing the remaining key bytes eight at a time;
 *  - when a whole range falls into one bucket (long repeats: every position
 *    of the range continues the same way), the bytes that all of them share
 *    are measured at once against the first, and the sort jumps past them;
 *  - ranges whose 24 bytes are all equal are ordered by position alone.
 * The recursion is at most 24 deep, one frame of 256 counters per byte.
 */
#include "key_sort.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kInsertionLimit = 32;
constexpr uint32_t kAlphabet = 256;

inline uint64_t LoadBigEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_bswap64(v);
}

inline uint64_t LoadLittleEndian64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* Whether (key at a, a) orders before (key at b, b); both keys share their
 * first `from` bytes. The key is read in big-endian words so that comparing
 * words compares bytes in order. */
inline bool KeyLess(const uint8_t* src, uint32_t a, uint32_t b, uint32_t from)
{
    for (uint32_t k = from & ~7u; k < KESTRUVAN_KEY_BYTES; k += 8) {
        const uint64_t x = LoadBigEndian64(src + a + k);
        const uint64_t y = LoadBigEndian64(src + b + k);
        if (x != y)
            return x < y;
    }
    return a < b;
}

void InsertionSort(const uint8_t* src, uint32_t* positions, size_t count, uint32_t from)
{
    for (size_t i = 1; i < count; i++) {
        const uint32_t p = positions[i];
        size_t j = i;
        for (; j > 0 && KeyLess(src, p, positions[j - 1], from); j--)
            positions[j] = positions[j - 1];
        positions[j] = p;
    }
}

/* The bytes from `from` on that every key of the range shares with the first. */
uint32_t SharedPrefix(const uint8_t* src, const uint32_t* positions, size_t count, uint32_t from)
{
    uint32_t shared = KESTRUVAN_KEY_BYTES;
    const uint8_t* first = src + positions[0];
    for (size_t i = 1; i < count && shared > from; i++)
        shared = std::min(shared, KestruvanCommonPrefix(first, src + positions[i]));
    return std::max(shared, from);
}

void SortFrom(const uint8_t* src, uint32_t* positions, size_t count, uint32_t depth)
{
    for (;;) {
        if (count < 2)
            return;
        if (depth >= KESTRUVAN_KEY_BYTES) {
            std::sort(positions, positions + count);
            return;
        }
        if (count <= kInsertionLimit) {
            InsertionSort(src, positions, count, depth);
            return;
        }

        size_t bucketEnd[kAlphabet] = {};
        for (size_t i = 0; i < count; i++)
            bucketEnd[src[positions[i] + depth]]++;
        const uint8_t firstByte = src[positions[0] + depth];
        if (bucketEnd[firstByte] == count) {
            /* One bucket: skip every byte the range shares. */
            depth = SharedPrefix(src, positions, count, depth + 1);
            continue;
        }

        size_t next[kAlphabet];
        size_t start = 0;
        for (uint32_t b = 0; b < kAlphabet; b++) {
            next[b] = start;
            start += bucketEnd[b];
            bucketEnd[b] = start;
        }
        /* Cycle leader permutation: each position is moved once. */
        for (uint32_t b = 0; b < kAlphabet; b++) {
            while (next[b] < bucketEnd[b]) {
                uint32_t p = positions[next[b]];
                uint8_t digit = src[p + depth];
                while (digit != b) {
                    std::swap(p, positions[next[digit]++]);
                    digit = src[p + depth];
                }
                positions[next[b]++] = p;
            }
        }

        size_t from = 0;
        for (uint32_t b = 0; b < kAlphabet; b++) {
            SortFrom(src, positions + from, bucketEnd[b] - from, depth + 1);
            from = bucketEnd[b];
        }
        return;
    }
}

}  // namespace

uint32_t KestruvanCommonPrefix(const uint8_t* a, const uint8_t* b)
{
    for (uint32_t k = 0; k < KESTRUVAN_KEY_BYTES; k += 8) {
        const uint64_t x = LoadLittleEndian64(a + k) ^ LoadLittleEndian64(b + k);
        if (x != 0)
            return k + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
    }
    return KESTRUVAN_KEY_BYTES;
}

void KestruvanSortByKey(const uint8_t* src, uint32_t* positions, size_t count, uint32_t knownBytes)
{
    SortFrom(src, positions, count, knownBytes);
}
