/*
 * indexed_finder.cpp - the indexed match finder: every position's match token
 * computed up front from the match index, on every core the process may use,
 * then read back in constant time.
 *
 * The sliding-window finder asks a first-occurrence search up to 28 times per
 * position, over windows of up to 256 MiB; that is exact but far too slow for
 * real files. This finder computes the very same answers from the index's
 * stretches instead of scanning windows (no probe looks further than 24
 * bytes).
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
 * How. Each stretch of one length, sorted by position, is walked once, left
 * to right, with one pointer for q* and one forward-moving pointer per window
 * for its first occurrence. The rank (place in the table) of the best probe
 * found so far is the position's mark in the index, so a candidate is weighed
 * without touching the token table, and positions that no probe of the
 * current length can improve are passed over; the table is written only when
 * a position gains. The 24-byte anchor matters only where an occurrence lies
 * less than 24 bytes back, and is asked of the substring search only then,
 * once per stretch (all its positions share the needle).
 *
 * Memory: the token table, 4 bytes a searchable position, beside the index's
 * own (doc/memory.md).
 */
#include <algorithm>
#include <cstdlib>

#include "Skerrow_Tollbarrow_BailOut.h"
#include "anchor.h"
#include "encode/encoder.h"
#include "encode/probe_table.h"
#include "format/tokens.h"
#include "index/match_index.h"
#include "index/tuning.h"

namespace kestruvan {

struct MatchIndex {
    uint32_t* tokens;    /* by position; 0: no match */
    uint32_t tokenCount; /* positions with an answer: the searchable ones */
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

struct LevelTable {
    NeedleLevel levels[kLengthCount];
};

constexpr LevelTable MakeLevels()
{
    LevelTable t{};
    uint32_t count = 0;
    for (uint32_t length = KESTRUVAN_MAX_MATCH_LENGTH; length > 0; length--) {
        NeedleLevel level{length, 0, {}};
        for (uint32_t r = 0; r < KESTRUVAN_PROBE_COUNT; r++) {
            const Probe& probe = kProbes[r];
            if (probe.needleLength == length)
                level.windows[level.windowCount++] = {kWindowReach[probe.window], probe.nibble, r + 1};
        }
        if (level.windowCount != 0)
            t.levels[count++] = level;
    }
    return t;
}

constexpr LevelTable kLevelTable = MakeLevels();
/* A run position's answer: the first probe of the table, 24 bytes in the
 * nearest window, whose start lies KESTRUVAN_RUN_BEFORE - 1 back. */
static_assert(kLevelTable.levels[0].windows[0].rank == 1 &&
              kLevelTable.levels[0].windows[0].reach == KESTRUVAN_REACH_4K);
static_assert(KESTRUVAN_RUN_BEFORE == KESTRUVAN_REACH_4K + 1 && KESTRUVAN_RUN_AFTER == KESTRUVAN_MAX_MATCH_LENGTH);
/* The needle lengths are the format's match lengths, the index's levels. */
constexpr bool SameLengths()
{
    for (uint32_t l = 0; l < kLengthCount; l++)
        if (kLevelTable.levels[l].length != kLengths[l])
            return false;
    return true;
}
static_assert(SameLengths());


/* Rank of a position no probe has found anything for: above every probe. */
constexpr uint8_t kNoMatchRank = KESTRUVAN_PROBE_COUNT + 1;

/* A run position's answer: the first probe of the table, 24 bytes in the
 * nearest window, whose start lies KESTRUVAN_RUN_BEFORE - 1 back. */
static_assert(kLevelTable.levels[0].windows[0].rank == 1 &&
              kLevelTable.levels[0].windows[0].reach == KESTRUVAN_REACH_4K);
static_assert(KESTRUVAN_RUN_BEFORE == KESTRUVAN_REACH_4K + 1 && KESTRUVAN_RUN_AFTER == KESTRUVAN_MAX_MATCH_LENGTH);
constexpr uint32_t kRunToken = (KESTRUVAN_REACH_4K << 4) | kLevelTable.levels[0].windows[0].nibble;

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

/*
 * One needle length over one stretch of positions sharing their first
 * `level.length` bytes, sorted by position, and the run spans that stand in
 * it: every position of a span is an
 * occurrence too, so each pointer into the stretch has a twin in the spans,
 * and the nearer (or first) of the two is taken.
 */
void ScanStretch(const Stretch& s, uint32_t* tokens)
{
    const uint8_t* const src = s.src;
    const NeedleLevel& level = kLevelTable.levels[s.level];
    const uint32_t count = s.count;
    const RunSpan* const spans = s.spans;
    const RunSpan* const spansEnd = s.spansEnd;
    const uint32_t n = level.length;
    const uint32_t* r = s.positions;
    uint8_t* const rank = s.marks;
    const bool withSpans = spans != spansEnd;
    /* Without spans the first position has nothing before it. */
    const uint32_t from = withSpans ? 0 : 1;

    /* A position whose best so far ranks above every window of this length
     * is passed over; the pointers catch up lazily, as they only move
     * forward with p. */
    const uint32_t bestHere = level.windows[0].rank;
    bool anyOpen = false;
    for (uint32_t i = from; i < count; i++)
        anyOpen |= rank[i] >= bestHere;
    if (!anyOpen)
        return;

    uint32_t firstInWindow[4] = {0, 0, 0, 0};
    uint32_t admissible = 0; /* r[0..admissible) lie at least n bytes back */
    uint32_t anchorEnd = 0;  /* 0 until needed */
    /* The spans' twins: the first span ending after each window's start;
     * the spans before spanAdmissible begin at least n bytes back; the first
     * span ending after p - n + 1. */
    const RunSpan* spanFirst[4] = {spans, spans, spans, spans};
    const RunSpan* spanAdmissible = spans;
    const RunSpan* spanClose = spans;
    for (uint32_t i = from; i < count; i++) {
        if (rank[i] < bestHere)
            continue;
        const uint32_t p = r[i];
        while (admissible < i && r[admissible] + n <= p)
            admissible++;
        const uint32_t base = WindowBase(p);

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
        if (rank[i] < window.rank)
            continue;
        const uint32_t start = WindowStart(p, base, window.reach);
        uint32_t& first = firstInWindow[chosen];
        while (r[first] < start)
            first++;
        uint32_t found = r[first];
        if (withSpans) {
            const RunSpan*& span = spanFirst[chosen];
            while (span != spansEnd && span->end <= start)
                span++;
            if (span != spansEnd)
                found = std::min(found, std::max(span->begin, start));
        }
        rank[i] = static_cast<uint8_t>(window.rank);
        tokens[p] = ((p - found) << 4) | window.nibble;
    }
}

void AnswerRuns(void* state, const RunSpan& span)
{
    uint32_t* tokens = static_cast<MatchIndex*>(state)->tokens;
    std::fill(tokens + span.begin, tokens + span.end, kRunToken);
}

void AnswerStretch(void* state, const Stretch& stretch)
{
    ScanStretch(stretch, static_cast<MatchIndex*>(state)->tokens);
}

}  // namespace

MatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads,
                            Kestruvan_ProgressFunction* progress, void* progressOpaque)
{
    return BuildMatchIndexTuned(src, srcLen, threads, kIndexTuning, progress, progressOpaque);
}

