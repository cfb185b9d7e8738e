/*
 * stretches.cpp - one group's stretches, match length by match length.
 *
 * For each match length from 24 down to 4, every stretch of positions with
 * equal N-byte prefixes is sorted by position (a natural merge sort: the
 * stretches of the previous, longer length are sorted already, so merging
 * them is cheap; the 24-byte stretches come sorted from the key order) and
 * handed to the consumer. The consumer's mark byte of each position travels
 * beside it through the sorts.
 */
#include "index/stretches.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "format/tokens.h"

namespace kestruvan {
namespace {

static_assert(kLengths[kLengthCount - 1] == KESTRUVAN_GROUP_SHARED_BYTES);
static_assert(kLengths[KESTRUVAN_FIRST_SHORT_LEVEL - 1] == KESTRUVAN_PART_SHARED_BYTES);
static_assert(kLengths[KESTRUVAN_FIRST_SHORT_LEVEL] < KESTRUVAN_PART_SHARED_BYTES);

/* Runs of at least this many entries are made before merging, by insertion. */
constexpr size_t kMinimumRun = 16;

/* The positions of a stretch and, beside each, the consumer's mark. */
struct Entries {
    uint32_t* position;
    uint8_t* rank;
};

/*
 * Merges the sorted e[0..leftCount) and e[leftCount..count) in place. The
 * parts already in their final place are trimmed off first (they are most of
 * the data when the two runs interleave little), and the smaller of what
 * remains is copied out.
 */
bool MergeRuns(Entries e, size_t leftCount, size_t count, LevelScratch& scratch)
{
    uint32_t* p = e.position;
    uint8_t* r = e.rank;
    if (p[leftCount - 1] < p[leftCount])
        return true;
    const size_t left = static_cast<size_t>(std::upper_bound(p, p + leftCount, p[leftCount]) - p);
    const size_t end = static_cast<size_t>(std::lower_bound(p + leftCount, p + count, p[leftCount - 1]) - p);
    const size_t leftSize = leftCount - left;
    const size_t rightSize = end - leftCount;
    if (!scratch.Reserve(std::min(leftSize, rightSize)))
        return false;
    uint32_t* bufPos = scratch.positions.data;
    uint8_t* bufRank = scratch.ranks.data;

    if (leftSize <= rightSize) {
        /* Forward, the left part in the buffer. */
        memcpy(bufPos, p + left, leftSize * sizeof(uint32_t));
        memcpy(bufRank, r + left, leftSize);
        size_t a = 0;
        size_t b = leftCount;
        size_t out = left;
        while (a != leftSize && b != end) {
            if (p[b] < bufPos[a]) {
                p[out] = p[b];
                r[out++] = r[b++];
            } else {
                p[out] = bufPos[a];
                r[out++] = bufRank[a++];
            }
        }
        memcpy(p + out, bufPos + a, (leftSize - a) * sizeof(uint32_t));
        memcpy(r + out, bufRank + a, leftSize - a);
        return true;
    }
    /* Backward, the right part in the buffer. */
    memcpy(bufPos, p + leftCount, rightSize * sizeof(uint32_t));
    memcpy(bufRank, r + leftCount, rightSize);
    size_t a = leftCount; /* one past the left part's last */
    size_t b = rightSize;
    size_t out = end;
    while (a != left && b != 0) {
        if (bufPos[b - 1] < p[a - 1]) {
            p[--out] = p[--a];
            r[out] = r[a];
        } else {
            p[--out] = bufPos[--b];
            r[out] = bufRank[b];
        }
    }
    memcpy(p + left, bufPos, b * sizeof(uint32_t));
    memcpy(r + left, bufRank, b);
    return true;
}

/* Makes e[start..) an ascending run of at least kMinimumRun entries (or up to
 * count) and returns its end: a descending stretch is reversed, then short
 * runs are lengthened by insertion. */
size_t MakeRun(Entries e, size_t start, size_t count)
{
    uint32_t* pos = e.position;
    size_t t = start + 1;
    if (t < count && pos[t] < pos[t - 1]) {
        while (t < count && pos[t] < pos[t - 1])
            t++;
        std::reverse(e.position + start, e.position + t);
        std::reverse(e.rank + start, e.rank + t);
    } else {
        while (t < count && pos[t] > pos[t - 1])
            t++;
    }
    for (const size_t minimum = std::min(count, start + kMinimumRun); t < minimum; t++) {
        const uint32_t position = pos[t];
        const uint8_t rank = e.rank[t];
        size_t k = t;
        for (; k > start && pos[k - 1] > position; k--) {
            pos[k] = pos[k - 1];
            e.rank[k] = e.rank[k - 1];
        }
        pos[k] = position;
        e.rank[k] = rank;
    }
    return t;
}

/*
 * Sorts e[0..count) (distinct positions) ascending by a natural merge sort:
 * the runs MakeRun finds are merged on a stack whose run sizes more than
 * double from top to bottom, so the stack stays shallow (64 levels hold any
 * 64-bit count) and each entry takes part in O(log runs) merges.
 */
bool SortByPosition(Entries e, size_t count, LevelScratch& scratch)
{
    struct Run {
        size_t start;
        size_t size;
    };
    Run stack[72];
    size_t depth = 0;
    for (size_t t = 0; t < count;) {
        const size_t start = t;
        t = MakeRun(e, start, count);
        stack[depth++] = {start, t - start};
        while (depth >= 2 && (stack[depth - 2].size <= 2 * stack[depth - 1].size || t == count)) {
            Run& below = stack[depth - 2];
            const Run& top = stack[depth - 1];
            const Entries at = {e.position + below.start, e.rank + below.start};
            if (!MergeRuns(at, below.size, below.size + top.size, scratch))
                return false;
            below.size += top.size;
            depth--;
        }
    }
    return true;
}

/* First index from `from` on whose common-prefix byte is below `value`
 * (1..128), eight bytes at a time; the caller guarantees such a byte. */
inline uint32_t FirstBelow(const uint8_t* prefix, uint32_t from, uint32_t value)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (uint32_t t = from;; t += 8) {
        const uint64_t x = Load64(prefix + t);
        /* Bytes here are below 128, so the lowest flag is exact. */
        const uint64_t below = (x - kOnes * value) & ~x & kHighs;
        if (below != 0)
            return t + (static_cast<uint32_t>(__builtin_ctzll(below)) >> 3);
    }
}

}  // namespace

