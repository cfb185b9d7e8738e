// The middle levels' match words, from hash chains, rows or a binary tree,
// held against the plain nearest-occurrence search: with no bound on the
// chains they are the exact words; with any bounds every field they fill is a
// copy that exists, is admissible at its distance and lies in its token
// size's reach, and claims no more than the exact word. Rows give the words
// of chains of their depth. The streams of such settings, windows far
// smaller than the inputs among them, pass the stream check and the checked
// decoder.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fast/fast.h"
#include "generators.h"
#include "internals.h"
#include "parse/parse_matches.h"
#include "simple_matches.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

struct Case {
    std::string name;
    Bytes input;
};

// Runs, short periods (which overlap themselves), text, small alphabets and
// repeats planted either side of the 4 KiB and 1 MiB reaches.
std::vector<Case> Inputs()
{
    std::vector<Case> cases;
    for (size_t n : {0, 1, 3, 4, 5, 8, 30, 70})
        cases.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
    for (size_t period : {1, 2, 3, 5, 7, 8, 9, 24, 25, 300})
        cases.push_back({"period " + std::to_string(period), testgen::Periodic(9000, period, period)});
    cases.push_back({"text", testgen::TextLike(40000, 1)});
    cases.push_back({"alphabet 2", testgen::RandomBytes(12000, 2, 2)});
    cases.push_back({"alphabet 5", testgen::RandomBytes(20000, 5, 3)});
    Bytes runs = testgen::TextLike(8000, 4);
    for (size_t at = 0; at + 200 < runs.size(); at += 677)
        std::memset(&runs[at], 'e', 1 + at % 150);
    cases.push_back({"runs in text", runs});
    Bytes far = testgen::RandomBytes(1100000, 256, 7);
    uint32_t at = 1060000;
    for (uint32_t d : {4095u, 4096u, 1048575u, 1048576u})
        for (uint32_t length : {4u, 7u, 12u, 24u, 40u}) {
            testgen::Plant(far, at - d, at, length);
            at += length + 11;
        }
    cases.push_back({"far repeats", far});
    return cases;
}

std::vector<uint64_t> PathWords(const Bytes& in, const PathSettings& s)
{
    const uint32_t n = static_cast<uint32_t>(in.size());
    std::vector<uint64_t> words(in.size() + 1, 0);
    std::vector<uint32_t> work(PathWorkSize(s, n));
    EXPECT_TRUE(BuildPathWords(in.data(), n, s, work.data(), words.data()));
    EXPECT_EQ(words[in.size()], 0u);
    return words;
}

// The longest length code of each token size whose nearest occurrence lies
// in its reach, and that occurrence (for 3 and 4 bytes): the exact word.
struct Exact {
    uint32_t code[3];
    uint32_t distance[3];
};
Exact ExactWord(const std::array<uint32_t, 13>& nearest)
{
    Exact e{};
    for (uint32_t size = 2; size <= 4; size++)
        for (uint32_t k = 13; k-- > 0;)
            if (nearest[k] != 0 && nearest[k] <= MaxDistance(size)) {
                e.code[size - 2] = k + 1;
                e.distance[size - 2] = nearest[k];
                break;
            }
    return e;
}

// The copy of `length` bytes from d back at p exists and may be written.
bool Copies(const Bytes& in, size_t p, uint32_t d, uint32_t length)
{
    return d >= LeastDistance(length) && d <= p && p + length <= in.size() &&
           std::memcmp(&in[p - d], &in[p], length) == 0;
}

using Nearest = std::vector<std::array<uint32_t, 13>>;

Nearest NearestOf(const Bytes& in) { return simple::NearestMatches(in.data(), static_cast<uint32_t>(in.size())); }

void ExpectSound(const Bytes& in, const Nearest& nearest, const std::vector<uint64_t>& words, bool exact)
{
    int wrong = 0;
    for (size_t p = 0; p < in.size() && wrong < 5; p++) {
        const uint64_t w = LoadWord(words.data(), static_cast<uint32_t>(p));
        const Exact e = ExactWord(nearest[p]);
        const uint32_t c2 = WordCode(w, 2), c3 = WordCode(w, 3), c4 = WordCode(w, 4);
        const uint32_t d3 = WordDistance3(w), d4 = WordDistance4(w);
        std::string fault;
        if ((w & 0xF0) != 0 || c2 > 13 || c3 > 13 || c4 > 13)
            fault = "bad fields";
        else if (c2 > c3 || c3 > c4)
            fault = "lengths do not nest";
        else if (c2 > e.code[0] || c3 > e.code[1] || c4 > e.code[2])
            fault = "longer than the exact word";
        else if (c2 != 0 && (nearest[p][c2 - 1] == 0 || nearest[p][c2 - 1] > MaxDistance(2)))
            fault = "no near copy of L2";
        else if (c3 > c2 && (!Copies(in, p, d3, CodeLength(c3)) || d3 <= MaxDistance(2) || d3 > MaxDistance(3)))
            fault = "D3 does not serve L3";
        else if (c4 > c3 && (!Copies(in, p, d4, CodeLength(c4)) || d4 <= MaxDistance(3) || d4 > MaxDistance(4)))
            fault = "D4 does not serve L4";
        else if (exact && (c2 != e.code[0] || c3 != e.code[1] || c4 != e.code[2] ||
                           (c3 > c2 && d3 != e.distance[1]) || (c4 > c3 && d4 != e.distance[2])))
            fault = "not the exact word";
        if (!fault.empty()) {
            ADD_FAILURE() << fault << " at " << p << " of " << in.size() << ": word " << std::hex << w;
            wrong++;
        }
    }
}

