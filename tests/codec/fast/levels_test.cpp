// The levels: every level's stream, for generated inputs and real files, is
// held against the simple decoder (which checks every rule byte by byte), the
// stream check and the checked decoder, from buffers of exactly the stream's
// and the data's sizes. The one-pass encoders are also held to the form they
// promise: a match takes the smallest token that holds its distance, but for
// one that took in the literals after it, which a match then follows (the
// middle levels' shortest path may take a larger token anywhere).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fast/fast.h"
#include "generators.h"
#include "internals.h"
#include "simple_decoder.h"
#include "test_files.h"

namespace {

using testgen::Bytes;

Bytes CompressAt(const Bytes& in, int level, unsigned threads = 1)
{
    Bytes out(Kestruvan_CompressBound(in.size()));
    Kestruvan_CompressOptions o{};
    o.level = level;
    o.threads = threads;
    size_t size = 99;
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), in.data(), in.size(), &o, &size), KESTRUVAN_OK);
    EXPECT_LE(size, out.size());
    out.resize(size);
    return out;
}

// Every match of a fast level's stream uses the smallest token for its
// distance (so no distance is wasted), or a larger one for a length the
// smaller size does not hold (5 or 6 bytes where 4 fit, 9 or 10 where 8 did,
// ...) when it took in the literals that stood between it and the next
// match: such a token is followed by a match. The stream ends on a token.
void ExpectSmallestTokens(const Bytes& s, const std::string& what)
{
    size_t pos = 0;
    bool matchDue = false; /* the token before took in literals */
    while (pos < s.size()) {
        const uint32_t nibble = s[pos] & 15;
        const uint32_t bytes = kestruvan::TokenBytes(s[pos]);
        ASSERT_LE(pos + bytes, s.size()) << what;
        if (nibble != 0) {
            uint32_t v = 0;
            std::memcpy(&v, &s[pos], bytes);
            const uint32_t distance = v >> 4;
            const uint32_t least = kestruvan::SizeForDistance(distance);
            if (kestruvan::MatchLength(nibble) == KESTRUVAN_MAX_MATCH_LENGTH)
                ASSERT_EQ(least, bytes) << what << " token at " << pos;
            else
                ASSERT_LE(least, bytes) << what << " token at " << pos;
            matchDue = bytes > least;
        } else {
            ASSERT_NE(s[pos], 0) << what << ": an empty run at " << pos;
            ASSERT_FALSE(matchDue) << what << ": literals after a token larger than its distance needs, at " << pos;
        }
        pos += bytes;
    }
    ASSERT_FALSE(matchDue) << what << ": the stream ends on a token larger than its distance needs";
}

// The stream of `in` at `level` decodes back to `in` by every decoder.
void ExpectRoundTrip(const Bytes& in, int level, const std::string& what)
{
    SCOPED_TRACE(what + " at level " + std::to_string(level) + ", " + std::to_string(in.size()) + " bytes");
    const Bytes s = CompressAt(in, level);
    Bytes simpleOut;
    ASSERT_TRUE(simple::Decode(s.data(), s.size(), &simpleOut));
    ASSERT_TRUE(simpleOut == in);
    size_t size = 0, offset = 0;
    ASSERT_EQ(Kestruvan_CheckStream(s.data(), s.size(), in.size(), &size, &offset), KESTRUVAN_OK);
    ASSERT_EQ(size, in.size());
    Bytes out(in.size());
    ASSERT_EQ(Kestruvan_DecompressSafe(out.data(), out.size(), s.data(), s.size(), &size, &offset), KESTRUVAN_OK);
    ASSERT_EQ(size, in.size());
    ASSERT_TRUE(out == in);
    if (level >= KESTRUVAN_LEVEL_MIN && level < kestruvan::kPathLevelFirst)
        ExpectSmallestTokens(s, what);
}

struct Input {
    std::string name;
    Bytes data;
};

