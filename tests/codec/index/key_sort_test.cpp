// The sort of positions by their first 24 bytes against std::stable_sort with
// a plain byte comparison: the same order on inputs that reach each of its
// paths (insertion, records, records refined on the next eight bytes, the
// in-place radix pass, keys equal to the 24th byte), with and without bytes
// known to be shared; and the cut into ranges that can be sorted alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "generators.h"
#include "index/key_sort.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

constexpr size_t kReadable = 34; // the index's positions have 34 bytes behind them

// Positions 0..n-1 of `data` (which has kReadable bytes of slack) in the order
// the reference gives: the 24 bytes compared byte by byte, then the position.
std::vector<uint32_t> ReferenceOrder(const Bytes& data, std::vector<uint32_t> positions)
{
    std::stable_sort(positions.begin(), positions.end(), [&](uint32_t a, uint32_t b) {
        const int c = std::memcmp(data.data() + a, data.data() + b, KESTRUVAN_KEY_BYTES);
        return c != 0 ? c < 0 : a < b;
    });
    return positions;
}

std::vector<uint32_t> AllPositions(const Bytes& data)
{
    std::vector<uint32_t> positions(data.size() - kReadable);
    for (uint32_t p = 0; p < positions.size(); p++)
        positions[p] = p;
    return positions;
}

void ExpectSortedLikeTheReference(const Bytes& data, std::vector<uint32_t> positions, uint32_t known)
{
    const std::vector<uint32_t> expected = ReferenceOrder(data, positions);
    KeySortScratch scratch;
    ASSERT_TRUE(SortByKey(data.data(), positions.data(), positions.size(), known, scratch));
    ASSERT_EQ(positions.size(), expected.size());
    for (size_t i = 0; i < positions.size(); i++) {
        ASSERT_EQ(positions[i], expected[i]) << "at index " << i << " of " << positions.size();
    }
}

Bytes WithSlack(Bytes b)
{
    b.resize(b.size() + kReadable, 0);
    return b;
}

struct Case {
    std::string name;
    Bytes data;
};

std::vector<Case> Inputs()
{
    std::vector<Case> cases;
    for (size_t n : {2u, 31u, 33u, 1000u, 70000u, 300000u})
        for (unsigned symbols : {1u, 2u, 4u, 256u})
            cases.push_back({std::to_string(n) + " bytes of " + std::to_string(symbols) + " symbols",
                             WithSlack(testgen::RandomBytes(n, symbols, n + symbols))});
    cases.push_back({"text", WithSlack(testgen::TextLike(200000, 3))});
    for (size_t period : {1u, 7u, 23u, 24u, 25u, 1000u})
        cases.push_back({"period " + std::to_string(period), WithSlack(testgen::Periodic(150000, period, period))});
    // Long repeats of random data: keys equal for 8, 16 and 24 bytes and more.
    Bytes repeats = testgen::RandomBytes(120000, 256, 9);
    for (size_t to = 1000; to + 600 < repeats.size(); to += 997)
        testgen::Plant(repeats, to % 500, to, 8 + to % 40);
    cases.push_back({"planted repeats", WithSlack(repeats)});
    // Mostly one byte value: runs of spaces of every length between words,
    // where one value holds most of a range at every depth.
    Bytes runs = testgen::TextLike(150000, 4);
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < runs.size(); i++)
        if (rng() % 8 != 0)
            runs[i] = ' ';
    cases.push_back({"runs of one byte", WithSlack(runs)});
    return cases;
}

TEST(KeySort, OrdersLikeAStableSortOfTheFirst24Bytes)
{
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        ExpectSortedLikeTheReference(c.data, AllPositions(c.data), 0);
    }
}

