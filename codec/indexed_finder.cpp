/*
 * indexed_finder.cpp - the indexed match finder: every position's match token
 * computed up front, on every core the process may use, then read back in
 * constant time.
 *
 * The sliding-window finder asks a first-occurrence search up to 28 times per
 * position, over windows of up to 256 MiB; that is exact but far too slow for
 * real files. This finder computes the very same answers from the positions
 * sorted by their first 24 bytes instead of scanning windows (no probe looks
 * further than 24 bytes, so no order finer than that is needed).
 *
 * How the index is built:
 *  0. Positions inside long runs of one byte value (the 4,096 bytes before
 *     and the 24 from the position all equal) always take the first probe,
 *     24 bytes 4,095 back: their tokens are written at once, and they are
 *     left out of every later pass; the groups of their byte value see them
 *     as spans of occurrences (group_levels.h).
 *  1. The other searchable positions (p + 33 < srcLen, each with 34 readable
 *     bytes) are counted by their first two bytes, in slices of the input in
 *     parallel.
 *  2. The two-byte buckets are taken in rounds of consecutive buckets that
 *     fill at most a quarter of the positions, so the working arrays stay at
 *     that size. A bucket too big for a round is cut on its next two bytes;
 *     a four-byte group too big for a round (long runs of one byte) is a
 *     round of its own, since it must be worked on whole.
 *  3. Each round gathers its positions into its buckets (slices in parallel,
 *     each with its own offsets; on more than one thread, a bucket of more
 *     than 32 Ki positions into parts by its next byte, counted first, so
 *     that the parts sort in parallel at once; on one thread that extra
 *     pass over the input would cost more than the cut in the sort it
 *     saves), in position order, sorts every
 *     bucket by key (key_sort.h) and records the common prefix of
 *     neighbouring keys. A part still too big for one task is cut by radix
 *     passes first, each pass on all threads.
 *  4. The round's groups of positions sharing four bytes get their answers
 *     (group_levels.h) as independent tasks of about 16 Ki positions,
 *     largest first; a group too big for one task is cut into parts sharing
 *     eight bytes, which take the long needle lengths in parallel before the
 *     whole group takes the last three.
 * Every task writes the tokens of its own positions only, so the index is the
 * same whatever the number of threads and whatever order the tasks run in.
 *
 * The shortest-path parse needs the same walk over the same sorted groups,
 * with other answers: per position, how far back each token size finds its
 * longest copy (parse_matches.h). KestruvanIndexMatchWords runs this build
 * with the parse's stretch scan in place of the probes'; everything else
 * (runs, rounds, sorting, tasks, memory) is shared.
 *
 * Memory: beside the input, the token table (4 bytes a position, kept) and
 * the round's arrays (6 bytes an entry: position, common prefix and rank, for
 * at most a quarter of the positions unless one group is bigger), the counts
 * of the two-byte buckets per slice, and the sort records (1 MiB) and merge
 * buffers of each thread. A group bigger than a quarter of the positions
 * takes 6 bytes an entry on top; the run positions never enter a group, so
 * an input mostly of one byte value takes no more than others.
 * Every allocation is checked; failure gives a null index.
 */
#include "kestruvan_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "group_levels.h"
#include "key_sort.h"
#include "match_index_tuning.h"
#include "parse_matches.h"
#include "task_threads.h"

struct KestruvanMatchIndex {
    uint32_t* tokens;     /* finished token per searchable position, 0 = none */
    uint32_t tokenCount;  /* number of searchable positions */
};

namespace {

/* Values of the two-byte digit the positions are counted and gathered by. */
constexpr uint32_t kDigits = 65536;
/* Values of a byte. */
constexpr uint32_t kAlphabet = 256;
/* Progress is reported about this many times per stage. */
constexpr uint64_t kProgressSteps = 256;
/* The most threads used. */
constexpr unsigned kMaxThreads = 256;

/* An owned array of count elements, uninitialised; freed with the object. */
template <typename T>
struct Array {
    T* data = nullptr;
    size_t capacity = 0;

    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { free(data); }

