// The anchor rule the substring search exposes (and the match index uses to
// know where a 24-byte search may find an overlapping occurrence) against the
// deliberately simple reference: the worked needles, and many generated ones
// whose words repeat at every distance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Skerrow_Tollbarrow_BailOut.h"
#include "anchor.h"
#include "generators.h"
#include "simple_search.h"

namespace {

using testgen::Bytes;

void ExpectAnchorOfReference(const Bytes& needle)
{
    uint32_t a = 99, l = 99, simpleA = 98, simpleL = 98;
    const auto n = static_cast<uint32_t>(needle.size());
    Skerrow_Tollbarrow_ChooseAnchor(needle.data(), n, &a, &l);
    simple::Anchor(needle.data(), n, &simpleA, &simpleL);
    EXPECT_EQ(a, simpleA);
    EXPECT_EQ(l, simpleL);
}

TEST(SearchAnchor, WorkedNeedles)
{
    struct Case {
        std::string name;
        Bytes needle;
        uint32_t start, length;
    };
    Bytes letters;
    for (char c = 'A'; c <= 'X'; c++)
        letters.push_back(static_cast<uint8_t>(c));
    const Bytes period13 = {0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    Bytes n300 = testgen::RandomBytes(300, 256, 300);
    for (int k = 0; k < 4; k++)
        n300[127 + k] = n300[k];
    const Case cases[] = {
        {"24 letters", letters, 0, 24},
        {"24 bytes 61", Bytes(24, 0x61), 19, 4},
        {"period 13", period13, 2, 10},
        {"300 bytes, first stretch over 128", n300, 0, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t a = 99, l = 99;
        Skerrow_Tollbarrow_ChooseAnchor(c.needle.data(), static_cast<uint32_t>(c.needle.size()), &a, &l);
        EXPECT_EQ(a, c.start);
        EXPECT_EQ(l, c.length);
    }
}

TEST(SearchAnchor, AgreesWithTheReferenceOnGeneratedNeedles)
{
    for (uint32_t n : {20u, 23u, 24u, 25u, 40u, 131u, 300u}) {
        for (unsigned symbols : {1u, 2u, 3u, 16u, 256u}) {
            for (uint64_t seed = 0; seed < 40; seed++) {
                SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(symbols) + " symbols, seed " +
                             std::to_string(seed));
                ExpectAnchorOfReference(testgen::RandomBytes(n, symbols, seed * 1000 + n));
                // A period below the length: words repeat at that distance.
                ExpectAnchorOfReference(testgen::Periodic(n, 1 + seed % 29, seed + n));
            }
        }
    }
}

}  // namespace
