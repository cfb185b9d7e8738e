// The indexed match finder against the sliding-window finder it stands in
// for: the same (tokenSize, tokenValue, matchLength) at every searched
// position, and the same stream byte for byte through the one encoding loop,
// with the index built on one, two and many threads,
// over generated inputs aimed at the places where an index could slip: tiny
// and huge alphabets, short periods, repeats at the edges of the windows,
// 24-byte copies that overlap the bytes they encode, and inputs that end
// inside the literal tail. On big buffers the sliding-window finder is slow
// (it scans whole windows), so there only chosen positions are compared.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "compress_with.h"
#include "index/tuning.h"
#include "finder_answer.h"
#include "generators.h"
#include "sanitizers.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using testkit::Ask;
using testkit::Show;
using Triple = testkit::FinderAnswer;

using testkit::CompressWith;

// The ways the index is built here: one thread with the program's sizes, and
// two and many threads with sizes so small that inputs of a few KiB are cut
// into many rounds, buckets counted again by their next bytes, split groups
// and tiny tasks. Every one must give the sliding-window finder's answers.
struct Build {
    const char* name;
    unsigned threads;
    IndexTuning tuning;
};
const Build kBuilds[] = {
    {"1 thread", 1, kIndexTuning},
    {"2 threads, small cuts", 2, {64, 128, 4, 256, 512}},
    {"9 threads, tiny cuts", 9, {1, 8, 16, 1, 64}},
};

// The index over `data`, freed at the end of the scope.
struct Index {
    MatchIndex* index;
    Index(const Bytes& data, const Build& build)
        : index(BuildMatchIndexTuned(data.data(), static_cast<uint32_t>(data.size()), build.threads,
                                     build.tuning, nullptr, nullptr))
    {
    }
    ~Index() { FreeMatchIndex(index); }
};

std::vector<Triple> ReferenceAnswers(const Bytes& data, const std::vector<uint32_t>& positions)
{
    std::vector<Triple> answers;
    for (uint32_t p : positions)
        answers.push_back(Ask(SlidingWindowMatchFinder, nullptr, data, p));
    return answers;
}

// Compares the index with the sliding-window finder's answers at `positions`
// (all below size - 33); stops after a few differences so that a fault does
// not flood the log.
void ExpectFindersAgreeAt(const Bytes& data, const Index& index, const std::vector<uint32_t>& positions,
                          const std::vector<Triple>& reference)
{
    int differences = 0;
    for (size_t k = 0; k < positions.size(); k++) {
        const Triple indexed = Ask(IndexedMatchFinder, index.index, data, positions[k]);
        if (reference[k] == indexed)
            continue;
        ADD_FAILURE() << "position " << positions[k] << ": sliding window " << Show(reference[k])
                      << ", indexed " << Show(indexed);
        if (++differences == 5)
            return;
    }
}

std::vector<uint32_t> SearchedPositions(const Bytes& data)
{
    std::vector<uint32_t> positions;
    for (uint32_t p = 0; p + KESTRUVAN_LITERAL_TAIL < data.size(); p++)
        positions.push_back(p);
    return positions;
}

// Every searched position, and the whole stream, which must also decode, for
// every build of the index.
void ExpectIdenticalEverywhere(const Bytes& data)
{
    const std::vector<uint32_t> positions = SearchedPositions(data);
    const std::vector<Triple> reference = ReferenceAnswers(data, positions);
    const Bytes expected = CompressWith(data, SlidingWindowMatchFinder, nullptr);
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.name);
        const Index index(data, build);
        ASSERT_NE(index.index, nullptr);
        ExpectFindersAgreeAt(data, index, positions, reference);
        const Bytes stream = CompressWith(data, IndexedMatchFinder, index.index);
        EXPECT_TRUE(stream == expected) << "streams differ: " << stream.size() << " bytes against "
                                        << expected.size();
    }
    Bytes in(expected);
    in.resize(expected.size() + KESTRUVAN_DECODE_INPUT_SLACK);
    Bytes decoded(data.size() + KESTRUVAN_DECODE_OUTPUT_SLACK);
    EXPECT_EQ(Decompress(decoded.data(), in.data(), expected.size()), data.size());
    decoded.resize(data.size());
    EXPECT_TRUE(decoded == data) << "the stream does not restore the input";
}