// Inputs with runs, periods of every short length, far and long repeats,
// text, incompressible data and their mixtures.
std::vector<Input> Inputs(size_t n, uint64_t seed)
{
    std::vector<Input> v;
    v.push_back({"zeros", Bytes(n, 0)});
    v.push_back({"random", testgen::RandomBytes(n, 256, seed)});
    v.push_back({"binary alphabet", testgen::RandomBytes(n, 2, seed)});
    v.push_back({"four symbols", testgen::RandomBytes(n, 4, seed)});
    v.push_back({"text", testgen::TextLike(n, seed)});
    for (size_t period : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 24, 25, 100, 4095, 4096, 5000})
        v.push_back({"period " + std::to_string(period), testgen::Periodic(n, period, seed + period)});
    Bytes runs = testgen::RandomBytes(n, 256, seed);
    for (size_t at = 0; at + 40 < n; at += 97)
        std::memset(&runs[at], static_cast<int>(at & 0xFF), 1 + at % 37);
    v.push_back({"runs in noise", std::move(runs)});
    // Long repeats: the second half copies the first, from n / 2 back.
    Bytes halves = testgen::TextLike(n, seed + 1);
    if (n >= 2)
        std::memcpy(&halves[n - n / 2], halves.data(), n / 2);
    v.push_back({"halves", std::move(halves)});
    return v;
}

TEST(Levels, EveryLevelRoundTripsSmallInputsOfEverySize)
{
    for (int level = 1; level <= KESTRUVAN_LEVEL_MAX; level++)
        for (size_t n = 0; n <= 100; n++)
            for (const Input& in : Inputs(n, 1000 + n))
                ExpectRoundTrip(in.data, level, in.name);
}

TEST(Levels, FastLevelsRoundTripLargerInputs)
{
    for (size_t n : {1000u, 4097u, 65536u, 300000u})
        for (const Input& in : Inputs(n, n))
            for (int level = 1; level <= KESTRUVAN_LEVEL_FAST_MAX; level++)
                ExpectRoundTrip(in.data, level, in.name);
}

TEST(Levels, SlowLevelsRoundTripLargerInputs)
{
    for (const Input& in : Inputs(20000, 7))
        for (int level = KESTRUVAN_LEVEL_FAST_MAX + 1; level <= KESTRUVAN_LEVEL_MAX; level++)
            ExpectRoundTrip(in.data, level, in.name);
}

// The one-pass encoder under settings that no level takes: levels 1 and 2
// run loops compiled for their own table and skip, so the general loop (and
// the other hash widths, tables and least gains) is reached only from here.
TEST(Levels, OtherOnePassSettingsRoundTrip)
{
    struct Variant {
        uint32_t hashLog, hashBytes, lazy, depth, skipShift, minGain, farCost;
    };
    // Level 1's own, then greedy ones of other tables, widths, skips and
    // least gains, and lazy ones with and without rows (rows greedy too,
    // and rows of a few hashes, which the input soon overfills).
    const Variant variants[] = {
        {16, 5, 0, 0, 6, 1, 0},  {16, 5, 0, 0, 5, 1, 0},  {12, 4, 0, 0, 6, 1, 0},   {14, 6, 0, 0, 3, 1, 0},
        {17, 5, 0, 0, 8, 3, 0},  {15, 5, 0, 0, 31, 7, 0}, {13, 6, 1, 0, 6, 3, 0},   {16, 4, 1, 2, 31, 2, 0},
        {8, 5, 0, 4, 6, 1, 0},   {10, 6, 2, 3, 31, 1, 0}, {17, 5, 1, 1, 31, 3, 0},  {18, 5, 1, 4, 31, 1, 0},
        {12, 5, 1, 4, 31, 1, 64}, {14, 5, 1, 0, 31, 1, 999},
    };
    for (size_t n : {0u, 7u, 8u, 9u, 33u, 100u, 5000u, 70000u})
        for (const Input& in : Inputs(n, 500 + n))
            for (const Variant& v : variants) {
                kestruvan::FastSettings s = kestruvan::FastLevelSettings(1);
                s.hashLog = v.hashLog;
                s.hashBytes = v.hashBytes;
                s.lazy = v.lazy;
                s.depth = v.depth;
                s.skipShift = v.skipShift;
                s.minGain = v.minGain;
                s.farCost = v.farCost;
                const std::string what = in.name + ", settings " + std::to_string(v.hashLog) + "/" +
                                         std::to_string(v.hashBytes) + "/" + std::to_string(v.lazy) + "/" +
                                         std::to_string(v.depth) + "/" + std::to_string(v.skipShift) + "/" +
                                         std::to_string(v.minGain) + "/" + std::to_string(v.farCost) + ", " +
                                         std::to_string(n) + " bytes";
                const uint32_t size32 = static_cast<uint32_t>(in.data.size());
                std::vector<uint32_t> work(kestruvan::FastWorkSize(s, size32));
                Bytes st(Kestruvan_CompressBound(in.data.size()));
                st.resize(kestruvan::CompressFastWith(st.data(), in.data.data(), size32, s, work.data()));
                Bytes simpleOut;
                ASSERT_TRUE(simple::Decode(st.data(), st.size(), &simpleOut)) << what;
                ASSERT_TRUE(simpleOut == in.data) << what;
                size_t size = 0, offset = 0;
                ASSERT_EQ(Kestruvan_CheckStream(st.data(), st.size(), in.data.size(), &size, &offset), KESTRUVAN_OK)
                    << what;
                ExpectSmallestTokens(st, what);
            }
}

