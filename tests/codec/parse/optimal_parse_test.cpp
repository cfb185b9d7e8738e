// The shortest-path parse. Its cost is held against a deliberately simple
// search over the same costs (every token the format allows at every
// position, matches found by scanning all earlier positions with the same
// first 4 bytes), and every stream it writes must pass the stream check and
// decode exactly with both decoders. The reference also shows that the table
// of inputs catches a parse that gets the cost model wrong: a parse that is
// optimal for a mutated model (no run byte, no distance classes) costs more
// than the optimum on some input of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "internals.h"
#include "generators.h"
#include "hand_streams.h"
#include "simple_decoder.h"
#include "simple_matches.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

constexpr uint64_t kUnit = KESTRUVAN_PRICE_UNIT;
constexpr const uint32_t* kLengths = simple::kMatchLengths;

// What the reference may get wrong on purpose.
enum class Model { Exact, NoRunByte, NoDistanceClass };

// Token size for a match of `length` at `distance`, or 0 when no token holds it.
uint32_t TokenSizeFor(uint32_t length, uint32_t distance, Model model)
{
    const uint32_t bySize[3] = {0xFFF, 0xFFFFF, 0xFFFFFFF};
    if (length == 24) {
        for (uint32_t s = 2; s <= 4; s++)
            if (model == Model::NoDistanceClass || distance <= bySize[s - 2])
                return s;
        return 0;
    }
    const uint32_t size = (length - 4) % 4 + 2;
    return model == Model::NoDistanceClass || distance <= bySize[size - 2] ? size : 0;
}

// A parse as the reference builds it: at each token start, a run of
// `literals` bytes, or a match of `length` at `distance`.
struct Step {
    uint32_t literals;
    uint32_t length;
    uint32_t distance;
    uint64_t far; // the price of the copy's distance
};

// The price of copying from `distance` back: nothing within the 2-byte
// tokens' reach, else the price of its band (1 << 12 << b up to twice that).
uint64_t FarPrice(const ParsePrices& prices, uint32_t distance)
{
    if (distance <= 0xFFF)
        return 0;
    uint32_t band = 0;
    while (band + 1 < KESTRUVAN_PRICE_BANDS && (uint64_t{1} << (13 + band)) <= distance)
        band++;
    return prices.far[band];
}

// The cheapest parse under `model`, by the cost to go from every position
// over every token the format has (runs of 1 to 15 literals, a match of each
// length at its nearest distance). Distance prices go by where the parse
// copies from: a length within the 2-byte tokens' reach from near; else,
// within the 3-byte tokens' reach, from the nearest copy of the longest
// length found there; else from the nearest copy of the longest length of
// all.
std::vector<Step> ReferenceParse(const Bytes& in, const ParsePrices& prices, Model model)
{
    const uint32_t n = static_cast<uint32_t>(in.size());
    const auto nearest = simple::NearestMatches(in.data(), n);
    std::vector<uint64_t> cost(n + 1, UINT64_MAX);
    std::vector<Step> best(n + 1);
    cost[n] = 0;
    const uint64_t runByte = model == Model::NoRunByte ? 0 : kUnit;
    for (uint32_t p = n; p-- > 0;) {
        for (uint32_t c = 1; c <= 15 && p + c <= n; c++) {
            const uint64_t v = runByte + c * kUnit + prices.literalRun + cost[p + c];
            if (v < cost[p]) {
                cost[p] = v;
                best[p] = {c, 0, 0, 0};
            }
        }
        // The longest length (its place in kLengths, shortest first) with a
        // copy within each token size's reach.
        int longest[3] = {-1, -1, -1};
        const uint32_t reach[3] = {0xFFF, 0xFFFFF, 0xFFFFFFF};
        for (int k = 0; k < 13; k++)
            for (int r = 0; r < 3; r++)
                if (nearest[p][k] != 0 && nearest[p][k] <= reach[r])
                    longest[r] = k;
        for (uint32_t k = 0; k < 13; k++) {
            const uint32_t d = nearest[p][k];
            const uint32_t size = d != 0 ? TokenSizeFor(kLengths[k], d, model) : 0;
            if (size == 0)
                continue;
            const int at = static_cast<int>(k);
            const uint32_t from = at <= longest[0] ? d : at <= longest[1] ? nearest[p][longest[1]] : nearest[p][longest[2]];
            const uint64_t far = FarPrice(prices, from);
            const uint64_t v =
                size * kUnit + prices.match + (size == 4 ? prices.farMatch : 0) + far + cost[p + kLengths[k]];
            if (v < cost[p]) {
                cost[p] = v;
                best[p] = {0, kLengths[k], d, far};
            }
        }
    }
    std::vector<Step> steps;
    for (uint32_t p = 0; p < n;) {
        steps.push_back(best[p]);
        p += best[p].literals + best[p].length;
    }
    return steps;
}