struct Case {
    std::string name;
    Bytes data;
};

void RunAll(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectIdenticalEverywhere(c.data);
    }
}

// Random bytes with repeats of each of `lengths` planted `distance` back and
// once more `farther` bytes beyond that, each copy framed by bytes that differ
// from those around the others, so that the repeats are exactly that long.
// A finder that takes the wrong window reports the farther copy.
Bytes PlantedRepeats(uint32_t distance, uint32_t farther, const std::vector<uint32_t>& lengths,
                     uint64_t seed, std::vector<uint32_t>* targets)
{
    Bytes data = testgen::RandomBytes(distance + farther + 2500, 256, seed);
    size_t to = distance + farther + 64;
    for (uint32_t length : lengths) {
        const size_t copies[3] = {to - distance - farther, to - distance, to};
        for (size_t k = 0; k < 3; k++) {
            testgen::Plant(data, copies[0], copies[k], length);
            data[copies[k] - 1] = static_cast<uint8_t>(data[copies[0] - 1] + k);
            data[copies[k] + length] = static_cast<uint8_t>(data[copies[0] + length] + k);
        }
        if (targets != nullptr)
            for (uint32_t p = static_cast<uint32_t>(to) - 1; p <= to + 1; p++)
                targets->push_back(p);
        to += length + 90;
    }
    return data;
}

// Runs of one byte value, of random lengths up to `longest`, between random
// bytes: a 24-byte repeat inside a run overlaps the position searched.
Bytes Runs(size_t size, size_t longest, uint64_t seed)
{
    std::mt19937_64 rng(testgen::Mix(seed));
    Bytes data;
    while (data.size() < size) {
        const size_t length = 1 + rng() % longest;
        data.insert(data.end(), length, static_cast<uint8_t>(rng()));
        for (size_t k = rng() % 8; k > 0; k--)
            data.push_back(static_cast<uint8_t>(rng()));
    }
    data.resize(size);
    return data;
}

TEST(IndexedFinder, AgreesOverAlphabetsOfOneTo256Symbols)
{
    std::vector<Case> cases;
    for (unsigned symbols : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 64u, 200u, 256u})
        cases.push_back({"alphabet " + std::to_string(symbols),
                         testgen::RandomBytes(1500 + 17 * symbols, symbols, symbols)});
    for (uint64_t seed : {1u, 2u})
        cases.push_back({"text " + std::to_string(seed), testgen::TextLike(6000, seed)});
    for (size_t longest : {30u, 60u, 300u})
        cases.push_back({"runs up to " + std::to_string(longest), Runs(5000, longest, longest)});
    RunAll(cases);
}

TEST(IndexedFinder, AgreesOverPeriodicData)
{
    std::vector<Case> cases;
    for (size_t period = 1; period <= 30; period++)
        cases.push_back({"period " + std::to_string(period),
                         testgen::Periodic(700 + 11 * period, period, period)});
    for (size_t period = 4094; period <= 4097; period++)
        cases.push_back({"period " + std::to_string(period),
                         testgen::Periodic(3 * period + 50, period, period)});
    // A period broken now and then: the stretches of equal prefixes split.
    for (size_t period : {3u, 13u, 24u}) {
        Bytes b = testgen::Periodic(3000, period, 40 + period);
        for (size_t i = 97; i < b.size(); i += 211)
            b[i] ^= 0x55;
        cases.push_back({"broken period " + std::to_string(period), b});
    }
    RunAll(cases);
}

TEST(IndexedFinder, AgreesAtRepeatsAroundTheShortWindowReach)
{
    std::vector<Case> cases;
    for (uint32_t distance = 4094; distance <= 4097; distance++)
        cases.push_back({"distance " + std::to_string(distance),
                         PlantedRepeats(distance, 4096, {4, 5, 6, 8, 9, 12, 13, 16, 17, 18, 24, 40},
                                        distance, nullptr)});
    RunAll(cases);
}