// A row offers the last four positions of a hash, not only the newest:
// where the two nearest earlier occurrences of a string's first 8 bytes are
// decoys and the whole 48 bytes lie further back, level 4 copies them in two
// tokens, where one candidate a position takes the decoy's 8 and then the
// rest, a token more.
TEST(Levels, RowsFindTheLongRepeatBehindNearerDecoys)
{
    constexpr int kSegments = 200;
    Bytes in;
    for (int i = 0; i < kSegments; i++) {
        const Bytes whole = testgen::RandomBytes(48, 256, 2 * i);
        const Bytes noise = testgen::RandomBytes(16 * 4, 256, 2 * i + 1);
        in.insert(in.end(), whole.begin(), whole.end());
        for (int k = 0; k < 3; k++) {
            in.insert(in.end(), noise.begin() + 16 * k, noise.begin() + 16 * (k + 1));
            in.insert(in.end(), whole.begin(), whole.begin() + (k < 2 ? 8 : 48));
        }
        in.insert(in.end(), noise.begin() + 48, noise.end());
    }
    const uint32_t n = static_cast<uint32_t>(in.size());
    auto sizeAtDepth = [&](uint32_t depth) {
        kestruvan::FastSettings s = kestruvan::FastLevelSettings(4);
        s.depth = depth;
        std::vector<uint32_t> work(kestruvan::FastWorkSize(s, n));
        Bytes st(Kestruvan_CompressBound(n));
        st.resize(kestruvan::CompressFastWith(st.data(), in.data(), n, s, work.data()));
        Bytes back;
        EXPECT_TRUE(simple::Decode(st.data(), st.size(), &back) && back == in) << "depth " << depth;
        return st.size();
    };
    ASSERT_EQ(kestruvan::FastLevelSettings(4).depth, kestruvan::kRowWays);
    EXPECT_LE(sizeAtDepth(kestruvan::kRowWays) + kSegments, sizeAtDepth(1));
}

// Repeats more than 1 MiB back need 4-byte tokens, those more than 4 KiB
// back 3-byte ones: the fast levels find them and write them with the
// smallest token that holds them.
TEST(Levels, FarRepeatsTakeTheTokenTheirDistanceNeeds)
{
    const size_t n = (size_t{3} << 20) + 5000;
    Bytes data(n, 0);  // runs between, which fill no table
    const Bytes block = testgen::RandomBytes(20000, 256, 5);
    std::memcpy(&data[0], block.data(), block.size());
    std::memcpy(&data[(size_t{1} << 20) + 300000], block.data(), block.size());  // about 1.3 MiB back
    std::memcpy(&data[n - 30000], block.data(), block.size());                   // about 3 MiB back
    const Bytes near = testgen::RandomBytes(3000, 256, 6);
    std::memcpy(&data[100000], near.data(), near.size());
    std::memcpy(&data[103000], near.data(), 1000);  // 3000 back
    std::memcpy(&data[160000], near.data(), 1000);  // 60000 back
    for (int level = 1; level <= KESTRUVAN_LEVEL_FAST_MAX; level++) {
        ExpectRoundTrip(data, level, "far repeats");
        const Bytes s = CompressAt(data, level);
        size_t matches[5] = {};
        for (size_t pos = 0; pos < s.size(); pos += kestruvan::TokenBytes(s[pos]))
            if ((s[pos] & 15) != 0)
                matches[kestruvan::TokenBytes(s[pos])]++;
        // Two copies of 20000 bytes, in 24-byte matches of 4 bytes, and 1000
        // bytes 60000 back in 3-byte ones.
        EXPECT_GE(matches[4], 2 * (block.size() - 100) / 24) << "level " << level;
        EXPECT_GE(matches[3], (1000 - 100) / 24) << "level " << level;
    }
}