    /* At least count elements; the contents need not survive. */
    bool Reserve(size_t count)
    {
        if (count <= capacity)
            return true;
        free(data);
        data = static_cast<T*>(malloc(count * sizeof(T)));
        capacity = data != nullptr ? count : 0;
        return data != nullptr;
    }
};

inline uint32_t LoadBigEndian16(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

inline uint32_t LoadBigEndian32(const uint8_t* p)
{
    return LoadBigEndian16(p) << 16 | LoadBigEndian16(p + 2);
}

/* Which positions a counting or gathering pass takes: those whose first
 * `known` bytes (0, 2 or 4) are `prefix`, by their digit, the two bytes after
 * those. */
struct Selection {
    uint32_t known;
    uint32_t prefix;

    bool Takes(const uint8_t* at) const
    {
        if (known == 0)
            return true;
        return (known == 2 ? LoadBigEndian16(at) : LoadBigEndian32(at)) == prefix;
    }
    uint32_t Digit(const uint8_t* at) const { return LoadBigEndian16(at + known); }
};

/* One round: the selected positions with digits lo..hi. */
struct Round {
    Selection selection;
    uint32_t lo;
    uint32_t hi;
};

/* A task of the level work: entries [begin, end) of the round. */
enum TaskKind : uint8_t {
    TASK_GROUPS,      /* whole groups, every needle length */
    TASK_PARTS,       /* parts of one split group, the lengths 24 to 8 */
    TASK_SHORT_LEVELS /* one split group whole, the lengths 6, 5 and 4 */
};

struct LevelTask {
    size_t begin;
    size_t end;
    TaskKind kind;
};

/* A bucket of the round, or a part of a big one: entries [begin, end) whose
 * keys share `known` bytes, sorted alone. */
struct Unit {
    size_t begin;
    size_t end;
    uint32_t known;
};

/* A task of the sort: the entries [begin, end). If firstUnit < endUnit, they
 * are those units, each sorted alone; otherwise they are one range whose keys
 * share `known` bytes. */
struct SortTask {
    size_t begin;
    size_t end;
    uint32_t firstUnit;
    uint32_t endUnit;
    uint32_t known;
};

template <typename Task>
void LargestFirst(Task* tasks, size_t count)
{
    std::stable_sort(tasks, tasks + count,
                     [](const Task& a, const Task& b) { return a.end - a.begin > b.end - b.begin; });
}

/* Everything one build shares. */
class IndexBuilder {
public:
    IndexBuilder(const uint8_t* src, uint32_t srcLen, uint32_t searchable, const KestruvanLevelOutput& output,
                 unsigned threads, const KestruvanIndexTuning& tuning, KestruvanProgressFunction* progress,
                 void* progressOpaque)
        : src_(src), srcLen_(srcLen), searchable_(searchable), output_(output), threads_(threads),
          taskEntries_(std::max<size_t>(tuning.taskEntries, 1)),
          splitGroupEntries_(std::max<size_t>(tuning.splitGroupEntries, 2)), progress_(progress),
          progressOpaque_(progressOpaque)
    {
        const size_t sliceEntries = std::max<size_t>(tuning.minimumSliceEntries, 1);
        slices_ = static_cast<uint32_t>(std::clamp<size_t>(searchable / sliceEntries, 1, threads));
        const size_t share = std::max<size_t>(tuning.roundShare, 1);
        roundBudget_ = std::min<size_t>(searchable, std::max<size_t>(searchable / share, tuning.minimumRoundEntries));
        roundBudget_ = std::max<size_t>(roundBudget_, 1);
        progressTotal_ = uint64_t{2} * searchable;
    }

    bool Build();

private:
    bool FindRuns();
    template <typename Each>
    void ForEachInSlice(uint32_t s, Each&& each) const;
    bool Count(const Selection& selection, Array<uint32_t>& counts);
    bool RunBuckets(const Selection& selection, const Array<uint32_t>& counts);
    bool RunRound(const Round& round, const Array<uint32_t>& counts);
    void CountBigBuckets(const Round& round, size_t bigCount);
    void Gather(const Round& round, size_t bigCount);
    bool SortBuckets();
    void CommonPrefixes(size_t size);
    bool WorkOutGroups(size_t size);
    void Report(bool force);

    template <typename Task>
    void Run(size_t taskCount, Task& task)
    {
        auto tick = [this] { Report(false); };
        KestruvanRunTasks(threads_, taskCount, task, tick);
    }

    size_t SliceBegin(uint32_t s) const { return static_cast<uint64_t>(searchable_) * s / slices_; }

    const uint8_t* src_;
    uint32_t srcLen_;
    uint32_t searchable_;
    KestruvanLevelOutput output_; /* the tokens, or the parse's match words */
    unsigned threads_;
    size_t taskEntries_;       /* positions in one task, about */
    size_t splitGroupEntries_; /* groups with more positions are split */
    KestruvanProgressFunction* progress_;
    void* progressOpaque_;
    uint32_t slices_ = 1;
    size_t roundBudget_ = 0;

    /* The round's entries. */
    Array<uint32_t> positions_;
    Array<uint8_t> prefix_; /* common prefix with the entry before, then padding */
    Array<uint8_t> ranks_;
    Array<uint32_t> offsets_;    /* per slice and digit, for gathering */
    Array<uint32_t> bigOf_;      /* per digit: 0, or 1 + the number of a big bucket */
    Array<uint32_t> subOffsets_; /* per slice, big bucket and next byte */
    Array<Unit> units_;          /* the round's buckets and parts, in order */
    size_t unitCount_ = 0;
    Array<SortTask> sortTasks_;
    Array<SortTask> bigBuckets_;     /* ranges to cut before they are sorted */
    Array<SortTask> nextBigBuckets_; /* what a pass of cutting leaves to cut */
    Array<LevelTask> levelTasks_;
    /* Scratch memory of each thread, constructed in place. */
    struct WorkerScratch {
        KestruvanLevelScratch levels;
        KestruvanKeySortScratch sort;
    };
    Array<WorkerScratch> scratch_;
    /* The run positions (group_levels.h), answered before the sort: their
     * spans in position order, and again by byte value. */
    Array<KestruvanRunSpan> runSpans_;
    size_t runSpanCount_ = 0;
    Array<KestruvanRunSpan> spansByByte_;
    uint32_t spansFirst_[kAlphabet + 1] = {};
    KestruvanRunSpans runs_ = {nullptr, nullptr};
    const KestruvanRunSpans* runsOrNull_ = nullptr;
    std::atomic<bool> failed_{false};

    std::atomic<uint64_t> progressDone_{0};
    uint64_t progressTotal_ = 0;
    uint64_t progressReported_ = 0;

public:
    ~IndexBuilder()
    {
        if (scratch_.data != nullptr)
            for (unsigned w = 0; w < threads_; w++)
                scratch_.data[w].~WorkerScratch();
    }
};

void IndexBuilder::Report(bool force)
{
    if (progress_ == nullptr)
        return;
    const uint64_t done = progressDone_.load(std::memory_order_relaxed);
    if (!force && done - progressReported_ < progressTotal_ / kProgressSteps)
        return;
    progressReported_ = done;
    progress_(progressOpaque_, KESTRUVAN_STAGE_INDEX, done, progressTotal_);
}

/*
 * Finds the run positions (group_levels.h): p < searchable_ with the
 * KESTRUVAN_RUN_BEFORE bytes before it and the KESTRUVAN_RUN_AFTER from it
 * all one value, within a run [s, e) of equal bytes the positions
 * [s + RUN_BEFORE, e - RUN_AFTER]. Writes their tokens and records their
 * spans, in position order and by byte value.
 */
bool IndexBuilder::FindRuns()
{
    /* A run of RUN_BEFORE + RUN_AFTER equal bytes or more holds two bytes
     * kStride apart, so only every kStride-th byte is looked at first. */
    constexpr uint32_t kStride = 2048;
    static_assert(2 * kStride < KESTRUVAN_RUN_BEFORE + KESTRUVAN_RUN_AFTER);
    /* The end of the bytes equal to c from `from` on, eight at a time. */
    auto runEnd = [&](uint32_t from, uint8_t c) {
        const uint64_t pattern = 0x0101010101010101ull * c;
        uint32_t i = from;
        for (; srcLen_ - i >= 8; i += 8) {
            uint64_t v;
            memcpy(&v, src_ + i, sizeof v);
            if (v != pattern)
                return i + (static_cast<uint32_t>(__builtin_ctzll(v ^ pattern)) >> 3);
        }
        while (i < srcLen_ && src_[i] == c)
            i++;
        return i;
    };
    size_t count = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && (count == 0 || !runSpans_.Reserve(count) || !spansByByte_.Reserve(count)))
            return count == 0;
        count = 0;
        for (uint32_t i = 0; uint64_t{i} + kStride < srcLen_; i += kStride) {
            const uint8_t c = src_[i];
            if (src_[i + kStride] != c)
                continue;
            uint32_t s = i;
            while (s > 0 && src_[s - 1] == c)
                s--;
            const uint32_t e = runEnd(i + 1, c);
            if (e - s >= KESTRUVAN_RUN_BEFORE + KESTRUVAN_RUN_AFTER) {
                const uint32_t begin = s + KESTRUVAN_RUN_BEFORE;
                const uint32_t stop = std::min(e - KESTRUVAN_RUN_AFTER + 1, searchable_);
                if (begin < stop) {
                    if (pass == 1)
                        runSpans_.data[count] = {begin, stop};
                    count++;
                }
            }
            /* On at the first stride point past the run. */
            if (e > i + kStride)
                i = e / kStride * kStride;
        }
    }
    runSpanCount_ = count;

