/*
 * key_sort.cpp - positions sorted by their 24-byte keys.
 *
 * Reading key bytes out of the input is the cost: every read is a cache miss
 * once the positions are out of order. So a range small enough for the
 * scratch memory is copied out as records of eight key bytes and the
 * position, which a stable least-significant-byte radix sort orders by those
 * bytes (one pass per byte in which the keys differ); only records whose
 * eight bytes are equal are read again, for the next eight. Positions that
 * came in order (as gathered) keep equal keys in position order by
 * stability; others have each run of equal keys ordered at the end.
 *
 * A range too big for the scratch memory is cut first by an in-place radix
 * pass at key byte d: the positions are counted per byte value and moved
 * straight into their buckets by following cycles of swaps (each position is
 * moved once); each bucket is then sorted from byte d + 1 on. When a whole
 * range falls into one bucket (long repeats), the bytes all of it shares are
 * measured at once and skipped; when one byte value holds most of it (runs of
 * one byte), the range is cut instead by how many bytes each key shares with
 * one of those keys, and on which side of it it lies, so that a run's equal
 * keys come out in one pass. Ranges of up to kInsertionLimit positions are
 * finished by insertion. The recursion is at most 24 deep.
 */
#include "index/key_sort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"

namespace kestruvan {
namespace {

constexpr size_t kInsertionLimit = 32;
constexpr uint32_t kAlphabet = 256;


/* Whether (key at a, a) orders before (key at b, b); both keys share their
 * first `from` bytes. The key is read in big-endian words so that comparing
 * words compares bytes in order. */
inline bool KeyLess(const uint8_t* src, uint32_t a, uint32_t b, uint32_t from)
{
    for (uint32_t k = from & ~7u; k < KESTRUVAN_KEY_BYTES; k += 8) {
        const uint64_t x = LoadBE64(src + a + k);
        const uint64_t y = LoadBE64(src + b + k);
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
        shared = std::min(shared, CommonPrefix(first, src + positions[i]));
    return std::max(shared, from);
}

using Record = KeySortScratch::Record;

/* The eight key bytes from `from` (below 24) on as a big-endian number;
 * those past the 24th count as zero and are not read. */
inline uint64_t KeyWord(const uint8_t* at, uint32_t from)
{
    constexpr uint32_t kLastWord = KESTRUVAN_KEY_BYTES - 8;
    if (from <= kLastWord)
        return LoadBE64(at + from);
    return LoadBE64(at + kLastWord) << (8 * (from - kLastWord));
}

/* Stable insertion sort of a few records by key. */
void InsertRecords(Record* records, size_t count)
{
    for (size_t i = 1; i < count; i++) {
        const Record r = records[i];
        size_t j = i;
        for (; j > 0 && r.key < records[j - 1].key; j--)
            records[j] = records[j - 1];
        records[j] = r;
    }
}

/* Stable sort of records[0..count) by key, least significant byte first:
 * one counting pass per byte in which the keys differ. `spare` has room for
 * count records; the result is left in records. */
void RadixSortRecords(Record* records, Record* spare, size_t count)
{
    uint32_t histogram[8][kAlphabet] = {}; /* count <= KESTRUVAN_KEY_SORT_RECORDS */
    for (size_t i = 0; i < count; i++) {
        const uint64_t key = records[i].key;
        for (uint32_t b = 0; b < 8; b++)
            histogram[b][(key >> (8 * b)) & 0xFF]++;
    }
    Record* from = records;
    Record* to = spare;
    for (uint32_t b = 0; b < 8; b++) {
        uint32_t* h = histogram[b];
        const uint32_t shift = 8 * b;
        if (h[(from[0].key >> shift) & 0xFF] == count)
            continue; /* every key has the same byte here */
        uint32_t sum = 0;
        for (uint32_t v = 0; v < kAlphabet; v++) {
            const uint32_t n = h[v];
            h[v] = sum;
            sum += n;
        }
        for (size_t i = 0; i < count; i++)
            to[h[(from[i].key >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != records)
        memcpy(records, from, count * sizeof(Record));
}

/* Sorts records whose keys agree before byte `depth` and whose key fields
 * hold bytes depth..depth + 7. The sort is stable, so records that came in
 * position order (inOrder) leave equal keys in position order; otherwise
 * each run of equal keys is put in position order at the end. */
void SortRecords(const uint8_t* src, Record* records, Record* spare, size_t count, uint32_t depth, bool inOrder)
{
    if (count <= kInsertionLimit)
        InsertRecords(records, count);
    else
        RadixSortRecords(records, spare, count);
    const uint32_t next = depth + 8;
    if (next >= KESTRUVAN_KEY_BYTES && inOrder)
        return;
    for (size_t a = 0; a < count;) {
        size_t b = a + 1;
        while (b < count && records[b].key == records[a].key)
            b++;
        if (b - a >= 2 && next < KESTRUVAN_KEY_BYTES) {
            for (size_t i = a; i < b; i++)
                records[i].key = KeyWord(src + records[i].position, next);
            SortRecords(src, records + a, spare, b - a, next, inOrder);
        } else if (b - a >= 2) {
            std::sort(records + a, records + b,
                      [](const Record& x, const Record& y) { return x.position < y.position; });
        }
        a = b;
    }
}

bool SortAsRecords(const uint8_t* src, uint32_t* positions, size_t count, uint32_t depth,
                   KeySortScratch& scratch)
{
    if (count > scratch.capacity) {
        const size_t want = std::min(std::max(count, 2 * scratch.capacity), KESTRUVAN_KEY_SORT_RECORDS);
        scratch.capacity = scratch.records.Reserve(2 * want) ? want : 0;
        if (scratch.capacity == 0)
            return false;
    }
    Record* records = scratch.records.data;
    for (size_t i = 0; i < count; i++)
        records[i] = {KeyWord(src + positions[i], depth), positions[i]};
    const bool inOrder = std::is_sorted(positions, positions + count);
    SortRecords(src, records, records + scratch.capacity, count, depth, inOrder);
    for (size_t i = 0; i < count; i++)
        positions[i] = records[i].position;
    return true;
}

/* Turns the bucket counts in bucketEnd[] into bucket ends, and gives each
 * bucket's start in next[]. */
inline void CountsToBounds(size_t bucketEnd[], uint32_t buckets, size_t next[])
{
    size_t start = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        next[b] = start;
        start += bucketEnd[b];
        bucketEnd[b] = start;
    }
}

/*
 * Moves positions[0..count) into `buckets` buckets in place, bucketOf(p)
 * naming each position's bucket; bucketEnd[b] holds the bucket sizes on
 * entry and their ends on return. Cycle leader permutation: each position is
 * moved once.
 */
template <typename BucketOf>
void Permute(uint32_t* positions, size_t bucketEnd[], uint32_t buckets, const BucketOf& bucketOf)
{
    size_t next[kAlphabet];
    CountsToBounds(bucketEnd, buckets, next);
    for (uint32_t b = 0; b < buckets; b++) {
        while (next[b] < bucketEnd[b]) {
            uint32_t p = positions[next[b]];
            uint32_t digit = bucketOf(p);
            while (digit != b) {
                std::swap(p, positions[next[digit]++]);
                digit = bucketOf(p);
            }
            positions[next[b]++] = p;
        }
    }
}

/* Permute with each position's bucket given beside it in digits[], which is
 * moved along: no bucket is worked out twice. */
void PermuteCached(uint32_t* positions, uint8_t* digits, size_t bucketEnd[], uint32_t buckets)
{
    size_t next[kAlphabet];
    CountsToBounds(bucketEnd, buckets, next);
    for (uint32_t b = 0; b < buckets; b++) {
        while (next[b] < bucketEnd[b]) {
            uint32_t p = positions[next[b]];
            uint8_t digit = digits[next[b]];
            while (digit != b) {
                const size_t to = next[digit]++;
                std::swap(p, positions[to]);
                std::swap(digit, digits[to]);
            }
            positions[next[b]] = p;
            digits[next[b]] = digit;
            next[b]++;
        }
    }
}

/* Counts positions[0..count) by their key byte at d into counts[256]. */
void CountBytes(const uint8_t* src, const uint32_t* positions, size_t count, uint32_t d, size_t counts[kAlphabet])
{
    std::fill(counts, counts + kAlphabet, size_t{0});
    for (size_t i = 0; i < count; i++)
        counts[src[positions[i] + d]]++;
}

/*
 * One radix pass at key byte `depth` over positions[0..count), whose keys
 * agree before it: moves the positions into the buckets of that byte, in
 * place, and stores in bucketEnd[b] the end of byte b's bucket. A range that
 * all falls into one bucket is not moved; instead *depth is advanced past
 * every byte the range shares and false is returned (no cut was made).
 */
bool RadixPass(const uint8_t* src, uint32_t* positions, size_t count, uint32_t* depth,
               size_t bucketEnd[kAlphabet])
{
    const uint32_t d = *depth;
    CountBytes(src, positions, count, d, bucketEnd);
    if (bucketEnd[src[positions[0] + d]] == count) {
        *depth = SharedPrefix(src, positions, count, d + 1);
        return false;
    }
    Permute(positions, bucketEnd, kAlphabet, [&](uint32_t p) { return src[p + d]; });
    return true;
}

/*
 * Buckets of the cut against a pivot key: a key sharing l < 24 bytes with
 * the pivot goes to bucket l if it is below the pivot, to 48 - l if above;
 * keys equal to the pivot to bucket 24. In bucket order the keys are in key
 * order, and bucket b's keys share PivotShared(b) bytes with each other and
 * with the keys of every bucket between b and the pivot's.
 */
constexpr uint32_t kPivotBuckets = 2 * KESTRUVAN_KEY_BYTES + 1;

inline uint32_t PivotBucket(const uint8_t* at, const uint8_t* pivot)
{
    const uint32_t l = CommonPrefix(at, pivot);
    if (l == KESTRUVAN_KEY_BYTES)
        return l;
    return at[l] < pivot[l] ? l : 2 * KESTRUVAN_KEY_BYTES - l;
}

inline uint32_t PivotShared(uint32_t bucket)
{
    return bucket <= KESTRUVAN_KEY_BYTES ? bucket : 2 * KESTRUVAN_KEY_BYTES - bucket;
}

bool SortFrom(const uint8_t* src, uint32_t* positions, size_t count, uint32_t depth,
              KeySortScratch& scratch)
{
    for (;;) {
        if (count < 2)
            return true;
        if (depth >= KESTRUVAN_KEY_BYTES) {
            /* Equal keys; gathered positions are in order already. */
            if (!std::is_sorted(positions, positions + count))
                std::sort(positions, positions + count);
            return true;
        }
        if (count <= kInsertionLimit) {
            InsertionSort(src, positions, count, depth);
            return true;
        }
        if (count <= KESTRUVAN_KEY_SORT_RECORDS)
            return SortAsRecords(src, positions, count, depth, scratch);

        size_t bucketEnd[kAlphabet];
        if (!RadixPass(src, positions, count, &depth, bucketEnd))
            continue;
        size_t from = 0;
        for (uint32_t b = 0; b < kAlphabet; b++) {
            if (!SortFrom(src, positions + from, bucketEnd[b] - from, depth + 1, scratch))
                return false;
            from = bucketEnd[b];
        }
        return true;
    }
}

struct Splitter {
    const uint8_t* src;
    uint32_t* all;  /* positions[0] of the whole range, for the offsets emitted */
    uint8_t* digits; /* one byte beside each position of the whole range */
    size_t limit;
    size_t pack;
    void (*emit)(void*, size_t, size_t, uint32_t);
    void* context;
};

/*
 * Hands out the buckets of one cut (ends bucketEnd[0..buckets)): a bucket of
 * more than s.limit alone, smaller neighbours together until they hold
 * s.pack. A bucket alone shares alone(b) bytes; neighbours share the least
 * together(b) among them.
 */
template <typename Alone, typename Together>
void EmitBuckets(const Splitter& s, size_t offset, const size_t bucketEnd[], uint32_t buckets, size_t count,
                 const Alone& alone, const Together& together)
{
    size_t packed = 0;        /* start of the open pack */
    uint32_t packBuckets = 0; /* non-empty buckets in it */
    uint32_t packShared = KESTRUVAN_KEY_BYTES;
    uint32_t lastAlone = 0;
    auto flush = [&](size_t end) {
        if (end > packed)
            s.emit(s.context, offset + packed, offset + end, packBuckets == 1 ? lastAlone : packShared);
        packed = end;
        packBuckets = 0;
        packShared = KESTRUVAN_KEY_BYTES;
    };
    size_t from = 0;
    for (uint32_t b = 0; b < buckets; b++) {
        const size_t end = bucketEnd[b];
        if (end == from)
            continue;
        if (end - from > s.limit) {
            flush(from);
            s.emit(s.context, offset + from, offset + end, alone(b));
            packed = end;
        } else {
            if (end - packed > s.limit)
                flush(from);
            packBuckets++;
            packShared = std::min(packShared, together(b));
            lastAlone = alone(b);
            if (end - packed >= s.pack)
                flush(end);
        }
        from = end;
    }
    flush(count);
}

void SplitFrom(const Splitter& s, uint32_t* positions, size_t count, uint32_t depth)
{
    const size_t offset = static_cast<size_t>(positions - s.all);
    while (count > s.limit && depth < KESTRUVAN_KEY_BYTES) {
        size_t bucketEnd[kAlphabet];
        CountBytes(s.src, positions, count, depth, bucketEnd);
        const size_t* most = std::max_element(bucketEnd, bucketEnd + kAlphabet);
        if (*most == count) {
            depth = SharedPrefix(s.src, positions, count, depth + 1);
            continue;
        }
        if (*most > count / 2) {
            /* One byte value holds most of the range (long runs, a string
             * repeated very often): cut on the bytes shared with one of
             * those keys instead, which sorts a run of equal keys out in
             * one pass rather than one pass per byte. */
            const uint8_t value = static_cast<uint8_t>(most - bucketEnd);
            const uint32_t* first = positions;
            while (s.src[*first + depth] != value)
                first++;
            const uint8_t* pivot = s.src + *first;
            uint8_t* digits = s.digits + offset;
            std::fill(bucketEnd, bucketEnd + kPivotBuckets, size_t{0});
            for (size_t i = 0; i < count; i++) {
                digits[i] = static_cast<uint8_t>(PivotBucket(s.src + positions[i], pivot));
                bucketEnd[digits[i]]++;
            }
            PermuteCached(positions, digits, bucketEnd, kPivotBuckets);
            EmitBuckets(s, offset, bucketEnd, kPivotBuckets, count, PivotShared, PivotShared);
            return;
        }
        uint8_t* digits = s.digits + offset;
        for (size_t i = 0; i < count; i++)
            digits[i] = s.src[positions[i] + depth];
        PermuteCached(positions, digits, bucketEnd, kAlphabet);
        /* A byte's bucket shares the byte; neighbours only what came before. */
        const uint32_t d = depth;
        EmitBuckets(
            s, offset, bucketEnd, kAlphabet, count, [d](uint32_t) { return d + 1; },
            [d](uint32_t) { return d; });
        return;
    }
    if (count != 0)
        s.emit(s.context, offset, offset + count, depth);
}

}  // namespace

uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b)
{
    for (uint32_t k = 0; k < KESTRUVAN_KEY_BYTES; k += 8) {
        const uint64_t x = Load64(a + k) ^ Load64(b + k);
        if (x != 0)
            return k + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
    }
    return KESTRUVAN_KEY_BYTES;
}

bool SortByKey(const uint8_t* src, uint32_t* positions, size_t count, uint32_t knownBytes,
                        KeySortScratch& scratch)
{
    return SortFrom(src, positions, count, knownBytes, scratch);
}

void SplitByKey(const uint8_t* src, uint32_t* positions, uint8_t* scratch, size_t count,
                         uint32_t knownBytes, size_t limit, size_t pack,
                         void (*emit)(void* context, size_t begin, size_t end, uint32_t knownBytes), void* context)
{
    const Splitter s = {src, positions, scratch, std::max<size_t>(limit, 1), pack, emit, context};
    SplitFrom(s, positions, count, knownBytes);
}

}  // namespace kestruvan