// Level 4 prices a match by what its distance costs the decoder as well as
// by the bytes it saves: 9 bytes from about 9 MiB back (a 4-byte token of 6,
// saving 2 bytes, against a copy that misses every cache) stay literals,
// where 12 from as far (a token of 10, saving 6) are still copied. Without
// the price both are copies.
TEST(Levels, AShortRepeatFromFarStaysLiteralsAtLevel4)
{
    const size_t n = size_t{19} << 19;  // 9.5 MiB, zeros but for the pieces below: runs fill one row
    Bytes in(n, 0);
    const Bytes early = testgen::RandomBytes(64, 256, 41);
    std::memcpy(&in[0], early.data(), early.size());
    const Bytes late = testgen::RandomBytes(300, 256, 42);
    const size_t at = n - 400;
    std::memcpy(&in[at], late.data(), late.size());
    std::memcpy(&in[at + 100], &early[0], 9);
    std::memcpy(&in[at + 200], &early[20], 12);

    auto farMatches = [&](uint32_t farCost) {
        kestruvan::FastSettings s = kestruvan::FastLevelSettings(4);
        s.farCost = farCost;
        std::vector<uint32_t> work(kestruvan::FastWorkSize(s, static_cast<uint32_t>(n)));
        Bytes st(Kestruvan_CompressBound(n));
        st.resize(kestruvan::CompressFastWith(st.data(), in.data(), static_cast<uint32_t>(n), s, work.data()));
        Bytes back;
        EXPECT_TRUE(simple::Decode(st.data(), st.size(), &back) && back == in) << "far cost " << farCost;
        size_t far = 0;
        for (size_t pos = 0; pos < st.size(); pos += kestruvan::TokenBytes(st[pos]))
            if ((st[pos] & 15) != 0) {
                uint32_t v = 0;
                std::memcpy(&v, &st[pos], kestruvan::TokenBytes(st[pos]));
                far += (v >> 4) > (size_t{8} << 20);
            }
        return far;
    };
    ASSERT_NE(kestruvan::FastLevelSettings(4).farCost, 0u);
    EXPECT_EQ(farMatches(kestruvan::FastLevelSettings(4).farCost), 1u);
    EXPECT_EQ(farMatches(0), 2u);
}