    /* By byte value: counted, then placed in position order. */
    for (size_t k = 0; k < count; k++)
        spansFirst_[src_[runSpans_.data[k].begin] + 1]++;
    for (uint32_t c = 0; c < kAlphabet; c++)
        spansFirst_[c + 1] += spansFirst_[c];
    uint32_t next[kAlphabet];
    memcpy(next, spansFirst_, sizeof next);
    for (size_t k = 0; k < count; k++)
        spansByByte_.data[next[src_[runSpans_.data[k].begin]]++] = runSpans_.data[k];
    runs_ = {spansByByte_.data, spansFirst_};
    runsOrNull_ = &runs_;

    const uint32_t token = KestruvanRunToken();
    const uint64_t word = KestruvanRunMatchWord();
    auto fill = [&](size_t k, unsigned) {
        const KestruvanRunSpan& span = runSpans_.data[k];
        if (output_.tokens != nullptr)
            std::fill(output_.tokens + span.begin, output_.tokens + span.end, token);
        else
            for (uint32_t p = span.begin; p < span.end; p++)
                KestruvanStoreWord(output_.matchWords, p, word);
    };
    Run(count, fill);
    return true;
}

/* Calls each(p) for the positions of slice s that are not run positions. */
template <typename Each>
void IndexBuilder::ForEachInSlice(uint32_t s, Each&& each) const
{
    size_t p = SliceBegin(s);
    const size_t end = SliceBegin(s + 1);
    const KestruvanRunSpan* span = runSpans_.data;
    const KestruvanRunSpan* spansEnd = runSpans_.data + runSpanCount_;
    span = std::upper_bound(span, spansEnd, p, [](size_t q, const KestruvanRunSpan& r) { return q < r.end; });
    while (p < end) {
        const size_t stop = span != spansEnd ? std::min<size_t>(end, span->begin) : end;
        for (; p < stop; p++)
            each(p);
        if (span == spansEnd)
            break;
        p = std::max<size_t>(p, span->end);
        span++;
    }
}

