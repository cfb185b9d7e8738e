// The encoding loop: literal runs and the literal tail, the lazy-match rule,
// which positions the finder is asked about, and the counters, driven by a
// scripted finder so that every stream is known byte for byte; then round
// trips through the sliding-window finder and the decoder over many
// generated inputs, with every token held to the format's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "report_capture.h"
#include "scripted_finder.h"
#include "test_files.h"
#include "simple_decoder.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

// ---------------------------------------------------------------------------
// A scripted finder: answers chosen per position, every question recorded.

using testkit::Found;
using testkit::Script;
using testkit::ScriptedFinder;
constexpr const uint32_t (&kSize)[16] = testkit::kNibbleTokenSize;
constexpr const uint32_t (&kLength)[16] = testkit::kNibbleMatchLength;

Found Match(uint32_t tokenSize, uint32_t matchLength, uint32_t distance)
{
    for (uint32_t nibble = 1; nibble < 16; nibble++)
        if (kSize[nibble] == tokenSize && kLength[nibble] == matchLength)
            return {tokenSize, distance * 16 + nibble, matchLength};
    ADD_FAILURE() << "no match kind (" << tokenSize << ", " << matchLength << ")";
    return {0, 0, 0};
}

// ---------------------------------------------------------------------------
// Running the encoder and reading its report.

struct Encoded {
    Bytes stream;
    std::string report;
};

// Compresses into a buffer of exactly the worst-case size, guarded on both
// sides, and checks that nothing outside the result was written.
Encoded Encode(const Bytes& input, MatchFinder* finder, void* state)
{
    const size_t bound = input.size() + (input.size() + 14) / 15;
    Bytes buffer(bound + 64, 0xCC);
    uint32_t n = 0;
    const std::string report = testkit::CaptureReport([&](FILE* f) {
        n = CompressWithFinder(buffer.data() + 32, input.data(), static_cast<uint32_t>(input.size()),
                               finder, state, f);
    });
    Encoded run{Bytes(buffer.begin() + 32, buffer.begin() + 32 + n), report};
    EXPECT_LE(n, bound);
    for (size_t k = 0; k < buffer.size(); k++) {
        if (k < 32 || k >= 32 + n) {
            EXPECT_EQ(buffer[k], 0xCC) << "byte " << k << " outside the result was written";
        }
    }
    return run;
}

struct Counters {
    int fullLiterals = -1;
    int flushHeuristic = -1;
    int matches[15] = {};
    int totalMatches = 0;
};

Counters ReadCounters(const std::string& report)
{
    Counters c;
    size_t at = report.find("NumberOfFullLiterals");
    EXPECT_NE(at, std::string::npos) << report;
    if (at == std::string::npos)
        return c;
    const std::string tail = report.substr(at);
    std::sscanf(tail.c_str(), "NumberOfFullLiterals (lower-the-better): %d\n", &c.fullLiterals);
    at = tail.find("NumberOfFlushLiteralsHeuristic");
    std::sscanf(tail.c_str() + at, "NumberOfFlushLiteralsHeuristic (bigger-the-better): %d\n",
                &c.flushHeuristic);
    at = tail.find("Legend");
    for (int k = 0; k < 15; k++) {
        at = tail.find("\nNumberOf(", at + 1);
        const size_t colon = tail.find("]: ", at);
        EXPECT_NE(colon, std::string::npos);
        if (colon == std::string::npos)
            break;
        c.matches[k] = std::atoi(tail.c_str() + colon + 3);
        c.totalMatches += c.matches[k];
    }
    return c;
}

// ---------------------------------------------------------------------------
// Expected streams.

Bytes Letters(size_t n, uint64_t seed = 1)
{
    return testgen::RandomBytes(n, 26, seed, 'a');
}

// Literal runs of the given sizes over input[from..).
Bytes Runs(const Bytes& input, size_t from, std::initializer_list<size_t> sizes)
{
    Bytes out;
    for (size_t count : sizes) {
        out.push_back(static_cast<uint8_t>(count * 16));
        out.insert(out.end(), input.begin() + from, input.begin() + from + count);
        from += count;
    }
    return out;
}

