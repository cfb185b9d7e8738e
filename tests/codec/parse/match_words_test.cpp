// The shortest-path parse's match words, from the match index's sorted groups
// and the scan over the last positions, against the plain nearest-occurrence
// search: every position's word, on inputs made to reach every part of the
// index (one-byte runs taken out of the sort, huge groups, many rounds and
// split groups, far repeats), on any number of threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generators.h"
#include "internals.h"
#include "index/tuning.h"
#include "parse/parse_matches.h"
#include "simple_matches.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

// The word as parse_matches.h defines it, from the nearest occurrences: for
// each token size the longest length whose nearest occurrence lies within
// its reach, and for 3 and 4 bytes that occurrence's distance.
uint64_t ExpectedWord(const std::array<uint32_t, 13>& nearest)
{
    const uint32_t reach[3] = {0xFFF, 0xFFFFF, 0xFFFFFFF};
    uint64_t word = 0;
    for (uint32_t s = 0; s < 3; s++) {
        for (uint32_t k = 13; k-- > 0;) {
            if (nearest[k] != 0 && nearest[k] <= reach[s]) {
                if (s == 0)
                    word |= k + 1;
                if (s == 1)
                    word |= (k + 1) << 8 | uint64_t{nearest[k]} << 12;
                if (s == 2)
                    word |= uint64_t{k + 1} << 32 | uint64_t{nearest[k]} << 36;
                break;
            }
        }
    }
    return word;
}

std::vector<uint64_t> Words(const Bytes& in, unsigned threads, const IndexTuning& tuning)
{
    std::vector<uint64_t> words(in.size(), 0);
    EXPECT_TRUE(BuildMatchWords(in.data(), static_cast<uint32_t>(in.size()), threads, tuning, nullptr, nullptr,
                                words.data()));
    return words;
}

void ExpectWords(const Bytes& in, const std::vector<uint64_t>& words)
{
    const auto nearest = simple::NearestMatches(in.data(), static_cast<uint32_t>(in.size()));
    int wrong = 0;
    for (size_t p = 0; p < in.size() && wrong < 5; p++) {
        const uint64_t word = LoadWord(words.data(), static_cast<uint32_t>(p));
        if (word != ExpectedWord(nearest[p])) {
            ADD_FAILURE() << "position " << p << " of " << in.size() << ": word " << std::hex << word
                          << ", expected " << ExpectedWord(nearest[p]);
            wrong++;
        }
    }
}

struct Case {
    std::string name;
    Bytes input;
};

std::vector<Case> Inputs()
{
    std::vector<Case> cases;
    for (size_t n : {0, 1, 4, 5, 33, 34, 35, 36, 40, 70})
        cases.push_back({"zeros " + std::to_string(n), Bytes(n, 0)});
    cases.push_back({"text 40", testgen::TextLike(40, 3)});
    cases.push_back({"period 5, 60", testgen::Periodic(60, 5, 1)});
    for (uint64_t seed = 0; seed < 3; seed++) {
        cases.push_back({"text " + std::to_string(seed), testgen::TextLike(30000 + seed * 7001, seed)});
        cases.push_back({"alphabet 2 " + std::to_string(seed), testgen::RandomBytes(12000, 2, seed)});
        cases.push_back({"alphabet 5 " + std::to_string(seed), testgen::RandomBytes(20000, 5, seed)});
        cases.push_back({"period " + std::to_string(2 + seed * 9), testgen::Periodic(20000, 2 + seed * 9, seed)});
    }
    // Runs of one byte long enough to be taken out of the sort, beside
    // positions whose first bytes they share, and a run to the very end.
    Bytes runs = testgen::TextLike(6000, 4);
    for (uint8_t c : {uint8_t{0}, uint8_t{'e'}, uint8_t{0}}) {
        runs.insert(runs.end(), 9000, c);
        const Bytes more = testgen::TextLike(3000, c + 5u);
        runs.insert(runs.end(), more.begin(), more.end());
        runs.insert(runs.end(), {c, c, c, 'x', c, c, c, c, c, 'y'});
    }
    runs.insert(runs.end(), 5000, 'e');
    cases.push_back({"runs", runs});
    // Repeats planted just inside and outside each token size's reach, and
    // ends that repeat something far back or nothing at all.
    Bytes far = testgen::RandomBytes(1200000, 256, 7);
    uint32_t at = 1100000;
    for (uint32_t d : {4095u, 4096u, 1048575u, 1048576u}) {
        for (uint32_t length : {4u, 6u, 9u, 16u, 24u, 30u}) {
            testgen::Plant(far, at - d, at, length);
            at += length + 13;
        }
    }
    testgen::Plant(far, 5000, far.size() - 30, 30);
    cases.push_back({"far repeats", far});
    Bytes unique = testgen::RandomBytes(300000, 256, 8);
    cases.push_back({"random", unique});
    for (const testkit::FileSlice& slice :
         testkit::FileSlices({KESTRUVAN_SOURCE_DIR "/codec/decode/decompress.cpp", "/bin/sh"}, 150000))
        cases.push_back({slice.name, slice.data});
    return cases;
}

TEST(MatchWords, EveryPositionAsThePlainSearchFindsIt)
{
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        ExpectWords(c.input, Words(c.input, 1, kIndexTuning));
    }
}

TEST(MatchWords, AnyCutAndThreadCountGivesTheSameWords)
{
    // Sizes that cut these inputs into many rounds, split buckets and split
    // groups, on more threads than there are cores.
    const IndexTuning cuts[] = {{64, 128, 4, 256, 512}, {1, 8, 16, 1, 64}, {256, 1024, 64, 1, 4096}};
    for (const Case& c : Inputs()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> words = Words(c.input, 1, kIndexTuning);
        for (const IndexTuning& tuning : cuts)
            for (unsigned threads : {1u, 3u, 9u})
                EXPECT_TRUE(Words(c.input, threads, tuning) == words) << threads << " threads";
    }
}

}  // namespace
