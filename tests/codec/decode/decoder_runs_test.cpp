// The decoders' path for full literal runs (run byte F0) where a block would
// begin: copied by a plain loop until the first other token, then the block
// machinery starts afresh. Streams mix long stretches of full runs with
// ordinary tokens, so that the plain loop starts at the stream's start, in
// the middle, after a token straddling a block, and runs to the very end; the
// trusting decoder is held against the byte-by-byte one with exact slack,
// and DecompressChecked against CheckStream's verdict, offset and size, also
// with faults and cuts inside and right after the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "checked_decode.h"
#include "generators.h"
#include "hand_streams.h"
#include "simple_decoder.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;
using testkit::TokenStarts;

Bytes FullRuns(size_t count, uint64_t seed)
{
    Bytes out;
    const Bytes literals = testgen::RandomBytes(count * 15, 256, seed);
    for (size_t i = 0; i < count; i++) {
        out.push_back(0xF0);
        out.insert(out.end(), literals.begin() + static_cast<ptrdiff_t>(i * 15),
                   literals.begin() + static_cast<ptrdiff_t>(i * 15 + 15));
    }
    return out;
}

// A random stream with stretches of full runs put in at token boundaries:
// at the start (a well-formed stream begins with a run), at random places,
// and at the end; from a few runs to several blocks' worth.
Bytes MixedStream(uint64_t seed)
{
    std::mt19937_64 rng(testgen::Mix(seed));
    const Bytes base = testgen::RandomStream(200 + rng() % 3000, seed);
    const std::vector<size_t> starts = TokenStarts(base);
    std::vector<size_t> cuts;
    for (int i = 0; i < 6; i++)
        cuts.push_back(starts[rng() % starts.size()]);
    cuts.push_back(0);
    cuts.push_back(base.size());
    std::sort(cuts.begin(), cuts.end());
    Bytes out;
    size_t from = 0;
    for (size_t cut : cuts) {
        out.insert(out.end(), base.begin() + static_cast<ptrdiff_t>(from), base.begin() + static_cast<ptrdiff_t>(cut));
        const size_t runs = rng() % 4 == 0 ? 1 + rng() % 3 : 100 + rng() % 900;
        const Bytes r = FullRuns(runs, rng());
        out.insert(out.end(), r.begin(), r.end());
        from = cut;
    }
    return out;
}

// DecompressChecked's size and offset start at 0 here, CheckStream's at 1,
// so that a value neither wrote shows as a disagreement.
void ExpectAgreement(const Bytes& stream, size_t capacity)
{
    testkit::ExpectCheckedAgreement(stream, capacity, 0);
}

TEST(FullRuns, BothDecodersAgreeWithTheSimpleOne)
{
    for (uint64_t seed = 0; seed < 40; seed++) {
        const Bytes stream = MixedStream(seed);
        SCOPED_TRACE(seed);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
        ASSERT_EQ(testkit::DecodeWithExactSlack(stream, expected.size()), expected);
        ExpectAgreement(stream, expected.size());
        ExpectAgreement(stream, expected.size() + 70000);
    }
    // Nothing but full runs, from one to many blocks.
    for (size_t runs : {1, 2, 255, 256, 257, 2000}) {
        const Bytes stream = FullRuns(runs, runs);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
        EXPECT_EQ(testkit::DecodeWithExactSlack(stream, expected.size()), expected);
        ExpectAgreement(stream, expected.size());
    }
}

TEST(FullRuns, CheckedFaultsCutsAndSmallBuffersAroundTheRuns)
{
    std::mt19937_64 rng(5);
    for (uint64_t seed = 0; seed < 25; seed++) {
        const Bytes valid = MixedStream(100 + seed);
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(simple::Decode(valid.data(), valid.size(), &decoded));
        const std::vector<size_t> starts = TokenStarts(valid);
        SCOPED_TRACE(seed);

        // Output buffers that end inside a stretch of runs, or anywhere.
        for (int k = 0; k < 4; k++)
            ExpectAgreement(valid, rng() % (decoded.size() + 1));
        // Cut anywhere, a run cut included.
        for (int k = 0; k < 4; k++)
            ExpectAgreement(Bytes(valid.begin(), valid.begin() + static_cast<ptrdiff_t>(rng() % valid.size())),
                            decoded.size());
        // A faulty match right after a full run, and a byte overwritten.
        for (int k = 0; k < 4; k++) {
            size_t at = starts[rng() % starts.size()];
            while (at < valid.size() && valid[at] != 0xF0)
                at += TokenBytes(valid[at]);
            Bytes bad(valid);
            const Bytes fault = k % 2 ? Bytes{0x04, 0x00} : Bytes{0xF3, 0xFF, 0xFF, 0xFF};
            bad.insert(bad.begin() + static_cast<ptrdiff_t>(std::min(at + 16, bad.size())), fault.begin(),
                       fault.end());
            ExpectAgreement(bad, decoded.size() + 64);
            Bytes flipped(valid);
            flipped[rng() % flipped.size()] = static_cast<uint8_t>(rng());
            ExpectAgreement(flipped, decoded.size() + 64);
        }
    }
}

TEST(FullRuns, HalfIncompressibleDataRoundTrips)
{
    // Real encoder output: text and random data in stretches of 20 to 60 KiB.
    Bytes data;
    for (uint64_t i = 0; i < 12; i++) {
        const Bytes part = i % 2 ? testgen::RandomBytes(20000 + i * 3000, 256, i) : testgen::TextLike(30000, i);
        data.insert(data.end(), part.begin(), part.end());
    }
    Bytes stream(Kestruvan_CompressBound(data.size()));
    size_t written = 0;
    ASSERT_EQ(Kestruvan_Compress(stream.data(), stream.size(), data.data(), data.size(), &written), KESTRUVAN_OK);
    stream.resize(written);
    EXPECT_EQ(testkit::DecodeWithExactSlack(stream, data.size()), data);
    const testkit::CheckedResult r = testkit::CheckedDecode(stream, data.size(), 0);
    ASSERT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.data, data);
}

}  // namespace