// The true cost of a parse: its bytes and the prices of its tokens.
uint64_t CostOfSteps(const std::vector<Step>& steps, const ParsePrices& prices)
{
    uint64_t cost = 0;
    for (const Step& s : steps) {
        if (s.literals != 0) {
            cost += (1 + s.literals) * kUnit + prices.literalRun;
            continue;
        }
        const uint32_t size = TokenSizeFor(s.length, s.distance, Model::Exact);
        cost += size * kUnit + prices.match + (size == 4 ? prices.farMatch : 0) + s.far;
    }
    return cost;
}

// The same cost read off a stream's tokens.
uint64_t CostOfStream(const Bytes& stream, const ParsePrices& prices)
{
    uint64_t cost = 0;
    for (size_t pos = 0; pos < stream.size();) {
        const uint32_t bytes = TokenBytes(stream[pos]);
        cost += bytes * kUnit;
        if ((stream[pos] & 15) == 0)
            cost += prices.literalRun;
        else
            cost += prices.match + (bytes == 4 ? prices.farMatch : 0) +
                    FarPrice(prices, static_cast<uint32_t>(LoadLE(&stream[pos], bytes) >> 4));
        pos += bytes;
    }
    return cost;
}

Bytes Optimal(const Bytes& in, const ParsePrices& prices, unsigned threads = 1)
{
    Bytes out(Kestruvan_CompressBound(in.size()));
    uint32_t written = 0;
    EXPECT_EQ(CompressOptimal(out.data(), in.data(), static_cast<uint32_t>(in.size()), prices, threads, nullptr,
                              nullptr, &written),
              KESTRUVAN_OK);
    out.resize(written);
    return out;
}

// The stream passes the check with the input's size and decodes back to the
// input with the trusting decoder (exact slack) and the checked one (an
// output buffer of exactly the input's size).
void ExpectSound(const Bytes& stream, const Bytes& in)
{
    uint64_t size = 0, offset = 0;
    ASSERT_EQ(CheckStream(stream.data(), stream.size(), in.size(), &size, &offset), KESTRUVAN_OK)
        << "offset " << offset;
    ASSERT_EQ(size, in.size());
    ASSERT_EQ(testkit::DecodeWithExactSlack(stream, in.size()), in);
    std::vector<uint8_t> out(in.size());
    ASSERT_EQ(DecompressChecked(out.data(), out.size(), stream.data(), stream.size(), &size, &offset),
              KESTRUVAN_OK);
    ASSERT_EQ(Bytes(out.begin(), out.end()), in);
}

Bytes DefaultStream(const Bytes& in)
{
    Bytes out(Kestruvan_CompressBound(in.size()));
    size_t written = 0;
    EXPECT_EQ(Kestruvan_Compress(out.data(), out.size(), in.data(), in.size(), &written), KESTRUVAN_OK);
    out.resize(written);
    return out;
}

