// The stream check: one case per rule it enforces, and agreement with the
// byte-by-byte decoder on truncated and randomly corrupted streams, so that
// whatever it accepts the trusting decoder restores exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kestruvan_internal.h"
#include "generators.h"
#include "simple_decoder.h"

namespace {

using testgen::Bytes;

// One stream the check must refuse. The offset is where the token at fault starts, not where the
// missing or bad byte lies.
struct BadStream {
    const char* name;
    Bytes stream;
    // Largest output the check may accept; kNoLimit also marks a case that the simple decoder has
    // to refuse.
    uint64_t limit;
    int status;
    uint64_t offset;
};

TEST(CheckStream, RefusesEachBrokenRule)
{
    const uint64_t kNoLimit = UINT64_MAX;
    // A token with low nibble 0 is a run of as many literals as its high nibble says. Otherwise
    // the token is a little-endian value of distance * 16 + nibble, so 0x41 0x00 is distance 4
    // with nibble 1, which copies 4 bytes. In match_beyond_limit that takes the 4 literals to 8
    // bytes, over the limit of 7, and the offset is 5, just after the run.
    const BadStream cases[] = {
        {"distance_zero", {0x40, 'a', 'b', 'c', 'd', 0x01, 0x00}, kNoLimit, KESTRUVAN_ERROR_DISTANCE_ZERO, 5},
        {"match_first", {0x41, 0x00}, kNoLimit, KESTRUVAN_ERROR_DISTANCE_TOO_FAR, 0},
        {"distance_past_start", {0x40, 'a', 'b', 'c', 'd', 0x51, 0x00}, kNoLimit,
         KESTRUVAN_ERROR_DISTANCE_TOO_FAR, 5},
        {"long_token_past_start", {0x10, 'a', 0x23, 0x00, 0x00, 0x00}, kNoLimit,
         KESTRUVAN_ERROR_DISTANCE_TOO_FAR, 2},
        // Length 24 at distance 7 overlaps itself closer than the 8-byte moves allow.
        {"overlap_closer_than_8", {0x70, 1, 2, 3, 4, 5, 6, 7, 0x74, 0x00}, kNoLimit,
         KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, 8},
        {"overlap_length_5_distance_4", {0x40, 1, 2, 3, 4, 0x42, 0x00, 0x00}, kNoLimit,
         KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, 5},
        {"short_token_cut", {0x40, 'a', 'b', 'c', 'd', 0x41}, kNoLimit, KESTRUVAN_ERROR_TRUNCATED, 5},
        {"medium_token_cut", {0x40, 'a', 'b', 'c', 'd', 0x42, 0x00}, kNoLimit, KESTRUVAN_ERROR_TRUNCATED, 5},
        {"long_token_cut", {0x40, 'a', 'b', 'c', 'd', 0x43, 0x00, 0x00}, kNoLimit,
         KESTRUVAN_ERROR_TRUNCATED, 5},
        {"run_cut", {0x40, 'a', 'b', 'c'}, kNoLimit, KESTRUVAN_ERROR_TRUNCATED, 0},
        {"run_cut_after_match", {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00, 0x20, 'x'}, kNoLimit,
         KESTRUVAN_ERROR_TRUNCATED, 7},
        {"run_beyond_limit", {0x40, 'a', 'b', 'c', 'd'}, 3, KESTRUVAN_ERROR_TOO_LARGE, 0},
        {"match_beyond_limit", {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00}, 7, KESTRUVAN_ERROR_TOO_LARGE, 5},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither output starts at a value expected below, so a check that leaves one unwritten
        // fails.
        uint64_t size = 99, offset = 99;
        EXPECT_EQ(CheckStream(c.stream.data(), c.stream.size(), c.limit, &size, &offset), c.status);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(size, 0u);
        std::vector<uint8_t> out;
        // simple::Decode takes no limit, so the two streams that break only the limit are left
        // out.
        if (c.limit == kNoLimit) {
            EXPECT_FALSE(simple::Decode(c.stream.data(), c.stream.size(), &out));
        }
    }
}

// Streams that sit right on a boundary and must pass, with offset 0 reported. In
// overlap_at_distance_8, 8 literals and a 24-byte match at distance 8 give 32 bytes; the same
// match at distance 7 is refused in the test above.
TEST(CheckStream, AcceptsEdgesOfTheRules)
{
    struct Good {
        const char* name;
        Bytes stream;
        uint64_t limit;
        uint64_t size;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"zero_bytes_only", {0x00, 0x00, 0x00}, 0, 0},
        {"abcd_twice_at_limit", {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00}, 8, 8},
        {"distance_equals_produced", {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00, 0x81, 0x00}, 12, 12},
        {"overlap_at_distance_8", {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 0x84, 0x00}, 32, 32},
        {"length_4_at_distance_4", {0x40, 1, 2, 3, 4, 0x41, 0x00, 0x00}, 8, 8},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 99, offset = 99;
        EXPECT_EQ(CheckStream(c.stream.data(), c.stream.size(), c.limit, &size, &offset), KESTRUVAN_OK);
        EXPECT_EQ(size, c.size);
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
    // An ASSERT leaves only this helper, so the callers' loops go on to further streams, and their
    // SCOPED_TRACE tells which one disagreed.
    ASSERT_EQ(status == KESTRUVAN_OK, simpleOk) << KestruvanStatusText(status) << " at " << offset;
    if (!simpleOk) {
        // A refusal has to point inside the stream. An empty stream is accepted, so it does not
        // get here.
        ASSERT_LT(offset, stream.size());
        return;
    }
    ASSERT_EQ(size, expected.size());
    std::vector<uint8_t> in(stream.size() + KESTRUVAN_DECODE_INPUT_SLACK);
    if (!stream.empty())
        std::memcpy(in.data(), stream.data(), stream.size());
    std::vector<uint8_t> out(size + KESTRUVAN_DECODE_OUTPUT_SLACK);
    // The trusting decoder may run only now, after the check and the simple decoder have both
    // accepted the stream.
    ASSERT_EQ(Decompress(out.data(), in.data(), stream.size()), size);
    // The slack is not part of the result and would make the comparison fail by length alone.
    out.resize(size);
    ASSERT_EQ(out, expected);
}

TEST(CheckStream, AgreesWithSimpleDecoderOnTruncatedStreams)
{
    for (uint64_t seed = 0; seed < 40; seed++) {
        const Bytes stream = testgen::RandomStream(60, seed);
        // The last cut is the full size, so the intact stream is tried too. A cut between two
        // tokens leaves a valid stream, which is why the test asks for agreement and not for
        // refusal.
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
        // One to four changes, each a flipped bit or a whole new byte. A new byte can equal the
        // old one, so a stream may stay intact.
        const unsigned flips = 1 + rng() % 4;
        for (unsigned f = 0; f < flips; f++) {
            // The stream is not empty, since RandomStream is asked for at least one token and
            // starts with a literal, so the remainder is defined.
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
    // Lengths go from 1 to 64 and bytes take all 256 values, so these tokens are not bound by
    // RandomStream's rules on distance and overlap.
    for (uint64_t seed = 0; seed < 3000; seed++) {
        SCOPED_TRACE(seed);
        ExpectCheckAgrees(testgen::RandomBytes(1 + seed % 64, 256, seed));
    }
}

}  // namespace