// With every candidate walked (chains of 4-byte hashes, a window over the
// whole input, no repeat filling the positions after it), the chains find
// each length's nearest occurrence: the exact words.
TEST(PathWords, UnboundedChainsGiveTheExactWords)
{
    const PathSettings unbounded = {16, 4, 24, UINT32_MAX, 25, PathFinder::Chains, true};
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        ExpectSound(c.input, NearestOf(c.input), PathWords(c.input, unbounded), true);
    }
}

// Bounds of every kind: the levels' own, windows and depths far below what
// the inputs need, repeats filling the positions after them from 4 bytes on.
const std::vector<PathSettings>& Bounded()
{
    static const std::vector<PathSettings> settings = [] {
        std::vector<PathSettings> v;
        for (int level = kPathLevelFirst; level <= kFastLevelLast; level++)
            v.push_back(PathLevelSettings(level));
        for (PathFinder finder : {PathFinder::Chains, PathFinder::Rows, PathFinder::Tree}) {
            v.push_back({10, 5, 8, 1, 4, finder, true});
            v.push_back({12, 4, 12, 3, 8, finder, false});
            v.push_back({14, 4, 16, 64, 24, finder, true});
            v.push_back({16, 5, 24, 1000, 25, finder, true});
        }
        return v;
    }();
    return settings;
}

std::string FinderName(PathFinder finder)
{
    return finder == PathFinder::Chains ? "chains" : finder == PathFinder::Rows ? "rows" : "tree";
}

// A row holds the positions the first links of a chain reach: at any depth a
// row takes, the two make the same words, whatever the window and the fill.
TEST(PathWords, RowsGiveTheWordsOfChainsAsDeep)
{
    for (const Case& c : Inputs())
        for (const PathSettings& s : Bounded()) {
            if (s.finder == PathFinder::Tree)
                continue;
            PathSettings rows = s, chains = s;
            rows.finder = PathFinder::Rows;
            chains.finder = PathFinder::Chains;
            chains.depth = rows.depth = std::min(s.depth, kRowWays);
            SCOPED_TRACE(c.name + " window 2^" + std::to_string(s.windowLog) + " depth " +
                         std::to_string(chains.depth) + " fill " + std::to_string(s.fill));
            EXPECT_TRUE(PathWords(c.input, rows) == PathWords(c.input, chains));
        }
}

TEST(PathWords, BoundedWordsClaimOnlyCopiesThatExist)
{
    for (const Case& c : Inputs()) {
        const Nearest nearest = NearestOf(c.input);
        for (const PathSettings& s : Bounded()) {
            SCOPED_TRACE(c.name + ", " + FinderName(s.finder) + " window 2^" + std::to_string(s.windowLog) +
                         " depth " + std::to_string(s.depth) + " fill " + std::to_string(s.fill));
            ExpectSound(c.input, nearest, PathWords(c.input, s), false);
        }
    }
}

TEST(PathWords, StreamsOfBoundedWordsDecode)
{
    for (const Case& c : Inputs())
        for (const PathSettings& s : Bounded()) {
            SCOPED_TRACE(c.name + ", " + FinderName(s.finder) + " window 2^" + std::to_string(s.windowLog));
            const Bytes& in = c.input;
            Bytes stream(Kestruvan_CompressBound(in.size()));
            uint32_t size = 0;
            ASSERT_EQ(CompressPathWith(stream.data(), in.data(), static_cast<uint32_t>(in.size()), s, &size),
                      KESTRUVAN_OK);
            ASSERT_LE(size, stream.size());
            stream.resize(size);
            size_t decoded = 0, offset = 0;
            ASSERT_EQ(Kestruvan_CheckStream(stream.data(), stream.size(), in.size(), &decoded, &offset),
                      KESTRUVAN_OK);
            ASSERT_EQ(decoded, in.size());
            Bytes out(in.size());
            ASSERT_EQ(Kestruvan_DecompressSafe(out.data(), out.size(), stream.data(), stream.size(), &decoded,
                                               &offset),
                      KESTRUVAN_OK);
            ASSERT_TRUE(out == in);
        }
}

}  // namespace