/* counts[s * kDigits + d]: positions of slice s that the selection takes, by digit. */
bool IndexBuilder::Count(const Selection& selection, Array<uint32_t>& counts)
{
    if (!counts.Reserve(size_t{slices_} * kDigits))
        return false;
    auto task = [&](size_t s, unsigned) {
        uint32_t* c = counts.data + s * kDigits;
        memset(c, 0, kDigits * sizeof(uint32_t));
        ForEachInSlice(static_cast<uint32_t>(s), [&](size_t p) {
            const uint8_t* at = src_ + p;
            if (selection.Takes(at))
                c[selection.Digit(at)]++;
        });
    };
    Run(slices_, task);
    return true;
}

/*
 * Works through the buckets of one selection in rounds: consecutive buckets
 * while they fit the budget. A bucket bigger than the budget is counted again
 * by its next two bytes, until it is one four-byte group: that is one round
 * however big it is, since a group is worked on whole.
 */
bool IndexBuilder::RunBuckets(const Selection& selection, const Array<uint32_t>& counts)
{
    if (selection.known == KESTRUVAN_GROUP_SHARED_BYTES)
        return RunRound({selection, 0, kDigits - 1}, counts);
    size_t roundSize = 0;
    uint32_t roundLo = 0;
    auto flush = [&](uint32_t endDigit) {
        if (roundSize == 0)
            return true;
        roundSize = 0;
        return RunRound({selection, roundLo, endDigit - 1}, counts);
    };
    for (uint32_t d = 0; d < kDigits; d++) {
        size_t total = 0;
        for (uint32_t s = 0; s < slices_; s++)
            total += counts.data[size_t{s} * kDigits + d];
        if (total == 0)
            continue;
        if (total > roundBudget_) {
            if (!flush(d))
                return false;
            const Selection finer = {selection.known + 2, selection.prefix << 16 | d};
            Array<uint32_t> finerCounts;
            if (!Count(finer, finerCounts) || !RunBuckets(finer, finerCounts))
                return false;
            continue;
        }
        if (roundSize != 0 && roundSize + total > roundBudget_ && !flush(d))
            return false;
        if (roundSize == 0)
            roundLo = d;
        roundSize += total;
    }
    return flush(kDigits);
}

