/*
 * match_index.cpp - the match index's build: the positions sorted by their
 * first 24 bytes (no question of the consumers looks further), on every core
 * the process may use, and their groups handed out as tasks.
 *
 * How the index is built:
 *  0. Positions inside long runs of one byte value (the 4,096 bytes before
 *     and the 24 from the position all equal) always take the first probe,
 *     24 bytes 4,095 back: their tokens are written at once, and they are
 *     left out of every later pass; the groups of their byte value see them
 *     as spans of occurrences (match_index.h).
 *  1. The other searchable positions (p + 33 < srcLen, each with 34 readable
 *     bytes) are counted by their first two bytes, in slices of the input in
 *     parallel. An input of at most 16 Ki positions lists the two-byte
 *     values it holds first, and every later pass over the buckets takes
 *     those alone: a pass over all 65,536 would cost it more than its index.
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
 *     (stretches.h) as independent tasks of about 16 Ki positions,
 *     largest first; a group too big for one task is cut into parts sharing
 *     eight bytes, which take the long needle lengths in parallel before the
 *     whole group takes the last three.
 * Every task hands the consumer the stretches of its own positions only, so
 * the answers are the same whatever the number of threads and whatever order
 * the tasks run in.
 *
 * Memory: beside the input and the consumer's answers, the round's arrays
 * (position, common prefix and mark, for at most a quarter of the positions
 * unless one group is bigger), the counts of the two-byte buckets per slice,
 * and each thread's sort records and merge buffers (doc/memory.md). Every
 * allocation is checked; failure ends the walk with false.
 */
#include "index/match_index.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/buffer.h"
#include "common/bytes.h"
#include "common/threads.h"
#include "format/tokens.h"
#include "index/key_sort.h"
#include "index/stretches.h"
#include "index/tuning.h"

namespace kestruvan {
namespace {

/* Values of the two-byte digit the positions are counted and gathered by. */
constexpr uint32_t kDigits = 65536;
/* Values of a byte. */
constexpr uint32_t kAlphabet = 256;
/* Progress is reported about this many times per stage. */
constexpr uint64_t kProgressSteps = 256;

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
        return (known == 2 ? LoadBE16(at) : LoadBE32(at)) == prefix;
    }
    uint32_t Digit(const uint8_t* at) const { return LoadBE16(at + known); }
};

/* How many positions of each slice a selection takes, by digit:
 * counts[s * kDigits + d]. When sparse, only the digits in used[0..usedCount)
 * (ascending) are counted, and the others are never read. */
struct DigitCounts {
    Buffer<uint32_t> counts;
    Buffer<uint32_t> used;
    size_t usedCount = 0;
    bool sparse = false;

    uint32_t At(uint32_t s, uint32_t d) const { return counts.data[size_t{s} * kDigits + d]; }

    /* Calls each(d) for the digits lo..hi in ascending order (those in use,
     * when sparse) while it returns true; false if it stopped. */
    template <typename Each>
    bool ForEachDigit(uint32_t lo, uint32_t hi, Each&& each) const
    {
        if (!sparse) {
            for (uint32_t d = lo; d <= hi; d++)
                if (!each(d))
                    return false;
            return true;
        }
        const uint32_t* const end = used.data + usedCount;
        for (const uint32_t* d = std::lower_bound(static_cast<const uint32_t*>(used.data), end, lo); d != end && *d <= hi; d++)
            if (!each(*d))
                return false;
        return true;
    }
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
    IndexBuilder(const uint8_t* src, uint32_t srcLen, uint32_t searchable, const IndexConsumer& consumer,
                 unsigned threads, const IndexTuning& tuning, Kestruvan_ProgressFunction* progress,
                 void* progressOpaque)
        : src_(src), srcLen_(srcLen), searchable_(searchable), consumer_(consumer), threads_(threads),
          taskEntries_(std::max<size_t>(tuning.taskEntries, 1)),
          splitGroupEntries_(std::max<size_t>(tuning.splitGroupEntries, 2)), sparse_(searchable <= tuning.sparsePositions),
          progress_(progress),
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
    bool Count(const Selection& selection, DigitCounts& counts);
    bool RunBuckets(const Selection& selection, const DigitCounts& counts);
    bool RunRound(const Round& round, const DigitCounts& counts);
    void CountBigBuckets(const Round& round, size_t bigCount);
    void Gather(const Round& round, size_t bigCount);
    bool SortBuckets();
    void CommonPrefixes(size_t size);
    bool WorkOutGroups(size_t size);
    void Report(bool force);

