/*
 * group_levels.cpp - one group's answers, needle length by needle length.
 *
 * Why this gives the sliding-window finder's answers. A probe (N, window) at
 * p returns the farthest q in the window with q <= p - N whose N bytes equal
 * those at p (for N = 24 the bound is p - (A + L), A and L the needle's
 * anchor, so an occurrence may run into p; and nothing while fewer than 24
 * bytes precede p). For one N the table tries the windows nearest first, so
 * the first window that succeeds is the smallest one holding the *nearest*
 * admissible earlier occurrence q*, and its answer is the first occurrence at
 * or after that window's start. Across needle lengths the probe that comes
 * first in the table wins.
 *
 * How. For each needle length from 24 down to 4, every stretch of positions
 * with equal N-byte prefixes is sorted by position (a natural merge sort: the
 * stretches of the previous, longer length are sorted already, so merging
 * them is cheap; the 24-byte stretches come sorted from the key order) and walked once, left to right, with one pointer for q* and
 * one forward-moving pointer per window for its first occurrence. The rank
 * (place in the table) of the best probe found so far travels beside each
 * position through the sorts, so a candidate is weighed without touching the
 * token table, and positions that no probe of the current length can improve
 * are passed over; the table is written only when a position gains. The
 * 24-byte anchor matters only where an occurrence lies less than 24 bytes
 * back, and is asked of the substring search only then, once per stretch (all
 * its positions share the needle).
 */
#include "group_levels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Skerrow_Tollbarrow_BailOut.h"
#include "kestruvan_internal.h"
#include "parse_matches.h"
#include "probe_table.h"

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