bool LevelScratch::Reserve(size_t count)
{
    if (count <= positions.capacity)
        return true;
    const size_t want = std::max(count, positions.capacity * 2);
    positions.Release();
    ranks.Release();
    if (positions.Reserve(want) && ranks.Reserve(want))
        return true;
    positions.Release();
    ranks.Release();
    return false;
}

void RunSpansFor(const RunSpans* runs, const uint8_t* key, uint32_t length,
                          const RunSpan** begin, const RunSpan** end)
{
    *begin = nullptr;
    *end = nullptr;
    if (runs == nullptr || runs->first[key[0]] == runs->first[key[0] + 1])
        return;
    for (uint32_t k = 1; k < length; k++)
        if (key[k] != key[0])
            return;
    *begin = runs->spans + runs->first[key[0]];
    *end = runs->spans + runs->first[key[0] + 1];
}

bool ProcessLevels(const uint8_t* src, uint32_t* positions, uint8_t* marks, const uint8_t* prefix, uint32_t count,
                   uint32_t firstLevel, uint32_t endLevel, const IndexConsumer& consumer, LevelScratch& scratch,
                   const RunSpans* runs)
{
    if (firstLevel == 0)
        memset(marks, consumer.firstMark, count);
    /* The stretches of the previous, longer length are sorted by position
     * already; the key order puts equal 24-byte keys in position order. */
    uint32_t longer = firstLevel == 0 ? KESTRUVAN_MAX_MATCH_LENGTH : kLengths[firstLevel - 1];
    for (uint32_t l = firstLevel; l < endLevel; l++) {
        const uint32_t length = kLengths[l];
        for (uint32_t a = 0; a < count;) {
            /* The stretch [a, b) of this length; it grew if it holds more
             * than one stretch of the longer length, which are sorted
             * already. One scan finds both. */
            const uint32_t endLonger = FirstBelow(prefix, a + 1, longer);
            const bool grown = prefix[endLonger] >= length;
            const uint32_t b = grown ? FirstBelow(prefix, endLonger + 1, length) : endLonger;
            const RunSpan* spans = nullptr;
            const RunSpan* spansEnd = nullptr;
            RunSpansFor(runs, src + positions[a], length, &spans, &spansEnd);
            if (b - a >= 2 || spans != spansEnd) {
                const Entries stretch = {positions + a, marks + a};
                if (grown && !SortByPosition(stretch, b - a, scratch))
                    return false;
                consumer.stretch(consumer.state, {src, positions + a, marks + a, b - a, l, grown, spans, spansEnd});
            }
            a = b;
        }
        longer = length;
    }
    return true;
}

}  // namespace kestruvan