struct Case {
    std::string name;
    Bytes input;
};

// Small inputs where each part of the cost model decides: literal stretches
// around 15 and 16, overlapping copies at distances below and above 8,
// matches of every length, repeats just inside and just outside 4,095 bytes.
std::vector<Case> SmallCases()
{
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"one byte", {0x41}});
    cases.push_back({"abcd twice", {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}});
    cases.push_back({"zeros 40", Bytes(40, 0)});
    cases.push_back({"zeros 7", Bytes(7, 0)});
    for (size_t period : {1, 2, 3, 5, 7, 8, 9, 13, 23, 25})
        cases.push_back({"period " + std::to_string(period), testgen::Periodic(300, period, period)});
    for (uint64_t seed = 0; seed < 12; seed++) {
        cases.push_back({"alphabet 2 seed " + std::to_string(seed), testgen::RandomBytes(200 + seed * 37, 2, seed)});
        cases.push_back({"alphabet 4 seed " + std::to_string(seed), testgen::RandomBytes(300 + seed * 53, 4, seed)});
        cases.push_back({"text seed " + std::to_string(seed), testgen::TextLike(400 + seed * 91, seed)});
    }
    // Stretches of 14 to 17 unmatched bytes between repeats: the run byte
    // decides where the next run starts.
    for (uint32_t gap = 13; gap <= 18; gap++) {
        Bytes b = testgen::RandomBytes(60, 256, 100 + gap);
        Bytes in = b;
        const Bytes noise = testgen::RandomBytes(gap, 256, 200 + gap);
        for (int r = 0; r < 4; r++) {
            in.insert(in.end(), noise.begin(), noise.end());
            in.insert(in.end(), b.begin() + r * 5, b.begin() + r * 5 + 12 + r * 4);
        }
        cases.push_back({"gap " + std::to_string(gap), in});
    }
    // A repeat just inside and just outside the 2-byte tokens' reach.
    for (uint32_t distance : {4094u, 4095u, 4096u, 4100u}) {
        Bytes in = testgen::RandomBytes(distance + 60, 256, distance);
        testgen::Plant(in, 10, 10 + distance, 40);
        testgen::Plant(in, 3, distance + 5, 4);
        cases.push_back({"distance " + std::to_string(distance), in});
    }
    return cases;
}

// Distance prices that fall as well as rise with the band, so that a parse
// pricing a copy by the wrong distance is caught.
constexpr ParsePrices UnevenFarPrices()
{
    ParsePrices p{5, 7, 0};
    for (uint32_t b = 0; b < KESTRUVAN_PRICE_BANDS; b++)
        p.far[b] = (b * 97 + 31) % 300;
    return p;
}

const ParsePrices kPriceTable[] = {
    {0, 0, 0},        KESTRUVAN_PRICES_BALANCED, {64, 0, 0}, {0, 96, 0}, {0, 0, 128}, {17, 33, 250},
    UnevenFarPrices(), WithFarCopyCost({0, 0, 0}, 64),
};

TEST(OptimalParse, CostEqualsTheReferenceOptimum)
{
    for (const Case& c : SmallCases()) {
        for (const ParsePrices& prices : kPriceTable) {
            SCOPED_TRACE(c.name + " prices " + std::to_string(prices.literalRun) + "/" +
                         std::to_string(prices.match) + "/" + std::to_string(prices.farMatch));
            const Bytes stream = Optimal(c.input, prices);
            ExpectSound(stream, c.input);
            EXPECT_EQ(CostOfStream(stream, prices), CostOfSteps(ReferenceParse(c.input, prices, Model::Exact), prices));
        }
    }
}

