/*
 * indexed_finder.cpp - the indexed match finder: every position's match token
 * computed up front, then read back in constant time.
 *
 * The sliding-window finder asks a first-occurrence search up to 28 times per
 * position, over windows of up to 256 MiB; that is exact but far too slow for
 * real files. This finder computes the very same answers from one sorted view
 * of the input instead of scanning windows.
 *
 * Why it gives the same answers. A probe (N, window) at p returns the
 * farthest q in the window with q <= p - N whose N bytes equal those at p (for
 * N = 24 the bound is p - (A + L), A and L the needle's anchor, so an
 * occurrence may run into p; and nothing while fewer than 24 bytes precede p).
 * For one N the table tries the windows nearest first, so the first window
 * that succeeds is the smallest one holding the *nearest* admissible earlier
 * occurrence q*, and its answer is the first occurrence at or after that
 * window's start. Across needle lengths the probe that comes first in the
 * table wins.
 *
 * How it is computed. A suffix array of the input, restricted to positions
 * that can be searched (each has at least 34 bytes behind it), puts the
 * positions that share their first N bytes into one contiguous stretch, for
 * every N at once. The array is cut into groups of positions that share their
 * first 4 bytes; each group is handled alone, with its common-prefix lengths
 * (capped at 24) in a small buffer. Inside a group, for each needle length
 * from 24 down to 4, every stretch of equal N-byte prefixes is sorted by
 * position (a natural merge sort: the stretches of the previous, longer
 * length are already sorted, so merging them is cheap) and walked once, left
 * to right, with one pointer for q* and one forward-moving pointer per window
 * for its first occurrence. The rank (place in the table) of the best probe
 * found so far travels beside each position through the sorts, so a
 * candidate is weighed without touching the token table, and positions that
 * no probe of the current length can improve are passed over; the table is
 * written only when a position gains. The 24-byte anchor matters only where
 * an occurrence lies less than 24 bytes back, and is computed only then, once
 * per stretch (all its positions share the needle).
 *
 * Memory: beside the input, the suffix array (4 bytes a byte, freed before
 * return) and the token table (4 bytes a byte, kept), buffers that grow to
 * the largest group: its common prefixes and ranks (1 byte an entry each)
 * and the merge's copy of the smaller run. Every allocation is checked;
 * failure gives a null index. Inputs beyond 2^31 - 1 bytes (the suffix
 * array's 32-bit indices) also give a null index.
 */
#include "kestruvan_internal.h"
#include "probe_table.h"

#include <divsufsort.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

struct KestruvanMatchIndex {
    uint32_t* tokens;     /* finished token per searchable position, 0 = none */
    uint32_t tokenCount;  /* number of searchable positions */
};

