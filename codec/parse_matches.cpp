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
#include "parse_matches.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "group_levels.h"
#include "kestruvan_internal.h"
#include "task_threads.h"

namespace {

/* The shortest match. */
constexpr uint32_t kShortest = 4;

inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* The token sizes, as bits of a settled mask, whose reach holds distance d. */
inline uint32_t SizesReaching(uint32_t d)
{
    return d <= KestruvanMaxDistance(2) ? 7u : d <= KestruvanMaxDistance(3) ? 6u : d <= KestruvanMaxDistance(4) ? 4u : 0u;
}

/* The bytes of `value` at `at`, least significant first. */
inline void StoreLittle(uint8_t* at, uint64_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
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
        StoreLittle(b, fields, 8);
        return;
    }
    if (sizes & 4)
        StoreLittle(b + 4, fields >> 32, 4);
    if (sizes & 2)
        StoreLittle(b + 1, fields >> 8, 3);
    if (sizes & 1)
        b[0] = static_cast<uint8_t>(fields);
}

/* The word of a position from the nearest admissible distance of each
 * length (by level; 0: none). */
uint64_t WordFromNearest(const uint32_t* nearest)
{
    uint64_t word = 0;
    uint32_t settled = 0;
    for (uint32_t level = 0; level < KESTRUVAN_LENGTH_COUNT; level++) {
        if (nearest[level] == 0)
            continue;
        const uint32_t sizes = SizesReaching(nearest[level]) & ~settled;
        word |= Fields(sizes, KestruvanLengthCode(level), nearest[level]);
        settled |= sizes;
    }
    return word;
}

/*
 * The words of positions [first, n - 4] (n >= 4): for each, the nearest
 * admissible occurrence of every length that fits before the end, from one
 * scan back over the input that stops when each has all its lengths or
 * nothing nearer than the farthest reach is left.
 */
void TailWords(const uint8_t* src, uint32_t n, uint32_t first, uint64_t* words)
{
    if (n < kShortest || first > n - kShortest)
        return;
    struct Tail {
        uint32_t position;
        uint32_t key;
        uint32_t longest; /* the longest length that fits before the end */
        uint32_t missing; /* lengths up to it without an occurrence yet */
        uint32_t nearest[KESTRUVAN_LENGTH_COUNT];
    };
    constexpr uint32_t kMost = KESTRUVAN_LITERAL_TAIL + 1;
    Tail tails[kMost];
    uint32_t count = 0;
    uint64_t filter[1024] = {};
    auto hash = [](uint32_t key) { return (key * 2654435761u) >> 16; };
    for (uint32_t t = first; t + kShortest <= n && count < kMost; t++) {
        Tail& tail = tails[count++];
        tail.position = t;
        tail.key = Load32(src + t);
        tail.longest = std::min<uint32_t>(KESTRUVAN_MAX_MATCH_LENGTH, n - t);
        tail.missing = 0;
        for (uint32_t level = 0; level < KESTRUVAN_LENGTH_COUNT; level++) {
            tail.nearest[level] = 0;
            tail.missing += kKestruvanLengths[level] <= tail.longest;
        }
        const uint32_t h = hash(tail.key);
        filter[h >> 6] |= uint64_t{1} << (h & 63);
    }
    uint32_t open = count;
    const uint32_t last = tails[count - 1].position;
    const uint32_t farthest = KestruvanMaxDistance(4);
    const uint32_t stop = last > farthest ? last - farthest : 0;
    for (uint32_t q = last; q-- > stop && open != 0;) {
        const uint32_t key = Load32(src + q);
        const uint32_t h = hash(key);
        if ((filter[h >> 6] >> (h & 63) & 1) == 0)
            continue;
        for (uint32_t i = 0; i < count; i++) {
            Tail& tail = tails[i];
            if (tail.missing == 0 || q >= tail.position || tail.key != key)
                continue;
            const uint32_t d = tail.position - q;
            if (d > farthest) {
                tail.missing = 0;
                open--;
                continue;
            }
            uint32_t common = kShortest;
            while (common < tail.longest && src[q + common] == src[tail.position + common])
                common++;
            for (uint32_t level = 0; level < KESTRUVAN_LENGTH_COUNT; level++) {
                const uint32_t length = kKestruvanLengths[level];
                if (length <= common && tail.nearest[level] == 0 && d >= KestruvanLeastDistance(length)) {
                    tail.nearest[level] = d;
                    tail.missing--;
                }
            }
            open -= tail.missing == 0;
        }
    }
    for (uint32_t i = 0; i < count; i++)
        KestruvanStoreWord(words, tails[i].position, WordFromNearest(tails[i].nearest));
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
    const uint8_t* want;
    uint64_t* words;
    NearScratch* scratch; /* one per worker */
};

/* Whether the match at p (want byte w) copies from within 4,095 bytes. */
inline bool IsNear(uint32_t w, uint64_t word)
{
    return KestruvanLengthCode((w & 15u) - 1) <= KestruvanWordCode(word, 2);
}

/* The distance of a match of level `level` whose length lies beyond L2. */
inline uint32_t FarDistance(uint32_t level, uint64_t word)
{
    const uint32_t code = KestruvanLengthCode(level);
    assert(code > KestruvanWordCode(word, 2) && code <= KestruvanWordCode(word, 4));
    return code <= KestruvanWordCode(word, 3) ? KestruvanWordDistance3(word) : KestruvanWordDistance4(word);
}

