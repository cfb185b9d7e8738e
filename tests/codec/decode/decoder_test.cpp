// The trusting decoder: exact output for every token kind, how far it reads
// and writes past its buffers, and agreement with the byte-by-byte decoder on
// many generated streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internals.h"
#include "bytes.h"
#include "generators.h"
#include "hand_streams.h"
#include "simple_decoder.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using testkit::Cat;
using testkit::Letters;
using testkit::DecodeWithExactSlack;
using testkit::LiteralRun;
using testkit::MatchToken;

struct StreamCase {
    std::string name;
    Bytes stream;
    Bytes expected;
};

std::vector<StreamCase> Cases()
{
    // The table's valid streams, then every match nibble on its own.
    std::vector<StreamCase> cases;
    for (const testkit::ValidStream& v : testkit::ValidStreams())
        cases.push_back({v.name, v.stream, v.decoded});
    // Every match nibble at distance 8 (overlapping where the length exceeds 8)
    // and at distance 24 (never overlapping) after 24 letters.
    const Bytes l24 = Letters(24);
    for (uint32_t nibble = 1; nibble < 16; nibble++) {
        for (uint32_t distance : {8u, 24u}) {
            const uint32_t length = MatchLength(nibble);
            Bytes expected = l24;
            for (uint32_t j = 0; j < length; j++)
                expected.push_back(expected[expected.size() - distance]);
            const std::string name =
                "nibble_" + std::to_string(nibble) + "_distance_" + std::to_string(distance);
            cases.push_back({name,
                             Cat(LiteralRun(Bytes(l24.begin(), l24.begin() + 15)),
                                 LiteralRun(Bytes(l24.begin() + 15, l24.end())), MatchToken(distance, nibble)),
                             expected});
        }
    }
    return cases;
}

TEST(Decompress, DecodesEveryTokenKindExactly)
{
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeWithExactSlack(c.stream, c.expected.size()), c.expected);
        std::vector<uint8_t> simpleOut;
        ASSERT_TRUE(simple::Decode(c.stream.data(), c.stream.size(), &simpleOut));
        EXPECT_EQ(simpleOut, c.expected);
    }
}

TEST(Decompress, EmptyStreamWritesNothing)
{
    uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t in[1] = {0x10};
    EXPECT_EQ(Decompress(out, in, 0), 0u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[7], 8);
}

TEST(Decompress, WritesNoFurtherThanTheLastCopy)
{
    // The match of "abcdabcd" stores 24 bytes from offset 4: bytes 0..27
    // are written and nothing after them.
    const uint8_t stream[7 + KESTRUVAN_DECODE_INPUT_SLACK] = {0x40, 0x61, 0x62, 0x63, 0x64, 0x41, 0x00};
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(Decompress(out, stream, 7), 8u);
    EXPECT_EQ(std::memcmp(out, "abcdabcd", 8), 0);
    for (size_t i = 28; i < sizeof out; i++)
        ASSERT_EQ(out[i], 0xEE) << i;
}

TEST(Decompress, RunCopyReadsSixteenBytes)
{
    // A run of 15 literals copies 16 bytes: the 16th is the byte after the stream.
    Bytes in = LiteralRun(Letters(15));
    in.push_back('!');
    in.resize(in.size() + KESTRUVAN_DECODE_INPUT_SLACK);
    uint8_t out[32] = {};
    EXPECT_EQ(Decompress(out, in.data(), 16), 15u);
    EXPECT_EQ(out[15], '!');
}

TEST(Decompress, RepeatedCallsGiveTheSameResult)
{
    const Bytes stream = testgen::RandomStream(2000, 7);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
    Bytes in = stream;
    in.resize(in.size() + KESTRUVAN_DECODE_INPUT_SLACK);
    std::vector<uint8_t> out(expected.size() + KESTRUVAN_DECODE_OUTPUT_SLACK);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(Decompress(out.data(), in.data(), stream.size()), expected.size());
        ASSERT_EQ(std::memcmp(out.data(), expected.data(), expected.size()), 0) << round;
    }
}

TEST(Decompress, AgreesWithSimpleDecoderOnGeneratedStreams)
{
    for (uint64_t seed = 0; seed < 400; seed++) {
        const Bytes stream = testgen::RandomStream(1 + seed % 300, seed);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected)) << seed;
        uint64_t size = 0, offset = 0;
        ASSERT_EQ(CheckStream(stream.data(), stream.size(), UINT64_MAX, &size, &offset), KESTRUVAN_OK)
            << seed;
        ASSERT_EQ(size, expected.size()) << seed;
        ASSERT_EQ(DecodeWithExactSlack(stream, expected.size()), expected) << seed;
    }
}

}  // namespace
