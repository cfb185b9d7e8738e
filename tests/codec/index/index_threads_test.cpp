// The match index built on any number of threads is the same index: every
// position's answer, and the library's stream, on real files of this machine
// and on generated inputs big enough for many slices, rounds and tasks. Also
// the thread count the process may use, and the progress reports of a
// compression: from the calling thread, each stage climbing to its total.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "generators.h"
#include "internals.h"
#include "index/tuning.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

// The tokens of every searched position, as the finder hands them out.
std::vector<uint32_t> Answers(const Bytes& data, unsigned threads, const IndexTuning& tuning)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    MatchIndex* index = BuildMatchIndexTuned(data.data(), n, threads, tuning, nullptr, nullptr);
    EXPECT_NE(index, nullptr);
    std::vector<uint32_t> answers;
    if (index == nullptr)
        return answers;
    for (uint32_t p = 0; p + KESTRUVAN_LITERAL_TAIL < n; p++) {
        uint32_t size = 0, value = 0, length = 0;
        IndexedMatchFinder(index, data.data(), p, &size, &value, &length);
        answers.push_back(value);
    }
    FreeMatchIndex(index);
    return answers;
}

Bytes LibraryStream(const Bytes& data, unsigned threads)
{
    Bytes out(Kestruvan_CompressBound(data.size()));
    Kestruvan_CompressOptions options{};
    options.threads = threads;
    size_t written = 0;
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), data.data(), data.size(), &options, &written),
              KESTRUVAN_OK);
    out.resize(written);
    return out;
}

struct Case {
    std::string name;
    Bytes data;
};

// Inputs of `mib` MiB or a little more: several slices and rounds with the
// program's sizes.
std::vector<Case> BigInputs(size_t mib)
{
    std::vector<Case> cases;
    for (const testkit::FileSlice& slice :
         testkit::FileSlices({"/usr/bin/bash", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "/usr/share/common-licenses/GPL-3"},
                             mib << 20)) {
        cases.push_back({slice.name, slice.data});
    }
    cases.push_back({"text", testgen::TextLike(mib << 20, 1)});
    cases.push_back({"zeros", Bytes(mib << 20, 0)});
    cases.push_back({"period 3", testgen::Periodic(mib << 20, 3, 4)});
    Bytes mixed = testgen::RandomBytes((mib + 1) << 20, 256, 2);
    for (size_t at = 0; at + 70000 < mixed.size(); at += 300000)
        std::fill(mixed.begin() + at, mixed.begin() + at + 70000, 0); // big groups among small ones
    cases.push_back({"random with runs of zeros", mixed});
    return cases;
}

TEST(IndexThreads, EveryThreadCountGivesTheSameIndexAndStream)
{
    const unsigned many = std::max(AvailableThreads(), 4u);
    for (const Case& c : BigInputs(2)) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> one = Answers(c.data, 1, kIndexTuning);
        for (unsigned threads : {2u, 3u, many}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_TRUE(Answers(c.data, threads, kIndexTuning) == one);
        }
        const Bytes stream = LibraryStream(c.data, 1);
        EXPECT_TRUE(LibraryStream(c.data, 0) == stream);
        EXPECT_TRUE(LibraryStream(c.data, 5) == stream);
    }
}

TEST(IndexThreads, SmallTasksAndRoundsGiveTheSameIndex)
{
    // Sizes that cut these inputs into hundreds of rounds, split buckets and
    // groups, run on more threads than there are cores.
    const IndexTuning tiny = {256, 1024, 64, 1, 4096};
    for (const Case& c : BigInputs(1)) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> one = Answers(c.data, 1, kIndexTuning);
        EXPECT_TRUE(Answers(c.data, 1, tiny) == one);
        EXPECT_TRUE(Answers(c.data, 23, tiny) == one);
    }
}