TEST(OptimalParse, TheTableCatchesAWrongCostModel)
{
    // A parse optimal under a mutated model is not optimal under the true
    // one on some input of the table, so CostEqualsTheReferenceOptimum would
    // fail for a parse that made the same mistake.
    for (Model model : {Model::NoRunByte, Model::NoDistanceClass}) {
        bool caught = false;
        for (const Case& c : SmallCases()) {
            const ParsePrices none{0, 0, 0};
            const uint64_t optimum = CostOfSteps(ReferenceParse(c.input, none, Model::Exact), none);
            std::vector<Step> wrong = ReferenceParse(c.input, none, model);
            /* A match the mutated model placed beyond its token's reach
             * costs what the largest token costs, and is wrong anyway. */
            bool unencodable = false;
            for (const Step& s : wrong)
                unencodable |= s.literals == 0 && TokenSizeFor(s.length, s.distance, Model::Exact) == 0;
            if (unencodable || CostOfSteps(wrong, none) > optimum) {
                caught = true;
                break;
            }
        }
        EXPECT_TRUE(caught) << "model " << static_cast<int>(model);
    }
}

TEST(OptimalParse, FarRepeatsTakeTheTokenTheirDistanceNeeds)
{
    // Random data with repeats planted 5,000, 300,000, 1,048,575, 1,048,576
    // and 1,200,000 bytes back: 3- and 4-byte tokens, checked against the
    // reference with and without a price on 4-byte matches.
    Bytes in = testgen::RandomBytes(1300000, 256, 7);
    const uint32_t distances[] = {5000, 300000, 1048575, 1048576, 1200000};
    uint32_t at = 1210000;
    for (uint32_t d : distances) {
        for (uint32_t length : {5u, 6u, 9u, 14u, 24u, 40u}) {
            testgen::Plant(in, at - d, at, length);
            at += length + 20;
        }
    }
    // 24 bytes whose only whole copy lies 1,200,000 bytes back, and whose
    // first 16 and last 8 bytes lie near: with a price on 4-byte tokens the
    // two near tokens win, so a 24-byte match priced by the wrong token size
    // is caught.
    const uint32_t target = 1290000;
    testgen::Plant(in, target - 1200000, target, 24);
    testgen::Plant(in, target, target - 100, 16);
    testgen::Plant(in, target + 16, target - 50, 8);
    for (const ParsePrices& prices :
         {ParsePrices{0, 0, 0}, ParsePrices{0, 0, 200}, UnevenFarPrices(), WithFarCopyCost({0, 0, 0}, 64)}) {
        const Bytes stream = Optimal(in, prices);
        ExpectSound(stream, in);
        EXPECT_EQ(CostOfStream(stream, prices), CostOfSteps(ReferenceParse(in, prices, Model::Exact), prices));
    }
}