void NearSlice(void* context, size_t slice, unsigned worker)
{
    const NearJob& job = *static_cast<const NearJob*>(context);
    const uint8_t* const src = job.src;
    const uint32_t begin = static_cast<uint32_t>(slice * kSlice);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(job.n, uint64_t{begin} + kSlice));

    /* Without a near match in the slice, the words are all it takes. */
    bool anyNear = false;
    for (uint32_t p = begin; p < end && !anyNear; p++) {
        const uint32_t w = job.want[p] & 15u;
        anyNear = w != 0 && IsNear(w, KestruvanLoadWord(job.words, p));
    }
    if (!anyNear) {
        for (uint32_t p = begin; p < end; p++) {
            const uint32_t w = job.want[p] & 15u;
            if (w != 0)
                job.words[p] = FarDistance(w - 1, KestruvanLoadWord(job.words, p));
        }
        return;
    }

    NearScratch& s = job.scratch[worker];
    std::fill(s.head, s.head + (uint32_t{1} << kHashBits), kNone);
    const uint32_t from = begin >= kWindow ? begin - (kWindow - 1) : 0;
    const uint32_t lastKey = job.n - kShortest; /* the last position with four bytes */
    for (uint32_t p = from; p < end && p <= lastKey; p++) {
        const uint32_t key = Load32(src + p);
        const uint32_t h = (key * 2654435761u) >> (32 - kHashBits);
        const uint32_t w = p >= begin ? job.want[p] & 15u : 0;
        if (w != 0 && !IsNear(w, KestruvanLoadWord(job.words, p))) {
            job.words[p] = FarDistance(w - 1, KestruvanLoadWord(job.words, p));
        } else if (w != 0) {
            const uint32_t length = kKestruvanLengths[w - 1];
            const uint32_t least = KestruvanLeastDistance(length);
            uint32_t found = 0;
            for (uint32_t c = s.head[h]; c != kNone && p - c < kWindow; c = s.previous[c % kWindow]) {
                if (p - c >= least && Load32(src + c) == key &&
                    std::memcmp(src + c + 4, src + p + 4, length - 4) == 0) {
                    found = p - c;
                    break;
                }
            }
            assert(found != 0);
            job.words[p] = found;
        }
        s.previous[p % kWindow] = s.head[h];
        s.head[h] = p;
    }
}

}  // namespace

void KestruvanScanParseStretch(const uint32_t* r, uint8_t* settled, uint32_t count, uint32_t length,
                               uint64_t* words, const KestruvanRunSpan* spans, const KestruvanRunSpan* spansEnd)
{
    const uint32_t least = KestruvanLeastDistance(length);
    uint32_t level = 0;
    while (kKestruvanLengths[level] != length)
        level++;
    const uint64_t code = KestruvanLengthCode(level);
    const bool withSpans = spans != spansEnd;
    /* Without spans the first position has nothing before it. */
    const uint32_t from = withSpans ? 0 : 1;

    uint32_t admissible = 0; /* r[0..admissible) lie at least `least` bytes back */
    const KestruvanRunSpan* spanAdmissible = spans; /* the spans before it begin so far back */
    for (uint32_t i = from; i < count; i++) {
        if (settled[i] == KESTRUVAN_ALL_SIZES_SETTLED)
            continue;
        const uint32_t p = r[i];
        while (admissible < i && r[admissible] + least <= p)
            admissible++;
        /* The nearest admissible occurrence, plus one (0: none). */
        uint32_t nearestPlusOne = admissible > 0 ? r[admissible - 1] + 1 : 0;
        if (withSpans) {
            while (spanAdmissible != spansEnd && spanAdmissible->begin + least <= p)
                spanAdmissible++;
            if (spanAdmissible != spans)
                nearestPlusOne = std::max(nearestPlusOne, std::min(spanAdmissible[-1].end - 1, p - least) + 1);
        }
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

uint64_t KestruvanRunMatchWord()
{
    uint32_t nearest[KESTRUVAN_LENGTH_COUNT];
    for (uint32_t level = 0; level < KESTRUVAN_LENGTH_COUNT; level++)
        nearest[level] = KestruvanLeastDistance(kKestruvanLengths[level]);
    return WordFromNearest(nearest);
}

bool BuildMatchWords(const uint8_t* src, uint32_t n, unsigned threads, const KestruvanIndexTuning& tuning,
                     KestruvanProgressFunction* progress, void* progressOpaque, uint64_t* words)
{
    if (!KestruvanIndexMatchWords(src, n, threads, tuning, progress, progressOpaque, words))
        return false;
    /* The index sorts the positions p + 33 < n, when there are two or more. */
    const uint32_t sorted = n > KESTRUVAN_LITERAL_TAIL + 1 ? n - KESTRUVAN_LITERAL_TAIL : 0;
    TailWords(src, n, sorted, words);
    return true;
}

bool FindNearDistances(const uint8_t* src, uint32_t n, unsigned threads, const uint8_t* want, uint64_t* words)
{
    if (n == 0)
        return true;
    if (threads == 0)
        threads = KestruvanAvailableThreads();
    const size_t slices = (uint64_t{n} + kSlice - 1) / kSlice;
    threads = static_cast<unsigned>(std::min<size_t>(threads, slices));
    NearScratch* scratch = static_cast<NearScratch*>(std::malloc(threads * sizeof(NearScratch)));
    if (scratch == nullptr)
        return false;
    NearJob job{src, n, want, words, scratch};
    KestruvanRunTasks(threads, slices, NearSlice, &job, nullptr, nullptr);
    std::free(scratch);
    return true;
}
