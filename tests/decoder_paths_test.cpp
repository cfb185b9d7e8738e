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

#include "kestruvan_internal.h"
#include "generators.h"
#include "hand_streams.h"
#include "simple_decoder.h"

namespace {

using testgen::Bytes;

using testkit::DecodeWithExactSlack;

struct CheckedResult {
    int status;
    uint64_t size;
    uint64_t offset;
    Bytes data;
};

// DecompressChecked from a buffer of exactly the stream into one of exactly
// `capacity` bytes.
CheckedResult CheckedDecode(const Bytes& stream, size_t capacity)
{
    const std::vector<uint8_t> in(stream);
    std::vector<uint8_t> out(capacity);
    CheckedResult r{};
    r.size = 1;
    r.offset = 1;
    r.status = DecompressChecked(out.data(), capacity, in.data(), in.size(), &r.size, &r.offset);
    if (r.status == KESTRUVAN_OK)
        r.data.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(r.size));
    return r;
}

// Offsets at which the tokens of a well-formed stream start.
std::vector<size_t> TokenStarts(const Bytes& stream)
{
    std::vector<size_t> starts;
    for (size_t pos = 0; pos < stream.size();) {
        starts.push_back(pos);
        pos += KestruvanTokenBytes(stream[pos]);
    }
    return starts;
}

Bytes CompressIndexed(const Bytes& data)
{
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes out(Kestruvan_CompressBound(n) + 1);
    KestruvanMatchIndex* index = BuildMatchIndex(data.data(), n, 0, nullptr, nullptr);
    EXPECT_NE(index, nullptr);
    out.resize(CompressWithFinder(out.data(), data.data(), n, IndexedMatchFinder, index, nullptr));
    FreeMatchIndex(index);
    return out;
}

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

TEST(DecompressChecked, ReportsWhatCheckStreamReports)
{
    // Every stream here is checked against CheckStream with the same limit;
    // where both accept it the data must be the simple decoder's.
    auto expectAgreement = [](const Bytes& stream, size_t capacity) {
        uint64_t size = 1, offset = 1;
        const int status = CheckStream(stream.data(), stream.size(), capacity, &size, &offset);
        const CheckedResult r = CheckedDecode(stream, capacity);
        ASSERT_EQ(r.status, status);
        ASSERT_EQ(r.size, size);
        ASSERT_EQ(r.offset, offset);
        if (status == KESTRUVAN_OK) {
            std::vector<uint8_t> expected;
            ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
            ASSERT_EQ(r.data, expected);
        }
    };

    std::mt19937_64 rng(11);
    for (const Bytes& valid : GeneratedStreams()) {
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(simple::Decode(valid.data(), valid.size(), &decoded));
        SCOPED_TRACE(valid.size());

        // Too small by one byte, and by half.
        if (!decoded.empty()) {
            expectAgreement(valid, decoded.size() - 1);
            expectAgreement(valid, decoded.size() / 2);
        }
        // Cut at a random point.
        expectAgreement(Bytes(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(rng() % valid.size())),
                        decoded.size());
        // A few bytes overwritten anywhere.
        for (int k = 0; k < 4; k++) {
            Bytes bad = valid;
            bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            expectAgreement(bad, decoded.size() + 64);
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