TEST(IndexedFinder, AgreesOverOverlappingCopiesAtDistancesThirteenToTwentyFour)
{
    // A copy at a distance below its length repeats with that period; the
    // 24-byte search then accepts occurrences that run into the position
    // searched, down to its anchor's end.
    std::vector<Case> cases;
    for (size_t distance = 13; distance <= 24; distance++) {
        for (size_t length : {24u, 25u, 30u, 47u}) {
            Bytes b = testgen::RandomBytes(600, static_cast<unsigned>(4 + distance % 3 * 100), distance * 100 + length);
            testgen::Plant(b, 200, 200 + distance, length);
            testgen::Plant(b, 200, 400 + distance, length);
            cases.push_back({"distance " + std::to_string(distance) + " length " +
                                 std::to_string(length),
                             b});
        }
    }
    RunAll(cases);
}

// Appends `length` bytes of `value`.
void AppendRun(Bytes& data, size_t length, uint8_t value)
{
    data.insert(data.end(), length, value);
}

void AppendRandom(Bytes& data, size_t length, uint64_t seed)
{
    const Bytes random = testgen::RandomBytes(length, 256, seed);
    data.insert(data.end(), random.begin(), random.end());
}

TEST(IndexedFinder, AgreesOverRunsOfEveryShortLengthNextToOtherData)
{
    std::vector<Case> cases;
    for (uint8_t value : {uint8_t{0}, uint8_t{32}}) {
        Bytes b;
        for (size_t length = 1; length <= 40; length++) {
            AppendRandom(b, 1 + length % 7, length * 3 + value);
            AppendRun(b, length, value);
        }
        AppendRandom(b, 40, value);
        cases.push_back({"value " + std::to_string(value), b});
    }
    RunAll(cases);
}

TEST(IndexedFinder, AgreesInsideAndAroundRunsLongerThanTheNearestWindow)
{
    // A position with 4,096 equal bytes before it and 24 from it is answered
    // apart from the sort and stands in the stretches of the others as a
    // span: runs just too short and just long enough for that, runs broken by
    // one byte, at the input's start and end (where the run positions stop at
    // the literal tail), and runs of one value a little and far apart, so
    // that windows start inside another run's span.
    std::vector<Case> cases;
    for (size_t length : {4119u, 4120u, 4121u, 4122u, 4143u, 4144u, 4145u, 6000u}) {
        Bytes b;
        AppendRandom(b, 300, length);
        AppendRun(b, length, 0);
        AppendRandom(b, 300, length + 1);
        AppendRun(b, 30, 0);
        AppendRandom(b, 50, length + 2);
        cases.push_back({"run " + std::to_string(length), b});
    }
    {
        Bytes b;
        AppendRun(b, 5000, 7);
        b.push_back(8);
        AppendRun(b, 5000, 7);
        AppendRandom(b, 60, 1);
        cases.push_back({"run broken by one byte at the start", b});
    }
    for (size_t tail : {0u, 1u, 23u, 33u, 34u, 60u}) {
        Bytes b;
        AppendRandom(b, 100, tail);
        AppendRun(b, 4200, 0);
        AppendRandom(b, tail, tail + 1);
        cases.push_back({"run ending " + std::to_string(tail) + " bytes before the end", b});
    }
    for (size_t gap : {1u, 2u, 23u, 24u, 25u, 100u, 4070u, 4094u, 4095u, 4096u, 4097u}) {
        Bytes b;
        AppendRandom(b, 40, gap);
        AppendRun(b, 4500, 0);
        AppendRandom(b, gap, gap + 1);
        AppendRun(b, 4300, 0);
        b.push_back(1);
        AppendRun(b, 20, 0);
        AppendRandom(b, 3, gap + 2);
        AppendRun(b, 4150, 32);
        AppendRandom(b, 40, gap + 3);
        cases.push_back({"runs " + std::to_string(gap) + " bytes apart", b});
    }
    RunAll(cases);
}