bool IndexBuilder::RunRound(const Round& round, const Array<uint32_t>& counts)
{
    const size_t limit = KESTRUVAN_KEY_SORT_RECORDS;
    if (!bigOf_.Reserve(kDigits) || !offsets_.Reserve(size_t{slices_} * kDigits))
        return false;
    size_t bigCount = 0;
    size_t size = 0;
    for (uint32_t d = round.lo; d <= round.hi; d++) {
        size_t total = 0;
        for (uint32_t s = 0; s < slices_; s++)
            total += counts.data[size_t{s} * kDigits + d];
        /* On one thread the sort cuts big buckets itself (see above). */
        bigOf_.data[d] = total > limit && threads_ > 1 ? static_cast<uint32_t>(++bigCount) : 0;
        size += total;
    }
    if (!positions_.Reserve(size) || !prefix_.Reserve(size + KESTRUVAN_PREFIX_PADDING) || !ranks_.Reserve(size) ||
        !units_.Reserve(size_t{round.hi - round.lo + 1} + kAlphabet * bigCount) ||
        !subOffsets_.Reserve(size_t{slices_} * bigCount * kAlphabet))
        return false;
    if (bigCount != 0)
        CountBigBuckets(round, bigCount);

    /* Where each bucket (and each big bucket's part) starts, and each slice's
     * share of it. */
    const uint32_t known = round.selection.known + 2;
    size_t at = 0;
    unitCount_ = 0;
    auto addUnit = [&](size_t begin, uint32_t unitKnown) {
        if (at > begin)
            units_.data[unitCount_++] = {begin, at, unitKnown};
    };
    for (uint32_t d = round.lo; d <= round.hi; d++) {
        const size_t begin = at;
        if (bigOf_.data[d] == 0) {
            for (uint32_t s = 0; s < slices_; s++) {
                uint32_t& n = offsets_.data[size_t{s} * kDigits + d];
                n = static_cast<uint32_t>(at);
                at += counts.data[size_t{s} * kDigits + d];
            }
            addUnit(begin, known);
            continue;
        }
        for (uint32_t b = 0; b < kAlphabet; b++) {
            const size_t partBegin = at;
            for (uint32_t s = 0; s < slices_; s++) {
                uint32_t& n = subOffsets_.data[(size_t{s} * bigCount + bigOf_.data[d] - 1) * kAlphabet + b];
                const uint32_t c = n;
                n = static_cast<uint32_t>(at);
                at += c;
            }
            addUnit(partBegin, known + 1);
        }
    }

    Gather(round, bigCount);
    if (!SortBuckets())
        return false;
    CommonPrefixes(size);
    return WorkOutGroups(size);
}

/* subOffsets_[(s * bigCount + big) * 256 + b]: positions of slice s in big
 * bucket `big` whose next key byte is b. */
void IndexBuilder::CountBigBuckets(const Round& round, size_t bigCount)
{
    const uint32_t next = round.selection.known + 2;
    auto task = [&](size_t s, unsigned) {
        uint32_t* c = subOffsets_.data + s * bigCount * kAlphabet;
        memset(c, 0, bigCount * kAlphabet * sizeof(uint32_t));
        ForEachInSlice(static_cast<uint32_t>(s), [&](size_t p) {
            const uint8_t* at = src_ + p;
            if (!round.selection.Takes(at))
                return;
            const uint32_t d = round.selection.Digit(at);
            if (d >= round.lo && d <= round.hi && bigOf_.data[d] != 0)
                c[(bigOf_.data[d] - 1) * kAlphabet + at[next]]++;
        });
    };
    Run(slices_, task);
}

/* Puts the round's positions into their buckets, in position order within
 * each: a big bucket's positions go into the parts of their next key byte. */
void IndexBuilder::Gather(const Round& round, size_t bigCount)
{
    const uint32_t next = round.selection.known + 2;
    auto task = [&](size_t s, unsigned) {
        uint32_t* offsets = offsets_.data + s * kDigits;
        uint32_t* subOffsets = subOffsets_.data + s * bigCount * kAlphabet;
        ForEachInSlice(static_cast<uint32_t>(s), [&](size_t p) {
            const uint8_t* at = src_ + p;
            if (!round.selection.Takes(at))
                return;
            const uint32_t d = round.selection.Digit(at);
            if (d < round.lo || d > round.hi)
                return;
            const uint32_t big = bigOf_.data[d];
            uint32_t& to = big == 0 ? offsets[d] : subOffsets[(big - 1) * kAlphabet + at[next]];
            positions_.data[to++] = static_cast<uint32_t>(p);
        });
    };
    Run(slices_, task);
}

