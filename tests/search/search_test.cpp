// The substring search: the worked cases, agreement with the plain search over
// many generated haystacks and needles, and reads confined to the haystack
// plus, for long needles, the bytes an occurrence may run on into.
//
// Every search runs on a heap block that ends exactly at the last byte the
// search may read, so AddressSanitizer reports a read one byte beyond.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Skerrow_Tollbarrow_BailOut.h"
#include "bytes.h"
#include "generators.h"
#include "simple_search.h"

namespace {

using testgen::Bytes;

constexpr int64_t kNull = -1;

Bytes Fill(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes Tile(const Bytes& pattern, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = pattern[i % pattern.size()];
    return out;
}

using testkit::Block;
using testkit::Cat;
using testkit::Str;

int64_t Position(const uint8_t* found, const uint8_t* haystack)
{
    return found == nullptr ? kNull : found - haystack;
}

// Both searches with the needle directly after the haystack, the block ending
// at the needle's last byte, as the match finder has them.
struct Results {
    int64_t fast, simple;
};
Results SearchNeedleAfter(const Bytes& haystack, const Bytes& needle)
{
    Block block(Cat(haystack, needle));
    const uint8_t* h = block.data();
    const uint8_t* n = h + haystack.size();
    const auto hl = static_cast<uint32_t>(haystack.size());
    const auto nl = static_cast<uint32_t>(needle.size());
    return {Position(Skerrow_Tollbarrow_BailOut(h, n, hl, nl), h),
            Position(simple::Search(h, n, hl, nl), h)};
}

// Bytes after the haystack a search may read: N - A - L for long needles.
size_t Overrun(const Bytes& needle)
{
    if (needle.size() < 20)
        return 0;
    uint32_t a, l;
    simple::Anchor(needle.data(), static_cast<uint32_t>(needle.size()), &a, &l);
    return needle.size() - a - l;
}

// Both searches with the needle in a block of its own and the haystack in a
// block that ends `after` bytes past its end (what the anchored search may
// read there).
Results SearchNeedleApart(const Bytes& haystackAndAfter, size_t haystackLength, const Bytes& needle)
{
    Block hb(haystackAndAfter);
    Block nb(needle);
    const uint8_t* h = hb.data();
    const auto hl = static_cast<uint32_t>(haystackLength);
    const auto nl = static_cast<uint32_t>(needle.size());
    return {Position(Skerrow_Tollbarrow_BailOut(h, nb.data(), hl, nl), h),
            Position(simple::Search(h, nb.data(), hl, nl), h)};
}

// A needle of 24 letters A..X: all 21 words different.
Bytes LettersAtoX()
{
    Bytes out;
    for (char c = 'A'; c <= 'X'; c++)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

const Bytes kPeriod13Needle = {0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};

// 300 bytes whose words are all different except that the word at offset 127
// repeats the word at offset 0: the stretch from 0 is 130 bytes, from 1 it is
// 299.
Bytes Needle300()
{
    Bytes n = testgen::RandomBytes(300, 256, 300);
    std::memcpy(&n[127], &n[0], 4);
    return n;
}

// Period 200 with the same repeat of word 0 at 127: the stretch from 0 (130
// bytes, A + L = 130) fits in one period, the stretch from 1 (203 bytes) does
// not.
Bytes Needle300Period200()
{
    Bytes period = testgen::RandomBytes(200, 256, 200);
    std::memcpy(&period[127], &period[0], 4);
    return Tile(period, 300);
}

TEST(SkerrowTollbarrowBailOut, ReferenceAnchorsOfTheWorkedNeedles)
{
    struct Case {
        std::string name;
        Bytes needle;
        uint32_t start, length;
    } cases[] = {
        {"all_words_different", LettersAtoX(), 0, 24},
        {"24_bytes_61", Fill(24, 0x61), 19, 4},
        {"period_13", kPeriod13Needle, 2, 10},
        {"300_bytes_first_stretch_over_128", Needle300(), 0, 130},
        {"300_bytes_period_200", Needle300Period200(), 0, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t a = 99, l = 99;
        simple::Anchor(c.needle.data(), static_cast<uint32_t>(c.needle.size()), &a, &l);
        EXPECT_EQ(a, c.start);
        EXPECT_EQ(l, c.length);
    }
}

TEST(SkerrowTollbarrowBailOut, WorkedCasesWithTheNeedleAfterTheHaystack)
{
    const Bytes ax = LettersAtoX();
    Bytes axTwice = Fill(134, '.');
    std::memcpy(&axTwice[0], ax.data(), 24);
    std::memcpy(&axTwice[100], ax.data(), 24);
    Bytes axAt3 = Fill(134, '.');
    std::memcpy(&axAt3[3], ax.data(), 24);
    Bytes n300At50 = Fill(400, 0xEE);
    const Bytes n300 = Needle300();
    std::memcpy(&n300At50[50], n300.data(), 300);
    const Bytes p200 = Needle300Period200();

    struct Case {
        std::string name;
        Bytes haystack, needle;
        int64_t expected;
    } cases[] = {
        {"haystack_23_needle_24", testgen::RandomBytes(23, 4, 1), testgen::RandomBytes(24, 4, 2), kNull},
        {"abcd_between_x_and_y", Str("xxxxabcdyyyy"), Str("abcd"), 4},
        {"abcd_at_the_haystack_end", Str("xxxxxxxxabcd"), Str("abcd"), 8},
        {"letters_at_0_and_100", axTwice, ax, 0},
        {"letters_at_3_only", axAt3, ax, 3},
        {"24_bytes_61_over_30_bytes_61", Fill(30, 0x61), Fill(24, 0x61), 0},
        {"24_bytes_61_runs_one_byte_past", Cat({0x62}, Fill(23, 0x61)), Fill(24, 0x61), 1},
        {"period_13_runs_11_bytes_past",
         Cat(Fill(30, 0x41), Bytes(kPeriod13Needle.begin(), kPeriod13Needle.begin() + 13)),
         kPeriod13Needle, 30},
        {"high_bytes_pair", {0x7A, 0x41, 0xFF, 0x00}, {0x41, 0xFF}, 1},
        {"high_bytes_triple", {0x7A, 0x41, 0x41, 0x00, 0xFF}, {0x41, 0x00, 0xFF}, 2},
        {"300_bytes_at_50", n300At50, n300, 50},
        // The 130-byte anchor, chosen before the longer stretch from start 1,
        // finds an occurrence that runs 100 bytes past the haystack; the
        // 203-byte stretch would not fit before the end.
        {"300_bytes_first_long_stretch_runs_past",
         Cat(Fill(150, 0xEE), Bytes(p200.begin(), p200.begin() + 200)), p200, 150},
        {"no_occurrence", Str("abcabcabcabd"), Str("abcd"), kNull},
        {"empty_haystack", {}, Str("ab"), kNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Results r = SearchNeedleAfter(c.haystack, c.needle);
        EXPECT_EQ(r.fast, c.expected);
        EXPECT_EQ(r.simple, c.expected);
    }
}

// The entry step returns null for a haystack shorter than the needle, even
// where the bytes in memory from position 0 on equal a long needle and its
// anchor fits inside the haystack. The occurrence rule alone would accept
// position 0 here.
TEST(SkerrowTollbarrowBailOut, HaystackShorterThanNeedleIsNullEvenWhenAnOverlapWouldFit)
{
    struct Case {
        std::string name;
        Bytes haystack, needle;
    } cases[] = {
        {"23_bytes_61", Fill(23, 0x61), Fill(24, 0x61)},  // anchor A = 19, L = 4
        {"period_13_one_period", Bytes(kPeriod13Needle.begin(), kPeriod13Needle.begin() + 13),
         kPeriod13Needle},  // anchor A = 2, L = 10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes memory = Cat(c.haystack, c.needle);
        ASSERT_EQ(std::memcmp(memory.data(), c.needle.data(), c.needle.size()), 0);
        const Results r = SearchNeedleAfter(c.haystack, c.needle);
        EXPECT_EQ(r.fast, kNull);
        EXPECT_EQ(r.simple, kNull);
    }
}

TEST(SkerrowTollbarrowBailOut, HaystackEqualToNeedleIsFoundAtZeroForEveryLength)
{
    for (uint32_t n = 2; n <= 300; n += n < 40 ? 1 : 13) {
        SCOPED_TRACE(n);
        for (unsigned symbols : {1u, 2u, 256u}) {
            const Bytes needle = testgen::RandomBytes(n, symbols, n * 7 + symbols);
            EXPECT_EQ(SearchNeedleAfter(needle, needle).fast, 0);
            // One byte short of the needle: null, whatever the bytes.
            EXPECT_EQ(SearchNeedleAfter(Bytes(needle.begin(), needle.end() - 1), needle).fast, kNull);
        }
    }
}

TEST(SkerrowTollbarrowBailOut, NeedlesOfNoneOrOneByteAreNotFound)
{
    const uint8_t haystack[4] = {'a', 'a', 'a', 'a'};
    EXPECT_EQ(Skerrow_Tollbarrow_BailOut(haystack, haystack, 4, 0), nullptr);
    EXPECT_EQ(Skerrow_Tollbarrow_BailOut(haystack, haystack, 4, 1), nullptr);
}

// With the needle directly after the haystack, a 24-byte occurrence that runs
// on into the needle is at least 13 bytes back: every needle of period 12 or
// less over two symbols (and of period 8 or less over three), after one
// period of itself, is not found there at all.
TEST(SkerrowTollbarrowBailOut, OverlappingOccurrenceOfTwentyFourBytesIsNeverCloserThan13)
{
    for (unsigned symbols : {2u, 3u}) {
        for (uint32_t period = 1; period <= (symbols == 2 ? 12u : 8u); period++) {
            uint32_t patterns = 1;
            for (uint32_t k = 0; k < period; k++)
                patterns *= symbols;
            for (uint32_t code = 0; code < patterns; code++) {
                Bytes pattern(period);
                for (uint32_t k = 0, c = code; k < period; k++, c /= symbols)
                    pattern[k] = static_cast<uint8_t>(c % symbols);
                const Bytes needle = Tile(pattern, 24);
                const Results r = SearchNeedleAfter(Cat(Fill(24, 0xEE), pattern), needle);
                ASSERT_EQ(r.fast, kNull) << "symbols " << symbols << " period " << period << " code " << code;
                ASSERT_EQ(r.simple, kNull);
            }
        }
    }
}

// Haystack sources: random bytes over small and large alphabets, periodic
// data (over two symbols and over all 256), random data with planted repeats
// (some overlapping themselves), and text.
struct Source {
    std::string name;
    Bytes data;
};

std::vector<Source> Sources(size_t n)
{
    std::vector<Source> out;
    for (unsigned symbols : {2u, 3u, 4u, 6u, 16u, 64u, 256u})
        out.push_back({"random_" + std::to_string(symbols), testgen::RandomBytes(n, symbols, symbols)});
    for (size_t period = 1; period <= 30; period++) {
        out.push_back({"periodic_" + std::to_string(period), testgen::Periodic(n, period, period)});
        out.push_back({"periodic_binary_" + std::to_string(period),
                       Tile(testgen::RandomBytes(period, 2, 1000 + period), n)});
    }
    for (uint64_t seed = 0; seed < 4; seed++) {
        Bytes d = testgen::RandomBytes(n, seed < 2 ? 256 : 5, 77 + seed);
        std::mt19937_64 rng(seed);
        for (int k = 0; k < 24; k++) {
            const size_t length = 2 + rng() % 60;
            const size_t from = rng() % (n - length);
            // Distances from 1 (a run) up to far away.
            const size_t distance = 1 + rng() % (k % 3 == 0 ? 24 : n / 2);
            testgen::Plant(d, from, from + distance, length);
        }
        out.push_back({"planted_" + std::to_string(seed), d});
    }
    out.push_back({"text", testgen::TextLike(n, 5)});
    return out;
}

const uint32_t kNeedleLengths[] = {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 40, 130, 300};

TEST(SkerrowTollbarrowBailOut, AgreesWithSimpleSearchWithTheNeedleAfterTheHaystack)
{
    size_t overlaps = 0;
    for (const Source& s : Sources(900)) {
        SCOPED_TRACE(s.name);
        std::mt19937_64 rng(testgen::Mix(s.data.size() + s.name.size()));
        for (uint32_t n : kNeedleLengths) {
            const size_t room = s.data.size() - n;
            std::vector<size_t> splits = {0, 1, n - 1, n, n + 1, n + 13, room};
            for (int k = 0; k < 8; k++)
                splits.push_back(rng() % (room + 1));
            for (size_t h : splits) {
                if (h > room)
                    continue;
                const Bytes haystack(s.data.begin(), s.data.begin() + h);
                const Bytes needle(s.data.begin() + h, s.data.begin() + h + n);
                const Results r = SearchNeedleAfter(haystack, needle);
                ASSERT_EQ(r.fast, r.simple) << "n " << n << " h " << h;
                if (r.fast != kNull && static_cast<size_t>(r.fast) + n > h) {
                    overlaps++;
                    if (n == 24) {
                        EXPECT_GE(h - r.fast, 13u) << "h " << h;
                    }
                }
            }
        }
    }
    // The sources must reach occurrences that run on into the needle.
    EXPECT_GT(overlaps, 0u);
}

TEST(SkerrowTollbarrowBailOut, AgreesWithSimpleSearchWithTheNeedleApart)
{
    for (const Source& s : Sources(700)) {
        SCOPED_TRACE(s.name);
        std::mt19937_64 rng(testgen::Mix(s.data.size() * 3 + s.name.size()));
        for (uint32_t n : kNeedleLengths) {
            if (n >= s.data.size() / 2)
                continue;
            for (int k = 0; k < 6; k++) {
                // A needle taken from the data (often present), or from the
                // data with one byte changed (often just missing).
                const size_t from = rng() % (s.data.size() - n + 1);
                Bytes needle(s.data.begin() + from, s.data.begin() + from + n);
                if (k % 3 == 2)
                    needle[rng() % n] ^= static_cast<uint8_t>(1 + rng() % 255);
                const size_t after = Overrun(needle);
                const size_t h = rng() % (s.data.size() - after + 1);
                const Bytes block(s.data.begin(), s.data.begin() + h + after);
                const Results r = SearchNeedleApart(block, h, needle);
                ASSERT_EQ(r.fast, r.simple) << "n " << n << " h " << h << " from " << from;
            }
        }
    }
}

}  // namespace
