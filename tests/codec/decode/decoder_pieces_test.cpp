// DecompressCheckedToSizeInPieces against DecompressCheckedToSize: for the
// named streams, valid and broken, and for generated ones (random tokens,
// long stretches of full literal runs, a stream that expands twelvefold), at
// the stream's own size and at sizes around it, and for piece sizes from one
// byte to more than the data. The two must return the same verdict,
// consumed length and offset and leave the same bytes, from exact buffers;
// the pieces must run on from the start of the output without gaps, be at
// least the piece size but the last, hold when told the bytes the output
// ends with (so they were final), and on success cover the output exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

using testkit::Block;
using testkit::Bytes;

struct Told {
    const uint8_t* dst;
    std::vector<std::pair<size_t, Bytes>> pieces; // offset in dst, bytes as told
};

void Hear(void* opaque, const uint8_t* data, size_t n)
{
    Told& t = *static_cast<Told*>(opaque);
    t.pieces.emplace_back(static_cast<size_t>(data - t.dst), Bytes(data, data + n));
}

struct Result {
    Kestruvan_Status status;
    uint64_t consumed;
    uint64_t offset;
    Bytes data;
};

void ExpectSame(const Bytes& stream, uint64_t size, const std::string& what)
{
    const Block src(stream);
    Block plainDst(static_cast<size_t>(size));
    Result plain{};
    plain.consumed = plain.offset = 7;
    plain.status = DecompressCheckedToSize(plainDst.data(), size, src.data(), src.size(), &plain.consumed,
                                           &plain.offset);
    plain.data = plainDst.Prefix(static_cast<size_t>(size));

    for (uint64_t piece : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{4096}, uint64_t{65536},
                           uint64_t{256} << 10, size + 1}) {
        SCOPED_TRACE(what + ", size " + std::to_string(size) + ", piece " + std::to_string(piece));
        Block dst(static_cast<size_t>(size));
        Told told{dst.data(), {}};
        Result r{};
        r.consumed = r.offset = 7;
        r.status = DecompressCheckedToSizeInPieces(dst.data(), size, src.data(), src.size(), piece, Hear, &told,
                                                   &r.consumed, &r.offset);
        r.data = dst.Prefix(static_cast<size_t>(size));
        ASSERT_EQ(r.status, plain.status);
        EXPECT_EQ(r.consumed, plain.consumed);
        EXPECT_EQ(r.offset, plain.offset);
        EXPECT_EQ(r.data, plain.data);

        size_t at = 0;
        for (size_t i = 0; i < told.pieces.size(); i++) {
            const auto& [offset, bytes] = told.pieces[i];
            ASSERT_EQ(offset, at) << "piece " << i;
            ASSERT_FALSE(bytes.empty()) << "piece " << i;
            if (i + 1 < told.pieces.size()) {
                EXPECT_GE(bytes.size(), std::max<uint64_t>(piece, 1)) << "piece " << i;
            }
            ASSERT_LE(at + bytes.size(), r.data.size());
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r.data.begin() + static_cast<ptrdiff_t>(at)))
                << "piece " << i << " changed after it was told";
            at += bytes.size();
        }
        if (r.status == KESTRUVAN_OK) {
            EXPECT_EQ(at, size);
        }
    }
}

// The stream's own decoded size, and sizes a little and much below and above.
std::vector<uint64_t> SizesAround(uint64_t size)
{
    std::vector<uint64_t> sizes = {size, size + 1, size + 100, size / 2};
    if (size > 0)
        sizes.push_back(size - 1);
    return sizes;
}

uint64_t DecodedSize(const Bytes& stream)
{
    uint64_t size = 0;
    uint64_t offset = 0;
    EXPECT_EQ(CheckStream(stream.data(), stream.size(), UINT64_MAX, &size, &offset), KESTRUVAN_OK);
    return size;
}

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

TEST(DecoderPieces, NamedValidStreams)
{
    for (const auto& v : testkit::ValidStreams())
        for (uint64_t size : SizesAround(v.decoded.size()))
            ExpectSame(v.stream, size, v.name);
}

TEST(DecoderPieces, NamedBrokenStreams)
{
    for (const auto& b : testkit::BrokenStreams()) {
        std::vector<uint64_t> sizes = {0, 1, 100, 1 << 16};
        if (b.limit != testkit::kNoLimit)
            sizes.push_back(b.limit);
        for (uint64_t size : sizes)
            ExpectSame(b.stream, size, b.name);
    }
}

TEST(DecoderPieces, RandomStreams)
{
    for (uint64_t seed = 1; seed <= 12; seed++) {
        const Bytes stream = testgen::RandomStream(seed % 3 == 0 ? 100 : 20000 + 5000 * seed, seed);
        const uint64_t size = DecodedSize(stream);
        for (uint64_t s : SizesAround(size))
            ExpectSame(stream, s, "random stream " + std::to_string(seed));
        // Cut inside, and damaged in the middle.
        Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() * 2 / 3));
        ExpectSame(cut, size, "cut random stream " + std::to_string(seed));
        Bytes damaged = stream;
        damaged[damaged.size() / 2] ^= 0x5A;
        ExpectSame(damaged, size, "damaged random stream " + std::to_string(seed));
    }
}

TEST(DecoderPieces, LongStretchesOfFullRuns)
{
    for (uint64_t seed = 1; seed <= 3; seed++) {
        const Bytes runs = FullRuns(30000, seed);
        const Bytes tail = testgen::RandomStream(3000, seed);
        for (const Bytes& stream : {runs, testkit::Cat(runs, tail), testkit::Cat(FullRuns(5, seed), runs)}) {
            const uint64_t size = DecodedSize(stream);
            for (uint64_t s : SizesAround(size))
                ExpectSame(stream, s, "full runs " + std::to_string(seed));
        }
    }
}

TEST(DecoderPieces, ExpandingStream)
{
    const Bytes stream = testkit::ExpandingStream(size_t{1} << 20);
    const uint64_t size = DecodedSize(stream);
    for (uint64_t s : SizesAround(size))
        ExpectSame(stream, s, "expanding stream");
}

}  // namespace