struct LevelTable {
    NeedleLevel levels[KESTRUVAN_LEVEL_COUNT];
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
static_assert(kLevelTable.levels[KESTRUVAN_LEVEL_COUNT - 1].length == KESTRUVAN_GROUP_SHARED_BYTES);
static_assert(kLevelTable.levels[KESTRUVAN_FIRST_SHORT_LEVEL - 1].length == KESTRUVAN_PART_SHARED_BYTES);
static_assert(kLevelTable.levels[KESTRUVAN_FIRST_SHORT_LEVEL].length < KESTRUVAN_PART_SHARED_BYTES);
/* A run position's answer: the first probe of the table, 24 bytes in the
 * nearest window, whose start lies KESTRUVAN_RUN_BEFORE - 1 back. */
static_assert(kLevelTable.levels[0].windows[0].rank == 1 &&
              kLevelTable.levels[0].windows[0].reach == KESTRUVAN_REACH_4K);
static_assert(KESTRUVAN_RUN_BEFORE == KESTRUVAN_REACH_4K + 1 && KESTRUVAN_RUN_AFTER == KESTRUVAN_MAX_MATCH_LENGTH);
/* The needle lengths are the format's match lengths, which the parse takes
 * level by level too. */
constexpr bool SameLengths()
{
    for (uint32_t l = 0; l < KESTRUVAN_LEVEL_COUNT; l++)
        if (kLevelTable.levels[l].length != kKestruvanLengths[l])
            return false;
    return KESTRUVAN_LEVEL_COUNT == KESTRUVAN_LENGTH_COUNT;
}
static_assert(SameLengths());

/* Rank of a position no probe has found anything for: above every probe. */
constexpr uint8_t kNoMatchRank = KESTRUVAN_PROBE_COUNT + 1;

/* Runs of at least this many entries are made before merging, by insertion. */
constexpr size_t kMinimumRun = 16;

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* End of the anchor (A + L) of the 24-byte needle at `needle`: the substring
 * search accepts an occurrence up to that many bytes before the window's end. */
uint32_t AnchorEnd24(const uint8_t* needle)
{
    uint32_t start = 0;
    uint32_t length = 0;
    Skerrow_Tollbarrow_ChooseAnchor(needle, KESTRUVAN_MAX_MATCH_LENGTH, &start, &length);
    return start + length;
}

/* Start of the window of reach `reach` at position p: never before the
 * encoder's window base. */
inline uint32_t WindowStart(uint32_t p, uint32_t base, uint32_t reach)
{
    return p - base > reach ? p - reach : base;
}

/* The positions of a stretch and, beside each, the rank of the best probe
 * found for it so far. */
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
bool MergeRuns(Entries e, size_t leftCount, size_t count, KestruvanLevelScratch& scratch)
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
    uint32_t* bufPos = scratch.positions;
    uint8_t* bufRank = scratch.ranks;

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
bool SortByPosition(Entries e, size_t count, KestruvanLevelScratch& scratch)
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

/*
 * One needle length over one stretch e[0..count) of positions sharing their
 * first `level.length` bytes, sorted by position, and the run spans
 * [spans, spansEnd) that stand in it: every position of a span is an
 * occurrence too, so each pointer into the stretch has a twin in the spans,
 * and the nearer (or first) of the two is taken.
 */
void ScanStretch(const uint8_t* src, Entries e, uint32_t count, const NeedleLevel& level, uint32_t* tokens,
                 const KestruvanRunSpan* spans, const KestruvanRunSpan* spansEnd)
{
    const uint32_t n = level.length;
    const uint32_t* r = e.position;
    const bool withSpans = spans != spansEnd;
    /* Without spans the first position has nothing before it. */
    const uint32_t from = withSpans ? 0 : 1;

    /* A position whose best so far ranks above every window of this length
     * is passed over; the pointers catch up lazily, as they only move
     * forward with p. */
    const uint32_t bestHere = level.windows[0].rank;
    bool anyOpen = false;
    for (uint32_t i = from; i < count; i++)
        anyOpen |= e.rank[i] >= bestHere;
    if (!anyOpen)
        return;

    uint32_t firstInWindow[4] = {0, 0, 0, 0};
    uint32_t admissible = 0; /* r[0..admissible) lie at least n bytes back */
    uint32_t anchorEnd = 0;  /* 0 until needed */
    /* The spans' twins: the first span ending after each window's start;
     * the spans before spanAdmissible begin at least n bytes back; the first
     * span ending after p - n + 1. */
    const KestruvanRunSpan* spanFirst[4] = {spans, spans, spans, spans};
    const KestruvanRunSpan* spanAdmissible = spans;
    const KestruvanRunSpan* spanClose = spans;
    for (uint32_t i = from; i < count; i++) {
        if (e.rank[i] < bestHere)
            continue;
        const uint32_t p = r[i];
        while (admissible < i && r[admissible] + n <= p)
            admissible++;
        const uint32_t base = KestruvanWindowBase(p);

        /* The nearest occurrence at least n bytes back, plus one (0: none). */
        uint32_t nearestPlusOne = admissible > 0 ? r[admissible - 1] + 1 : 0;
        if (withSpans) {
            while (spanAdmissible != spansEnd && spanAdmissible->begin + n <= p)
                spanAdmissible++;
            if (spanAdmissible != spans)
                nearestPlusOne = std::max(nearestPlusOne, std::min(spanAdmissible[-1].end - 1, p - n) + 1);
        }
        uint32_t chosen = level.windowCount;
        if (nearestPlusOne != 0) {
            const uint32_t nearest = nearestPlusOne - 1;
            for (uint32_t w = 0; w < level.windowCount; w++) {
                if (WindowStart(p, base, level.windows[w].reach) <= nearest) {
                    chosen = w;
                    break;
                }
            }
        }
        /* A 24-byte occurrence may overlap p, down to the anchor's end back;
         * it lies in the nearest window, which must hold 24 bytes. */
        if (n == KESTRUVAN_MAX_MATCH_LENGTH && chosen != 0 && p - base >= n) {
            /* The farthest occurrence less than n bytes back, or p. */
            uint32_t close = admissible < i ? r[admissible] : p;
            if (withSpans) {
                const uint32_t low = p - n + 1;
                while (spanClose != spansEnd && spanClose->end <= low)
                    spanClose++;
                if (spanClose != spansEnd)
                    close = std::min(close, std::max(spanClose->begin, low));
            }
            if (close < p) {
                if (anchorEnd == 0)
                    anchorEnd = AnchorEnd24(src + r[0]);
                if (p - close >= anchorEnd)
                    chosen = 0;
            }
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
        uint32_t found = r[first];
        if (withSpans) {
            const KestruvanRunSpan*& span = spanFirst[chosen];
            while (span != spansEnd && span->end <= start)
                span++;
            if (span != spansEnd)
                found = std::min(found, std::max(span->begin, start));
        }
        e.rank[i] = static_cast<uint8_t>(window.rank);
        tokens[p] = ((p - found) << 4) | window.nibble;
    }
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

KestruvanLevelScratch::~KestruvanLevelScratch()
{
    free(positions);
    free(ranks);
}

bool KestruvanLevelScratch::Reserve(size_t count)
{
    if (count <= capacity)
        return true;
    const size_t want = std::max(count, capacity * 2);
    free(positions);
    free(ranks);
    positions = static_cast<uint32_t*>(malloc(want * sizeof(uint32_t)));
    ranks = static_cast<uint8_t*>(malloc(want));
    capacity = positions != nullptr && ranks != nullptr ? want : 0;
    return capacity != 0;
}

uint32_t KestruvanRunToken()
{
    return (KESTRUVAN_REACH_4K << 4) | kLevelTable.levels[0].windows[0].nibble;
}

void KestruvanRunSpansFor(const KestruvanRunSpans* runs, const uint8_t* key, uint32_t length,
                          const KestruvanRunSpan** begin, const KestruvanRunSpan** end)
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

bool KestruvanProcessLevels(const uint8_t* src, uint32_t* positions, uint8_t* ranks, const uint8_t* prefix,
                            uint32_t count, uint32_t firstLevel, uint32_t endLevel,
                            const KestruvanLevelOutput& output, KestruvanLevelScratch& scratch,
                            const KestruvanRunSpans* runs)
{
    /* For the parse the byte beside each position holds the token sizes
     * already settled (parse_matches.h), none at first. */
    if (firstLevel == 0)
        memset(ranks, output.tokens != nullptr ? kNoMatchRank : 0, count);
    /* The stretches of the previous, longer length are sorted by position
     * already; the key order puts equal 24-byte keys in position order. */
    uint32_t longer = firstLevel == 0 ? KESTRUVAN_MAX_MATCH_LENGTH : kLevelTable.levels[firstLevel - 1].length;
    for (uint32_t l = firstLevel; l < endLevel; l++) {
        const NeedleLevel& level = kLevelTable.levels[l];
        for (uint32_t a = 0; a < count;) {
            /* The stretch [a, b) of this length; it grew if it holds more
             * than one stretch of the longer length, which are sorted
             * already. One scan finds both. */
            const uint32_t endLonger = FirstBelow(prefix, a + 1, longer);
            const bool grown = prefix[endLonger] >= level.length;
            const uint32_t b = grown ? FirstBelow(prefix, endLonger + 1, level.length) : endLonger;
            const KestruvanRunSpan* spans = nullptr;
            const KestruvanRunSpan* spansEnd = nullptr;
            KestruvanRunSpansFor(runs, src + positions[a], level.length, &spans, &spansEnd);
            if (b - a >= 2 || spans != spansEnd) {
                const Entries stretch = {positions + a, ranks + a};
                if (grown && !SortByPosition(stretch, b - a, scratch))
                    return false;
                /* The parse asks for the nearest admissible occurrence
                 * alone: in a stretch that neither grew nor gained spans,
                 * it is the one the longer length found, unless a shorter
                 * least distance lets a nearer one in. */
                if (output.tokens != nullptr) {
                    ScanStretch(src, stretch, b - a, level, output.tokens, spans, spansEnd);
                } else if (l == 0 || grown || spans != spansEnd) {
                    KestruvanScanParseStretch(stretch.position, stretch.rank, b - a, level.length, UINT32_MAX,
                                              output.matchWords, spans, spansEnd);
                } else if (KestruvanLeastDistance(level.length) < KestruvanLeastDistance(longer)) {
                    KestruvanScanParseStretch(stretch.position, stretch.rank, b - a, level.length,
                                              KestruvanLeastDistance(longer), output.matchWords, nullptr, nullptr);
                }
            }
            a = b;
        }
        longer = level.length;
    }
    return true;
}
