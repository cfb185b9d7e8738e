/*
 * parse_matches.cpp - nearest earlier occurrences for the shortest-path
 * parse, from one suffix array.
 *
 * In suffix order the positions that share their first N bytes form one
 * contiguous stretch, for every N at once. The array is cut into groups that
 * share their first 4 bytes (the shortest match); each group is copied out
 * and handled alone, with the common-prefix lengths of neighbours (capped at
 * 24) beside it. For each length from 24 down to 4 every stretch of equal
 * N-byte prefixes is sorted by position, and then the nearest admissible
 * earlier occurrence of each member is the nearest member before it at
 * least min(N, 8) bytes back: the copy must not start inside the match
 * unless it lies at least 8 bytes back. Stretches of a shorter length are
 * unions of neighbouring stretches of the longer one, already sorted, so
 * after the first length a sort is a merge of sorted runs.
 *
 * Each entry is a 64-bit word, the position above and the caller's 16 bits
 * below, so what a position has gathered travels with it through the sorts
 * and the result is written once per position, not once per length.
 *
 * The suffix array and the common prefixes stay as built (the groups are
 * copied), so the second pass, for the distances, walks the same groups
 * again, and only as far as the shortest length it is asked for.
 *
 * Memory: the suffix array and the common prefixes, 5 bytes a byte; per
 * group, the entries and a merge buffer (8 bytes an entry each), reused from
 * group to group.
 */
#include "parse_matches.h"

#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Kestruvan_Lumbrel.h"

struct KestruvanParseIndex {
    const uint8_t* src;
    uint32_t n;
    int32_t* sa;
    uint8_t* lcp; /* lcp[r]: common prefix of the suffixes at ranks r - 1 and r, capped at 24 */
};