TEST(IndexThreads, SmallInputsCountedByTheirDigitsGiveTheSameIndex)
{
    // Inputs up to the sparse limit count only the digits they hold; counted
    // over every digit, as larger inputs are, they must give the same
    // answers, also when tiny rounds count buckets again by finer digits.
    IndexTuning dense = kIndexTuning;
    dense.sparsePositions = 0;
    IndexTuning tiny = {256, 1024, 64, 1, 4096};
    IndexTuning tinyDense = tiny;
    tinyDense.sparsePositions = 0;
    for (size_t n : {size_t{1}, size_t{40}, size_t{1000}, size_t{5000}, kIndexTuning.sparsePositions + 16}) {
        const Case cases[] = {
            {"text", testgen::TextLike(n, n)},
            {"few symbols", testgen::RandomBytes(n, 3, n)},
            {"random", testgen::RandomBytes(n, 256, n)},
            {"zeros", Bytes(n, 0)},
            {"period 7", testgen::Periodic(n, 7, n)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ", " + std::to_string(n) + " bytes");
            const std::vector<uint32_t> answers = Answers(c.data, 1, dense);
            EXPECT_TRUE(Answers(c.data, 1, kIndexTuning) == answers);
            EXPECT_TRUE(Answers(c.data, 1, tinyDense) == answers);
            EXPECT_TRUE(Answers(c.data, 1, tiny) == answers);
            EXPECT_TRUE(Answers(c.data, 5, tiny) == answers);
        }
    }
}

TEST(IndexThreads, AvailableThreadsFollowTheAffinityMask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&set));
    EXPECT_GE(AvailableThreads(), 1u);
    EXPECT_LE(AvailableThreads(), allowed);
    // In a child restricted to one core, as taskset -c would make it.
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
                if (CPU_ISSET(cpu, &set)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            }
            sched_setaffinity(0, sizeof one, &one);
            std::exit(AvailableThreads() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct Progress {
    std::thread::id caller;
    bool offThread = false;
    int stage = -1;
    bool wentBack = false;
    uint64_t done[2] = {0, 0};
    uint64_t total[2] = {0, 0};
    int calls[2] = {0, 0};
};

// At every level: levels without the index report the encoding alone.
TEST(IndexThreads, ProgressComesFromTheCallingThreadAndReachesItsTotal)
{
    const Bytes data = testgen::TextLike(2 << 20, 8);
    for (int level : {KESTRUVAN_LEVEL_PARSE, 1, 4, 5, 6, 7, KESTRUVAN_LEVEL_MAX}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Progress p;
        p.caller = std::this_thread::get_id();
        Kestruvan_CompressOptions options{};
        options.threads = 4;
        options.level = level;
        options.progressOpaque = &p;
        options.progress = [](void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total) {
            Progress* q = static_cast<Progress*>(opaque);
            if (std::this_thread::get_id() != q->caller)
                q->offThread = true;
            const int s = static_cast<int>(stage);
            if (s < q->stage || (s == q->stage && done < q->done[s]) || done > total)
                q->wentBack = true;
            q->stage = s;
            q->done[s] = done;
            q->total[s] = total;
            q->calls[s]++;
        };
        Bytes out(Kestruvan_CompressBound(data.size()));
        size_t written = 0;
        ASSERT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), data.data(), data.size(),
                                                &options, &written),
                  KESTRUVAN_OK);
        out.resize(written);
        if (level == KESTRUVAN_LEVEL_PARSE) {
            EXPECT_TRUE(out == LibraryStream(data, 1));
        }
        EXPECT_FALSE(p.offThread);
        EXPECT_FALSE(p.wentBack);
        const bool indexed = level == KESTRUVAN_LEVEL_PARSE || level > KESTRUVAN_LEVEL_FAST_MAX;
        for (int s : {KESTRUVAN_STAGE_INDEX, KESTRUVAN_STAGE_ENCODE}) {
            SCOPED_TRACE(s);
            if (s == KESTRUVAN_STAGE_INDEX && !indexed) {
                EXPECT_EQ(p.calls[s], 0);
                continue;
            }
            EXPECT_GE(p.calls[s], 2);
            EXPECT_GT(p.total[s], 0u);
            EXPECT_EQ(p.done[s], p.total[s]);
        }
        EXPECT_EQ(p.total[KESTRUVAN_STAGE_ENCODE], data.size());
    }
}

}  // namespace