/*
 * Sorts every bucket of the round. Small buckets are packed into tasks of
 * about taskEntries_; a bucket too big for the records of one task (even
 * after its cut on the next byte) is first cut into ranges that can be sorted
 * alone (KestruvanSplitByKey), the big buckets in parallel, and the ranges
 * join the tasks.
 */
bool IndexBuilder::SortBuckets()
{
    const size_t limit = KESTRUVAN_KEY_SORT_RECORDS;
    const size_t size = unitCount_ != 0 ? units_.data[unitCount_ - 1].end : 0;
    const size_t capacity = 16 * (size / taskEntries_) + 2 * (size / limit) + unitCount_ + 16;
    if (!sortTasks_.Reserve(capacity) || !bigBuckets_.Reserve(size / limit + 1) ||
        !nextBigBuckets_.Reserve(size / limit + 1))
        return false;
    size_t bigCount = 0;
    size_t packed = 0;
    for (uint32_t u = 0; u < unitCount_;) {
        const Unit& unit = units_.data[u];
        if (unit.end - unit.begin > limit) {
            bigBuckets_.data[bigCount++] = {unit.begin, unit.end, u, u, unit.known};
            u++;
            continue;
        }
        SortTask t{unit.begin, 0, u, u + 1, 0};
        while (t.endUnit < unitCount_ && units_.data[t.endUnit].begin - unit.begin < taskEntries_ &&
               units_.data[t.endUnit].end - units_.data[t.endUnit].begin <= limit)
            t.endUnit++;
        t.end = units_.data[t.endUnit - 1].end;
        sortTasks_.data[packed++] = t;
        u = t.endUnit;
    }

    /* The big ranges are cut again until none is left, each pass on all
     * threads; what is small enough joins the sort tasks. */
    std::atomic<size_t> count{packed};
    std::atomic<size_t> nextBigCount{0};
    Array<SortTask>* big = &bigBuckets_;
    Array<SortTask>* nextBig = &nextBigBuckets_;
    struct Emitter {
        IndexBuilder* builder;
        std::atomic<size_t>* count;
        size_t capacity;
        std::atomic<size_t>* nextBigCount;
        Array<SortTask>* nextBig;
        unsigned worker;
        size_t base; /* the emitted offsets count from here */
    };
    auto emit = [](void* context, size_t begin, size_t end, uint32_t rangeKnown) {
        const Emitter* e = static_cast<const Emitter*>(context);
        IndexBuilder* b = e->builder;
        begin += e->base;
        end += e->base;
        if (end - begin > KESTRUVAN_KEY_SORT_RECORDS && rangeKnown < KESTRUVAN_KEY_BYTES) {
            e->nextBig->data[e->nextBigCount->fetch_add(1, std::memory_order_relaxed)] = {begin, end, 0, 0,
                                                                                         rangeKnown};
            return;
        }
        const size_t at = e->count->fetch_add(1, std::memory_order_relaxed);
        if (at < e->capacity) {
            b->sortTasks_.data[at] = {begin, end, 0, 0, rangeKnown};
            return;
        }
        /* More ranges than foreseen: sort this one here. */
        e->count->fetch_sub(1, std::memory_order_relaxed);
        if (!KestruvanSortByKey(b->src_, b->positions_.data + begin, end - begin, rangeKnown,
                                b->scratch_.data[e->worker].sort))
            b->failed_ = true;
        b->progressDone_.fetch_add(end - begin, std::memory_order_relaxed);
    };
    while (bigCount != 0) {
        nextBigCount = 0;
        LargestFirst(big->data, bigCount);
        auto split = [&](size_t i, unsigned worker) {
            const SortTask& range = big->data[i];
            Emitter e{this, &count, capacity, &nextBigCount, nextBig, worker, range.begin};
            /* The common-prefix bytes are not made yet: their place holds
             * the cut's buckets meanwhile. */
            KestruvanSplitByKey(src_, positions_.data + range.begin, prefix_.data + range.begin,
                                range.end - range.begin, range.known, limit, taskEntries_, emit, &e);
        };
        Run(bigCount, split);
        bigCount = nextBigCount.load();
        std::swap(big, nextBig);
    }

    const size_t total = std::min(count.load(), capacity);
    LargestFirst(sortTasks_.data, total);
    auto task = [&](size_t i, unsigned worker) {
        const SortTask& t = sortTasks_.data[i];
        KestruvanKeySortScratch& scratch = scratch_.data[worker].sort;
        if (t.firstUnit == t.endUnit) {
            if (!KestruvanSortByKey(src_, positions_.data + t.begin, t.end - t.begin, t.known, scratch))
                failed_ = true;
        }
        for (uint32_t u = t.firstUnit; u < t.endUnit; u++) {
            const Unit& unit = units_.data[u];
            if (!KestruvanSortByKey(src_, positions_.data + unit.begin, unit.end - unit.begin, unit.known, scratch))
                failed_ = true;
        }
        progressDone_.fetch_add(t.end - t.begin, std::memory_order_relaxed);
    };
    Run(total, task);
    return !failed_;
}