namespace {

constexpr uint32_t kShortest = 4;
constexpr uint32_t kLongest = 24;

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* Common prefix of the suffixes at a and b, capped at 24 and at the end of
 * the input. */
inline uint32_t CommonPrefix(const uint8_t* src, uint32_t n, uint32_t a, uint32_t b)
{
    const uint32_t room = n - std::max(a, b);
    if (room >= kLongest) {
        for (uint32_t k = 0; k < kLongest; k += 8) {
            const uint64_t x = Load64(src + a + k) ^ Load64(src + b + k);
            if (x != 0)
                return k + (static_cast<uint32_t>(__builtin_ctzll(x)) >> 3);
        }
        return kLongest;
    }
    uint32_t k = 0;
    while (k < room && src[a + k] == src[b + k])
        k++;
    return k;
}

/* A growable buffer whose contents need not survive growing. */
template <typename T>
struct Scratch {
    T* data = nullptr;
    size_t capacity = 0;
    bool Reserve(size_t count)
    {
        if (count <= capacity)
            return true;
        const size_t want = std::max(count, capacity + capacity / 2);
        std::free(data);
        data = static_cast<T*>(std::malloc(want * sizeof(T)));
        capacity = data != nullptr ? want : 0;
        return data != nullptr;
    }
    ~Scratch() { std::free(data); }
};

inline uint32_t PositionOf(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }

/* Merges the sorted [i, iEnd) (a copy) and [j, jEnd) into out, which ends
 * where [j, jEnd) ends and may overlap it (out never overtakes j), without
 * branches on the data: on real data which side comes next is a coin toss. */
inline void MergeTwoInto(const uint64_t* i, const uint64_t* iEnd, const uint64_t* j, const uint64_t* jEnd,
                         uint64_t* out)
{
    while (i != iEnd && j != jEnd) {
        const uint64_t x = *i;
        const uint64_t y = *j;
        const bool right = y < x;
        *out++ = right ? y : x;
        i += !right;
        j += right;
    }
    while (i != iEnd)
        *out++ = *i++;
}

/* The start of the run `k` runs after the one starting at `pos` (or count). */
inline uint32_t SkipRuns(const uint8_t* prefix, uint32_t count, uint32_t longer, uint32_t pos, uint32_t k)
{
    for (; k > 0 && pos < count; k--) {
        pos++;
        while (pos < count && prefix[pos] >= longer)
            pos++;
    }
    return pos;
}

/*
 * Sorts e[0..count) by position, where it is made of runs already sorted:
 * a run ends before each t with prefix[t] < longer (prefix[0] is ignored).
 * Runs are merged pairwise in place, through a buffer for the part of the
 * left run that moves; the run bounds are read off the prefixes again on
 * each pass rather than kept.
 */
void MergeRuns(uint64_t* e, uint32_t count, const uint8_t* prefix, uint32_t longer, uint64_t* buffer)
{
    uint32_t runs = 1;
    for (uint32_t t = 1; t < count; t++)
        runs += prefix[t] < longer;
    if (runs == 1)
        return;
    if (runs * 4 > count) {
        /* Mostly runs of one or two: a plain sort beats many merge passes. */
        std::sort(e, e + count);
        return;
    }
    for (uint32_t width = 1; width < runs; width *= 2) {
        uint32_t a = 0;
        while (a < count) {
            const uint32_t m = SkipRuns(prefix, count, longer, a, width);
            const uint32_t b = SkipRuns(prefix, count, longer, m, width);
            if (m < b && e[m - 1] > e[m]) {
                /* Only what interleaves moves: the left part's head that
                 * precedes the whole right part, and the right part's tail
                 * that follows the whole left part, stay where they are. */
                uint64_t* const left = std::upper_bound(e + a, e + m, e[m]);
                uint64_t* const end = std::lower_bound(e + m, e + b, e[m - 1]);
                const size_t copied = static_cast<size_t>(e + m - left);
                std::memcpy(buffer, left, copied * sizeof(uint64_t));
                MergeTwoInto(buffer, buffer + copied, e + m, end, left);
            }
            a = b;
        }
    }
}

/*
 * Visits every group of the suffix array. The low 16 bits of each entry
 * start as start(position); levels(entries, size) says how many lengths,
 * longest first, the group needs (0: none). For each of them and each
 * stretch of at least two positions sharing that many bytes, calls
 * visit(level, stretch, size) with the stretch sorted by position, keeping
 * the low bits as visit leaves them; done(entries, size) sees the group at
 * the end.
 */
/* Only the groups of `fewest` to `most` positions are visited; progress
 * counts the ranks passed, and tick, if not null, is called with it. */
struct GroupFilter {
    uint32_t fewest;
    uint32_t most;
};

template <typename Start, typename Levels, typename Visit, typename Done>
bool GroupsIn(const KestruvanParseIndex* index, uint32_t first, uint32_t last, GroupFilter filter, Start start,
              Levels levels, Visit visit, Done done, std::atomic<uint64_t>* progress, KestruvanParseTick* tick,
              void* tickState)
{
    const uint32_t n = last;
    const int32_t* const sa = index->sa;
    const uint8_t* const lcp = index->lcp;
    Scratch<uint64_t> entries;
    Scratch<uint64_t> buffer;
    uint32_t reported = first;

    uint32_t a = first;
    while (a < n) {
        /* The group: ranks a..b whose neighbours share at least 4 bytes. */
        uint32_t b = a + 1;
        while (b < n && lcp[b] >= kShortest)
            b++;
        const uint32_t count = b - a;
        if (count >= 2 && count >= filter.fewest && count <= filter.most) {
            if (!entries.Reserve(count))
                return false;
            uint64_t* const e = entries.data;
            for (uint32_t t = 0; t < count; t++) {
                const uint32_t p = static_cast<uint32_t>(sa[a + t]);
                e[t] = (static_cast<uint64_t>(p) << 32) | start(p);
            }
            const uint32_t levelCount = levels(e, count);
            if (levelCount != 0 && !buffer.Reserve(count))
                return false;
            const uint8_t* const pre = lcp + a;
            uint32_t longer = kLongest + 1;
            for (uint32_t level = 0; level < levelCount; level++) {
                const uint32_t length = kKestruvanLengths[level];
                uint32_t s = 0;
                while (s < count) {
                    uint32_t t = s + 1;
                    while (t < count && pre[t] >= length)
                        t++;
                    if (t - s >= 2) {
                        if (length == kLongest)
                            std::sort(e + s, e + t);
                        else
                            MergeRuns(e + s, t - s, pre + s, longer, buffer.data);
                        visit(level, e + s, t - s);
                    }
                    s = t;
                }
                longer = length;
            }
            if (levelCount != 0)
                done(e, count);
        }
        a = b;
        if (a - reported >= (1u << 16)) {
            const uint64_t sum = progress->fetch_add(a - reported, std::memory_order_relaxed) + (a - reported);
            reported = a;
            if (tick != nullptr)
                tick(tickState, sum);
        }
    }
    progress->fetch_add(a - reported, std::memory_order_relaxed);
    return true;
}

/*
 * GroupsIn over the whole suffix array, cut into one part per thread at
 * group boundaries. Groups are independent and write to disjoint places, so
 * the result does not depend on the thread count. Each thread's scratch is
 * as large as its largest group, so the largest groups (a repetitive input
 * has a few huge ones) are left out of the parts and done one at a time by
 * the calling thread afterwards: that bounds the scratch of all threads
 * together. The calling thread reports progress meanwhile, in ranks passed
 * (each rank twice with threads: once in the parts, once looking for the
 * large groups, hence the halving); an allocation failure anywhere fails
 * the whole.
 */
template <typename Start, typename Levels, typename Visit, typename Done>
bool ForEachGroup(const KestruvanParseIndex* index, unsigned threads, Start start, Levels levels, Visit visit,
                  Done done, KestruvanParseTick* tick, void* tickState)
{
    const uint32_t n = index->n;
    /* Parts of less than 1 MiB are not worth a thread. */
    uint64_t parts = std::max(1u, std::min(threads, n / (1u << 20) + 1));
    std::atomic<uint64_t> progress{0};
    if (parts == 1) {
        const bool ok = GroupsIn(index, 0, n, GroupFilter{0, UINT32_MAX}, start, levels, visit, done, &progress,
                                 tick, tickState);
        if (tick != nullptr)
            tick(tickState, n);
        return ok;
    }

    std::vector<uint32_t> bounds{0};
    for (uint64_t i = 1; i < parts; i++) {
        uint32_t r = static_cast<uint32_t>(n * i / parts);
        r = std::max(r, bounds.back());
        while (r < n && index->lcp[r] >= kShortest)
            r++;
        bounds.push_back(r);
    }
    bounds.push_back(n);
    parts = bounds.size() - 1;
    /* Groups beyond this share of the input wait for the calling thread. */
    const uint32_t large = static_cast<uint32_t>(std::max<uint64_t>(n / (2 * parts), 1u << 16));

    std::atomic<bool> ok{true};
    auto work = [&](uint64_t part) {
        if (!GroupsIn(index, bounds[part], bounds[part + 1], GroupFilter{0, large}, start, levels, visit, done,
                      &progress, nullptr, nullptr))
            ok = false;
    };
    std::vector<std::thread> pool;
    for (uint64_t part = 0; part < parts; part++)
        pool.emplace_back(work, part);
    while (tick != nullptr && progress.load(std::memory_order_relaxed) < n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tick(tickState, progress.load(std::memory_order_relaxed) / 2);
    }
    for (std::thread& t : pool)
        t.join();

    /* The large groups, one at a time. */
    struct Halve {
        KestruvanParseTick* tick;
        void* state;
    } halve{tick, tickState};
    auto halved = [](void* h, uint64_t ranks) {
        const Halve* x = static_cast<const Halve*>(h);
        x->tick(x->state, ranks / 2);
    };
    if (!GroupsIn(index, 0, n, GroupFilter{large + 1, UINT32_MAX}, start, levels, visit, done, &progress,
                  tick != nullptr ? +halved : nullptr, &halve))
        ok = false;
    if (tick != nullptr)
        tick(tickState, n);
    return ok;
}

/* Nearest distance, for the member at i of a stretch sorted by position, of
 * an earlier member at least `least` bytes back; 0 when there is none. */
inline uint32_t NearestBack(const uint64_t* e, uint32_t i, uint32_t least)
{
    const uint32_t p = PositionOf(e[i]);
    for (uint32_t j = i; j > 0; j--) {
        const uint32_t d = p - PositionOf(e[j - 1]);
        if (d >= least)
            return d;
    }
    return 0;
}

inline uint32_t LeastDistance(uint32_t length)
{
    return length < KESTRUVAN_MIN_OVERLAP_DISTANCE ? length : KESTRUVAN_MIN_OVERLAP_DISTANCE;
}

/* Where each length sits in its token size's list: 4, 8, 12, 16 are the
 * 1st to 4th of the 2-byte tokens, and so on; 24 is apart. */
constexpr uint32_t SlotOf(uint32_t length) { return (length - 4) / 4 + 1; }
constexpr uint32_t SizeOf(uint32_t length) { return (length - 4) % 4 + 2; }

}  // namespace

