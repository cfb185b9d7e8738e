// The shortest-path parse on an input larger than the 268,435,455-byte reach
// of a 4-byte token: repeats planted just inside and just outside it. Those
// inside must be copied by 4-byte tokens from exactly that far back, those
// outside must not be copied at all (the data is random), and the stream
// must decode exactly. Labelled `slow` (260 MiB of input, 2 GiB of match
// words): run it with `ctest -L slow`.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"

using namespace kestruvan;

namespace {

TEST(OptimalParseLarge, RepeatsJustInsideAndJustOutsideTheLongestReach)
{
    constexpr uint32_t kReach = KESTRUVAN_LONG_WINDOW_MAX_DISTANCE;
    const uint32_t n = kReach + 1 + (4u << 20);
    std::vector<uint8_t> data = testgen::RandomWords(n, 0x5EED);
    // Each copy is framed so that the repeat is exactly that long.
    struct Planted {
        uint32_t distance, length;
    };
    std::map<uint32_t, Planted> planted; /* by position */
    uint32_t to = kReach + 2 + 64;
    for (uint32_t distance = kReach - 1; distance <= kReach + 2; distance++) {
        for (uint32_t length : {6u, 14u, 24u, 40u}) {
            testgen::PlantExactRepeat(data, to, distance, length);
            planted[to] = {distance, length};
            to += length + 100;
        }
    }

    std::vector<uint8_t> stream(Kestruvan_CompressBound(n));
    uint32_t written = 0;
    ASSERT_EQ(CompressOptimal(stream.data(), data.data(), n, KESTRUVAN_PRICES_SMALLEST, 0, nullptr, nullptr, &written),
              KESTRUVAN_OK);

    // Walk the tokens: where each starts in the data, and what it copies.
    std::map<uint32_t, uint32_t> copiedFrom; /* data position -> distance of a match starting there */
    uint64_t produced = 0;
    for (size_t pos = 0; pos < written;) {
        const uint32_t first = stream[pos];
        const uint32_t bytes = TokenBytes(static_cast<uint8_t>(first));
        if ((first & 15) == 0) {
            produced += first >> 4;
        } else {
            uint32_t value = 0;
            for (uint32_t i = 0; i < bytes; i++)
                value |= static_cast<uint32_t>(stream[pos + i]) << (8 * i);
            copiedFrom[static_cast<uint32_t>(produced)] = value >> 4;
            produced += MatchLength(first & 15);
        }
        pos += bytes;
    }
    ASSERT_EQ(produced, n);
    for (const auto& [position, at] : planted) {
        SCOPED_TRACE(std::to_string(at.length) + " bytes at distance " + std::to_string(at.distance));
        /* The matches that start inside the repeat. */
        std::vector<uint32_t> distances;
        for (auto it = copiedFrom.lower_bound(position); it != copiedFrom.end() && it->first < position + at.length;
             ++it)
            distances.push_back(it->second);
        if (at.distance > kReach) {
            EXPECT_TRUE(distances.empty());
            continue;
        }
        /* 6 bytes in a 4-byte token among literals may save nothing once
         * run bytes are counted, and then need not be taken. */
        if (at.length == 6)
            continue;
        ASSERT_FALSE(distances.empty());
        for (uint32_t d : distances)
            EXPECT_EQ(d, at.distance);
    }

    std::vector<uint8_t> out(n);
    uint64_t size = 0, offset = 0;
    ASSERT_EQ(DecompressChecked(out.data(), n, stream.data(), written, &size, &offset), KESTRUVAN_OK);
    EXPECT_EQ(size, n);
    EXPECT_TRUE(out == data);
}

}  // namespace