TEST(IndexedFinder, AgreesAtRunsAtTheWindowReaches)
{
    // Short runs and 24-byte keys of the run's value at the window reaches
    // from a long run's span, whose positions are the first occurrences
    // found there.
    for (uint32_t distance : {4095u, 4096u, 262143u, 262144u, 1048575u, 1048576u}) {
        SCOPED_TRACE("distance " + std::to_string(distance));
        Bytes data;
        AppendRandom(data, 100, distance);
        AppendRun(data, 9000, 0);
        const uint32_t spanEnd = static_cast<uint32_t>(data.size()) - 23;
        AppendRandom(data, spanEnd + distance - 40 - data.size(), distance + 1);
        std::vector<uint32_t> targets;
        for (uint32_t length : {4u, 8u, 23u, 24u, 30u}) {
            for (uint32_t p = static_cast<uint32_t>(data.size()); p < data.size() + length + 2; p++)
                targets.push_back(p);
            AppendRun(data, length, 0);
            AppendRandom(data, 9, length);
        }
        AppendRandom(data, 60, distance + 2);
        const std::vector<Triple> reference = ReferenceAnswers(data, targets);
        for (const Build& build : kBuilds) {
            SCOPED_TRACE(build.name);
            const Index index(data, build);
            ASSERT_NE(index.index, nullptr);
            ExpectFindersAgreeAt(data, index, targets, reference);
        }
    }
}

TEST(IndexedFinder, InputsWithinTheLiteralTailAreAllLiterals)
{
    std::vector<Case> cases;
    for (size_t n = 0; n <= 40; n++)
        cases.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
    for (size_t n = 30; n <= 40; n++)
        cases.push_back({"text " + std::to_string(n), testgen::TextLike(n, n)});
    RunAll(cases);
}

TEST(IndexedFinder, AgreesAtRepeatsAroundTheMediumAndLongWindowReaches)
{
    for (uint32_t distance : {262142u, 262143u, 262144u, 262145u, 1048574u, 1048575u, 1048576u,
                              1048577u}) {
        SCOPED_TRACE("distance " + std::to_string(distance));
        std::vector<uint32_t> targets;
        const Bytes data = PlantedRepeats(distance, distance < KESTRUVAN_REACH_1M ? 262144 : 1048576,
                                          {5, 6, 9, 10, 13, 14, 17, 18, 24, 30}, distance, &targets);
        const std::vector<Triple> reference = ReferenceAnswers(data, targets);
        for (const Build& build : kBuilds) {
            SCOPED_TRACE(build.name);
            const Index index(data, build);
            ASSERT_NE(index.index, nullptr);
            ExpectFindersAgreeAt(data, index, targets, reference);
        }
    }
}

TEST(IndexedFinder, AgreesOverSlicesOfRealFiles)
{
    // Small slices: the sliding-window finder scans whole windows.
    const std::vector<testkit::FileSlice> slices = testkit::FileSlices(
        {KESTRUVAN_SOURCE_DIR "/codec/encode/indexed_finder.cpp", "/bin/sh", "/usr/share/common-licenses/GPL-3"}, 8000);
    EXPECT_FALSE(slices.empty());
    for (const testkit::FileSlice& slice : slices) {
        SCOPED_TRACE(slice.name);
        ExpectIdenticalEverywhere(slice.data);
    }
}

TEST(IndexedFinder, BuildReturnsNullWhenMemoryCannotBeHad)
{
#ifdef KESTRUVAN_UNDER_ASAN_OR_TSAN
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    // 64 MiB of input under an address-space limit that leaves room for the
    // input but not for the index.
    const Bytes data = testgen::RandomBytes(64 << 20, 256, 7);
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = 256ull << 20;
            setrlimit(RLIMIT_AS, &limit);
            MatchIndex* index =
                BuildMatchIndex(data.data(), static_cast<uint32_t>(data.size()), 0, nullptr, nullptr);
            std::exit(index == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
