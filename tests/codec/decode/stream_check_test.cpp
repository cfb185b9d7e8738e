// The stream check: one case per rule it enforces, and agreement with the
// byte-by-byte decoder on truncated and randomly corrupted streams, so that
// whatever it accepts the trusting decoder restores exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "simple_decoder.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

// Every broken stream of the table, with its limit.
TEST(CheckStream, RefusesEachBrokenRule)
{
    for (const testkit::BrokenStream& c : testkit::BrokenStreams()) {
        SCOPED_TRACE(c.name);
        uint64_t size = 99, offset = 99;
        EXPECT_EQ(CheckStream(c.stream.data(), c.stream.size(), c.limit, &size, &offset), c.status);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, 0u);
        std::vector<uint8_t> out;
        if (c.limit == testkit::kNoLimit) {
            EXPECT_FALSE(simple::Decode(c.stream.data(), c.stream.size(), &out));
        }
    }
}

// Every valid stream of the table, with a limit of exactly its decoded size.
TEST(CheckStream, AcceptsEdgesOfTheRules)
{
    for (const testkit::ValidStream& c : testkit::ValidStreams()) {
        SCOPED_TRACE(c.name);
        uint64_t size = 99, offset = 99;
        EXPECT_EQ(CheckStream(c.stream.data(), c.stream.size(), c.decoded.size(), &size, &offset), KESTRUVAN_OK);
        EXPECT_EQ(size, c.decoded.size());
        EXPECT_EQ(offset, 0u);
    }
}

// Whatever the check accepts, the simple decoder accepts with the same size,
// and the trusting decoder, given exactly the documented slack, agrees with
// it byte for byte; whatever the check refuses, the simple decoder refuses.
void ExpectCheckAgrees(const Bytes& stream)
{
    uint64_t size = 0, offset = 0;
    const int status = CheckStream(stream.data(), stream.size(), UINT64_MAX, &size, &offset);
    std::vector<uint8_t> expected;
    const bool simpleOk = simple::Decode(stream.data(), stream.size(), &expected);
    ASSERT_EQ(status == KESTRUVAN_OK, simpleOk) << Kestruvan_StatusText(status) << " at " << offset;
    if (!simpleOk) {
        ASSERT_LT(offset, stream.size());
        return;
    }
    ASSERT_EQ(size, expected.size());
    std::vector<uint8_t> in(stream.size() + KESTRUVAN_DECODE_INPUT_SLACK);
    if (!stream.empty())
        std::memcpy(in.data(), stream.data(), stream.size());
    std::vector<uint8_t> out(size + KESTRUVAN_DECODE_OUTPUT_SLACK);
    ASSERT_EQ(Decompress(out.data(), in.data(), stream.size()), size);
    out.resize(size);
    ASSERT_EQ(out, expected);
}

TEST(CheckStream, AgreesWithSimpleDecoderOnTruncatedStreams)
{
    for (uint64_t seed = 0; seed < 40; seed++) {
        const Bytes stream = testgen::RandomStream(60, seed);
        for (size_t cut = 0; cut <= stream.size(); cut++) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " cut " << cut);
            ExpectCheckAgrees(Bytes(stream.begin(), stream.begin() + cut));
        }
    }
}

TEST(CheckStream, AgreesWithSimpleDecoderOnCorruptedStreams)
{
    std::mt19937_64 rng(12345);
    for (uint64_t seed = 0; seed < 3000; seed++) {
        Bytes stream = testgen::RandomStream(1 + seed % 200, seed);
        const unsigned flips = 1 + rng() % 4;
        for (unsigned f = 0; f < flips; f++) {
            const size_t at = rng() % stream.size();
            if (rng() % 2)
                stream[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            else
                stream[at] = static_cast<uint8_t>(rng());
        }
        SCOPED_TRACE(seed);
        ExpectCheckAgrees(stream);
    }
}

TEST(CheckStream, AgreesWithSimpleDecoderOnRandomBytes)
{
    for (uint64_t seed = 0; seed < 3000; seed++) {
        SCOPED_TRACE(seed);
        ExpectCheckAgrees(testgen::RandomBytes(1 + seed % 64, 256, seed));
    }
}

}  // namespace