KestruvanParseIndex* BuildParseIndex(const uint8_t* src, uint32_t n)
{
    if (n > static_cast<uint32_t>(INT32_MAX))
        return nullptr;
    KestruvanParseIndex* index = static_cast<KestruvanParseIndex*>(std::malloc(sizeof *index));
    if (index == nullptr)
        return nullptr;
    index->src = src;
    index->n = n;
    index->sa = static_cast<int32_t*>(std::malloc(std::max<size_t>(n, 1) * sizeof(int32_t)));
    index->lcp = static_cast<uint8_t*>(std::malloc(std::max<size_t>(n, 1)));
    if (index->sa == nullptr || index->lcp == nullptr ||
        (n > 0 && divsufsort(src, index->sa, static_cast<int32_t>(n)) != 0)) {
        FreeParseIndex(index);
        return nullptr;
    }
    const int32_t* const sa = index->sa;
    index->lcp[0] = 0;
    for (uint32_t r = 1; r < n; r++) {
        if (r + 16 < n)
            __builtin_prefetch(src + sa[r + 16]);
        index->lcp[r] = static_cast<uint8_t>(
            CommonPrefix(src, n, static_cast<uint32_t>(sa[r - 1]), static_cast<uint32_t>(sa[r])));
    }
    return index;
}

