// The block-walking decoders on streams long enough to reach every path: many
// blocks of token sizes, tokens that straddle a block's end, the prefetching
// walker at the end of the stream, and, for DecompressChecked, the fast blocks,
// the exact tail and a fault in either. Both decoders are held against the
// byte-by-byte decoder, and DecompressChecked's faults against CheckStream,
// with buffers of exactly the size each decoder may touch, so that
// AddressSanitizer reports any access past them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "internals.h"
#include "checked_decode.h"
#include "compress_with.h"
#include "generators.h"
#include "hand_streams.h"
#include "simple_decoder.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using testkit::CheckedDecode;
using testkit::CheckedResult;
using testkit::CompressIndexed;
using testkit::DecodeWithExactSlack;
using testkit::ExpectCheckedAgreement;
using testkit::TokenStarts;

// Generated streams from a few tokens to many blocks of the size array.
std::vector<Bytes> GeneratedStreams()
{
    std::vector<Bytes> streams;
    for (uint64_t seed = 0; seed < 60; seed++)
        streams.push_back(testgen::RandomStream(1 + testgen::Mix(seed) % (seed < 30 ? 400 : 9000), seed));
    return streams;
}

// Real encoder output: text, a small alphabet, long periods, and data that
// does not compress (all literal runs).
std::vector<Bytes> EncodedData()
{
    std::vector<Bytes> data;
    data.push_back(testgen::TextLike(200000, 1));
    data.push_back(testgen::RandomBytes(60000, 4, 2));
    data.push_back(testgen::Periodic(50000, 1000, 3));
    data.push_back(testgen::RandomBytes(30000, 256, 4));
    return data;
}

TEST(BlockDecoders, AgreeWithSimpleDecoderOnGeneratedStreams)
{
    for (const Bytes& stream : GeneratedStreams()) {
        SCOPED_TRACE(stream.size());
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
        ASSERT_EQ(DecodeWithExactSlack(stream, expected.size()), expected);

        const CheckedResult r = CheckedDecode(stream, expected.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK);
        ASSERT_EQ(r.offset, 0u);
        ASSERT_EQ(r.data, expected);
    }
}

TEST(BlockDecoders, RestoreEncodedData)
{
    for (const Bytes& data : EncodedData()) {
        SCOPED_TRACE(data.size());
        const Bytes stream = CompressIndexed(data);
        EXPECT_EQ(DecodeWithExactSlack(stream, data.size()), data);
        const CheckedResult r = CheckedDecode(stream, data.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK);
        EXPECT_EQ(r.data, data);
        // Room to spare changes nothing.
        EXPECT_EQ(CheckedDecode(stream, data.size() + 100000).data, data);
    }
}

TEST(BlockDecoders, StretchesOfFarAndNearCopies)
{
    // The prefetching walker walks a block only after one of many copies
    // from a MiB or more back. Stretches of such copies between stretches of
    // near ones start and stop it again and again, at all points of a
    // block; a MiB of literals first gives them room to reach that far.
    std::mt19937_64 rng(5);
    Bytes stream;
    uint64_t produced = 0;
    auto literals = [&](unsigned count) {
        Bytes run(count);
        for (uint8_t& b : run)
            b = static_cast<uint8_t>(rng());
        const Bytes token = testkit::LiteralRun(run);
        stream.insert(stream.end(), token.begin(), token.end());
        produced += count;
    };
    auto match = [&](uint32_t distance, uint32_t nibble) {
        const Bytes token = testkit::MatchToken(distance, nibble);
        stream.insert(stream.end(), token.begin(), token.end());
        produced += MatchLength(nibble);
    };
    while (produced < (uint64_t{1} << 20) + 4096)
        literals(14);
    const uint32_t farNibbles[] = {3, 7, 11, 12, 15}; // 4-byte tokens
    const uint32_t nearNibbles[] = {1, 4, 5, 9, 13};  // 2-byte tokens
    for (int stretch = 0; stretch < 40; stretch++) {
        const bool far = stretch % 2 == 0;
        const uint64_t tokens = 50 + rng() % 3000;
        for (uint64_t t = 0; t < tokens; t++) {
            if (rng() % 4 == 0) {
                literals(1 + static_cast<unsigned>(rng() % 15));
            } else if (far) {
                const uint64_t reach = produced - (uint64_t{1} << 20);
                match(static_cast<uint32_t>((uint64_t{1} << 20) + rng() % (reach + 1)), farNibbles[rng() % 5]);
            } else {
                match(static_cast<uint32_t>(8 + rng() % (4095 - 8 + 1)), nearNibbles[rng() % 5]);
            }
        }
    }
    std::vector<uint8_t> expected;
    ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
    ASSERT_EQ(expected.size(), produced);
    EXPECT_EQ(DecodeWithExactSlack(stream, expected.size()), expected);
    const CheckedResult r = CheckedDecode(stream, expected.size());
    ASSERT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.data, expected);
}