namespace {

/* One window of a needle length: its reach and the probe it stands for. */
struct ProbeWindow {
    uint32_t reach;
    uint32_t nibble;
    uint32_t rank; /* place of the probe in the table, 1..28 */
};

/* The probe table regrouped by needle length, longest first; within one
 * length the windows come nearest first, as the table tries them. */
struct NeedleLevel {
    uint32_t length;
    uint32_t windowCount;
    ProbeWindow windows[4];
};

constexpr uint32_t kNeedleLengthCount = 13;

struct LevelTable {
    NeedleLevel levels[kNeedleLengthCount];
};

constexpr LevelTable MakeLevels()
{
    LevelTable t{};
    uint32_t count = 0;
    for (uint32_t length = KESTRUVAN_MAX_MATCH_LENGTH; length > 0; length--) {
        NeedleLevel level{length, 0, {}};
        for (uint32_t r = 0; r < KESTRUVAN_PROBE_COUNT; r++) {
            const KestruvanProbe& probe = kKestruvanProbes[r];
            if (probe.needleLength == length)
                level.windows[level.windowCount++] = {kKestruvanWindowReach[probe.window], probe.nibble, r + 1};
        }
        if (level.windowCount != 0)
            t.levels[count++] = level;
    }
    return t;
}

constexpr LevelTable kLevelTable = MakeLevels();
static_assert(kLevelTable.levels[kNeedleLengthCount - 1].length == 4);

constexpr uint32_t kNoMatchRank = 29;
constexpr uint32_t kShortestNeedle = 4;

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* Length of the common prefix of the 24 bytes at a and at b (0..24). */
inline uint32_t CommonPrefix24(const uint8_t* a, const uint8_t* b)
{
    for (uint32_t k = 0; k < 24; k += 8) {
        const uint64_t x = Load64(a + k) ^ Load64(b + k);
        if (x != 0)
            return k + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
    }
    return 24;
}

/*
 * End of the anchor (A + L) of a 24-byte needle: the substring search looks
 * for an occurrence up to that many bytes before the end of its window. The
 * anchor is the longest stretch in which no 4-byte word repeats (the later
 * start on ties), or the first stretch from the start that runs to the end
 * of the needle. 24-byte stretches never exceed 128 bytes, so that rule of
 * the search never applies here.
 */
uint32_t AnchorEnd24(const uint8_t* needle)
{
    constexpr uint32_t kNeedle = 24;
    constexpr uint32_t kWords = kNeedle - 3;
    uint32_t words[kWords];
    for (uint32_t i = 0; i < kWords; i++)
        words[i] = Load32(needle + i);

    uint32_t bestStart = 0;
    uint32_t bestLength = 0;
    for (uint32_t s = 0; s + 4 < kNeedle; s++) {
        uint32_t limit = kWords;
        for (uint32_t j = s; j < limit; j++) {
            for (uint32_t t = j + 1; t < limit; t++) {
                if (words[t] == words[j]) {
                    limit = t;
                    break;
                }
            }
        }
        const uint32_t length = limit - s + 3;
        if (length < bestLength) {
            if (kNeedle - s <= bestLength)
                break;
            continue;
        }
        if (length == kNeedle - s)
            return s + length;
        bestStart = s;
        bestLength = length;
    }
    return bestStart + bestLength;
}

/* Start of the window of reach `reach` at position p: never before the
 * encoder's window base. */
inline uint32_t WindowStart(uint32_t p, uint32_t base, uint32_t reach)
{
    return p - base > reach ? p - reach : base;
}

/* A growable buffer; its contents need not survive a resize. */
template <typename T>
struct Scratch {
    T* data = nullptr;
    size_t capacity = 0;