void FreeParseIndex(KestruvanParseIndex* index)
{
    if (index == nullptr)
        return;
    std::free(index->sa);
    std::free(index->lcp);
    std::free(index);
}

bool ComputeReach(const KestruvanParseIndex* index, unsigned threads, uint16_t* reach,
                  KestruvanParseTick* tick, void* tickState)
{
    std::memset(reach, 0, static_cast<size_t>(index->n) * sizeof(uint16_t));
    auto start = [](uint32_t) -> uint64_t { return 0; };
    auto visit = [](uint32_t level, uint64_t* e, uint32_t count) {
        const uint32_t length = kKestruvanLengths[level];
        const uint32_t least = LeastDistance(length);
        if (length == kLongest) {
            for (uint32_t i = 1; i < count; i++) {
                const uint32_t d = NearestBack(e, i, least);
                if (d != 0) {
                    const uint32_t size = KestruvanSizeForDistance(d);
                    if (size != 0)
                        e[i] |= static_cast<uint64_t>(size - 1) << 9;
                }
            }
            return;
        }
        const uint32_t size = SizeOf(length);
        const uint32_t shift = 3 * (size - 2);
        const uint32_t limit = KestruvanMaxDistance(size);
        const uint64_t slot = static_cast<uint64_t>(SlotOf(length)) << shift;
        for (uint32_t i = 1; i < count; i++) {
            /* Lengths come longest first: the first that fits is the most
             * this token size reaches. */
            if ((e[i] >> shift) & 7)
                continue;
            const uint32_t d = NearestBack(e, i, least);
            if (d != 0 && d <= limit)
                e[i] |= slot;
        }
    };
    auto done = [reach](const uint64_t* e, uint32_t count) {
        for (uint32_t i = 0; i < count; i++)
            reach[PositionOf(e[i])] = static_cast<uint16_t>(e[i]);
    };
    auto levels = [](const uint64_t*, uint32_t) { return KESTRUVAN_LENGTH_COUNT; };
    return ForEachGroup(index, threads, start, levels, visit, done, tick, tickState);
}

bool ComputeDistances(const KestruvanParseIndex* index, unsigned threads, const uint8_t* want,
                      KestruvanParseFound* found, void* foundState, KestruvanParseTick* tick, void* tickState)
{
    auto start = [want](uint32_t p) -> uint64_t { return want[p] & 15u; };
    auto visit = [found, foundState](uint32_t level, uint64_t* e, uint32_t count) {
        const uint32_t least = LeastDistance(kKestruvanLengths[level]);
        for (uint32_t i = 0; i < count; i++)
            if ((e[i] & 15u) == level + 1)
                found(foundState, PositionOf(e[i]), NearestBack(e, i, least));
    };
    /* Only as far as the shortest length wanted in the group. */
    auto levels = [](const uint64_t* e, uint32_t count) {
        uint32_t most = 0;
        for (uint32_t i = 0; i < count; i++)
            most = std::max(most, static_cast<uint32_t>(e[i] & 15u));
        return most;
    };
    auto done = [](const uint64_t*, uint32_t) {};
    return ForEachGroup(index, threads, start, levels, visit, done, tick, tickState);
}