TEST(DecompressChecked, ReportsWhatCheckStreamReports)
{
    // Every stream here is checked against CheckStream with the same limit;
    // where both accept it the data must be the simple decoder's.
    std::mt19937_64 rng(11);
    for (const Bytes& valid : GeneratedStreams()) {
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(simple::Decode(valid.data(), valid.size(), &decoded));
        SCOPED_TRACE(valid.size());

        // Too small by one byte, and by half.
        if (!decoded.empty()) {
            ExpectCheckedAgreement(valid, decoded.size() - 1);
            ExpectCheckedAgreement(valid, decoded.size() / 2);
        }
        // Cut at a random point.
        ExpectCheckedAgreement(Bytes(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(rng() % valid.size())),
                               decoded.size());
        // A few bytes overwritten anywhere.
        for (int k = 0; k < 4; k++) {
            Bytes bad = valid;
            bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            ExpectCheckedAgreement(bad, decoded.size() + 64);
        }
    }
}

TEST(DecompressChecked, FindsEachFaultInTheFastBlocksAndInTheTail)
{
    // A long valid stream, with one bad match put in at a token boundary near
    // its start, in its middle (inside the fast blocks) and near its end
    // (in the exact tail).
    const Bytes valid = testgen::RandomStream(12000, 99);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(simple::Decode(valid.data(), valid.size(), &decoded));
    const std::vector<size_t> starts = TokenStarts(valid);
    ASSERT_GT(valid.size(), 20000u);

    struct Fault {
        const char* name;
        Bytes token;
        int status;
    };
    const Fault faults[] = {
        {"distance_zero", {0x04, 0x00}, KESTRUVAN_ERROR_DISTANCE_ZERO},
        {"overlap_at_7", {0x74, 0x00}, KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE},
        {"before_the_start", {0xF3, 0xFF, 0xFF, 0xFF}, KESTRUVAN_ERROR_DISTANCE_TOO_FAR},
    };
    for (const Fault& f : faults) {
        for (size_t at : {starts[3], starts[starts.size() / 2], starts[starts.size() - 3]}) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(at));
            Bytes bad(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(at));
            bad.insert(bad.end(), f.token.begin(), f.token.end());
            bad.insert(bad.end(), valid.begin() + static_cast<ptrdiff_t>(at), valid.end());
            const CheckedResult r = CheckedDecode(bad, decoded.size() + 64);
            EXPECT_EQ(r.status, f.status);
            EXPECT_EQ(r.offset, at);
            EXPECT_EQ(r.size, 0u);
        }
    }
}

TEST(DecompressChecked, ShortBuffersAndTheEmptyStream)
{
    // Streams too short for a fast block take the exact path alone; an exact
    // output buffer, even of size 0, is enough.
    const Bytes abcd{0x40, 0x61, 0x62, 0x63, 0x64, 0x41, 0x00};
    CheckedResult r = CheckedDecode(abcd, 8);
    ASSERT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.data, (Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(CheckedDecode(abcd, 7).status, KESTRUVAN_ERROR_TOO_LARGE);
    EXPECT_EQ(CheckedDecode(abcd, 7).offset, 5u);

    r = CheckedDecode({}, 0);
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(CheckedDecode({0x00, 0x00}, 0).status, KESTRUVAN_OK);
    EXPECT_EQ(CheckedDecode({0x10}, 1).status, KESTRUVAN_ERROR_TRUNCATED);
}

}  // namespace