std::vector<Case> LargerCases()
{
    std::vector<Case> cases;
    for (uint64_t seed = 0; seed < 6; seed++) {
        cases.push_back({"text " + std::to_string(seed), testgen::TextLike(50000 + seed * 30011, seed)});
        cases.push_back({"alphabet 3 " + std::to_string(seed), testgen::RandomBytes(40000, 3, seed)});
        cases.push_back({"period " + std::to_string(seed), testgen::Periodic(30000, 1 + seed * 7, seed)});
    }
    cases.push_back({"random", testgen::RandomBytes(100000, 256, 1)});
    Bytes mixed = testgen::TextLike(60000, 9);
    const Bytes noise = testgen::RandomBytes(60000, 256, 9);
    mixed.insert(mixed.begin() + 20000, noise.begin(), noise.end());
    cases.push_back({"text with noise", mixed});
    for (const testkit::FileSlice& slice :
         testkit::FileSlices({KESTRUVAN_SOURCE_DIR "/codec/decode/decompress.cpp", "/bin/sh",
                              "/usr/share/common-licenses/GPL-3", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                             400000))
        cases.push_back({slice.name, slice.data});
    return cases;
}

TEST(OptimalParse, StreamsAreSoundSmallerAndIndependentOfThreads)
{
    for (const Case& c : LargerCases()) {
        SCOPED_TRACE(c.name);
        const Bytes smallest = Optimal(c.input, KESTRUVAN_PRICES_SMALLEST);
        ExpectSound(smallest, c.input);
        const Bytes balanced = Optimal(c.input, KESTRUVAN_PRICES_BALANCED);
        ExpectSound(balanced, c.input);
        EXPECT_LE(smallest.size(), balanced.size());
        EXPECT_LE(smallest.size(), DefaultStream(c.input).size());
        EXPECT_LE(CostOfStream(balanced, KESTRUVAN_PRICES_BALANCED),
                  CostOfStream(smallest, KESTRUVAN_PRICES_BALANCED));
        EXPECT_EQ(Optimal(c.input, KESTRUVAN_PRICES_SMALLEST, 4), smallest);
        EXPECT_EQ(Optimal(c.input, KESTRUVAN_PRICES_BALANCED, 0), balanced);
    }
}

TEST(OptimalParse, GeneratedInputsRoundTrip)
{
    // Many short inputs of every kind, each through both parses.
    for (uint64_t seed = 0; seed < 300; seed++) {
        const size_t n = testgen::Mix(seed) % 3000;
        Bytes in;
        switch (seed % 4) {
        case 0: in = testgen::RandomBytes(n, static_cast<unsigned>(1 + seed % 7), seed); break;
        case 1: in = testgen::TextLike(n, seed); break;
        case 2: in = testgen::Periodic(n, 1 + seed % 40, seed); break;
        default: in = testgen::RandomBytes(n, 256, seed); break;
        }
        SCOPED_TRACE(seed);
        ExpectSound(Optimal(in, KESTRUVAN_PRICES_SMALLEST), in);
        ExpectSound(Optimal(in, KESTRUVAN_PRICES_BALANCED), in);
    }
}

void CountCalls(void* opaque, Kestruvan_Stage, uint64_t, uint64_t) { ++*static_cast<int*>(opaque); }

TEST(OptimalParse, PathBlocksGiveTheStreamOfOnePass)
{
    // The path run in blocks, each guessed from its own start and then joined
    // to the one before, against one pass over the whole input: blocks that
    // come into step at once, at a later checkpoint or never (inside long
    // runs of one byte, where two paths can stay out of phase). The walk back
    // over the path runs in blocks of the same size too.
    Bytes runs = testgen::TextLike(200000, 11);
    for (size_t at : {30000, 90000, 150000})
        std::fill(runs.begin() + at, runs.begin() + at + 20000, at == 90000 ? 'e' : 0);
    std::vector<Case> cases = {{"runs", runs}, {"period 7", testgen::Periodic(100000, 7, 2)}};
    for (const Case& c : LargerCases())
        if (c.input.size() <= 200000)
            cases.push_back(c);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const ParsePrices& prices : {KESTRUVAN_PRICES_SMALLEST, KESTRUVAN_PRICES_BALANCED}) {
            const auto stream = [&](uint32_t block, unsigned threads) {
                Bytes out(Kestruvan_CompressBound(c.input.size()));
                uint32_t written = 0;
                EXPECT_EQ(CompressOptimal(out.data(), c.input.data(), static_cast<uint32_t>(c.input.size()), prices,
                                          threads, nullptr, nullptr, &written, block),
                          KESTRUVAN_OK);
                out.resize(written);
                return out;
            };
            const Bytes onePass = stream(UINT32_MAX, 1);
            for (uint32_t block : {1u, 77u, 5000u, 20000u})
                EXPECT_EQ(stream(block, 4), onePass) << "blocks of " << block;
        }
    }
}