MatchIndex* BuildMatchIndexTuned(const uint8_t* src, uint32_t srcLen, unsigned threads, const IndexTuning& tuning,
                                 Kestruvan_ProgressFunction* progress, void* progressOpaque)
{
    MatchIndex* index = static_cast<MatchIndex*>(malloc(sizeof *index));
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
    if (index->tokens == nullptr) {
        FreeMatchIndex(index);
        return nullptr;
    }
    const IndexConsumer consumer = {index, kNoMatchRank, AnswerRuns, AnswerStretch};
    if (!WalkMatchIndex(src, srcLen, threads, tuning, consumer, progress, progressOpaque)) {
        FreeMatchIndex(index);
        return nullptr;
    }
    index->tokenCount = searchable;
    return index;
}

void FreeMatchIndex(MatchIndex* index)
{
    if (index == nullptr)
        return;
    free(index->tokens);
    free(index);
}

void IndexedMatchFinder(void* finderState, const uint8_t* src, uint32_t position, uint32_t* tokenSize,
                        uint32_t* tokenValue, uint32_t* matchLength)
{
    (void)src;
    const MatchIndex* index = static_cast<const MatchIndex*>(finderState);
    *tokenSize = 0;
    *tokenValue = 0;
    *matchLength = 0;
    if (position >= index->tokenCount)
        return;
    const uint32_t token = index->tokens[position];
    if (token == 0)
        return;
    const uint32_t nibble = token & 15;
    *tokenSize = TokenSize(nibble);
    *tokenValue = token;
    *matchLength = MatchLength(nibble);
}

}  // namespace kestruvan