void IndexBuilder::CommonPrefixes(size_t size)
{
    uint8_t* prefix = prefix_.data;
    const uint32_t* positions = positions_.data;
    prefix[0] = 0; /* a round never splits a group */
    memset(prefix + size, 0, KESTRUVAN_PREFIX_PADDING);
    const size_t chunk = 4 * taskEntries_;
    auto task = [&](size_t c, unsigned) {
        const size_t end = std::min(size, (c + 1) * chunk);
        for (size_t i = std::max<size_t>(c * chunk, 1); i < end; i++)
            prefix[i] = static_cast<uint8_t>(KestruvanCommonPrefix(src_ + positions[i - 1], src_ + positions[i]));
    };
    Run((size + chunk - 1) / chunk, task);
}

/* Cuts the round into level tasks and runs them: whole groups first, with
 * the parts of split groups, then the split groups whole. */
bool IndexBuilder::WorkOutGroups(size_t size)
{
    const uint8_t* prefix = prefix_.data;
    /* Of the groups tasks and of each split group's parts tasks, all but the
     * last hold taskEntries_ entries or more; a split group ends a groups
     * task early and adds its own short-levels task. */
    if (!levelTasks_.Reserve(2 * (size / taskEntries_) + 3 * (size / splitGroupEntries_) + 2))
        return false;
    size_t count = 0;
    size_t splitFirst = 0; /* TASK_SHORT_LEVELS tasks go after the others */
    size_t open = 0;       /* start of the open TASK_GROUPS task */
    for (size_t a = 0; a < size;) {
        size_t b = a + 1;
        while (b < size && prefix[b] >= KESTRUVAN_GROUP_SHARED_BYTES)
            b++;
        if (b - a > splitGroupEntries_) {
            if (open < a)
                levelTasks_.data[count++] = {open, a, TASK_GROUPS};
            /* Parts tasks of about taskEntries_, cut where parts begin. */
            for (size_t from = a; from < b;) {
                size_t to = std::min(b, from + taskEntries_);
                while (to < b && prefix[to] >= KESTRUVAN_PART_SHARED_BYTES)
                    to++;
                levelTasks_.data[count++] = {from, to, TASK_PARTS};
                from = to;
            }
            open = b;
        } else if (b - open >= taskEntries_) {
            levelTasks_.data[count++] = {open, b, TASK_GROUPS};
            open = b;
        }
        a = b;
    }
    if (open < size)
        levelTasks_.data[count++] = {open, size, TASK_GROUPS};
    splitFirst = count;
    for (size_t i = 0; i < splitFirst; i++) {
        if (levelTasks_.data[i].kind != TASK_PARTS)
            continue;
        /* One TASK_SHORT_LEVELS per split group: from its first parts task. */
        const size_t begin = levelTasks_.data[i].begin;
        if (begin != 0 && prefix[begin] >= KESTRUVAN_GROUP_SHARED_BYTES)
            continue;
        size_t end = levelTasks_.data[i].end;
        while (end < size && prefix[end] >= KESTRUVAN_GROUP_SHARED_BYTES)
            end++;
        levelTasks_.data[count++] = {begin, end, TASK_SHORT_LEVELS};
    }
    LargestFirst(levelTasks_.data, splitFirst);
    LargestFirst(levelTasks_.data + splitFirst, count - splitFirst);

    auto levels = [&](size_t begin, size_t end, uint32_t firstLevel, uint32_t endLevel, unsigned worker) {
        const uint32_t n = static_cast<uint32_t>(end - begin);
        if (!KestruvanProcessLevels(src_, positions_.data + begin, ranks_.data + begin, prefix + begin, n,
                                    firstLevel, endLevel, output_, scratch_.data[worker].levels, runsOrNull_))
            failed_ = true;
    };
    /* Calls each(begin, end) for the batches of [begin, end) that share `shared` bytes. */
    auto batches = [&](size_t begin, size_t end, uint32_t shared, auto&& each) {
        for (size_t a = begin; a < end;) {
            size_t b = a + 1;
            while (b < end && prefix[b] >= shared)
                b++;
            each(a, b);
            a = b;
        }
    };
    auto firstPhase = [&](size_t i, unsigned worker) {
        const LevelTask& t = levelTasks_.data[i];
        if (t.kind == TASK_GROUPS) {
            batches(t.begin, t.end, KESTRUVAN_GROUP_SHARED_BYTES, [&](size_t a, size_t b) {
                const KestruvanRunSpan* spans = nullptr;
                const KestruvanRunSpan* spansEnd = nullptr;
                KestruvanRunSpansFor(runsOrNull_, src_ + positions_.data[a], KESTRUVAN_GROUP_SHARED_BYTES, &spans,
                                     &spansEnd);
                if (b - a >= 2 || spans != spansEnd)
                    levels(a, b, 0, KESTRUVAN_LEVEL_COUNT, worker);
            });
        } else {
            batches(t.begin, t.end, KESTRUVAN_PART_SHARED_BYTES,
                    [&](size_t a, size_t b) { levels(a, b, 0, KESTRUVAN_FIRST_SHORT_LEVEL, worker); });
        }
        progressDone_.fetch_add(t.end - t.begin, std::memory_order_relaxed);
    };
    auto secondPhase = [&](size_t i, unsigned worker) {
        const LevelTask& t = levelTasks_.data[splitFirst + i];
        levels(t.begin, t.end, KESTRUVAN_FIRST_SHORT_LEVEL, KESTRUVAN_LEVEL_COUNT, worker);
    };
    Run(splitFirst, firstPhase);
    Run(count - splitFirst, secondPhase);
    return !failed_;
}

