/*
 * parse_matches.cpp - the shortest-path parse's match words, and the
 * distances of the matches it takes.
 *
 * The words of the positions the match index sorts come from its groups: for
 * each length, longest first, a stretch of positions sharing that many bytes
 * is walked in position order, and at each position the nearest member (or
 * run position) at least the least distance back is the nearest admissible
 * occurrence. Each token size whose reach holds it takes this length as its
 * longest, once: later, shorter lengths only come nearer.
 *
 * The last 33 positions are not sorted by the index (they have fewer than 34
 * bytes after them); at most 30 of them can start a match. One scan back over
 * the input finds their occurrences, every position tested against a small
 * filter of their first four bytes.
 *
 * After the parse, the matches it took need distances: D3 and D4 are in the
 * words; a length within L2 is looked for again among the 4,095 positions
 * before it, through a hash chain over that window, in slices of the input
 * on all threads.
 */
#include "parse/parse_matches.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "common/bytes.h"
#include "common/threads.h"
#include "format/tokens.h"
#include "index/match_index.h"

namespace kestruvan {
namespace {

/* The shortest match. */
constexpr uint32_t kShortest = 4;

/* The token sizes, as bits of a settled mask, whose reach holds distance d. */
inline uint32_t SizesReaching(uint32_t d)
{
    return d <= MaxDistance(2) ? 7u : d <= MaxDistance(3) ? 6u : d <= MaxDistance(4) ? 4u : 0u;
}

/* The fields of a word (parse_matches.h) of the token sizes `sizes` (bits 0,
 * 1, 2 for 2, 3, 4 bytes) settled at length code `code`, distance d. */
inline uint64_t Fields(uint32_t sizes, uint64_t code, uint64_t d)
{
    return ((sizes & 1) ? code : 0) | ((sizes & 2) ? (code | d << 4) << 8 : 0) |
           ((sizes & 4) ? (code | d << 4) << 32 : 0);
}

/* Writes those fields into the word at `word`, leaving the others. */
inline void Settle(uint64_t* word, uint32_t sizes, uint64_t code, uint64_t d)
{
    uint8_t* const b = reinterpret_cast<uint8_t*>(word);
    const uint64_t fields = Fields(sizes, code, d);
    if (sizes == 7) {
        StoreLE(b, fields, 8);
        return;
    }
    if (sizes & 4)
        StoreLE(b + 4, fields >> 32, 4);
    if (sizes & 2)
        StoreLE(b + 1, fields >> 8, 3);
    if (sizes & 1)
        b[0] = static_cast<uint8_t>(fields);
}

/* The word of a position from the nearest admissible distance of each
 * length (by level; 0: none). */
uint64_t WordFromNearest(const uint32_t* nearest)
{
    uint64_t word = 0;
    uint32_t settled = 0;
    for (uint32_t level = 0; level < kLengthCount; level++) {
        if (nearest[level] == 0)
            continue;
        const uint32_t sizes = SizesReaching(nearest[level]) & ~settled;
        word |= Fields(sizes, LengthCode(level), nearest[level]);
        settled |= sizes;
    }
    return word;
}

/*
 * The last positions, [first, n - 4], which the index does not sort: for
 * each, the nearest admissible occurrence of every length that fits before
 * the end, from a scan back over the input. The scan goes in waves of one
 * segment per thread, nearest first, each segment on its own and merged
 * nearest first after the wave, until every length of every such position
 * has its occurrence or the farthest reach is passed. A position tested
 * against the filter of their first 4 bytes, or of their first 8 for those
 * whose lengths below 8 are all found, rarely goes further.
 */
constexpr uint32_t kMostTails = KESTRUVAN_LITERAL_TAIL + 1;
constexpr uint32_t kTailSegment = uint32_t{1} << 20;

struct Tail {
    uint32_t position;
    uint32_t key4;
    uint64_t key8;
    uint32_t longest;  /* the longest length that fits before the end */
    bool wide;         /* only lengths of 8 and more are missing: filtered on 8 bytes */
    uint32_t nearest[kLengthCount];
};

struct TailScan {
    const uint8_t* src;
    uint32_t n;
    Tail tails[kMostTails];
    uint32_t count;
    uint64_t filter4[1024];
    uint64_t filter8[1024];
    uint32_t hi;    /* the wave's segments end here, the nearest first */
    uint32_t stop;  /* nothing before it is in reach */
    uint32_t found[64][kMostTails][kLengthCount]; /* per segment of a wave */
};

inline uint32_t Hash16(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 48); }
inline bool InFilter(const uint64_t* filter, uint32_t h) { return (filter[h >> 6] >> (h & 63) & 1) != 0; }

/* Whether a length of the tail still wants its occurrence. */
inline bool Missing(const Tail& t, uint32_t level)
{
    return t.nearest[level] == 0 && kLengths[level] <= t.longest;
}

void ScanTailSegment(void* context, size_t segment, unsigned)
{
    TailScan& scan = *static_cast<TailScan*>(context);
    uint32_t (&found)[kMostTails][kLengthCount] = scan.found[segment];
    std::memset(found, 0, sizeof found);
    const uint64_t back = uint64_t{segment} * kTailSegment;
    if (back >= scan.hi - scan.stop)
        return;
    const uint32_t hi = static_cast<uint32_t>(scan.hi - back);
    const uint32_t lo = std::max(scan.stop, hi > kTailSegment ? hi - kTailSegment : 0);
    const uint8_t* const src = scan.src;
    const uint32_t farthest = MaxDistance(4);
    for (uint32_t q = hi; q-- > lo;) {
        const uint32_t key4 = Load32(src + q);
        const bool has8 = q + 8 <= scan.n;
        const uint64_t key8 = has8 ? Load64(src + q) : 0;
        if (!InFilter(scan.filter4, Hash16(key4)) && !(has8 && InFilter(scan.filter8, Hash16(key8))))
            continue;
        for (uint32_t i = 0; i < scan.count; i++) {
            const Tail& t = scan.tails[i];
            if (q >= t.position || (t.wide ? !has8 || t.key8 != key8 : t.key4 != key4))
                continue;
            const uint32_t d = t.position - q;
            if (d > farthest)
                continue;
            uint32_t common = kShortest;
            while (common < t.longest && src[q + common] == src[t.position + common])
                common++;
            for (uint32_t level = 0; level < kLengthCount; level++) {
                const uint32_t length = kLengths[level];
                if (length <= common && Missing(t, level) && found[i][level] == 0 &&
                    d >= LeastDistance(length))
                    found[i][level] = d;
            }
        }
    }
}

bool TailWords(const uint8_t* src, uint32_t n, uint32_t first, unsigned threads, uint64_t* words)
{
    if (n < kShortest || first > n - kShortest)
        return true;
    TailScan* scan = static_cast<TailScan*>(std::malloc(sizeof(TailScan)));
    if (scan == nullptr)
        return false;
    scan->src = src;
    scan->n = n;
    scan->count = 0;
    for (uint32_t t = first; t + kShortest <= n && scan->count < kMostTails; t++) {
        Tail& tail = scan->tails[scan->count++];
        tail.position = t;
        tail.key4 = Load32(src + t);
        tail.longest = std::min<uint32_t>(KESTRUVAN_MAX_MATCH_LENGTH, n - t);
        tail.key8 = tail.longest >= 8 ? Load64(src + t) : 0;
        std::fill(tail.nearest, tail.nearest + kLengthCount, 0u);
    }
    const uint32_t last = scan->tails[scan->count - 1].position;
    scan->stop = last > MaxDistance(4) ? last - MaxDistance(4) : 0;
    scan->hi = last;
    /* No more segments than the reach back holds: a small input is one. */
    const uint64_t reach = uint64_t{scan->hi} - scan->stop;
    const unsigned segments =
        static_cast<unsigned>(std::clamp<uint64_t>(std::min<uint64_t>(threads, reach / kTailSegment + 1), 1, 64));
    while (scan->hi > scan->stop) {
        /* The filters of what is still missing. */
        std::memset(scan->filter4, 0, sizeof scan->filter4);
        std::memset(scan->filter8, 0, sizeof scan->filter8);
        bool any = false;
        for (uint32_t i = 0; i < scan->count; i++) {
            Tail& t = scan->tails[i];
            bool missingShort = false;
            bool missingAny = false;
            for (uint32_t level = 0; level < kLengthCount; level++) {
                missingAny |= Missing(t, level);
                missingShort |= Missing(t, level) && kLengths[level] < 8;
            }
            t.wide = missingAny && !missingShort;
            if (!missingAny)
                continue;
            any = true;
            const uint32_t h = t.wide ? Hash16(t.key8) : Hash16(t.key4);
            uint64_t* filter = t.wide ? scan->filter8 : scan->filter4;
            filter[h >> 6] |= uint64_t{1} << (h & 63);
        }
        if (!any)
            break;
        RunTasks(segments, segments, ScanTailSegment, scan, nullptr, nullptr);
        for (unsigned seg = 0; seg < segments; seg++)
            for (uint32_t i = 0; i < scan->count; i++)
                for (uint32_t level = 0; level < kLengthCount; level++)
                    if (scan->tails[i].nearest[level] == 0)
                        scan->tails[i].nearest[level] = scan->found[seg][i][level];
        const uint64_t passed = uint64_t{segments} * kTailSegment;
        scan->hi = scan->hi - scan->stop > passed ? static_cast<uint32_t>(scan->hi - passed) : scan->stop;
    }
    for (uint32_t i = 0; i < scan->count; i++)
        StoreWord(words, scan->tails[i].position, WordFromNearest(scan->tails[i].nearest));
    std::free(scan);
    return true;
}

/* Matches are looked for again in slices of this many positions. */
constexpr uint32_t kSlice = uint32_t{1} << 20;
/* The hash chain over the last 4,096 positions. */
constexpr uint32_t kWindow = 4096;
constexpr uint32_t kHashBits = 16;
constexpr uint32_t kNone = UINT32_MAX;

struct NearScratch {
    uint32_t head[uint32_t{1} << kHashBits];
    uint32_t previous[kWindow];
};

struct NearJob {
    const uint8_t* src;
    uint32_t n;
    TakenMatch* matches;
    size_t count;
    NearScratch* scratch; /* one per worker */
};

void NearSlice(void* context, size_t slice, unsigned worker)
{
    const NearJob& job = *static_cast<const NearJob*>(context);
    const uint8_t* const src = job.src;
    const uint32_t begin = static_cast<uint32_t>(slice * kSlice);
    auto byPosition = [](const TakenMatch& m, uint32_t p) { return m.position < p; };
    TakenMatch* m = std::lower_bound(job.matches, job.matches + job.count, begin, byPosition);
    TakenMatch* const mEnd =
        std::lower_bound(m, job.matches + job.count, static_cast<uint32_t>(std::min<uint64_t>(job.n, uint64_t{begin} + kSlice)), byPosition);
    while (m != mEnd && (m->distanceLevel >> 4) != 0)
        m++;
    if (m == mEnd)
        return;

    NearScratch& s = job.scratch[worker];
    std::fill(s.head, s.head + (uint32_t{1} << kHashBits), kNone);
    const uint32_t from = m->position >= kWindow ? m->position - (kWindow - 1) : 0;
    for (uint32_t p = from; m != mEnd; p++) {
        const uint32_t key = Load32(src + p);
        const uint32_t h = (key * 2654435761u) >> (32 - kHashBits);
        if (p == m->position) {
            if ((m->distanceLevel >> 4) == 0) {
                const uint32_t level = m->distanceLevel & 15u;
                const uint32_t length = kLengths[level];
                const uint32_t least = LeastDistance(length);
                uint32_t found = 0;
                for (uint32_t c = s.head[h]; c != kNone && p - c < kWindow; c = s.previous[c % kWindow]) {
                    if (p - c >= least && Load32(src + c) == key &&
                        std::memcmp(src + c + 4, src + p + 4, length - 4) == 0) {
                        found = p - c;
                        break;
                    }
                }
                assert(found != 0);
                m->distanceLevel |= found << 4;
            }
            m++;
        }
        s.previous[p % kWindow] = s.head[h];
        s.head[h] = p;
    }
}

/*
 * One length over one stretch of the index: its positions share their first
 * kLengths[level] bytes and are sorted by position, with the run positions
 * that share them too. A position's mark has bit s - 2 set for each token
 * size s whose longest length is known there; the sizes whose reach holds
 * the nearest admissible occurrence are settled here, and their fields of
 * the position's word written. With `nearerThan` below UINT32_MAX the
 * stretch is the one a longer length saw, whose least distance was
 * nearerThan: only occurrences nearer than that can be new, and there are no
 * spans.
 */
void ScanParseStretch(const Stretch& stretch, uint32_t nearerThan, uint64_t* words)
{
    const uint32_t* const r = stretch.positions;
    uint8_t* const settled = stretch.marks;
    const uint32_t count = stretch.count;
    const RunSpan* const spans = stretch.spans;
    const RunSpan* const spansEnd = stretch.spansEnd;
    const uint32_t least = LeastDistance(kLengths[stretch.level]);
    const uint64_t code = LengthCode(stretch.level);
    if (nearerThan != UINT32_MAX) {
        /* Only a member less than nearerThan back can bring a nearer
         * occurrence, and then within 4,095 bytes: every size it lacks. */
        for (uint32_t i = 1; i < count; i++) {
            const uint32_t p = r[i];
            if (p - r[i - 1] >= nearerThan || settled[i] == KESTRUVAN_ALL_SIZES_SETTLED)
                continue;
            uint32_t j = i - 1;
            while (j > 0 && p - r[j] < least)
                j--;
            const uint32_t d = p - r[j];
            if (d < least || d >= nearerThan)
                continue;
            const uint32_t sizes = KESTRUVAN_ALL_SIZES_SETTLED & ~static_cast<uint32_t>(settled[i]);
            settled[i] = KESTRUVAN_ALL_SIZES_SETTLED;
            Settle(words + p, sizes, code, d);
        }
        return;
    }
    if (spans == spansEnd) {
        /* Without branches on the data, which would guess wrong half the
         * time: every member is weighed, and what it settles is logged,
         * then written (the words lie far apart; the stores wait for
         * nothing). The nearest admissible member is the one before, but
         * for members less than `least` back: at most least - 1 of them. */
        struct Pending {
            uint32_t position;
            uint32_t distance;
            uint32_t sizes;
        };
        constexpr uint32_t kLog = 256;
        Pending log[kLog];
        uint32_t logged = 0;
        auto flush = [&] {
            for (uint32_t k = 0; k < logged; k++)
                Settle(words + log[k].position, log[k].sizes, code, log[k].distance);
            logged = 0;
        };
        for (uint32_t i = 1; i < count; i++) {
            const uint32_t p = r[i];
            uint32_t j = i - 1;
            while (j > 0 && p - r[j] < least)
                j--;
            const uint32_t d = p - r[j];
            const uint32_t reach = d < least ? 0u : SizesReaching(d);
            const uint32_t sizes = reach & ~static_cast<uint32_t>(settled[i]);
            settled[i] = static_cast<uint8_t>(settled[i] | sizes);
            log[logged] = {p, d, sizes};
            logged += sizes != 0;
            if (logged == kLog)
                flush();
        }
        flush();
        return;
    }
    /* With spans: the first member may copy from a span before it. */
    uint32_t admissible = 0; /* r[0..admissible) lie at least `least` bytes back */
    const RunSpan* spanAdmissible = spans; /* the spans before it begin so far back */
    for (uint32_t i = 0; i < count; i++) {
        if (settled[i] == KESTRUVAN_ALL_SIZES_SETTLED)
            continue;
        const uint32_t p = r[i];
        while (admissible < i && r[admissible] + least <= p)
            admissible++;
        /* The nearest admissible occurrence, plus one (0: none). */
        uint32_t nearestPlusOne = admissible > 0 ? r[admissible - 1] + 1 : 0;
        while (spanAdmissible != spansEnd && spanAdmissible->begin + least <= p)
            spanAdmissible++;
        if (spanAdmissible != spans)
            nearestPlusOne = std::max(nearestPlusOne, std::min(spanAdmissible[-1].end - 1, p - least) + 1);
        if (nearestPlusOne == 0)
            continue;
        const uint32_t d = p - (nearestPlusOne - 1);
        const uint32_t sizes = SizesReaching(d) & ~static_cast<uint32_t>(settled[i]);
        if (sizes == 0)
            continue;
        settled[i] = static_cast<uint8_t>(settled[i] | sizes);
        Settle(words + p, sizes, code, d);
    }
}

/* The word of a run position: every length 8 bytes back or nearer. */
uint64_t RunMatchWord()
{
    uint32_t nearest[kLengthCount];
    for (uint32_t level = 0; level < kLengthCount; level++)
        nearest[level] = LeastDistance(kLengths[level]);
    return WordFromNearest(nearest);
}

void AnswerRuns(void* state, const RunSpan& span)
{
    uint64_t* const words = static_cast<uint64_t*>(state);
    const uint64_t word = RunMatchWord();
    for (uint32_t p = span.begin; p < span.end; p++)
        StoreWord(words, p, word);
}

/* The parse asks for the nearest admissible occurrence alone: in a stretch
 * that neither grew nor gained spans, it is the one the longer length found,
 * unless a shorter least distance lets a nearer one in. */
void AnswerStretch(void* state, const Stretch& stretch)
{
    uint64_t* const words = static_cast<uint64_t*>(state);
    if (stretch.level == 0 || stretch.grown || stretch.spans != stretch.spansEnd) {
        ScanParseStretch(stretch, UINT32_MAX, words);
        return;
    }
    const uint32_t least = LeastDistance(kLengths[stretch.level]);
    const uint32_t longerLeast = LeastDistance(kLengths[stretch.level - 1]);
    if (least < longerLeast)
        ScanParseStretch(stretch, longerLeast, words);
}

}  // namespace