    bool Reserve(size_t count)
    {
        if (count <= capacity)
            return true;
        const size_t want = std::max(count, capacity * 2);
        free(data);
        data = static_cast<T*>(malloc(want * sizeof(T)));
        capacity = data != nullptr ? want : 0;
        return data != nullptr;
    }
    ~Scratch() { free(data); }
};

/*
 * The positions of one group and, beside each, the rank of the best probe
 * found for it so far: the ranks travel with the positions when they are
 * sorted, so that comparing a new candidate never touches the token table.
 */
struct Entries {
    uint32_t* position;
    uint8_t* rank;
};

struct MergeScratch {
    Scratch<uint32_t> position;
    Scratch<uint8_t> rank;
};

/*
 * Merges the sorted e[0..leftCount) and e[leftCount..count) in place. The
 * parts already in their final place are trimmed off first (they are most of
 * the data when the two runs interleave little), and the smaller of what
 * remains is copied out.
 */
bool MergeRuns(Entries e, size_t leftCount, size_t count, MergeScratch& scratch)
{
    const uint32_t* pos = e.position;
    if (pos[leftCount - 1] < pos[leftCount])
        return true;
    const size_t left = static_cast<size_t>(std::upper_bound(pos, pos + leftCount, pos[leftCount]) - pos);
    const size_t end = static_cast<size_t>(
        std::lower_bound(pos + leftCount, pos + count, pos[leftCount - 1]) - pos);
    const size_t leftSize = leftCount - left;
    const size_t rightSize = end - leftCount;
    const size_t copied = std::min(leftSize, rightSize);
    if (!scratch.position.Reserve(copied) || !scratch.rank.Reserve(copied))
        return false;
    uint32_t* bufPos = scratch.position.data;
    uint8_t* bufRank = scratch.rank.data;
    uint32_t* p = e.position;
    uint8_t* r = e.rank;

    if (leftSize <= rightSize) {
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
    } else {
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
    }
    return true;
}

/*
 * Sorts e[0..count) (distinct positions) ascending by a natural merge sort:
 * maximal ascending stretches, and descending ones reversed, lengthened to
 * at least 16 entries by insertion, are merged on a stack whose run sizes more than double from top to bottom.
 */
bool SortByPosition(Entries e, size_t count, MergeScratch& scratch)
{
    constexpr size_t kMinimumRun = 16;
    struct Run {
        size_t start;
        size_t size;
    };
    Run stack[72];
    size_t depth = 0;
    size_t t = 0;
    const uint32_t* pos = e.position;
    while (t < count) {
        const size_t start = t++;
        if (t < count && pos[t] < pos[t - 1]) {
            while (t < count && pos[t] < pos[t - 1])
                t++;
            std::reverse(e.position + start, e.position + t);
            std::reverse(e.rank + start, e.rank + t);
        } else {
            while (t < count && pos[t] > pos[t - 1])
                t++;
        }
        /* Short runs are lengthened by insertion to save merges. */
        const size_t minimum = std::min(count, start + kMinimumRun);
        for (; t < minimum; t++) {
            const uint32_t position = e.position[t];
            const uint8_t rank = e.rank[t];
            size_t k = t;
            for (; k > start && e.position[k - 1] > position; k--) {
                e.position[k] = e.position[k - 1];
                e.rank[k] = e.rank[k - 1];
            }
            e.position[k] = position;
            e.rank[k] = rank;
        }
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

/*
 * One needle length over one stretch e[0..count) of positions sharing their
 * first `level.length` bytes, sorted by position.
 */
void ScanStretch(const uint8_t* src, Entries e, uint32_t count, const NeedleLevel& level,
                 uint32_t* tokens)
{
    const uint32_t n = level.length;
    const uint32_t* r = e.position;
    uint32_t firstInWindow[4] = {0, 0, 0, 0};
    uint32_t admissible = 0; /* r[0..admissible) lie at least n bytes back */
    uint32_t anchorEnd = 0;  /* 0 until needed */

    /* A position whose best so far ranks above every window of this length
     * is passed over; the pointers catch up lazily, as they only move
     * forward with p. */
    const uint32_t bestHere = level.windows[0].rank;
    bool anyOpen = false;
    for (uint32_t i = 1; i < count; i++)
        anyOpen |= e.rank[i] >= bestHere;
    if (!anyOpen)
        return;
    for (uint32_t i = 1; i < count; i++) {
        if (e.rank[i] < bestHere)
            continue;
        const uint32_t p = r[i];
        while (admissible < i && r[admissible] + n <= p)
            admissible++;
        const uint32_t base = KestruvanWindowBase(p);

        uint32_t chosen = level.windowCount;
        if (admissible > 0) {
            const uint32_t nearest = r[admissible - 1];
            for (uint32_t w = 0; w < level.windowCount; w++) {
                if (WindowStart(p, base, level.windows[w].reach) <= nearest) {
                    chosen = w;
                    break;
                }
            }
        }
        /* A 24-byte occurrence may overlap p, down to the anchor's end back;
         * it lies in the nearest window, which must hold 24 bytes. */
        if (n == KESTRUVAN_MAX_MATCH_LENGTH && chosen != 0 && admissible < i && p - base >= n) {
            if (anchorEnd == 0)
                anchorEnd = AnchorEnd24(src + r[0]);
            if (p - r[admissible] >= anchorEnd)
                chosen = 0;
        }
        if (chosen == level.windowCount)
            continue;

        const ProbeWindow& window = level.windows[chosen];
        if (e.rank[i] < window.rank)
            continue;
        const uint32_t start = WindowStart(p, base, window.reach);
        uint32_t& first = firstInWindow[chosen];
        while (r[first] < start)
            first++;
        e.rank[i] = static_cast<uint8_t>(window.rank);
        tokens[p] = ((p - r[first]) << 4) | window.nibble;
    }
}

/* First index from `from` on whose common-prefix byte is below `value`
 * (1..128), eight bytes at a time; a zero byte past the group stops it. */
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

/* Bytes of zero that must follow a group's common-prefix bytes. */
constexpr uint32_t kPrefixPadding = 8;

/* All needle lengths over one group e[0..count) of positions sharing their
 * first 4 bytes; prefix[t] is the common prefix (capped at 24) of the
 * suffixes at t - 1 and t in their sorted order, and kPrefixPadding zero
 * bytes follow prefix[count - 1]. */
bool ProcessGroup(const uint8_t* src, Entries e, const uint8_t* prefix, uint32_t count,
                  uint32_t* tokens, MergeScratch& scratch)
{
    memset(e.rank, kNoMatchRank, count);
    uint32_t longer = KESTRUVAN_MAX_MATCH_LENGTH + 1; /* the previous needle length */
    for (const NeedleLevel& level : kLevelTable.levels) {
        uint32_t a = 0;
        while (a < count) {
            const uint32_t b = FirstBelow(prefix, a + 1, level.length);
            if (b - a >= 2) {
                /* A stretch that was already one at the previous length is
                 * sorted already. */
                const bool grown = FirstBelow(prefix, a + 1, longer) < b;
                const Entries stretch = {e.position + a, e.rank + a};
                if (grown && !SortByPosition(stretch, b - a, scratch))
                    return false;
                ScanStretch(src, stretch, b - a, level, tokens);
            }
            a = b;
        }
        longer = level.length;
    }
    return true;
}

}  // namespace

KestruvanMatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen)
{
    if (srcLen > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    KestruvanMatchIndex* index = static_cast<KestruvanMatchIndex*>(malloc(sizeof *index));
    if (index == nullptr)
        return nullptr;
    index->tokens = nullptr;
    index->tokenCount = 0;

    /* Positions p with p + 33 < srcLen: the only ones searched, and the only
     * ones a search can find, each with 34 readable bytes. */
    const uint32_t searchable = srcLen > KESTRUVAN_LITERAL_TAIL ? srcLen - KESTRUVAN_LITERAL_TAIL : 0;
    if (searchable < 2)
        return index;

    index->tokens = static_cast<uint32_t*>(calloc(searchable, sizeof(uint32_t)));
    int32_t* sa = static_cast<int32_t*>(malloc(static_cast<size_t>(srcLen) * sizeof(int32_t)));
    Scratch<uint8_t> prefix;
    Scratch<uint8_t> rank;
    MergeScratch scratch;
    bool ok = index->tokens != nullptr && sa != nullptr &&
              divsufsort(src, sa, static_cast<int32_t>(srcLen)) == 0;

    if (ok) {
        /* Keep the searchable positions, in suffix order. */
        uint32_t* r = reinterpret_cast<uint32_t*>(sa);
        uint32_t kept = 0;
        for (uint32_t i = 0; i < srcLen; i++) {
            const uint32_t p = static_cast<uint32_t>(sa[i]);
            if (p < searchable)
                r[kept++] = p;
        }

        uint32_t a = 0;
        while (ok && a < kept) {
            uint32_t b = a + 1;
            while (b < kept) {
                if (b + 16 < kept)
                    __builtin_prefetch(src + r[b + 16]);
                const uint32_t common = CommonPrefix24(src + r[b - 1], src + r[b]);
                if (common < kShortestNeedle)
                    break;
                if (b - a + kPrefixPadding >= prefix.capacity) {
                    /* Grow keeping what is there. */
                    Scratch<uint8_t> grown;
                    if (!grown.Reserve(std::max<size_t>(4096, prefix.capacity * 2))) {
                        ok = false;
                        break;
                    }
                    if (prefix.capacity != 0)
                        memcpy(grown.data, prefix.data, prefix.capacity);
                    std::swap(grown.data, prefix.data);
                    std::swap(grown.capacity, prefix.capacity);
                }
                prefix.data[b - a] = static_cast<uint8_t>(common);
                b++;
            }
            if (ok && b - a >= 2) {
                memset(prefix.data + (b - a), 0, kPrefixPadding);
                ok = rank.Reserve(b - a);
                if (ok)
                    ok = ProcessGroup(src, {r + a, rank.data}, prefix.data, b - a, index->tokens, scratch);
            }
            a = b;
        }
    }

    free(sa);
    if (!ok) {
        FreeMatchIndex(index);
        return nullptr;
    }
    index->tokenCount = searchable;
    return index;
}

void FreeMatchIndex(KestruvanMatchIndex* index)
{
    if (index == nullptr)
        return;
    free(index->tokens);
    free(index);
}

void IndexedMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                        uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength)
{
    (void)src;
    const KestruvanMatchIndex* index = static_cast<const KestruvanMatchIndex*>(finderState);
    *tokenSize = 0;
    *tokenValue = 0;
    *matchLength = 0;
    if (position >= index->tokenCount)
        return;
    const uint32_t token = index->tokens[position];
    if (token == 0)
        return;
    const uint32_t nibble = token & 15;
    *tokenSize = KestruvanTokenSize(nibble);
    *tokenValue = token;
    *matchLength = KestruvanMatchLength(nibble);
}