bool IndexBuilder::Build()
{
    if (!scratch_.Reserve(threads_))
        return false;
    for (unsigned w = 0; w < threads_; w++)
        new (&scratch_.data[w]) WorkerScratch();

    Report(true);
    if (!FindRuns())
        return false;
    Array<uint32_t> counts;
    const Selection all = {0, 0};
    if (!Count(all, counts) || !RunBuckets(all, counts) || failed_)
        return false;
    Report(true);
    return true;
}

}  // namespace

KestruvanMatchIndex* BuildMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads,
                                     KestruvanProgressFunction* progress, void* progressOpaque)
{
    return BuildMatchIndexTuned(src, srcLen, threads, kKestruvanIndexTuning, progress, progressOpaque);
}

KestruvanMatchIndex* BuildMatchIndexTuned(const uint8_t* src, uint32_t srcLen, unsigned threads,
                                          const KestruvanIndexTuning& tuning, KestruvanProgressFunction* progress,
                                          void* progressOpaque)
{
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
    if (index->tokens == nullptr) {
        FreeMatchIndex(index);
        return nullptr;
    }
    if (threads == 0)
        threads = KestruvanAvailableThreads();
    threads = std::min(threads, kMaxThreads);

    IndexBuilder builder(src, srcLen, searchable, {index->tokens, nullptr}, threads, tuning, progress,
                         progressOpaque);
    if (!builder.Build()) {
        FreeMatchIndex(index);
        return nullptr;
    }
    index->tokenCount = searchable;
    return index;
}

bool KestruvanIndexMatchWords(const uint8_t* src, uint32_t srcLen, unsigned threads,
                              const KestruvanIndexTuning& tuning, KestruvanProgressFunction* progress,
                              void* progressOpaque, uint64_t* words)
{
    const uint32_t searchable = srcLen > KESTRUVAN_LITERAL_TAIL ? srcLen - KESTRUVAN_LITERAL_TAIL : 0;
    if (searchable < 2)
        return true;
    if (threads == 0)
        threads = KestruvanAvailableThreads();
    threads = std::min(threads, kMaxThreads);
    IndexBuilder builder(src, srcLen, searchable, {nullptr, words}, threads, tuning, progress, progressOpaque);
    return builder.Build();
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