bool BuildMatchWords(const uint8_t* src, uint32_t n, unsigned threads, const IndexTuning& tuning,
                     Kestruvan_ProgressFunction* progress, void* progressOpaque, uint64_t* words)
{
    const IndexConsumer consumer = {words, 0, AnswerRuns, AnswerStretch};
    if (!WalkMatchIndex(src, n, threads, tuning, consumer, progress, progressOpaque))
        return false;

    /* The index sorts the positions p + 33 < n, when there are two or more. */
    const uint32_t sorted = n > KESTRUVAN_LITERAL_TAIL + 1 ? n - KESTRUVAN_LITERAL_TAIL : 0;
    return TailWords(src, n, sorted, threads == 0 ? AvailableThreads() : threads, words);
}

bool FindNearDistances(const uint8_t* src, uint32_t n, unsigned threads, TakenMatch* matches,
                       size_t count)
{
    if (count == 0)
        return true;
    if (threads == 0)
        threads = AvailableThreads();
    const size_t slices = (uint64_t{n} + kSlice - 1) / kSlice;
    threads = static_cast<unsigned>(std::min<size_t>(threads, slices));
    NearScratch* scratch = static_cast<NearScratch*>(std::malloc(threads * sizeof(NearScratch)));
    if (scratch == nullptr)
        return false;
    NearJob job{src, n, matches, count, scratch};
    RunTasks(threads, slices, NearSlice, &job, nullptr, nullptr);
    std::free(scratch);
    return true;
}

}  // namespace kestruvan
