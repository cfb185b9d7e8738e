// The indexed match finder on an input larger than the 268,435,455-byte reach
// of the farthest window: repeats planted just inside and just outside it,
// compared with the sliding-window finder at the positions that matter. The
// data is random, so the sliding-window finder skips through its windows
// fast; even so each of its calls here scans 256 MiB several times, and the
// index of 260 MiB takes a while to build. Labelled `slow`: run it with
// `ctest -L slow`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "finder_answer.h"

using namespace kestruvan;

namespace {

using testkit::Ask;
using testkit::Show;
using Triple = testkit::FinderAnswer;

TEST(IndexedFinderLarge, AgreesAtRepeatsJustInsideAndJustOutsideTheLongestReach)
{
    constexpr uint32_t kReach = KESTRUVAN_REACH_256M;
    const uint32_t n = kReach + 1 + (4u << 20);
    std::vector<uint8_t> data = testgen::RandomWords(n, 0x5EED);

    // Lengths that the farthest window is searched for, and 5, which it is
    // not; each copy is framed so that the repeat is exactly that long.
    struct Planted {
        uint32_t position, distance, length;
    };
    std::vector<Planted> planted;
    uint32_t to = kReach + 2 + 64;
    for (uint32_t distance = kReach - 2; distance <= kReach + 2; distance++) {
        for (uint32_t length : {5u, 6u, 10u, 14u, 18u, 24u}) {
            testgen::PlantExactRepeat(data, to, distance, length);
            planted.push_back({to, distance, length});
            to += length + 100;
        }
    }
    ASSERT_LT(to + KESTRUVAN_LITERAL_TAIL, n);

    MatchIndex* index = BuildMatchIndex(data.data(), n, 0, nullptr, nullptr);
    ASSERT_NE(index, nullptr);
    for (const Planted& at : planted) {
        SCOPED_TRACE("length " + std::to_string(at.length) + " at distance " +
                     std::to_string(at.distance));
        for (uint32_t p : {at.position, at.position + 1}) {
            const Triple reference = Ask(SlidingWindowMatchFinder, nullptr, data, p);
            const Triple indexed = Ask(IndexedMatchFinder, index, data, p);
            EXPECT_TRUE(reference == indexed) << "position " << p << ": sliding window "
                                              << Show(reference) << ", indexed " << Show(indexed);
        }
        // Random data around: the planted copy is the only repeat.
        const Triple found = Ask(IndexedMatchFinder, index, data, at.position);
        if (at.length == 24 && at.distance <= kReach) {
            EXPECT_TRUE(found == (Triple{4, at.distance << 4 | KESTRUVAN_NIBBLE_LONG_MAXLONG, 24}))
                << Show(found);
        }
        if (at.distance > kReach || at.length == 5) {
            EXPECT_TRUE(found == (Triple{0, 0, 0})) << Show(found);
        }
    }
    FreeMatchIndex(index);
}

}  // namespace
