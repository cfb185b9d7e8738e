// The sliding-window match finder: the worked cases of the probe order and
// the window limits, and agreement with the plain 28-probe finder at every
// position of small buffers and around repeats planted at the window edges of
// large ones.
//
// Each call runs on a heap block that ends exactly 24 bytes after the current
// position, so AddressSanitizer reports any read beyond what the finder may
// touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internals.h"
#include "bytes.h"
#include "finder_answer.h"
#include "generators.h"
#include "simple_search.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using Match = testkit::FinderAnswer;
constexpr Match kNone = testkit::kNoMatch;

// data[0..position + 24) in a block of exactly that size.
testkit::Block BlockUpTo(const Bytes& data, size_t position)
{
    const size_t size = position + 24;
    EXPECT_LE(size, data.size());
    return testkit::Block(Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(size)));
}

Match Fast(const uint8_t* block, size_t position, size_t base)
{
    // Garbage in the out-parameters: the finder clears them itself.
    Match m{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
    SearchIntoSlidingWindow(&m.tokenSize, &m.tokenValue, &m.matchLength, block + base, block + position,
                            block + position);
    return m;
}

Match Simple(const uint8_t* block, size_t position, size_t base)
{
    Match m{};
    simple::Finder(&m.tokenSize, &m.tokenValue, &m.matchLength, block + base, block + position,
                   block + position);
    return m;
}

// What a decoder would make of the match: the bytes at the position, copied
// one by one from `distance` back, must be the input's own bytes. Also the
// token must be a row of the nibble table, and an overlapping 24-byte match
// at least 13 bytes back.
void ExpectSoundMatch(const uint8_t* block, size_t position, size_t base, const Match& m)
{
    if (m.tokenSize == 0) {
        EXPECT_EQ(m, kNone);
        return;
    }
    const uint32_t nibble = m.tokenValue & 15;
    ASSERT_NE(nibble, 0u);
    EXPECT_EQ(TokenSize(nibble), m.tokenSize);
    EXPECT_EQ(MatchLength(nibble), m.matchLength);
    if (m.tokenSize < 4) {
        EXPECT_EQ(m.tokenValue >> (8 * m.tokenSize), 0u);
    }
    const uint32_t distance = m.tokenValue >> 4;
    ASSERT_GE(distance, 1u);
    ASSERT_LE(distance, position - base);
    if (m.matchLength == 24) {
        EXPECT_GE(distance, 13u);
    } else {
        EXPECT_GE(distance, m.matchLength);
    }
    for (uint32_t j = 0; j < m.matchLength; j++)
        ASSERT_EQ(block[position + j], block[position + j - distance]) << j;
}

Bytes Random(size_t n, uint64_t seed) { return testgen::RandomBytes(n, 256, seed); }

// Copies `length` bytes from `from` to `to` and makes the byte after the copy
// differ, so that exactly `length` bytes repeat.
void PlantExactly(Bytes& d, size_t from, size_t to, size_t length)
{
    testgen::Plant(d, from, to, length);
    d[to + length] = static_cast<uint8_t>(d[from + length] ^ 0x5A);
}

Bytes Planted(Bytes d, size_t from, size_t to, size_t length)
{
    PlantExactly(d, from, to, length);
    return d;
}

using testkit::Str;

TEST(SearchIntoSlidingWindow, WorkedCases)
{
    const Bytes big = Random(2'000'200, 1);
    const Bytes small = Random(5000, 2);
    const Bytes abcd = Str("abcdabcd########################");
    Bytes twoPlaces = small;
    testgen::Plant(twoPlaces, 2500, 300, 24);
    testgen::Plant(twoPlaces, 2500, 2000, 24);
    Bytes nearBeatsLonger = small;
    testgen::Plant(nearBeatsLonger, 4600, 100, 24);
    PlantExactly(nearBeatsLonger, 4600, 4500, 16);
    Bytes nearBeatsFar = big;
    testgen::Plant(nearBeatsFar, 2'000'050, 50, 24);
    PlantExactly(nearBeatsFar, 2'000'050, 2'000'000, 12);
    Bytes fiveFarFourNear = Planted(big, 100, 1'048'676, 5);
    testgen::Plant(fiveFarFourNear, 1'048'676, 1'048'676 - 3000, 4);

    struct Case {
        std::string name;
        Bytes data;
        size_t position, base;
        Match expected;
    };
    const Case cases[] = {
        {"window_base_at_current", small, 0, 0, kNone},
        {"window_base_beyond_current", small, 100, 200, kNone},
        {"abcd_twice_at_4", abcd, 4, 0, {2, 0x41, 4}},
        {"window_of_1_byte", Bytes(40, 'a'), 1, 0, kNone},
        {"window_of_3_bytes", Bytes(40, 'a'), 3, 0, kNone},
        {"window_of_3_bytes_random", small, 3, 0, kNone},
        {"24_bytes_4000_later", Planted(small, 10, 4010, 30), 4010, 0, {2, 0xFA04, 24}},
        {"24_bytes_2200_and_500_back", twoPlaces, 2500, 0, {2, 0x8984, 24}},
        {"16_bytes_at_4095", Planted(small, 5, 4100, 16), 4100, 0, {2, 0xFFFD, 16}},
        {"16_bytes_at_4096", Planted(small, 4, 4100, 16), 4100, 0, {3, 0x1000A, 13}},
        {"7_bytes_at_100", Planted(small, 100, 200, 7), 200, 0, {2, 0x641, 4}},
        {"16_at_100_beat_24_at_4500", nearBeatsLonger, 4600, 0, {2, 100 * 16 + 13, 16}},
        {"12_at_50_beat_24_at_2000000", nearBeatsFar, 2'000'050, 0, {2, 50 * 16 + 9, 12}},
        // A run of 13 bytes 61 behind: too short a window for 24 bytes, so the
        // 12-byte match at the run's start is taken.
        {"run_of_13_behind", Bytes(64, 'a'), 13, 0, {2, 13 * 16 + 9, 12}},
        // A run of 30 behind: 24 bytes from the run's start, overlapping.
        {"run_of_30_behind", Bytes(64, 'a'), 30, 0, {2, 30 * 16 + 4, 24}},
        {"24_bytes_at_262143", Planted(big, 100, 262'243, 24), 262'243, 0, {3, 0x3FFFF8, 24}},
        {"24_bytes_at_262144", Planted(big, 100, 262'244, 24), 262'244, 0, {3, 0x400008, 24}},
        {"24_bytes_at_1048575", Planted(big, 100, 1'048'675, 24), 1'048'675, 0, {3, 0xFFFFF8, 24}},
        {"24_bytes_at_1048576", Planted(big, 100, 1'048'676, 24), 1'048'676, 0, {4, 0x100000C, 24}},
        {"16_bytes_at_262144", Planted(big, 100, 262'244, 16), 262'244, 0, {3, 0x40000A, 13}},
        {"16_bytes_at_1048576", Planted(big, 100, 1'048'676, 16), 1'048'676, 0, {4, 0x100000B, 14}},
        {"5_bytes_at_1048575", Planted(big, 100, 1'048'675, 5), 1'048'675, 0, {3, 0xFFFFF2, 5}},
        {"5_bytes_at_1048576", Planted(big, 100, 1'048'676, 5), 1'048'676, 0, kNone},
        {"5_bytes_at_1048576_first_4_at_3000", fiveFarFourNear, 1'048'676, 0, {2, 3000 * 16 + 1, 4}},
        // The window base limits every window: the 24 bytes 4000 back lie
        // before it.
        {"repeat_before_window_base", Planted(small, 10, 4010, 30), 4010, 11, kNone},
        {"repeat_at_window_base", Planted(small, 10, 4010, 30), 4010, 10, {2, 0xFA04, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = BlockUpTo(c.data, c.position);
        const Match m = Fast(block.data(), c.position, c.base);
        EXPECT_EQ(m, c.expected);
        if (c.position > c.base)
            ExpectSoundMatch(block.data(), c.position, c.base, m);
    }
}

// Sources small enough for the plain finder at every position: random bytes
// over small and large alphabets, periodic data, text, and random data with
// repeats planted around the edge of the 4 KiB window.
struct Source {
    std::string name;
    Bytes data;
};

std::vector<Source> SmallSources()
{
    std::vector<Source> out;
    for (unsigned symbols : {2u, 4u, 16u, 256u})
        out.push_back({"random_" + std::to_string(symbols), testgen::RandomBytes(1200, symbols, symbols)});
    for (size_t period : {1u, 5u, 12u, 13u, 24u, 29u})
        out.push_back({"periodic_" + std::to_string(period), testgen::Periodic(1200, period, period)});
    out.push_back({"text", testgen::TextLike(2500, 3)});
    Bytes edge = Random(4800, 4);
    size_t to = 4100;
    for (size_t distance : {4094u, 4095u, 4096u, 4097u}) {
        for (size_t length : {4u, 5u, 8u, 12u, 13u, 16u, 17u, 24u, 30u}) {
            PlantExactly(edge, to - distance, to, length);
            to += length + 3;
        }
    }
    out.push_back({"planted_at_4k_edge", edge});
    return out;
}

TEST(SearchIntoSlidingWindow, AgreesWithSimpleFinderAtEveryPosition)
{
    for (const Source& s : SmallSources()) {
        SCOPED_TRACE(s.name);
        for (size_t base : {size_t{0}, size_t{333}}) {
            // Only the 4 KiB edge data is worth a second pass from a later
            // window base; the others are short.
            if (base != 0 && s.data.size() < 4096)
                continue;
            for (size_t p = 0; p + 24 <= s.data.size(); p++) {
                const auto block = BlockUpTo(s.data, p);
                const Match fast = Fast(block.data(), p, base);
                ASSERT_EQ(fast, Simple(block.data(), p, base)) << "position " << p << " base " << base;
                if (p > base)
                    ExpectSoundMatch(block.data(), p, base, fast);
                if (base == 0) {
                    Match viaFinder{};
                    SlidingWindowMatchFinder(nullptr, block.data(), static_cast<uint32_t>(p),
                                             &viaFinder.tokenSize, &viaFinder.tokenValue,
                                             &viaFinder.matchLength);
                    ASSERT_EQ(viaFinder, fast) << "position " << p;
                }
            }
        }
    }
}

// Repeats planted at distances on both sides of each window's reach, checked
// at chosen positions: the plain finder is slow on windows of a megabyte.
TEST(SearchIntoSlidingWindow, AgreesWithSimpleFinderAroundTheWindowEdges)
{
    Bytes data = Random(1'200'000, 5);
    struct Spot {
        size_t distance, length, at;
    };
    std::vector<Spot> spots;
    // Targets past each reach, so that the windows from 256 KiB up are in
    // turn equal to one another (up to 1 MiB behind) and all distinct.
    const size_t targets[] = {6000, 6000, 300'000, 300'000, 1'100'000, 1'100'000};
    const size_t distances[] = {4095, 4096, 262'143, 262'144, 1'048'575, 1'048'576};
    for (size_t k = 0; k < 6; k++) {
        size_t at = targets[k] + 1000 * (k % 2);
        for (size_t length : {5u, 13u, 16u, 24u}) {
            PlantExactly(data, at - distances[k], at, length);
            spots.push_back({distances[k], length, at});
            at += length + 8;
        }
    }
    for (const Spot& s : spots) {
        for (size_t p : {s.at, s.at + 1}) {
            SCOPED_TRACE("distance " + std::to_string(s.distance) + " length " +
                         std::to_string(s.length) + " position " + std::to_string(p));
            const auto block = BlockUpTo(data, p);
            const Match fast = Fast(block.data(), p, 0);
            ASSERT_EQ(fast, Simple(block.data(), p, 0));
            ExpectSoundMatch(block.data(), p, 0, fast);
        }
    }
}

// The probe order rebuilt from the rules it follows: the fifteen kinds in
// falling order of match length per token byte, the smaller token first on
// ties; each kind's windows nearest first; the 24-byte match in a 4-byte
// token only in the 256 MiB window.
struct ModelProbe {
    uint32_t tokenSize, length, nibble, reach;
};
std::vector<ModelProbe> ProbeOrderFromItsRules()
{
    std::vector<uint32_t> nibbles;
    for (uint32_t n = 1; n < 16; n++)
        nibbles.push_back(n);
    std::stable_sort(nibbles.begin(), nibbles.end(), [](uint32_t a, uint32_t b) {
        const uint32_t la = MatchLength(a), sa = TokenSize(a);
        const uint32_t lb = MatchLength(b), sb = TokenSize(b);
        return la * sb != lb * sa ? la * sb > lb * sa : sa < sb;
    });
    std::vector<ModelProbe> out;
    for (uint32_t n : nibbles) {
        const uint32_t size = TokenSize(n), length = MatchLength(n);
        std::vector<uint32_t> reaches;
        if (size == 2)
            reaches = {0xFFF};
        else if (size == 3)
            reaches = {0x3FFFF, 0xFFFFF};
        else if (length == 24)
            reaches = {0xFFFFFFF};
        else
            reaches = {0x3FFFF, 0xFFFFF, 0xFFFFFFF};
        for (uint32_t r : reaches)
            out.push_back({size, length, n, r});
    }
    return out;
}

struct Repeat {
    size_t length, distance;
};

// The first probe that one of the repeats satisfies, with the farthest such
// repeat inside its window.
Match ExpectedFromTheProbeOrder(const std::vector<ModelProbe>& order, const std::vector<Repeat>& repeats,
                                size_t position)
{
    for (const ModelProbe& probe : order) {
        size_t farthest = 0;
        for (const Repeat& r : repeats)
            if (r.length >= probe.length && r.distance <= probe.reach && r.distance <= position)
                farthest = std::max(farthest, r.distance);
        if (farthest != 0)
            return {probe.tokenSize, static_cast<uint32_t>(farthest) * 16 + probe.nibble, probe.length};
    }
    return kNone;
}

// Two repeats of the bytes at one position, each exactly of one length (the
// fifteen match lengths and 7) at a distance in one window class, for every
// pair of such kinds: the probe order alone decides which one is reported.
// Past 1 MiB all four windows differ; at 600,000 the 1 MiB and 256 MiB
// windows are the same range.
TEST(SearchIntoSlidingWindow, EveryPairOfCompetingRepeatsFollowsTheProbeOrder)
{
    const std::vector<ModelProbe> order = ProbeOrderFromItsRules();
    ASSERT_EQ(order.size(), 28u);
    const size_t lengths[] = {4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 16, 17, 18, 24};
    std::mt19937_64 rng(11);
    for (size_t position : {size_t{1'100'000}, size_t{600'000}}) {
        SCOPED_TRACE("position " + std::to_string(position));
        const size_t classFirst[] = {32, 4096, 262'144, 1'048'576};
        const size_t classLast[] = {4095, 262'143, std::min<size_t>(1'048'575, position - 1000),
                                    position - 1000};
        const size_t classes = position > 1'048'576 + 1000 ? 4 : 3;
        struct Kind {
            size_t length, windowClass;
        };
        std::vector<Kind> kinds;
        for (size_t c = 0; c < classes; c++)
            for (size_t length : lengths)
                kinds.push_back({length, c});
        Bytes random = Random(position + 24, position);
        const testkit::Block block(random);
        uint8_t* const target = block.data() + position;
        for (size_t a = 0; a < kinds.size(); a++) {
            for (size_t b = a; b < kinds.size(); b++) {
                std::vector<Repeat> repeats;
                for (const Kind& kind : {kinds[a], kinds[b]}) {
                    const size_t c = kind.windowClass;
                    size_t d;
                    do
                        d = classFirst[c] + rng() % (classLast[c] - classFirst[c] + 1);
                    while (!repeats.empty() && (d > repeats[0].distance ? d - repeats[0].distance
                                                                        : repeats[0].distance - d) < 32);
                    repeats.push_back({kind.length, d});
                }
                for (const Repeat& r : repeats) {
                    std::memcpy(target - r.distance, target, r.length);
                    if (r.length < 24)  // no longer match exists
                        target[static_cast<ptrdiff_t>(r.length - r.distance)] =
                            static_cast<uint8_t>(target[r.length] ^ 0x5A);
                }
                const Match fast = Fast(block.data(), position, 0);
                ASSERT_EQ(fast, ExpectedFromTheProbeOrder(order, repeats, position))
                    << "repeats " << repeats[0].length << "@" << repeats[0].distance << " and "
                    << repeats[1].length << "@" << repeats[1].distance;
                for (const Repeat& r : repeats)
                    std::memcpy(target - r.distance, random.data() + position - r.distance, r.length + 1);
            }
        }
    }
}

}  // namespace