    /*
     * Room for `count` entries of a round array. The arrays are reused by
     * every round, so they are taken once at the size of a full round (more
     * only for a round of one big group) and mapped at once, each thread
     * zeroing a region of its own: the rounds then write them from every
     * thread in any order without a page fault, and no round gives memory
     * back to the system to take it again.
     */
    template <typename T>
    bool ReserveRound(Buffer<T>& buffer, size_t count)
    {
        if (count <= buffer.capacity)
            return true;
        return buffer.ReserveLargeZeroed(std::max(count, roundBudget_ + KESTRUVAN_PREFIX_PADDING), threads_);
    }

    template <typename Task>
    void Run(size_t taskCount, Task& task)
    {
        auto tick = [this] { Report(false); };
        RunTasks(threads_, taskCount, task, tick);
    }

    size_t SliceBegin(uint32_t s) const { return static_cast<uint64_t>(searchable_) * s / slices_; }

    const uint8_t* src_;
    uint32_t srcLen_;
    uint32_t searchable_;
    IndexConsumer consumer_;
    unsigned threads_;
    size_t taskEntries_;       /* positions in one task, about */
    size_t splitGroupEntries_; /* groups with more positions are split */
    bool sparse_;              /* count by the digits in use (DigitCounts) */
    Kestruvan_ProgressFunction* progress_;
    void* progressOpaque_;
    uint32_t slices_ = 1;
    size_t roundBudget_ = 0;

    /* The round's entries. */
    Buffer<uint32_t> positions_;
    Buffer<uint8_t> prefix_; /* common prefix with the entry before, then padding */
    Buffer<uint8_t> ranks_;
    Buffer<uint32_t> offsets_;    /* per slice and digit, for gathering */
    Buffer<uint32_t> bigOf_;      /* per digit: 0, or 1 + the number of a big bucket */
    Buffer<uint32_t> subOffsets_; /* per slice, big bucket and next byte */
    Buffer<Unit> units_;          /* the round's buckets and parts, in order */
    size_t unitCount_ = 0;
    Buffer<SortTask> sortTasks_;
    Buffer<SortTask> bigBuckets_;     /* ranges to cut before they are sorted */
    Buffer<SortTask> nextBigBuckets_; /* what a pass of cutting leaves to cut */
    Buffer<LevelTask> levelTasks_;
    /* Scratch memory of each thread, constructed in place. */
    struct WorkerScratch {
        LevelScratch levels;
        KeySortScratch sort;
    };
    std::unique_ptr<WorkerScratch[]> scratch_;
    /* The run positions (group_levels.h), answered before the sort: their
     * spans in position order, and again by byte value. */
    Buffer<RunSpan> runSpans_;
    size_t runSpanCount_ = 0;
    Buffer<RunSpan> spansByByte_;
    uint32_t spansFirst_[kAlphabet + 1] = {};
    RunSpans runs_ = {nullptr, nullptr};
    const RunSpans* runsOrNull_ = nullptr;
    std::atomic<bool> failed_{false};

    std::atomic<uint64_t> progressDone_{0};
    uint64_t progressTotal_ = 0;
    uint64_t progressReported_ = 0;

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
            const uint64_t v = Load64(src_ + i);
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

    auto fill = [&](size_t k, unsigned) { consumer_.runs(consumer_.state, runSpans_.data[k]); };
    Run(count, fill);
    return true;
}