// A repeat that runs a byte or two past the length its smallest token holds,
// with the next match right after it: the one-pass levels write it in the
// larger token that holds its whole length, in place of the smaller token
// and a run of those bytes. Here 5 bytes 48 back (a 3-byte token, not a
// 2-byte one of 4 and a run of 1) before 16 bytes 37 back, and 10 bytes 63
// back (a 4-byte token, not a 2-byte one of 8 and a run of 2) before 13
// bytes 47 back; those 13 are followed by literals, so they stay a 2-byte
// token of 12 and a literal.
TEST(Levels, ARepeatTakesInTheLiteralsBeforeTheNextMatch)
{
    const Bytes x = testgen::RandomBytes(16, 256, 21);
    const Bytes y = testgen::RandomBytes(16, 256, 22);
    const Bytes v = testgen::RandomBytes(16, 256, 23);
    const Bytes z = testgen::RandomBytes(16, 256, 24);
    Bytes in;
    auto put = [&](const Bytes& b, size_t from, size_t count) {
        in.insert(in.end(), b.begin() + static_cast<std::ptrdiff_t>(from),
                  b.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    put(x, 0, 16);
    put(y, 0, 16);
    put(v, 0, 16);
    put(x, 0, 5);   // at 48
    put(y, 0, 16);  // at 53
    put(x, 6, 10);  // at 69
    put(v, 0, 13);  // at 79
    put(z, 0, 16);  // at 92
    Bytes want;
    auto literals = [&](size_t from, size_t count) {
        while (count != 0) {
            const size_t c = std::min<size_t>(count, 15);
            want.push_back(static_cast<uint8_t>(c << 4));
            want.insert(want.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
                        in.begin() + static_cast<std::ptrdiff_t>(from + c));
            from += c;
            count -= c;
        }
    };
    auto match = [&](uint32_t distance, uint32_t length) {
        const uint32_t nibble = length - 3;
        const uint32_t value = distance << 4 | nibble;
        for (uint32_t i = 0; i < kestruvan::TokenSize(nibble); i++)
            want.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    literals(0, 48);
    match(48, 5);
    match(37, 16);
    match(63, 10);
    match(47, 12);
    literals(91, in.size() - 91);
    for (int level = 1; level < kestruvan::kPathLevelFirst; level++) {
        ExpectRoundTrip(in, level, "repeats before matches");
        EXPECT_TRUE(CompressAt(in, level) == want) << "level " << level;
    }
}

// Each fast level against the one below it, on text: lazy level 3 is no
// larger than greedy level 1, level 4 (rows, also lazy) is smaller than 3,
// and the shortest path of level 6 no larger than 4.
TEST(Levels, HigherFastLevelsAreNotLarger)
{
    const Bytes text = testgen::TextLike(1 << 20, 11);
    const size_t one = CompressAt(text, 1).size();
    const size_t three = CompressAt(text, 3).size();
    const size_t four = CompressAt(text, 4).size();
    const size_t six = CompressAt(text, 6).size();
    EXPECT_LE(three, one);
    EXPECT_LT(four, three);
    EXPECT_LE(six, four);
}

// Levels 7 to 9 take the shortest path over the same exact matches, 9 by
// bytes alone: no stream of 7 or 8 can be smaller, and their prices make
// them differ from 9 and from each other on text.
TEST(Levels, TheIndexLevelsPriceTheSamePathsApart)
{
    const Bytes text = testgen::TextLike(1 << 19, 12);
    const Bytes seven = CompressAt(text, 7);
    const Bytes eight = CompressAt(text, 8);
    const Bytes nine = CompressAt(text, 9);
    EXPECT_LE(nine.size(), eight.size());
    EXPECT_LE(nine.size(), seven.size());
    EXPECT_NE(seven, eight);
    EXPECT_NE(eight, nine);
}

TEST(Levels, RealFilesRoundTripAtTheFastLevels)
{
    const auto slices = testkit::FileSlices({"/bin/ls", "/etc/services", "/usr/share/common-licenses/GPL-3",
                                             KESTRUVAN_SOURCE_DIR "/codec/fast/fast.cpp"},
                                            1 << 20);
    for (const auto& f : slices)
        for (int level = 1; level <= KESTRUVAN_LEVEL_FAST_MAX; level++)
            ExpectRoundTrip(f.data, level, f.name);
}

// The stream never depends on the thread count, and level 0 is the parse's
// choice: with the default parse, Kestruvan_Compress's stream.
TEST(Levels, ThreadsDoNotChangeTheStreamAndLevelZeroIsTheParse)
{
    const Bytes text = testgen::TextLike(200000, 3);
    for (int level = 0; level <= KESTRUVAN_LEVEL_MAX; level++)
        EXPECT_EQ(CompressAt(text, level, 1), CompressAt(text, level, 4)) << "level " << level;
    Bytes plain(Kestruvan_CompressBound(text.size()));
    size_t size = 0;
    ASSERT_EQ(Kestruvan_Compress(plain.data(), plain.size(), text.data(), text.size(), &size), KESTRUVAN_OK);
    plain.resize(size);
    EXPECT_EQ(CompressAt(text, 0), plain);
    Kestruvan_CompressOptions smallest{};
    smallest.parse = KESTRUVAN_PARSE_SMALLEST;
    Bytes viaParse(Kestruvan_CompressBound(text.size()));
    ASSERT_EQ(Kestruvan_CompressWithOptions(viaParse.data(), viaParse.size(), text.data(), text.size(), &smallest,
                                            &size),
              KESTRUVAN_OK);
    viaParse.resize(size);
    EXPECT_EQ(CompressAt(text, KESTRUVAN_LEVEL_MAX), viaParse);
}

TEST(Levels, LevelsOutOfRangeAreRefused)
{
    const Bytes in(100, 'a');
    Bytes out(Kestruvan_CompressBound(in.size()));
    for (int level : {-1, 10, 1000}) {
        Kestruvan_CompressOptions o{};
        o.level = level;
        size_t size = 7;
        EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), in.data(), in.size(), &o, &size),
                  KESTRUVAN_ERROR_BAD_OPTIONS);
        EXPECT_EQ(size, 0u);
    }
}

}  // namespace