TEST(KeySort, OrdersPositionsGivenInAnyOrder)
{
    const Bytes data = WithSlack(testgen::TextLike(100000, 5));
    std::vector<uint32_t> positions = AllPositions(data);
    std::reverse(positions.begin(), positions.end());
    ExpectSortedLikeTheReference(data, positions, 0);
    std::mt19937_64 rng(11);
    std::shuffle(positions.begin(), positions.end(), rng);
    ExpectSortedLikeTheReference(data, positions, 0);
}

TEST(KeySort, SkipsTheBytesKnownToBeShared)
{
    // Only positions that share their first `known` bytes are given.
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        for (uint32_t known : {2u, 4u, 6u, 9u, 23u, 24u}) {
            SCOPED_TRACE("known " + std::to_string(known));
            const std::vector<uint32_t> all = AllPositions(c.data);
            const uint8_t* head = c.data.data() + all[all.size() / 2];
            std::vector<uint32_t> sharing;
            for (uint32_t p : all)
                if (std::memcmp(c.data.data() + p, head, known) == 0)
                    sharing.push_back(p);
            ExpectSortedLikeTheReference(c.data, sharing, known);
        }
    }
}

TEST(KeySort, CommonPrefixIsCappedAt24)
{
    Bytes a(40, 7);
    Bytes b(40, 7);
    EXPECT_EQ(CommonPrefix(a.data(), b.data()), 24u);
    for (uint32_t k = 0; k < 24; k++) {
        Bytes c = b;
        c[k] ^= 0x80;
        EXPECT_EQ(CommonPrefix(a.data(), c.data()), k);
    }
    b[30] = 0; // past the 24th byte: not looked at
    EXPECT_EQ(CommonPrefix(a.data(), b.data()), 24u);
}

struct Range {
    size_t begin, end;
    uint32_t known;
};

TEST(KeySort, SplitCutsIntoRangesThatSortAlone)
{
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> positions = AllPositions(c.data);
        const std::vector<uint32_t> expected = ReferenceOrder(c.data, positions);
        constexpr size_t kLimit = 5000;
        constexpr size_t kPack = 700;
        // Cut, and cut again what is still too big, as the index does.
        std::vector<Range> ranges;
        std::vector<Range> toCut = {{0, positions.size(), 0}};
        while (!toCut.empty()) {
            const Range r = toCut.back();
            toCut.pop_back();
            std::vector<Range> cut;
            std::vector<uint8_t> scratch(r.end - r.begin);
            SplitByKey(c.data.data(), positions.data() + r.begin, scratch.data(), r.end - r.begin, r.known,
                                kLimit, kPack,
                                [](void* context, size_t begin, size_t end, uint32_t known) {
                                    static_cast<std::vector<Range>*>(context)->push_back({begin, end, known});
                                },
                                &cut);
            const size_t n = r.end - r.begin;
            EXPECT_LE(cut.size(), n / kPack + 3 * n / kLimit + 1);
            for (Range piece : cut) {
                piece.begin += r.begin;
                piece.end += r.begin;
                ASSERT_GE(piece.known, r.known);
                const bool tooBig = piece.end - piece.begin > kLimit && piece.known < KESTRUVAN_KEY_BYTES;
                (tooBig ? toCut : ranges).push_back(piece);
            }
        }
        // The ranges cover every position once; each shares what it says.
        std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
        size_t covered = 0;
        for (const Range& r : ranges) {
            ASSERT_EQ(r.begin, covered);
            ASSERT_LT(r.begin, r.end);
            covered = r.end;
            const uint8_t* first = c.data.data() + positions[r.begin];
            for (size_t i = r.begin; i < r.end; i++)
                ASSERT_EQ(std::memcmp(first, c.data.data() + positions[i], r.known), 0);
        }
        ASSERT_EQ(covered, positions.size());

        KeySortScratch scratch;
        for (const Range& r : ranges)
            ASSERT_TRUE(SortByKey(c.data.data(), positions.data() + r.begin, r.end - r.begin, r.known,
                                           scratch));
        EXPECT_TRUE(positions == expected);
    }
}

}  // namespace