/* Calls each(p) for the positions of slice s that are not run positions. */
template <typename Each>
void IndexBuilder::ForEachInSlice(uint32_t s, Each&& each) const
{
    size_t p = SliceBegin(s);
    const size_t end = SliceBegin(s + 1);
    const RunSpan* span = runSpans_.data;
    const RunSpan* spansEnd = runSpans_.data + runSpanCount_;
    span = std::upper_bound(span, spansEnd, p, [](size_t q, const RunSpan& r) { return q < r.end; });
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

/* The positions of each slice that the selection takes, by digit. A small
 * input lists its digits first, on this thread, and sets only their counts:
 * setting and passing over all kDigits would cost it more than its index. */
bool IndexBuilder::Count(const Selection& selection, DigitCounts& counts)
{
    if (!counts.counts.Reserve(size_t{slices_} * kDigits))
        return false;
    counts.sparse = sparse_;
    if (counts.sparse) {
        if (!counts.used.Reserve(std::max<size_t>(searchable_, 1)))
            return false;
        uint32_t* const used = counts.used.data;
        size_t k = 0;
        for (uint32_t s = 0; s < slices_; s++)
            ForEachInSlice(s, [&](size_t p) {
                if (selection.Takes(src_ + p))
                    used[k++] = selection.Digit(src_ + p);
            });
        std::sort(used, used + k);
        counts.usedCount = static_cast<size_t>(std::unique(used, used + k) - used);
        for (uint32_t s = 0; s < slices_; s++) {
            uint32_t* c = counts.counts.data + size_t{s} * kDigits;
            for (size_t i = 0; i < counts.usedCount; i++)
                c[used[i]] = 0;
            ForEachInSlice(s, [&](size_t p) {
                if (selection.Takes(src_ + p))
                    c[selection.Digit(src_ + p)]++;
            });
        }
        return true;
    }
    auto task = [&](size_t s, unsigned) {
        uint32_t* c = counts.counts.data + s * kDigits;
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
bool IndexBuilder::RunBuckets(const Selection& selection, const DigitCounts& counts)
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
    const bool done = counts.ForEachDigit(0, kDigits - 1, [&](uint32_t d) {
        size_t total = 0;
        for (uint32_t s = 0; s < slices_; s++)
            total += counts.At(s, d);
        if (total == 0)
            return true;
        if (total > roundBudget_) {
            if (!flush(d))
                return false;
            const Selection finer = {selection.known + 2, selection.prefix << 16 | d};
            DigitCounts finerCounts;
            return Count(finer, finerCounts) && RunBuckets(finer, finerCounts);
        }
        if (roundSize != 0 && roundSize + total > roundBudget_ && !flush(d))
            return false;
        if (roundSize == 0)
            roundLo = d;
        roundSize += total;
        return true;
    });
    return done && flush(kDigits);
}

bool IndexBuilder::RunRound(const Round& round, const DigitCounts& counts)
{
    const size_t limit = KESTRUVAN_KEY_SORT_RECORDS;
    if (!bigOf_.Reserve(kDigits) || !offsets_.Reserve(size_t{slices_} * kDigits))
        return false;
    size_t bigCount = 0;
    size_t size = 0;
    counts.ForEachDigit(round.lo, round.hi, [&](uint32_t d) {
        size_t total = 0;
        for (uint32_t s = 0; s < slices_; s++)
            total += counts.At(s, d);
        /* On one thread the sort cuts big buckets itself (see above). */
        bigOf_.data[d] = total > limit && threads_ > 1 ? static_cast<uint32_t>(++bigCount) : 0;
        size += total;
        return true;
    });
    if (!ReserveRound(positions_, size) || !ReserveRound(prefix_, size + KESTRUVAN_PREFIX_PADDING) ||
        !ReserveRound(ranks_, size) || !units_.Reserve(size_t{round.hi - round.lo + 1} + kAlphabet * bigCount) ||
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
    counts.ForEachDigit(round.lo, round.hi, [&](uint32_t d) {
        const size_t begin = at;
        if (bigOf_.data[d] == 0) {
            for (uint32_t s = 0; s < slices_; s++) {
                uint32_t& n = offsets_.data[size_t{s} * kDigits + d];
                n = static_cast<uint32_t>(at);
                at += counts.At(s, d);
            }
            addUnit(begin, known);
            return true;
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
        return true;
    });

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
 * alone (SplitByKey), the big buckets in parallel, and the ranges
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
    Buffer<SortTask>* big = &bigBuckets_;
    Buffer<SortTask>* nextBig = &nextBigBuckets_;
    struct Emitter {
        IndexBuilder* builder;
        std::atomic<size_t>* count;
        size_t capacity;
        std::atomic<size_t>* nextBigCount;
        Buffer<SortTask>* nextBig;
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
        if (!SortByKey(b->src_, b->positions_.data + begin, end - begin, rangeKnown,
                                b->scratch_[e->worker].sort))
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
            SplitByKey(src_, positions_.data + range.begin, prefix_.data + range.begin,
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
        KeySortScratch& scratch = scratch_[worker].sort;
        if (t.firstUnit == t.endUnit) {
            if (!SortByKey(src_, positions_.data + t.begin, t.end - t.begin, t.known, scratch))
                failed_ = true;
        }
        for (uint32_t u = t.firstUnit; u < t.endUnit; u++) {
            const Unit& unit = units_.data[u];
            if (!SortByKey(src_, positions_.data + unit.begin, unit.end - unit.begin, unit.known, scratch))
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
            prefix[i] = static_cast<uint8_t>(CommonPrefix(src_ + positions[i - 1], src_ + positions[i]));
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
        if (!ProcessLevels(src_, positions_.data + begin, ranks_.data + begin, prefix + begin, n,
                                    firstLevel, endLevel, consumer_, scratch_[worker].levels, runsOrNull_))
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
                const RunSpan* spans = nullptr;
                const RunSpan* spansEnd = nullptr;
                RunSpansFor(runsOrNull_, src_ + positions_.data[a], KESTRUVAN_GROUP_SHARED_BYTES, &spans,
                                     &spansEnd);
                if (b - a >= 2 || spans != spansEnd)
                    levels(a, b, 0, kLengthCount, worker);
            });
        } else {
            batches(t.begin, t.end, KESTRUVAN_PART_SHARED_BYTES,
                    [&](size_t a, size_t b) { levels(a, b, 0, KESTRUVAN_FIRST_SHORT_LEVEL, worker); });
        }
        progressDone_.fetch_add(t.end - t.begin, std::memory_order_relaxed);
    };
    auto secondPhase = [&](size_t i, unsigned worker) {
        const LevelTask& t = levelTasks_.data[splitFirst + i];
        levels(t.begin, t.end, KESTRUVAN_FIRST_SHORT_LEVEL, kLengthCount, worker);
    };
    Run(splitFirst, firstPhase);
    Run(count - splitFirst, secondPhase);
    return !failed_;
}

bool IndexBuilder::Build()
{
    scratch_.reset(new (std::nothrow) WorkerScratch[threads_]);
    if (scratch_ == nullptr)
        return false;

    Report(true);
    if (!FindRuns())
        return false;
    DigitCounts counts;
    const Selection all = {0, 0};
    if (!Count(all, counts) || !RunBuckets(all, counts) || failed_)
        return false;
    Report(true);
    return true;
}

}  // namespace

bool WalkMatchIndex(const uint8_t* src, uint32_t srcLen, unsigned threads, const IndexTuning& tuning,
                    const IndexConsumer& consumer, Kestruvan_ProgressFunction* progress, void* progressOpaque)
{
    const uint32_t searchable = srcLen > KESTRUVAN_LITERAL_TAIL ? srcLen - KESTRUVAN_LITERAL_TAIL : 0;
    if (searchable < 2)
        return true;
    if (threads == 0)
        threads = AvailableThreads();
    threads = std::min(threads, kMaxThreads);
    IndexBuilder builder(src, srcLen, searchable, consumer, threads, tuning, progress, progressOpaque);
    return builder.Build();
}

}  // namespace kestruvan