// input[from..from+count) as the encoder writes a stretch of literals: runs
// of 15 and a last one of the rest.
Bytes Literals(const Bytes& input, size_t from, size_t count)
{
    Bytes out;
    while (count > 0) {
        const size_t c = count < 15 ? count : 15;
        out.push_back(static_cast<uint8_t>(c * 16));
        out.insert(out.end(), input.begin() + from, input.begin() + from + c);
        from += c;
        count -= c;
    }
    return out;
}

Bytes Token(const Found& m)
{
    Bytes out;
    for (uint32_t k = 0; k < m.tokenSize; k++)
        out.push_back(static_cast<uint8_t>(m.tokenValue >> (8 * k)));
    return out;
}

using testkit::operator+;

std::vector<uint32_t> Range(uint32_t from, uint32_t to)  // [from, to)
{
    std::vector<uint32_t> r;
    for (uint32_t p = from; p < to; p++)
        r.push_back(p);
    return r;
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Literal runs and the literal tail.

struct LiteralCase {
    size_t n;
    std::initializer_list<size_t> runs;
    int fullLiterals;
    std::vector<uint32_t> asked;
};

TEST(CompressLiterals, ShortInputsAreLiteralRunsAndOnlyPositionsBeforeTheTailAreSearched)
{
    const LiteralCase cases[] = {
        {0, {}, 0, {}},
        {1, {1}, 0, {}},
        {15, {15}, 0, {}},
        {16, {15, 1}, 1, {}},
        {20, {15, 5}, 1, {}},
        {30, {15, 15}, 1, {}},
        {31, {15, 15, 1}, 2, {}},
        {33, {15, 15, 3}, 2, {}},
        {34, {15, 15, 4}, 2, {0}},
        {36, {15, 15, 6}, 2, {0, 1, 2}},
    };
    for (const LiteralCase& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const Bytes input = Letters(c.n, c.n);
        Script script;
        const Encoded run = Encode(input, ScriptedFinder, &script);
        EXPECT_EQ(run.stream, Runs(input, 0, c.runs));
        EXPECT_EQ(run.stream.size(), c.n + (c.n + 14) / 15);
        EXPECT_EQ(script.asked, c.asked);
        const Counters counters = ReadCounters(run.report);
        EXPECT_EQ(counters.fullLiterals, c.fullLiterals);
        EXPECT_EQ(counters.flushHeuristic, 0);
        EXPECT_EQ(counters.totalMatches, 0);
    }
}

TEST(CompressLiterals, OneByteBecomesARunOfOne)
{
    Script script;
    EXPECT_EQ(Encode(Bytes{0x41}, ScriptedFinder, &script).stream, (Bytes{0x10, 0x41}));
}

TEST(CompressLiterals, LongStretchesOfLiteralsAreRunsOfFifteenAndTheRest)
{
    // Every count of full runs, and the one byte beyond each, over a long input.
    const Bytes input = Letters(1000, 7);
    for (size_t n : {45u, 46u, 999u, 1000u}) {
        Script script;
        const Bytes part(input.begin(), input.begin() + n);
        const Encoded run = Encode(part, ScriptedFinder, &script);
        EXPECT_EQ(run.stream, Literals(part, 0, n));
        EXPECT_EQ(ReadCounters(run.report).fullLiterals, static_cast<int>((n - 1) / 15));
    }
}

// A match closes the open run: its run byte carries the count, the token
// follows the last literal, and a run of 15 closed by a match is not counted
// as closed full.
TEST(CompressLiterals, AMatchClosesTheOpenRun)
{
    struct Case {
        uint32_t at;  // position of the one match, of 8 bytes in a 2-byte token
        std::initializer_list<size_t> before;
        int fullLiterals;
    };
    const Case cases[] = {
        {0, {}, 2},  // no run open: the token comes first
        {1, {1}, 2},
        {14, {14}, 2},
        {15, {15}, 2},
        {16, {15, 1}, 3},
        {30, {15, 15}, 3},
        {31, {15, 15, 1}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("match at " + std::to_string(c.at));
        // 35 literals after the match: two more runs closed full.
        const size_t n = c.at + 8 + 35;
        const Bytes input = Letters(n, c.at);
        Script script;
        const Found m = Match(2, 8, 9);
        script.answers[c.at] = m;
        const Encoded run = Encode(input, ScriptedFinder, &script);
        const size_t after = c.at + 8;
        EXPECT_EQ(run.stream, Runs(input, 0, c.before) + Token(m) + Literals(input, after, n - after));
        const Counters counters = ReadCounters(run.report);
        EXPECT_EQ(counters.fullLiterals, c.fullLiterals);
        EXPECT_EQ(counters.matches[1], 1);  // Short window, 8 bytes
        EXPECT_EQ(counters.totalMatches, 1);
    }
}

TEST(CompressLiterals, NoMatchIsTakenInTheLastThirtyThreePositions)
{
    // A finder that finds a match everywhere: the encoder must not ask it about
    // the tail, so the tail is all literals.
    const size_t n = 200;
    const Bytes input = Letters(n, 3);
    Script script;
    script.everywhere = Match(2, 4, 4);
    const Encoded run = Encode(input, ScriptedFinder, &script);
    for (uint32_t p : script.asked)
        EXPECT_LT(p + 33, n);
    // Matches of 4 at positions 0, 4, ..., 164 (each lazy search at i + 1
    // finds the same kind and is declined), then 32 literals from 168.
    Bytes expected;
    uint32_t i = 0;
    while (i + 33 < n) {
        expected = expected + Token(script.everywhere);
        i += 4;
    }
    EXPECT_EQ(i, 168u);
    expected = expected + Literals(input, i, n - i);
    EXPECT_EQ(run.stream, expected);
    EXPECT_EQ(ReadCounters(run.report).matches[0], 42);
}

// ---------------------------------------------------------------------------
// The lazy-match rule.

struct LazyCase {
    const char* name;
    Found atI;
    Found atNext;
    bool lazy;
};

// matchLength / tokenSize + 1 < matchLength' / tokenSize', in unsigned
// integers truncated toward zero.
TEST(CompressLazyRule, TakesTheMatchAtTheNextPositionOnlyWhenItsQuotientIsTwoHigher)
{
    const LazyCase cases[] = {
        {"Long-window Tiny (1) then Short-window MaxLong (12)", Match(4, 6, 900), Match(2, 24, 30),
         true},
        {"Short-window MaxLong at both (12 + 1 against 12)", Match(2, 24, 30), Match(2, 24, 31),
         false},
        {"Short 8 (4 + 1) against Medium-window Long 17 (17 / 3 = 5)", Match(2, 8, 20),
         Match(3, 17, 5000), false},
        {"Short 8 (4 + 1) against Short-window Medium 12 (6)", Match(2, 8, 20), Match(2, 12, 20),
         true},
        {"Short Tiny 4 (2 + 1) against Short 8 (4)", Match(2, 4, 10), Match(2, 8, 10), true},
        {"Short Tiny 4 (2 + 1) against Long-window Medium 14 (14 / 4 = 3)", Match(2, 4, 10),
         Match(4, 14, 300000), false},
        {"Medium-window Short 9 (3 + 1) against Medium 13 (13 / 3 = 4)", Match(3, 9, 5000),
         Match(3, 13, 5000), false},
        {"Medium-window Tiny 5 (5 / 3 = 1) against Long-window Short 10 (2)", Match(3, 5, 5000),
         Match(4, 10, 300000), false},
        {"Medium-window Tiny 5 (1 + 1) against Medium-window Short 9 (3)", Match(3, 5, 5000),
         Match(3, 9, 5000), true},
        {"Long-window Long 18 (4 + 1) against Long-window MaxLong (6)", Match(4, 18, 300000),
         Match(4, 24, 300000), true},
        {"Short-window MaxLong (12) against a shorter match", Match(2, 24, 30), Match(2, 4, 8),
         false},
        {"nothing found at the next position", Match(4, 6, 900), Found{0, 0, 0}, false},
    };
    const uint32_t n = 100, i = 40;
    for (const LazyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = Letters(n, 11);
        Script script;
        script.answers[i] = c.atI;
        script.answers[i + 1] = c.atNext;
        const Encoded run = Encode(input, ScriptedFinder, &script);
        const Counters counters = ReadCounters(run.report);
        // Searched: every position up to i + 1, then afresh after the match
        // emitted, up to the last one before the tail (66).
        if (c.lazy) {
            const uint32_t after = i + 1 + c.atNext.matchLength;
            EXPECT_EQ(run.stream, Literals(input, 0, i + 1) + Token(c.atNext) +
                                      Literals(input, after, n - after));
            EXPECT_EQ(script.asked, Range(0, i + 2) + Range(after, 67));
            EXPECT_EQ(counters.flushHeuristic, 1);
        } else {
            const uint32_t after = i + c.atI.matchLength;
            EXPECT_EQ(run.stream,
                      Literals(input, 0, i) + Token(c.atI) + Literals(input, after, n - after));
            EXPECT_EQ(script.asked, Range(0, i + 2) + Range(after, 67));
            EXPECT_EQ(counters.flushHeuristic, 0);
        }
        EXPECT_EQ(counters.totalMatches, 1);
    }
}

TEST(CompressLazyRule, AfterALazyStepTheMatchFoundIsEmittedWithoutSearchingFurther)
{
    // A still better match at i + 2 is never asked for.
    const uint32_t n = 100, i = 40;
    const Bytes input = Letters(n, 12);
    Script script;
    script.answers[i] = Match(4, 6, 900);
    script.answers[i + 1] = Match(2, 12, 20);
    script.answers[i + 2] = Match(2, 24, 20);
    const Encoded run = Encode(input, ScriptedFinder, &script);
    EXPECT_EQ(run.stream, Literals(input, 0, i + 1) + Token(script.answers[i + 1]) +
                              Literals(input, i + 13, n - i - 13));
    EXPECT_EQ(script.asked, Range(0, i + 2) + Range(i + 13, 67));
}

TEST(CompressLazyRule, LazyStepLiteralFillsAFullRun)
{
    // The literal of a lazy step is the sixteenth of its stretch: it closes
    // the full run and opens a new one, and is counted as such.
    const uint32_t n = 100, i = 15;
    const Bytes input = Letters(n, 13);
    Script script;
    script.answers[i] = Match(4, 6, 9);
    script.answers[i + 1] = Match(2, 24, 16);
    const Encoded run = Encode(input, ScriptedFinder, &script);
    EXPECT_EQ(run.stream, Runs(input, 0, {15, 1}) + Token(script.answers[i + 1]) +
                              Literals(input, i + 25, n - i - 25));
    const Counters counters = ReadCounters(run.report);
    EXPECT_EQ(counters.fullLiterals, 1 + 3);
    EXPECT_EQ(counters.flushHeuristic, 1);
    EXPECT_EQ(counters.matches[4], 1);  // Short window, MaxLong
}

TEST(CompressLazyRule, NoLazySearchWhereThePositionAfterLiesInTheTail)
{
    // A match at i is searched while i + 33 < n; the lazy search at i + 1 only
    // while i + 34 < n.
    const uint32_t n = 100;
    for (uint32_t i : {65u, 66u}) {
        SCOPED_TRACE("match at " + std::to_string(i));
        const Bytes input = Letters(n, 14);
        Script script;
        script.answers[i] = Match(2, 4, 9);
        script.answers[i + 1] = Match(2, 24, 16);
        const Encoded run = Encode(input, ScriptedFinder, &script);
        if (i == 65) {
            EXPECT_EQ(script.asked, Range(0, 67));
            EXPECT_EQ(run.stream, Literals(input, 0, 66) + Token(script.answers[66]) +
                                      Literals(input, 90, 10));
        } else {
            EXPECT_EQ(script.asked, Range(0, 67));
            EXPECT_EQ(run.stream,
                      Literals(input, 0, 66) + Token(script.answers[66]) + Literals(input, 70, 30));
        }
    }
}

// ---------------------------------------------------------------------------
// Token bytes and counters.

TEST(CompressTokens, EveryKindIsWrittenInItsSizeLeastSignificantByteFirstAndCounted)
{
    // One match of each kind, separated by literals, with distances that fill
    // the token's distance field.
    const uint32_t distances[5] = {0, 0, 0xFFF, 0xFFFFF, 0xFFFFFFF};
    Script script;
    std::vector<Found> kinds;
    for (uint32_t size = 2; size <= 4; size++)
        for (uint32_t length : {size + 2, size + 6, size + 10, size + 14, 24u})
            kinds.push_back(Match(size, length, distances[size] - length));
    const uint32_t n = 15 * 30 + 40;
    const Bytes input = Letters(n, 15);
    Bytes expected;
    uint32_t p = 0;
    for (const Found& m : kinds) {
        expected = expected + Literals(input, p, 2) + Token(m);
        script.answers[p + 2] = m;
        p += 2 + m.matchLength;
    }
    expected = expected + Literals(input, p, n - p);
    const Encoded run = Encode(input, ScriptedFinder, &script);
    EXPECT_EQ(run.stream, expected);
    const Counters counters = ReadCounters(run.report);
    for (int k = 0; k < 15; k++)
        EXPECT_EQ(counters.matches[k], 1) << "kind " << k;
    // The 4-byte Long-window MaxLong token: 0xFFFFFE7 * 16 + 12, four bytes.
    const Bytes last = Token(kinds[14]);
    EXPECT_EQ(last, (Bytes{0x7C, 0xFE, 0xFF, 0xFF}));
}

TEST(CompressTokens, RepeatedCallsGiveTheSameStreamAndReport)
{
    const Bytes input = Letters(300, 16);
    Script a, b;
    a.answers = b.answers = {{40, Match(2, 8, 9)}, {100, Match(4, 6, 90)}, {101, Match(2, 24, 30)}};
    const Encoded first = Encode(input, ScriptedFinder, &a);
    const Encoded second = Encode(input, ScriptedFinder, &b);
    EXPECT_EQ(first.stream, second.stream);
    EXPECT_EQ(first.report, second.report);
}

// ---------------------------------------------------------------------------
// With the sliding-window finder.

TEST(CompressSlidingWindow, ShortInputsOfOneRepeatedByteStayLiteralsUpToTheTail)
{
    // Only positions p with p + 33 < n are searched, and a window needs 4
    // bytes before anything can match: 40 bytes of 'a' give one Tiny match at
    // position 4, distance 4 (2-byte token 41 00), and the rest literals.
    struct Case {
        size_t n;
        Bytes expected;
    };
    const Bytes a(40, 'a');
    const Case cases[] = {
        {34, Runs(a, 0, {15, 15, 4})},
        {37, Runs(a, 0, {15, 15, 7})},
        {38, Runs(a, 0, {4}) + Bytes({0x41, 0x00}) + Runs(a, 8, {15, 15})},
        {40, Runs(a, 0, {4}) + Bytes({0x41, 0x00}) + Runs(a, 8, {15, 15, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const Encoded run =
            Encode(Bytes(a.begin(), a.begin() + c.n), SlidingWindowMatchFinder, nullptr);
        EXPECT_EQ(run.stream, c.expected);
    }
}

TEST(CompressSlidingWindow, TakesALazyStepForA24ByteMatchOnePositionLater)
{
    // Random bytes; the 25 bytes X at 100 recur at 201, and 'c' X[0..2] at
    // 150 recurs at 200. At 200 the finder offers 4 bytes 50 back, at 201 the
    // 24 bytes 101 back (token 0x654): the byte at 200 becomes a literal.
    Bytes input = testgen::RandomBytes(300, 256, 21);
    input[150] = 'c';
    testgen::Plant(input, 100, 151, 3);
    input[200] = 'c';
    testgen::Plant(input, 100, 201, 25);
    const Encoded run = Encode(input, SlidingWindowMatchFinder, nullptr);
    EXPECT_EQ(run.stream, Literals(input, 0, 201) + Bytes({0x54, 0x06}) + Literals(input, 225, 75));
    const Counters counters = ReadCounters(run.report);
    EXPECT_EQ(counters.flushHeuristic, 1);
    EXPECT_EQ(counters.matches[4], 1);
    EXPECT_EQ(counters.totalMatches, 1);
}

// What a stream says about itself, token by token, with every rule checked.
struct StreamFacts {
    std::string error;            // empty when every rule holds
    int matches[16] = {};         // match tokens by nibble
    int totalMatches = 0;
    int runsClosedFull = 0;       // a run of 15 directly followed by another run
    size_t trailingLiterals = 0;  // literals after the last match
};

StreamFacts Walk(const Bytes& s, size_t inputSize)
{
    StreamFacts f;
    uint64_t produced = 0;
    bool previousWasPartialRun = false;
    bool previousWasFullRun = false;
    for (size_t pos = 0; pos < s.size() && f.error.empty();) {
        const std::string at = " at stream offset " + std::to_string(pos);
        const uint32_t nibble = s[pos] & 15;
        if (nibble == 0) {
            const uint32_t count = s[pos] >> 4;
            if (count == 0)
                f.error = "run byte 00" + at;
            if (pos + 1 + count > s.size())
                f.error = "literal run cut by the end" + at;
            if (previousWasPartialRun)
                f.error = "a run of fewer than 15 followed by another run" + at;
            if (previousWasFullRun)
                f.runsClosedFull++;
            previousWasPartialRun = count != 15;
            previousWasFullRun = count == 15;
            f.trailingLiterals += count;
            produced += count;
            pos += 1 + count;
            continue;
        }
        previousWasPartialRun = previousWasFullRun = false;
        const uint32_t size = kSize[nibble], length = kLength[nibble];
        if (pos + size > s.size()) {
            f.error = "match token cut by the end" + at;
            break;
        }
        uint32_t v = 0;
        for (uint32_t k = 0; k < size; k++)
            v |= static_cast<uint32_t>(s[pos + k]) << (8 * k);
        const uint64_t d = v >> 4;
        if (d < 1 || d > produced)
            f.error = "distance " + std::to_string(d) + " outside 1.." + std::to_string(produced) + at;
        else if (d < length && d < 8)
            f.error = "overlap at distance " + std::to_string(d) + at;
        else if (d < 4 || (length < 24 && d < length) || (length == 24 && d < 13))
            f.error = "distance " + std::to_string(d) + " for length " + std::to_string(length) +
                      " that the finder never gives" + at;
        f.matches[nibble]++;
        f.totalMatches++;
        f.trailingLiterals = 0;
        produced += length;
        pos += size;
    }
    if (f.error.empty() && produced != inputSize)
        f.error = "stream produces " + std::to_string(produced) + " bytes";
    if (f.error.empty() && f.trailingLiterals < std::min<size_t>(10, inputSize))
        f.error = "only " + std::to_string(f.trailingLiterals) + " literals at the end";
    return f;
}

// Compresses with the sliding-window finder and holds the stream to the
// format's rules, the report to the stream, and both decoders to the input.
void ExpectRoundTrip(const Bytes& input)
{
    const Encoded run = Encode(input, SlidingWindowMatchFinder, nullptr);
    const StreamFacts facts = Walk(run.stream, input.size());
    ASSERT_EQ(facts.error, "");

    const Counters counters = ReadCounters(run.report);
    EXPECT_EQ(counters.totalMatches, facts.totalMatches);
    EXPECT_LE(counters.flushHeuristic, facts.totalMatches);
    EXPECT_EQ(counters.fullLiterals, facts.runsClosedFull);
    // Report lines by kind, against the nibbles in the stream.
    for (int k = 0; k < 15; k++)
        EXPECT_EQ(counters.matches[k], facts.matches[testkit::kReportLineNibble[k]]) << "report line " << k + 1;

    uint64_t decodedSize = 0, errorOffset = 0;
    EXPECT_EQ(CheckStream(run.stream.data(), run.stream.size(), input.size(), &decodedSize,
                          &errorOffset),
              KESTRUVAN_OK)
        << "at " << errorOffset;
    EXPECT_EQ(decodedSize, input.size());

    Bytes simple;
    ASSERT_TRUE(simple::Decode(run.stream.data(), run.stream.size(), &simple));
    EXPECT_TRUE(simple == input) << "the byte-by-byte decoder restores other data";

    Bytes in(run.stream.size() + KESTRUVAN_DECODE_INPUT_SLACK, 0);
    std::copy(run.stream.begin(), run.stream.end(), in.begin());
    Bytes out(input.size() + KESTRUVAN_DECODE_OUTPUT_SLACK);
    EXPECT_EQ(Decompress(out.data(), in.data(), run.stream.size()), input.size());
    out.resize(input.size());
    EXPECT_TRUE(out == input) << "Decompress restores other data";
}

// Runs of random bytes with random lengths of 1 to maxRun.
Bytes LongRuns(size_t n, size_t maxRun, uint64_t seed)
{
    const Bytes r = testgen::RandomBytes(2 * n, 256, seed);
    Bytes out;
    for (size_t k = 0; out.size() < n; k += 2)
        out.insert(out.end(), 1 + r[k] * r[k + 1] % maxRun, r[k + 1]);
    out.resize(n);
    return out;
}

// Zeros, with four blocks of random bytes copied `distance` bytes later, each
// copy framed by bytes that differ from those around its original. A
// block is 24 bytes and a tail of each length that the smallest token able
// to reach that distance offers below 24, so that its copy becomes a 24-byte
// match and one of each shorter kind.
Bytes FarRepeats(size_t distance, uint64_t seed)
{
    const size_t tokenSize = distance <= 0xFFF ? 2 : distance <= 0xFFFFF ? 3 : 4;
    Bytes out(100 + 80 * 4 + distance + 200, 0);
    for (size_t k = 0; k < 4; k++) {
        const size_t at = 100 + 80 * k, length = 24 + tokenSize + 2 + 4 * k;
        const Bytes r = testgen::RandomBytes(length, 254, seed + k, 1);
        std::copy(r.begin(), r.end(), out.begin() + at);
        testgen::Plant(out, at, at + distance, length);
        out[at + distance - 1] = out[at + distance + length] = 0xFF;
    }
    return out;
}

struct RoundTripCase {
    std::string name;
    Bytes input;
};

std::vector<RoundTripCase> RoundTripCases()
{
    using namespace testgen;
    std::vector<RoundTripCase> cases;
    auto add = [&](std::string name, Bytes b) { cases.push_back({std::move(name), std::move(b)}); };
    for (size_t n : {34u, 35u, 36u, 47u, 48u, 49u, 60u, 100u, 700u, 3000u})
        add("random " + std::to_string(n), RandomBytes(n, 256, n));
    for (unsigned symbols : {1u, 2u, 3u, 4u, 8u, 16u, 64u})
        add("alphabet " + std::to_string(symbols), RandomBytes(1500, symbols, 100 + symbols));
    for (size_t period = 1; period <= 30; period++)
        add("period " + std::to_string(period), Periodic(500 + 13 * period, period, period));
    for (size_t period : {4094u, 4095u, 4096u, 4097u})
        add("period " + std::to_string(period), Periodic(9000, period, period));
    for (size_t n : {2000u, 9000u})
        add("text " + std::to_string(n), TextLike(n, n));
    for (size_t maxRun : {3u, 40u, 300u})
        add("runs up to " + std::to_string(maxRun), LongRuns(6000, maxRun, maxRun));
    // Sizes around the literal tail, over data that matches almost everywhere.
    for (size_t n = 30; n <= 75; n++)
        add("text " + std::to_string(n), TextLike(n, 1000 + n));
    // Repeats at the edges of the windows and token distance fields; the
    // zeros around them match at once.
    for (size_t d : {4094u, 4095u, 4096u, 4097u, 262143u, 262144u, 1048575u, 1048576u})
        add("repeats at distance " + std::to_string(d), FarRepeats(d, d));
    // A block of random bytes repeated at small distances, overlapping itself.
    for (size_t d = 9; d <= 26; d++) {
        Bytes b = RandomBytes(400, 256, d);
        Plant(b, 100, 100 + d, 150);
        add("overlapping copy at distance " + std::to_string(d), b);
    }
    return cases;
}

TEST(CompressSlidingWindow, RoundTripsGeneratedInputsWithEveryTokenWellFormed)
{
    for (const RoundTripCase& c : RoundTripCases()) {
        SCOPED_TRACE(c.name);
        ExpectRoundTrip(c.input);
    }
}

TEST(CompressSlidingWindow, RoundTripsSlicesOfRealFiles)
{
    // Small slices: the sliding-window finder scans whole windows.
    const std::vector<testkit::FileSlice> slices = testkit::FileSlices(
        {KESTRUVAN_SOURCE_DIR "/codec/encode/compress.cpp", "/bin/sh", "/usr/share/common-licenses/GPL-3"}, 6000);
    EXPECT_FALSE(slices.empty());
    for (const testkit::FileSlice& slice : slices) {
        SCOPED_TRACE(slice.name);
        ExpectRoundTrip(slice.data);
    }
}

}  // namespace