TEST(OptimalParse, ThreadsGiveTheSameStream)
{
    // Large enough for many tasks of the match index and many blocks of the
    // path, with the calling thread reporting progress meanwhile; the zeros
    // are taken out of the index's sort.
    Bytes in = testgen::TextLike(3 << 20, 3);
    const Bytes noise = testgen::RandomBytes(1 << 20, 256, 3);
    in.insert(in.begin() + (1 << 20), noise.begin(), noise.end());
    in.insert(in.begin() + (2 << 20), 3 << 19, 0);
    const Bytes one = Optimal(in, KESTRUVAN_PRICES_BALANCED, 1);
    ExpectSound(one, in);
    for (unsigned threads : {3u, 0u}) {
        Bytes out(Kestruvan_CompressBound(in.size()));
        uint32_t written = 0;
        int calls = 0;
        ASSERT_EQ(CompressOptimal(out.data(), in.data(), static_cast<uint32_t>(in.size()), KESTRUVAN_PRICES_BALANCED,
                                  threads, CountCalls, &calls, &written),
                  KESTRUVAN_OK);
        out.resize(written);
        EXPECT_EQ(out, one) << threads;
        EXPECT_GT(calls, 2);
    }
}

// Progress calls as a caller sees them.
struct Calls {
    std::vector<std::pair<int, uint64_t>> seen;
    bool ordered = true;
};

void Record(void* opaque, Kestruvan_Stage stage, uint64_t done, uint64_t total)
{
    Calls* c = static_cast<Calls*>(opaque);
    if (done > total)
        c->ordered = false;
    if (!c->seen.empty() && c->seen.back().first == stage && c->seen.back().second > done)
        c->ordered = false;
    if (!c->seen.empty() && c->seen.back().first > stage)
        c->ordered = false;
    c->seen.push_back({stage, done});
}

TEST(Library, CompressesWithEachParse)
{
    const Bytes in = testgen::TextLike(300000, 5);
    for (Kestruvan_Parse parse : {KESTRUVAN_PARSE_DEFINITION, KESTRUVAN_PARSE_SMALLEST, KESTRUVAN_PARSE_BALANCED}) {
        SCOPED_TRACE(parse);
        Calls calls;
        Kestruvan_CompressOptions options{};
        options.parse = parse;
        options.progress = Record;
        options.progressOpaque = &calls;
        Bytes out(Kestruvan_CompressBound(in.size()));
        size_t written = 0;
        ASSERT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), in.data(), in.size(), &options, &written),
                  KESTRUVAN_OK);
        out.resize(written);
        ExpectSound(out, in);
        if (parse == KESTRUVAN_PARSE_DEFINITION) {
            EXPECT_EQ(out, DefaultStream(in));
            continue;
        }
        EXPECT_EQ(out, Optimal(in, parse == KESTRUVAN_PARSE_SMALLEST ? KESTRUVAN_PRICES_SMALLEST
                                                                     : KESTRUVAN_PRICES_BALANCED));
        EXPECT_TRUE(calls.ordered);
        ASSERT_FALSE(calls.seen.empty());
        EXPECT_EQ(calls.seen.front().first, KESTRUVAN_STAGE_INDEX);
        EXPECT_EQ(calls.seen.back().first, KESTRUVAN_STAGE_ENCODE);

    }

    // An empty input gives an empty stream; a parse that is none is refused.
    Kestruvan_CompressOptions options{};
    options.parse = KESTRUVAN_PARSE_SMALLEST;
    size_t written = 1;
    uint8_t one = 0;
    EXPECT_EQ(Kestruvan_CompressWithOptions(&one, 1, &one, 0, &options, &written), KESTRUVAN_OK);
    EXPECT_EQ(written, 0u);
    options.parse = 3;
    Bytes out(Kestruvan_CompressBound(in.size()));
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), in.data(), in.size(), &options, &written),
              KESTRUVAN_ERROR_BAD_OPTIONS);
    // Too small a buffer is refused before any work.
    options.parse = KESTRUVAN_PARSE_BALANCED;
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size() - 1, in.data(), in.size(), &options, &written),
              KESTRUVAN_ERROR_DST_TOO_SMALL);
}

}  // namespace
