// The frame, both versions: version 2 (blocks) to the byte, each block type,
// round trips in several block sizes, the frame bound, every field damaged
// (the status, the offset, and that no byte of a refused block reaches dst),
// cuts at every block boundary, concatenations of both versions, the header
// read alone; version 1 frames, built here by hand, still read as before.
// Every buffer is a heap block of exactly the size passed, so
// AddressSanitizer reports a single byte read or written outside it.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "frame_damage.h"
#include "generators.h"
#include "sanitizers.h"
#include "simple_frame.h"

using namespace kestruvan;

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Cat;
using testkit::FrameV1;
using testkit::FrameV1OfStream;
using testkit::Repeat;
using testkit::Str;

constexpr size_t kV1Header = 14;
constexpr size_t kV1Trailer = 8;
constexpr size_t kB = KESTRUVAN_BLOCK_HEADER_SIZE;

Kestruvan_CompressOptions WithBlocks(size_t blockSize)
{
    Kestruvan_CompressOptions o{};
    o.blockSize = blockSize;
    return o;
}

// Kestruvan_CompressFrame from and into exact heap blocks.
Bytes Frame(const Bytes& data, const Kestruvan_CompressOptions& options)
{
    Block in(data);
    const size_t bound = Kestruvan_FrameBound(data.size());
    Block out(bound);
    size_t size = 12345;
    const int status = Kestruvan_CompressFrame(out.data(), bound, in.data(), data.size(), &options, &size);
    EXPECT_EQ(status, KESTRUVAN_OK) << Kestruvan_StatusText(status);
    EXPECT_LE(size, bound);
    return out.Prefix(status == KESTRUVAN_OK ? size : 0);
}

Bytes Frame(const Bytes& data, size_t blockSize = 0) { return Frame(data, WithBlocks(blockSize)); }

Bytes Stream(const Bytes& data, const Kestruvan_CompressOptions* options = nullptr)
{
    Block in(data);
    const size_t bound = Kestruvan_CompressBound(data.size());
    Block out(bound);
    size_t size = 0;
    EXPECT_EQ(Kestruvan_CompressWithOptions(out.data(), bound, in.data(), data.size(), options, &size),
              KESTRUVAN_OK);
    return out.Prefix(size);
}

struct Decoded {
    int status;
    size_t size;
    size_t offset;
    Bytes data;  // on success
    Bytes dst;   // the whole of dst, whatever the status
};

Decoded Decode(const Bytes& frames, size_t capacity)
{
    Block in(frames);
    Block out(capacity);
    Decoded r{};
    r.size = r.offset = 12345;
    r.status = Kestruvan_DecompressFrame(out.data(), capacity, in.data(), frames.size(), &r.size, &r.offset);
    if (r.status == KESTRUVAN_OK)
        r.data = out.Prefix(r.size);
    r.dst = out.Prefix(capacity);
    return r;
}

bool AllFill(const Bytes& b, size_t from)
{
    for (size_t i = from; i < b.size(); i++)
        if (b[i] != Block::kFill)
            return false;
    return true;
}

struct Sized {
    int status;
    uint64_t size;
    size_t offset;
};

Sized DecodedSize(const Bytes& frames)
{
    Block in(frames);
    Sized r{};
    r.size = r.offset = 12345;
    r.status = Kestruvan_FrameDecodedSize(in.data(), frames.size(), &r.size, &r.offset);
    return r;
}

uint64_t LE(const Bytes& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

void PutLE(Bytes& b, size_t at, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Xxh64(const Bytes& b) { return XXH64(b.empty() ? "" : static_cast<const void*>(b.data()), b.size(), 0); }

std::string Describe(int status) { return std::to_string(status) + " (" + Kestruvan_StatusText(status) + ")"; }

// A version 1 frame whose header states `size`, its header check made right:
// damage that only the stream and the trailer can catch.
Bytes WithV1Size(Bytes frame, uint64_t size)
{
    PutLE(frame, 5, size, 8);
    frame[13] = static_cast<uint8_t>(XXH64(frame.data(), 13, 0) >> 8);
    return frame;
}

// Any well-formed token stream in a version 1 frame, its size and checksum
// those of its data.
Bytes Wrap(const Bytes& stream)
{
    uint64_t size = 0;
    for (size_t p = 0; p < stream.size(); p += TokenBytes(stream[p]))
        size += (stream[p] & 15) == 0 ? stream[p] >> 4 : MatchLength(stream[p] & 15);
    Bytes data(static_cast<size_t>(size) + 1);
    uint64_t consumed = 0;
    uint64_t at = 0;
    EXPECT_EQ(DecompressCheckedToSize(data.data(), size, stream.data(), stream.size(), &consumed, &at),
              KESTRUVAN_OK);
    data.resize(static_cast<size_t>(size));
    return FrameV1OfStream(stream, data);
}

// The blocks of a version 2 frame, as its headers lay them out.
struct BlockAt {
    size_t offset;
    uint8_t type;
    uint32_t decoded, stored;
};

std::vector<BlockAt> Blocks(const Bytes& frame)
{
    std::vector<BlockAt> blocks;
    size_t pos = (frame[5] & 1) != 0 ? 19 : 11;
    while (frame[pos] != BLOCK_END) {
        const BlockAt b = {pos, frame[pos], static_cast<uint32_t>(LE(frame, pos + 1, 4)),
                           static_cast<uint32_t>(LE(frame, pos + 5, 4))};
        blocks.push_back(b);
        pos += kB + b.stored;
    }
    blocks.push_back({pos, BLOCK_END, 0, 0});
    return blocks;
}

// What block b of the frame stores.
Bytes Stored(const Bytes& frame, const BlockAt& b)
{
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(b.offset + kB),
                 frame.begin() + static_cast<std::ptrdiff_t>(b.offset + kB + b.stored));
}

Bytes Abcd10() { return Repeat(Str("abcd"), 10); }

// Three blocks of 1 KiB at most: a run of 'z', "abcd" 256 times, and 20
// bytes that hold no repeat, which tokens would make longer.
Bytes ThreeKinds() { return Cat(Bytes(1024, 'z'), Repeat(Str("abcd"), 256), Str("Kestruvan, blocks 2!")); }

// ---------------------------------------------------------------------------
// Version 2, to the byte

// "abcd" x 10 in one frame: its tokens would take 42 bytes, not fewer than
// the 40 of the data, so the block is stored. doc/format.md walks through it.
TEST(FrameLayout, IsTheWorkedExampleToTheByte)
{
    const Bytes data = Abcd10();
    const Bytes header = {0x4B, 0xB5, 0x2F, 0xD1,                          // magic
                          0x02,                                            // version 2
                          0x01,                                            // flags: content size
                          0x00, 0x00, 0x00, 0x02,                          // blocks of 32 MiB
                          0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 40 bytes of content
                          0x85};                                           // header check
    const Bytes block = {0x01,                     // stored
                         0x28, 0x00, 0x00, 0x00,   // 40 bytes decoded
                         0x28, 0x00, 0x00, 0x00,   // 40 bytes stored
                         0x8E, 0x57, 0xA3, 0x08};  // block checksum
    const Bytes end = {0x03, 0x7B, 0x16, 0xCA, 0x49, 0x8D, 0xC9, 0x68, 0xF6};  // XXH64 of the content
    const Bytes expected = Cat(header, block, data, end);
    EXPECT_TRUE(Frame(data) == expected);
    EXPECT_EQ(Stream(data).size(), 42u);
    // The checks, from their definitions.
    EXPECT_EQ(XXH64(header.data(), 18, 0), 0xEDFB5E81C3148552u);
    const uint64_t seed = XXH64(block.data(), 9, 0);
    EXPECT_EQ(seed, 0x1CA6DD625FCF7EFFu);
    EXPECT_EQ(XXH64(data.data(), data.size(), seed) & 0xFFFFFFFF, 0x08A3578Eu);
    EXPECT_EQ(Xxh64(data), 0xF668C98D49CA167Bu);
    const Decoded r = Decode(expected, data.size());
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_TRUE(r.data == data);
}

// The three kinds of block in blocks of 1 KiB: doc/format.md shows this frame.
TEST(FrameLayout, IsTheSecondWorkedExampleToTheByte)
{
    const Bytes data = ThreeKinds();
    const Bytes frame = Frame(data, 1024);
    const Bytes tokens = Stream(Repeat(Str("abcd"), 256));
    const Bytes expected = Cat(
        Bytes{0x4B, 0xB5, 0x2F, 0xD1, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00,  // blocks of 1 KiB
              0x14, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68},       // 2068 bytes
        Bytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x59, 0xC9, 0xC4, 0xDD, 'z'},  // run
        Bytes{0x00, 0x00, 0x04, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x1F, 0x16, 0xC9, 0x84}, tokens,
        Bytes{0x01, 0x14, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x51, 0xE9, 0xC7, 0x9A},  // stored
        Str("Kestruvan, blocks 2!"), Bytes{0x03, 0xEF, 0xCC, 0x2E, 0xB7, 0x96, 0x28, 0xE1, 0x68});
    EXPECT_EQ(tokens.size(), 126u);
    EXPECT_TRUE(frame == expected);
    EXPECT_EQ(XXH64(frame.data(), 18, 0), 0x92672C52ECDE6890u);
    const struct {
        size_t at;
        uint64_t seed, hash;
    } checks[] = {
        {19, 0xA7F183ED1B0218A9u, 0xF448A04BDDC4C959u},
        {33, 0x63A31870CA5CB93Bu, 0x7053B5B584C9161Fu},
        {172, 0x9228E37F01AD0A0Du, 0x00A3F2259AC7E951u},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(XXH64(frame.data() + c.at, 9, 0), c.seed) << c.at;
        EXPECT_EQ(XXH64(frame.data() + c.at + kB, LE(frame, c.at + 5, 4), c.seed), c.hash) << c.at;
        EXPECT_EQ(LE(frame, c.at + 9, 4), c.hash & 0xFFFFFFFF) << c.at;
    }
    EXPECT_EQ(Xxh64(data), 0x68E12896B72ECCEFu);
    const Decoded r = Decode(frame, data.size());
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_TRUE(r.data == data);
}

TEST(FrameLayout, OfNothingIsHeaderAndEnd)
{
    const Bytes frame = Frame({});
    ASSERT_EQ(frame.size(), 19 + KESTRUVAN_FRAME_END_SIZE);
    EXPECT_EQ(LE(frame, 10, 8), 0u);
    EXPECT_EQ(frame[19], BLOCK_END);
    EXPECT_EQ(LE(frame, 20, 8), 0xEF46DB3751D8E999u);  // XXH64 of no bytes, seed 0
    const Decoded r = Decode(frame, 0);
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.size, 0u);
}

// Inputs of many shapes in several block sizes: blocks of the block size
// (the last shorter), each of the type the writer's rule gives, a token block
// byte for byte Kestruvan_CompressWithOptions's stream of its data alone
// (whatever the parse), and the whole decoding back in a dst of exactly its
// size.
TEST(FrameRoundTrip, BlocksFollowTheWritersRule)
{
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {1, 2, 100, 1023, 1024, 1025})
        inputs.push_back({"random " + std::to_string(n), testgen::RandomBytes(n, 4, n)});
    inputs.push_back({"text 70000", testgen::TextLike(70000, 3)});
    inputs.push_back({"incompressible", testgen::RandomBytes(5000, 256, 7)});
    inputs.push_back({"zeros then text", Cat(Bytes(5000, 0), testgen::TextLike(3000, 4), Bytes(2048, 7))});
    inputs.push_back({"periodic", testgen::Periodic(9000, 13, 13)});
    for (int parse : {KESTRUVAN_PARSE_DEFINITION, KESTRUVAN_PARSE_SMALLEST})
        for (size_t blockSize : {size_t{1024}, size_t{4096}, size_t{0}})
            for (const auto& [name, data] : inputs) {
                SCOPED_TRACE(name + ", blocks of " + std::to_string(blockSize) + ", parse " + std::to_string(parse));
                Kestruvan_CompressOptions options = WithBlocks(blockSize);
                options.parse = parse;
                const Bytes frame = Frame(data, options);
                ASSERT_FALSE(frame.empty());
                const size_t bs = blockSize == 0 ? KESTRUVAN_BLOCK_SIZE_DEFAULT : blockSize;
                EXPECT_EQ(LE(frame, 6, 4), bs);
                EXPECT_EQ(LE(frame, 10, 8), data.size());
                const std::vector<BlockAt> blocks = Blocks(frame);
                ASSERT_EQ(blocks.size(), (data.size() + bs - 1) / bs + 1);
                for (size_t k = 0; k + 1 < blocks.size(); k++) {
                    const BlockAt& b = blocks[k];
                    const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(k * bs),
                                     data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), (k + 1) * bs)));
                    ASSERT_EQ(b.decoded, part.size());
                    const Bytes stored = Stored(frame, b);
                    const Bytes tokens = Stream(part, &options);
                    if (std::all_of(part.begin(), part.end(), [&](uint8_t c) { return c == part[0]; })) {
                        EXPECT_EQ(b.type, BLOCK_RUN);
                        EXPECT_TRUE(stored == Bytes{part[0]});
                    } else if (tokens.size() < part.size()) {
                        EXPECT_EQ(b.type, BLOCK_TOKENS);
                        EXPECT_TRUE(stored == tokens) << "block " << k;
                    } else {
                        EXPECT_EQ(b.type, BLOCK_STORED);
                        EXPECT_TRUE(stored == part);
                    }
                }
                EXPECT_EQ(LE(frame, frame.size() - 8, 8), Xxh64(data));
                const Sized s = DecodedSize(frame);
                EXPECT_EQ(s.status, KESTRUVAN_OK);
                EXPECT_EQ(s.size, data.size());
                const Decoded r = Decode(frame, data.size());
                ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
                EXPECT_TRUE(r.data == data);
            }
}

// Data no larger than one block, compressible, makes one token block holding
// exactly today's stream.
TEST(FrameRoundTrip, OneBlockHoldsTheBareStream)
{
    const Bytes data = testgen::TextLike(100000, 9);
    const Bytes frame = Frame(data);
    const Bytes stream = Stream(data);
    ASSERT_EQ(frame.size(), 19 + kB + stream.size() + KESTRUVAN_FRAME_END_SIZE);
    EXPECT_EQ(frame[19], BLOCK_TOKENS);
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), frame.begin() + 19 + kB));
}

// At levels 1 to 6 blocks of 4 MiB and more are encoded from a copy of
// their own: each token block is still the level's stream of its data alone
// (the last block, shorter, from the same copy), and the frame decodes.
TEST(FrameRoundTrip, LevelBlocksEncodedFromACopyKeepTheirStreams)
{
    const size_t bs = size_t{4} << 20;
    const Bytes data = testgen::TextLike(2 * bs + bs / 2, 21);
    for (int level : {1, 4}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Kestruvan_CompressOptions options = WithBlocks(bs);
        options.level = level;
        const Bytes frame = Frame(data, options);
        const std::vector<BlockAt> blocks = Blocks(frame);
        ASSERT_EQ(blocks.size(), 4u);
        for (size_t k = 0; k < 3; k++) {
            const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(k * bs),
                             data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), (k + 1) * bs)));
            ASSERT_EQ(blocks[k].type, BLOCK_TOKENS);
            EXPECT_TRUE(Stored(frame, blocks[k]) == Stream(part, &options)) << "block " << k;
        }
        const Decoded r = Decode(frame, data.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
        EXPECT_TRUE(r.data == data);
    }
}

// Frames of both versions one after another decode to the concatenation of
// their data; a fault in a later frame is reported at its offset in all.
TEST(FrameRoundTrip, FramesOfBothVersionsOneAfterAnother)
{
    const Bytes parts[] = {testgen::TextLike(3000, 1), {}, testgen::RandomBytes(1, 256, 2),
                           testgen::Periodic(5000, 24, 3), {}, testgen::TextLike(7000, 4), Bytes(3000, 0)};
    Bytes frames;
    Bytes data;
    std::vector<size_t> starts;
    for (size_t i = 0; i < std::size(parts); i++) {
        starts.push_back(frames.size());
        frames = Cat(frames, i % 2 == 0 ? Frame(parts[i], 1024) : FrameV1(parts[i]));
        data = Cat(data, parts[i]);
    }
    const Sized s = DecodedSize(frames);
    EXPECT_EQ(s.status, KESTRUVAN_OK);
    EXPECT_EQ(s.size, data.size());
    const Decoded r = Decode(frames, data.size());
    ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
    EXPECT_TRUE(r.data == data);

    // The last frame's content checksum damaged: everything before it is
    // decoded, the fault at its offset.
    Bytes damaged = frames;
    damaged.back() ^= 1;
    const Decoded bad = Decode(damaged, data.size());
    EXPECT_EQ(bad.status, KESTRUVAN_ERROR_CHECKSUM);
    EXPECT_EQ(bad.offset, damaged.size() - 8);
    // The fifth frame (a version 2 frame) cut short by a version 1 frame's
    // header where its end should be.
    Bytes cut(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(starts[5] - 9));
    cut = Cat(cut, FrameV1(parts[5]));
    EXPECT_NE(Decode(cut, data.size()).status, KESTRUVAN_OK);

    const Bytes empties = Cat(Frame({}), FrameV1({}), Frame({}));
    EXPECT_EQ(Decode(empties, 0).status, KESTRUVAN_OK);
}

// ---------------------------------------------------------------------------
// The bound and the buffers

// Incompressible data in blocks of 1 KiB is the frame bound exactly; the
// bound is enough for every block size, and a byte less is refused before
// anything is written.
TEST(FrameBuffers, CompressNeedsExactlyTheFrameBound)
{
    EXPECT_EQ(Kestruvan_FrameBound(0), 28u);
    EXPECT_EQ(Kestruvan_FrameBound(1), 28u + 1 + 13);
    EXPECT_EQ(Kestruvan_FrameBound(1024), 28u + 1024 + 13);
    EXPECT_EQ(Kestruvan_FrameBound(1025), 28u + 1025 + 26);
    EXPECT_EQ(Kestruvan_FrameBound(SIZE_MAX - 10), 0u);
    for (size_t blockSize : {size_t{1024}, size_t{0}}) {
        for (size_t n : {0, 1, 1023, 1024, 1025, 5000, 100000}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, blocks of " + std::to_string(blockSize));
            const Kestruvan_CompressOptions options = WithBlocks(blockSize);
            const Bytes data = testgen::RandomBytes(n, 256, n + 1);
            Block in(data);
            const size_t bound = Kestruvan_FrameBound(n);
            Block exact(bound);
            size_t size = 0;
            ASSERT_EQ(Kestruvan_CompressFrame(exact.data(), bound, in.data(), n, &options, &size), KESTRUVAN_OK);
            EXPECT_LE(size, bound);
            const size_t blocks = blockSize == 0 ? (n != 0) : (n + 1023) / 1024;
            EXPECT_EQ(size, 28 + n + 13 * blocks);
            if (blockSize == 1024 && n != 0) {
                EXPECT_EQ(size, bound);
            }
            Block less(bound - 1);
            size = 12345;
            EXPECT_EQ(Kestruvan_CompressFrame(less.data(), bound - 1, in.data(), n, &options, &size),
                      KESTRUVAN_ERROR_DST_TOO_SMALL);
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(less.AllFill());
        }
    }
}

TEST(FrameBuffers, RefusesBadOptionsOverlapAndAcceptsNullOutParameters)
{
    const Bytes data = testgen::TextLike(2000, 3);
    Block in(data);
    Block out(Kestruvan_FrameBound(data.size()));
    for (size_t blockSize : {size_t{1023}, KESTRUVAN_BLOCK_SIZE_MAX + 1}) {
        const Kestruvan_CompressOptions options = WithBlocks(blockSize);
        size_t size = 12345;
        EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size(), in.data(), data.size(), &options, &size),
                  KESTRUVAN_ERROR_BAD_OPTIONS);
        EXPECT_EQ(size, 0u);
    }
    Kestruvan_CompressOptions badParse{};
    badParse.parse = 99;
    EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size(), in.data(), data.size(), &badParse, nullptr),
              KESTRUVAN_ERROR_BAD_OPTIONS);
    // Refused whatever the data, also where no block reaches the encoder:
    // no data, and zeros (a run block).
    Block zeros(Bytes(data.size(), 0));
    for (int level : {-1, KESTRUVAN_LEVEL_MAX + 1, 1000}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Kestruvan_CompressOptions badLevel{};
        badLevel.level = level;
        EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size(), in.data(), data.size(), &badLevel, nullptr),
                  KESTRUVAN_ERROR_BAD_OPTIONS);
        EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size(), zeros.data(), data.size(), &badLevel, nullptr),
                  KESTRUVAN_ERROR_BAD_OPTIONS);
        EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size(), nullptr, 0, &badLevel, nullptr),
                  KESTRUVAN_ERROR_BAD_OPTIONS);
    }

    const Bytes frame = Frame(data, 1024);
    Block whole(Cat(frame, Bytes(data.size(), 0)));
    size_t size = 12345;
    size_t offset = 12345;
    EXPECT_EQ(Kestruvan_DecompressFrame(whole.data() + 4, data.size(), whole.data(), frame.size(), &size, &offset),
              KESTRUVAN_ERROR_BUFFERS_OVERLAP);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Kestruvan_CompressFrame(whole.data(), whole.size(), whole.data() + 100, 10, nullptr, &size),
              KESTRUVAN_ERROR_BUFFERS_OVERLAP);
    Block f(frame);
    Block dst(data.size());
    EXPECT_EQ(Kestruvan_DecompressFrame(dst.data(), dst.size(), f.data(), frame.size(), nullptr, nullptr),
              KESTRUVAN_OK);
    EXPECT_TRUE(dst.Prefix(data.size()) == data);
    EXPECT_EQ(Kestruvan_FrameDecodedSize(f.data(), frame.size(), nullptr, nullptr), KESTRUVAN_OK);
}

// A dst of exactly the decoded size works; a byte less is refused at the
// block that does not fit (version 2) or the frame (version 1), with the
// blocks before it decoded and nothing of it written.
TEST(FrameBuffers, DecodeNeedsExactlyTheDecodedSize)
{
    for (size_t n : {1, 30, 5000, 100000}) {
        SCOPED_TRACE(n);
        const Bytes data = testgen::TextLike(n, n + 1);
        for (const Bytes& frame : {Frame(data, 4096), FrameV1(data)}) {
            EXPECT_EQ(Decode(frame, n).status, KESTRUVAN_OK);
            const Decoded r = Decode(frame, n - 1);
            EXPECT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE);
            EXPECT_EQ(r.size, 0u);
            const bool v2 = frame[4] == 2;
            const size_t whole = v2 ? (n - 1) / 4096 * 4096 : 0;  // the blocks that fit
            EXPECT_EQ(r.offset, v2 ? Blocks(frame)[(n - 1) / 4096].offset : 0);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(whole), r.dst.begin()));
            EXPECT_TRUE(AllFill(r.dst, whole));
        }
    }
}

// ---------------------------------------------------------------------------
// Reading the header alone

TEST(FrameHeader, InfoComesFromTheFirstBytes)
{
    const Bytes v2 = Frame(testgen::TextLike(5000, 2), 2048);
    Bytes unknown = v2;  // the same without the content size, as a pipe's
    unknown.erase(unknown.begin() + 10, unknown.begin() + 18);
    unknown[5] = 0;
    unknown[10] = static_cast<uint8_t>(XXH64(unknown.data(), 10, 0) >> 8);
    const Bytes v1 = FrameV1(testgen::TextLike(5000, 2));
    const struct {
        const char* name;
        const Bytes& frame;
        unsigned version;
        uint64_t contentSize;
        size_t blockSize, headerSize;
    } cases[] = {
        {"version 2", v2, 2, 5000, 2048, 19},
        {"version 2, no content size", unknown, 2, KESTRUVAN_CONTENT_SIZE_UNKNOWN, 2048, 11},
        {"version 1", v1, 1, 5000, 5000, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t k = 0; k <= KESTRUVAN_FRAME_HEADER_MAX; k++) {
            Block in(Bytes(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(k)));
            Kestruvan_FrameInfo info;
            std::memset(&info, 0x5A, sizeof info);
            const int status = Kestruvan_GetFrameInfo(in.data(), k, &info);
            if (k < c.headerSize) {
                EXPECT_EQ(status, KESTRUVAN_ERROR_FRAME_TRUNCATED) << k;
                EXPECT_EQ(info.headerSize, k < (c.version == 1 ? 5u : 6u) ? 0 : c.headerSize) << k;
                continue;
            }
            ASSERT_EQ(status, KESTRUVAN_OK) << k;
            EXPECT_EQ(info.version, c.version);
            EXPECT_EQ(info.contentSize, c.contentSize);
            EXPECT_EQ(info.blockSize, c.blockSize);
            EXPECT_EQ(info.headerSize, c.headerSize);
        }
        // The frame decodes, with or without the size in its header.
        EXPECT_EQ(Decode(c.frame, 5000).status, KESTRUVAN_OK);
    }
    Kestruvan_FrameInfo info;
    EXPECT_EQ(Kestruvan_GetFrameInfo(v1.data() + 1, 10, &info), KESTRUVAN_ERROR_NOT_A_FRAME);
    Bytes bad = v2;
    bad[18] ^= 1;
    EXPECT_EQ(Kestruvan_GetFrameInfo(bad.data(), bad.size(), &info), KESTRUVAN_ERROR_FRAME_HEADER);
}

// Kestruvan_FrameDecodedSize reads block headers only: blocks whose stored
// bytes are all garbled (their checksums then fail) still add up.
TEST(FrameHeader, DecodedSizeReadsBlockHeadersOnly)
{
    const Bytes data = ThreeKinds();
    Bytes frame = Frame(data, 1024);
    for (const BlockAt& b : Blocks(frame))
        for (size_t i = 0; i < b.stored; i++)
            frame[b.offset + kB + i] ^= 0x5A;
    const Sized s = DecodedSize(frame);
    EXPECT_EQ(s.status, KESTRUVAN_OK);
    EXPECT_EQ(s.size, data.size());
    const Decoded r = Decode(frame, data.size());
    EXPECT_EQ(r.status, KESTRUVAN_ERROR_CHECKSUM);
    EXPECT_EQ(r.offset, 19u);
    EXPECT_TRUE(AllFill(r.dst, 0));
}

// ---------------------------------------------------------------------------
// Damage to version 2, field by field

// Each bit of the frame header: refused at offset 0 before anything is
// decoded. Then each header field with its check made to agree: what the
// blocks and the end catch.
TEST(FrameDamage, EveryBitOfTheFrameHeader)
{
    const Bytes data = ThreeKinds();
    const Bytes frame = Frame(data, 1024);
    for (size_t at = 0; at < 19; at++)
        for (int bit = 0; bit < 8; bit++) {
            Bytes bad = frame;
            bad[at] ^= static_cast<uint8_t>(1 << bit);
            const Decoded r = Decode(bad, data.size());
            const int want = at < 4 ? KESTRUVAN_ERROR_NOT_A_FRAME : KESTRUVAN_ERROR_FRAME_HEADER;
            EXPECT_EQ(r.status, want) << "byte " << at << " bit " << bit << ": " << Describe(r.status);
            EXPECT_EQ(r.offset, 0u) << "byte " << at << " bit " << bit;
            EXPECT_TRUE(AllFill(r.dst, 0));
            EXPECT_EQ(DecodedSize(bad).status, want);
        }

    // Fields forged with a header check that agrees.
    auto forged = [&](size_t at, uint64_t value, size_t n) {
        Bytes bad = frame;
        PutLE(bad, at, value, n);
        bad[18] = static_cast<uint8_t>(XXH64(bad.data(), 18, 0) >> 8);
        return bad;
    };
    const std::vector<BlockAt> blocks = Blocks(frame);
    const struct {
        const char* name;
        Bytes frame;
        int status;
        size_t offset;
    } cases[] = {
        {"block size 1023", forged(6, 1023, 4), KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"block size 1 GiB + 1", forged(6, (1u << 30) + 1, 4), KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"block size 2 KiB", forged(6, 2048, 4), KESTRUVAN_OK, 0},
        {"content size one less", forged(10, data.size() - 1, 8), KESTRUVAN_ERROR_FRAME_SIZE, blocks[2].offset},
        {"content size one more", forged(10, data.size() + 1, 8), KESTRUVAN_ERROR_FRAME_SIZE, blocks[3].offset},
        {"content size 1024", forged(10, 1024, 8), KESTRUVAN_ERROR_FRAME_SIZE, blocks[1].offset},
        {"content size 0", forged(10, 0, 8), KESTRUVAN_ERROR_FRAME_SIZE, blocks[0].offset},
        {"flag 0x02", forged(5, 3, 1), KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"version 3", forged(4, 3, 1), KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"version 0", forged(4, 0, 1), KESTRUVAN_ERROR_FRAME_HEADER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded r = Decode(c.frame, data.size() + 10);
        EXPECT_EQ(r.status, c.status) << Describe(r.status);
        EXPECT_EQ(r.offset, c.offset);
        const Sized s = DecodedSize(c.frame);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.offset, c.offset);
    }
}

// Each bit of each field of each block and of the end: the status the field
// allows, at the block's offset (or the end of the bytes, for a stored size
// that runs past them), the same verdict as the simple reader, and the data
// of the blocks before it in dst, nothing of the damaged block.
TEST(FrameDamage, EveryBitOfEveryBlockAndTheEnd)
{
    const Bytes data = Cat(testgen::TextLike(1024, 5), testgen::RandomBytes(1024, 256, 6), Bytes(500, 'z'));
    const Bytes frame = Frame(data, 1024);
    const std::vector<BlockAt> blocks = Blocks(frame);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].type, BLOCK_TOKENS);
    EXPECT_EQ(blocks[1].type, BLOCK_STORED);
    EXPECT_EQ(blocks[2].type, BLOCK_RUN);
    const int H = KESTRUVAN_ERROR_FRAME_HEADER, C = KESTRUVAN_ERROR_CHECKSUM, S = KESTRUVAN_ERROR_FRAME_SIZE,
              T = KESTRUVAN_ERROR_FRAME_TRUNCATED;
    const struct {
        const char* field;
        size_t from, to;  // from the block's offset
        std::vector<int> statuses;
    } fields[] = {
        {"type", 0, 1, {H, C, S, T}},
        {"decoded size", 1, 5, {H, C, S}},
        {"stored size", 5, 9, {H, C, T}},
        {"checksum", 9, 13, {C}},
        {"first stored byte", 13, 14, {C}},
    };
    size_t done = 0;  // data of the blocks before
    for (size_t k = 0; k < 3; k++) {
        const BlockAt& b = blocks[k];
        for (const auto& f : fields) {
            for (size_t at = b.offset + f.from; at < b.offset + f.to; at++)
                for (int bit = 0; bit < 8; bit++) {
                    SCOPED_TRACE("block " + std::to_string(k) + " " + f.field + ", byte " + std::to_string(at) +
                                 " bit " + std::to_string(bit));
                    Bytes bad = frame;
                    bad[at] ^= static_cast<uint8_t>(1 << bit);
                    const Decoded r = Decode(bad, data.size());
                    EXPECT_NE(std::find(f.statuses.begin(), f.statuses.end(), r.status), f.statuses.end())
                        << Describe(r.status);
                    EXPECT_EQ(r.offset, r.status == T ? bad.size() : b.offset);
                    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done),
                                           r.dst.begin()));
                    EXPECT_TRUE(AllFill(r.dst, done));
                    std::vector<uint8_t> simpleOut;
                    const simple::FrameVerdict v =
                        simple::DecodeFrames(bad.data(), bad.size(), data.size(), true, &simpleOut);
                    EXPECT_EQ(v.status, r.status);
                    EXPECT_EQ(v.errorOffset, r.offset);
                }
        }
        // The last stored byte too.
        Bytes bad = frame;
        bad[b.offset + kB + b.stored - 1] ^= 0x80;
        const Decoded r = Decode(bad, data.size());
        EXPECT_EQ(r.status, C);
        EXPECT_EQ(r.offset, b.offset);
        EXPECT_TRUE(AllFill(r.dst, done));
        done += b.decoded;
    }

    // The end: its mark, then the content checksum, checked once all the
    // data is out.
    const size_t end = blocks[3].offset;
    for (int bit = 0; bit < 8; bit++) {
        Bytes bad = frame;
        bad[end] ^= static_cast<uint8_t>(1 << bit);
        const Decoded r = Decode(bad, data.size());
        // 02 and 01 begin a block of 13 bytes where 9 are left.
        const bool cut = bad[end] == BLOCK_RUN || bad[end] == BLOCK_STORED;
        EXPECT_EQ(r.status, cut ? T : H) << "bit " << bit;
        EXPECT_EQ(r.offset, cut ? bad.size() : end) << "bit " << bit;
    }
    for (size_t at = end + 1; at < frame.size(); at++)
        for (int bit = 0; bit < 8; bit++) {
            Bytes bad = frame;
            bad[at] ^= static_cast<uint8_t>(1 << bit);
            const Decoded r = Decode(bad, data.size());
            EXPECT_EQ(r.status, C);
            EXPECT_EQ(r.offset, end + 1);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), r.dst.begin()));
        }
}

// Token blocks whose stream breaks a rule, with a checksum that holds: the
// stream check's statuses at the token's offset, and FRAME_SIZE for a stream
// that does not make exactly the block's size.
TEST(FrameDamage, ABadTokenBlockIsReportedAtItsToken)
{
    const Bytes abcd = {0x40, 'a', 'b', 'c', 'd'};
    const struct {
        const char* name;
        Bytes stream;
        uint32_t size;
        int status;
        size_t offset;  // in the stream
    } cases[] = {
        {"distance 0", Cat(abcd, Bytes{0x01, 0x00}), 8, KESTRUVAN_ERROR_DISTANCE_ZERO, 5},
        {"before the start", Cat(abcd, Bytes{0x51, 0x00}), 8, KESTRUVAN_ERROR_DISTANCE_TOO_FAR, 5},
        {"overlap closer than 8", Cat(abcd, Bytes{0x44, 0x00}), 28, KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, 5},
        {"passes the size", Cat(abcd, Bytes{0x41, 0x00}), 6, KESTRUVAN_ERROR_FRAME_SIZE, 5},
        {"short of the size", abcd, 5, KESTRUVAN_ERROR_FRAME_SIZE, 5},
        {"bytes after the size", Cat(abcd, Bytes{0x41, 0x00, 0x00}), 8, KESTRUVAN_ERROR_FRAME_SIZE, 7},
        {"cut token", Cat(abcd, Bytes{0x41}), 8, KESTRUVAN_ERROR_FRAME_SIZE, 5},
        {"cut run", Cat(abcd, Bytes{0x20, 'a'}), 6, KESTRUVAN_ERROR_FRAME_SIZE, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = Frame(Bytes(c.size, 'q'), 1024);  // a run block, then made a token block
        Bytes block = Cat(Bytes{BLOCK_TOKENS}, Bytes(12, 0), c.stream);
        PutLE(block, 1, c.size, 4);
        PutLE(block, 5, c.stream.size(), 4);
        PutLE(block, 9, XXH64(c.stream.data(), c.stream.size(), XXH64(block.data(), 9, 0)), 4);
        frame = Cat(Bytes(frame.begin(), frame.begin() + 19), block, Bytes(frame.end() - 9, frame.end()));
        const Decoded r = Decode(frame, 64);
        EXPECT_EQ(r.status, c.status) << Describe(r.status);
        EXPECT_EQ(r.offset, 19 + kB + c.offset);
        EXPECT_EQ(DecodedSize(frame).status, KESTRUVAN_OK);  // the headers are sound
    }
}

// Frames cut at every length (small ones) or at and beside every block
// boundary (one of 100 blocks): a frame cut short, at the end of the bytes,
// with the blocks before the cut decoded.
TEST(FrameDamage, EveryCutIsAFrameCutShort)
{
    auto expectCut = [](const Bytes& frame, size_t length) {
        const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
        const Decoded r = Decode(cut, 1 << 20);
        EXPECT_EQ(r.status, KESTRUVAN_ERROR_FRAME_TRUNCATED) << "cut to " << length;
        EXPECT_EQ(r.offset, length);
        const Sized s = DecodedSize(cut);
        EXPECT_EQ(s.status, KESTRUVAN_ERROR_FRAME_TRUNCATED) << "cut to " << length;
        EXPECT_EQ(s.offset, length);
    };
    for (const Bytes& frame : {Frame(ThreeKinds(), 1024), Frame({}), Frame(Abcd10()), FrameV1(Abcd10()),
                               FrameV1(testgen::TextLike(3000, 3))})
        for (size_t length = 0; length < frame.size(); length++)
            expectCut(frame, length);

    const Bytes data = Cat(testgen::TextLike(60000, 8), Bytes(20000, 0), testgen::RandomBytes(20000, 256, 9));
    const Bytes frame = Frame(data, 1024);
    const std::vector<BlockAt> blocks = Blocks(frame);
    ASSERT_EQ(blocks.size(), 99u);
    for (const BlockAt& b : blocks)
        for (size_t length : {b.offset - 1, b.offset, b.offset + 1, b.offset + kB - 1, b.offset + kB})
            if (length < frame.size())
                expectCut(frame, length);
}

// ---------------------------------------------------------------------------
// Version 1, still read

// The version 1 frame of "abcd" x 10 to the byte, as doc/format.md shows it.
TEST(FrameVersion1, TheWorkedExampleReads)
{
    const Bytes data = Abcd10();
    const Bytes stream = {
        0x40, 'a', 'b', 'c', 'd', 0x41, 0x00,
        0xF0, 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c',
        0xF0, 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b',
        0x20, 'c', 'd',
    };
    const Bytes expected = Cat(Bytes{0x4B, 0xB5, 0x2F, 0xD1, 0x01, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x20},
                               stream, Bytes{0x7B, 0x16, 0xCA, 0x49, 0x8D, 0xC9, 0x68, 0xF6});
    EXPECT_TRUE(FrameV1(data) == expected);
    EXPECT_TRUE(Stream(data) == stream);
    EXPECT_EQ(XXH64(expected.data(), 13, 0), 0x46B6EDBAC1B72026u);
    const Decoded r = Decode(expected, data.size());
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_TRUE(r.data == data);
    const Decoded empty = Decode(FrameV1({}), 0);
    EXPECT_EQ(empty.status, KESTRUVAN_OK);
    EXPECT_EQ(empty.size, 0u);
}

TEST(FrameVersion1, RestoresEveryInput)
{
    std::vector<Bytes> inputs;
    for (size_t n : {0, 1, 2, 15, 16, 33, 34, 100})
        inputs.push_back(testgen::RandomBytes(n, 4, n));
    for (size_t n : {200, 5000, 70000})
        inputs.push_back(testgen::TextLike(n, n));
    inputs.push_back(testgen::RandomBytes(20000, 256, 7));
    for (const Bytes& data : inputs) {
        const Bytes frame = FrameV1(data);
        const Sized s = DecodedSize(frame);
        EXPECT_EQ(s.status, KESTRUVAN_OK);
        EXPECT_EQ(s.size, data.size());
        const Decoded r = Decode(frame, data.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
        EXPECT_EQ(r.offset, 0u);
        EXPECT_TRUE(r.data == data);
    }
}

// The frame read as a bare stream: its first byte is a match with nothing
// before it, so the stream check and the safe decoder refuse it at once.
TEST(FrameVersion1, AFrameReadAsABareStreamIsRefusedAtOffsetZero)
{
    for (size_t n : {0, 1, 5000}) {
        for (const Bytes& f : {Frame(testgen::TextLike(n, n)), FrameV1(testgen::TextLike(n, n))}) {
            Block frame(f);
            size_t size = 12345;
            size_t offset = 12345;
            EXPECT_EQ(Kestruvan_CheckStream(frame.data(), frame.size(), SIZE_MAX, &size, &offset),
                      KESTRUVAN_ERROR_DISTANCE_TOO_FAR);
            EXPECT_EQ(offset, 0u);
            Block out(1 << 16);
            EXPECT_EQ(Kestruvan_DecompressSafe(out.data(), out.size(), frame.data(), frame.size(), &size, &offset),
                      KESTRUVAN_ERROR_DISTANCE_TOO_FAR);
            EXPECT_EQ(offset, 0u);
            EXPECT_TRUE(IsFrame(f.data(), f.size()));
            EXPECT_FALSE(IsFrame(f.data(), 3));
        }
    }
    const Bytes stream = Stream(testgen::TextLike(300, 1));
    EXPECT_FALSE(IsFrame(stream.data(), stream.size()));
    EXPECT_EQ(Decode(stream, 1000).status, KESTRUVAN_ERROR_NOT_A_FRAME);
}

// Each field of the header and the trailer, each of its bits flipped: the
// status and offset that name the field.
TEST(FrameVersion1, EveryBitOfTheHeaderAndTrailerIsCaughtByItsField)
{
    const Bytes data = testgen::TextLike(3000, 11);
    const Bytes frame = FrameV1(data);
    const size_t trailer = frame.size() - kV1Trailer;
    const struct {
        const char* field;
        size_t from, to;
        int status;
        size_t offset;
    } fields[] = {
        {"magic", 0, 4, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
        {"version", 4, 5, KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"header checksum", 13, 14, KESTRUVAN_ERROR_FRAME_HEADER, 0},
        {"checksum", trailer, frame.size(), KESTRUVAN_ERROR_CHECKSUM, trailer},
    };
    for (const auto& f : fields)
        for (size_t at = f.from; at < f.to; at++)
            for (int bit = 0; bit < 8; bit++) {
                Bytes bad = frame;
                bad[at] ^= static_cast<uint8_t>(1 << bit);
                const Decoded r = Decode(bad, data.size());
                EXPECT_EQ(r.status, f.status) << f.field << ", byte " << at << " bit " << bit;
                EXPECT_EQ(r.offset, f.offset) << f.field << ", byte " << at << " bit " << bit;
                EXPECT_EQ(r.size, 0u);
                if (f.status != KESTRUVAN_ERROR_CHECKSUM) {
                    EXPECT_TRUE(AllFill(r.dst, 0));
                    EXPECT_EQ(DecodedSize(bad).status, f.status);
                }
            }
    // Every version but 1 and 2 is unknown; 2 reads the rest as version 2's.
    for (int version : {0, 2, 3, 0x11, 0x81, 0xFF}) {
        Bytes bad = frame;
        bad[4] = static_cast<uint8_t>(version);
        bad[13] = static_cast<uint8_t>(XXH64(bad.data(), 13, 0) >> 8);
        EXPECT_EQ(Decode(bad, data.size()).status, KESTRUVAN_ERROR_FRAME_HEADER) << version;
    }
}

// Each bit of the size: the header checksum refuses it; and where the
// checksum is made to agree, the stream refuses it, as it must end exactly
// at the size.
TEST(FrameVersion1, EverySizeBitIsCaughtByTheHeaderAndByTheStream)
{
    const Bytes data = testgen::TextLike(3000, 12);
    const Bytes frame = FrameV1(data);
    for (size_t at = 5; at < 13; at++)
        for (int bit = 0; bit < 8; bit++) {
            SCOPED_TRACE("size byte " + std::to_string(at - 5) + " bit " + std::to_string(bit));
            Bytes bad = frame;
            bad[at] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_NE(Decode(bad, 1 << 16).status, KESTRUVAN_OK);
            const uint64_t size = LE(bad, 5, 8);
            const Decoded r = Decode(WithV1Size(frame, size), 1 << 16);
            if (size > KESTRUVAN_MAX_DECODED_SIZE)
                EXPECT_EQ(r.status, KESTRUVAN_ERROR_FRAME_HEADER);
            else if (size > 1 << 16)
                EXPECT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE);
            else
                EXPECT_NE(r.status, KESTRUVAN_OK) << "size " << size;
        }
    const Decoded shorter = Decode(WithV1Size(frame, data.size() - 1), data.size());
    EXPECT_EQ(shorter.status, KESTRUVAN_ERROR_FRAME_SIZE);
    EXPECT_GE(shorter.offset, kV1Header);
    EXPECT_LT(shorter.offset, frame.size() - kV1Trailer);
    EXPECT_NE(Decode(WithV1Size(frame, data.size() + 1), data.size() + 1).status, KESTRUVAN_OK);
}

// Version 1 streams that break a rule, in a header that is right: the stream
// check's statuses, at the token's offset in the frame.
TEST(FrameVersion1, ABadTokenIsReportedWithTheStreamChecksStatus)
{
    const Bytes abcd = {0x40, 'a', 'b', 'c', 'd'};
    const struct {
        const char* name;
        Bytes stream;
        uint64_t size;
        int status;
        size_t offset;  // in the stream
    } cases[] = {
        {"distance 0", Cat(abcd, Bytes{0x01, 0x00}), 8, KESTRUVAN_ERROR_DISTANCE_ZERO, 5},
        {"before the start", Cat(abcd, Bytes{0x51, 0x00}), 8, KESTRUVAN_ERROR_DISTANCE_TOO_FAR, 5},
        {"overlap closer than 8", Cat(abcd, Bytes{0x44, 0x00}), 28, KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, 5},
        {"passes the size", Cat(abcd, Bytes{0x41, 0x00}), 6, KESTRUVAN_ERROR_FRAME_SIZE, 5},
        {"run passes the size", abcd, 3, KESTRUVAN_ERROR_FRAME_SIZE, 0},
        // An empty run after the size is reached is not part of the stream:
        // the trailer is read one byte early.
        {"empty run after the end", Cat(abcd, Bytes{0x00}), 4, KESTRUVAN_ERROR_CHECKSUM, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = WithV1Size(FrameV1OfStream(c.stream, {}), c.size);
        const Decoded r = Decode(frame, 64);
        EXPECT_EQ(r.status, c.status) << Describe(r.status);
        EXPECT_EQ(r.offset, kV1Header + c.offset);
        if (c.status != KESTRUVAN_ERROR_CHECKSUM) {
            const Sized s = DecodedSize(frame);
            EXPECT_EQ(s.status, c.status);
            EXPECT_EQ(s.offset, kV1Header + c.offset);
        }
    }
}

// Bytes after the last frame that are not a frame, at their offset; the
// start of a magic number is a frame cut short.
TEST(FrameDamage, TrailingBytesAreRefusedAtTheirOffset)
{
    for (const Bytes& frame : {Frame(testgen::TextLike(1000, 13)), FrameV1(testgen::TextLike(1000, 13))}) {
        const struct {
            Bytes tail;
            int status;
            size_t offset;  // from the end of the frame
        } cases[] = {
            {{0x00}, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
            {{'x', 'y', 'z', 'z', 'y'}, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
            {{0x4B}, KESTRUVAN_ERROR_FRAME_TRUNCATED, 1},
            {{0x4B, 0xB5, 0x2F, 0xD1, 0x01}, KESTRUVAN_ERROR_FRAME_TRUNCATED, 5},
            {{0x4B, 0xB5, 0x2F, 0xD1, 0x02, 0x01}, KESTRUVAN_ERROR_FRAME_TRUNCATED, 6},
            {{0x4B, 0xB5, 0x2F, 0xD1, 0x07}, KESTRUVAN_ERROR_FRAME_HEADER, 0},
            {{0x4B, 0xB5, 0x2F, 0xD2}, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
        };
        for (const auto& c : cases) {
            const Bytes frames = Cat(frame, c.tail);
            const Decoded r = Decode(frames, 1000);
            EXPECT_EQ(r.status, c.status) << c.tail.size() << " bytes behind";
            EXPECT_EQ(r.offset, frame.size() + c.offset);
            const Sized s = DecodedSize(frames);
            EXPECT_EQ(s.status, c.status);
            EXPECT_EQ(s.offset, frame.size() + c.offset);
            EXPECT_EQ(s.size, 0u);
        }
    }
    EXPECT_EQ(Decode(Bytes{}, 0).status, KESTRUVAN_ERROR_FRAME_TRUNCATED);
}

// ---------------------------------------------------------------------------
// Against the simple reader

// Frames of both versions (random well-formed streams in version 1, real
// blocks of every type in version 2), whole, concatenated, cut and with bytes
// changed: the library gives the simple reader's verdict, offset and bytes,
// in a dst of exactly the stated size, a byte less and more.
TEST(FrameAgainstSimpleReader, AgreesOnGeneratedAndDamagedFrames)
{
    std::mt19937_64 rng(2024);
    size_t refused = 0;
    for (int i = 0; i < 2000; i++) {
        auto one = [&](int j) {
            if (j % 2 == 0)
                return Wrap(testgen::RandomStream(1 + rng() % 60, testgen::Mix(j)));
            const size_t n = rng() % 5000;
            Bytes data = j % 3 == 0 ? testgen::TextLike(n, j) : testgen::RandomBytes(n, 1 + rng() % 256, j);
            if (j % 5 == 0)
                data = Cat(data, Bytes(rng() % 3000, 0));
            return Frame(data, 1024);
        };
        Bytes frames = one(i);
        if (i % 3 == 0)
            frames = Cat(frames, one(i + 5001));
        switch (i % 4) {
        case 1:
            frames[rng() % frames.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 2:
            frames.resize(rng() % frames.size());
            break;
        case 3:
            frames[rng() % frames.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
            break;
        }
        Block in(frames);
        std::vector<uint8_t> walked;
        const simple::FrameVerdict walk = simple::DecodeFrames(in.data(), frames.size(), UINT64_MAX, false, &walked);
        const Sized sized = DecodedSize(frames);
        ASSERT_EQ(sized.status, walk.status) << "case " << i;
        ASSERT_EQ(sized.offset, walk.errorOffset) << "case " << i;
        ASSERT_EQ(sized.size, walk.decodedSize) << "case " << i;

        const size_t stated = walk.status == KESTRUVAN_OK ? static_cast<size_t>(walk.decodedSize) : 1 << 16;
        for (size_t capacity : {stated, stated + 7, stated > 0 ? stated - 1 : 0}) {
            std::vector<uint8_t> expected;
            const simple::FrameVerdict want = simple::DecodeFrames(in.data(), frames.size(), capacity, true, &expected);
            const Decoded got = Decode(frames, capacity);
            ASSERT_EQ(got.status, want.status) << "case " << i << ", capacity " << capacity << ": "
                                               << Describe(got.status) << " against " << Describe(want.status);
            ASSERT_EQ(got.offset, want.errorOffset) << "case " << i << ", capacity " << capacity;
            if (want.status == KESTRUVAN_OK) {
                ASSERT_EQ(got.size, want.decodedSize);
                ASSERT_TRUE(got.data == expected) << "case " << i;
            } else {
                refused++;
            }
        }
    }
    EXPECT_GT(refused, 2000u);
}

// Frames large enough that a second thread checks their checksums while the
// blocks are decoded: many small blocks of all three types, whole and damaged
// in the first, a middle and the last block (stored bytes, header and
// checksum), in the content checksum and by cuts. With the content size
// stated the thread starts at the first block; without, at the block that
// brings the data to kChecksumHelperFrom, and the blocks around that one are
// damaged too. The library gives the simple reader's verdict and offset, and
// a block whose checksum fails is never written to dst.
TEST(FrameAgainstSimpleReader, AgreesOnLargeFramesCheckedOnASecondThread)
{
    const Bytes data = Cat(Cat(testgen::TextLike(3 << 20, 31), testgen::RandomBytes(1 << 20, 256, 32)),
                           Cat(Bytes(700000, 7), testgen::TextLike(300000, 33)));
    ASSERT_GE(data.size(), kChecksumHelperFrom);
    constexpr size_t kBlockSize = 64 << 10;
    const Bytes stated = Frame(data, kBlockSize);
    ASSERT_FALSE(stated.empty());
    FrameHeader h;
    ASSERT_EQ(ReadFrameHeader(stated.data(), stated.size(), &h), KESTRUVAN_OK);
    ASSERT_TRUE(h.hasContentSize);
    Bytes unstated(KESTRUVAN_FRAME_HEADER_MAX);
    unstated.resize(WriteFrameHeader(unstated.data(), kBlockSize, KESTRUVAN_CONTENT_SIZE_UNKNOWN));
    unstated.insert(unstated.end(), stated.begin() + static_cast<std::ptrdiff_t>(h.headerSize), stated.end());

    for (const Bytes* frame : {&stated, static_cast<const Bytes*>(&unstated)}) {
        SCOPED_TRACE(frame == &stated ? "content size stated" : "content size not stated");
        ASSERT_EQ(ReadFrameHeader(frame->data(), frame->size(), &h), KESTRUVAN_OK);
        std::vector<size_t> headers;  // where each block's header begins
        for (size_t pos = h.headerSize; (*frame)[pos] != BLOCK_END; pos += kB + LE(*frame, pos + 5, 4))
            headers.push_back(pos);
        const size_t starts = kChecksumHelperFrom / kBlockSize - 1;  // where the thread starts, unstated
        ASSERT_GT(headers.size(), starts + 10);

        struct Change {
            size_t at;
            uint8_t flip;  // 0: cut the frame at `at` instead
        };
        std::vector<Change> changes = {{0, 0}};  // {0, 0} stands for the frame as it is
        for (const size_t k : {size_t{0}, starts - 1, starts, starts + 1, headers.size() / 2, headers.size() - 1}) {
            const size_t pos = headers[k];
            changes.push_back({pos + kB + 3, 0x20});  // a stored byte
            changes.push_back({pos + 2, 0x01});       // the decoded size
            changes.push_back({pos + 10, 0x80});      // the checksum
            changes.push_back({pos + kB + 5, 0});     // a cut inside the block
        }
        changes.push_back({frame->size() - 3, 0x04});  // the content checksum
        changes.push_back({frame->size() - 3, 0});

        for (const Change& c : changes) {
            SCOPED_TRACE(testing::Message() << "at " << c.at << ", flip " << int{c.flip});
            Bytes damaged = *frame;
            if (c.flip != 0)
                damaged[c.at] ^= c.flip;
            else if (c.at != 0)
                damaged.resize(c.at);
            Block in(damaged);
            std::vector<uint8_t> expected;
            const simple::FrameVerdict want =
                simple::DecodeFrames(in.data(), damaged.size(), data.size(), true, &expected);
            const Decoded got = Decode(damaged, data.size());
            ASSERT_EQ(got.status, want.status) << Describe(got.status) << " against " << Describe(want.status);
            EXPECT_EQ(got.offset, want.errorOffset);
            if (want.status == KESTRUVAN_OK) {
                EXPECT_TRUE(got.data == data);
            }
            if (want.status == KESTRUVAN_ERROR_CHECKSUM) {
                EXPECT_TRUE(AllFill(got.dst, expected.size())) << "a block was decoded before its checksum held";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Damage over real files: every single-bit flip and every truncation (larger
// files in frame_damage_slow_test)

// Under ThreadSanitizer, which has no threads to watch here and makes every
// byte of the sweep's copies a hundred times dearer, a shorter start of each.
#ifdef KESTRUVAN_UNDER_TSAN
constexpr size_t kSweptBytes = 2 * 1024;
#else
constexpr size_t kSweptBytes = 16 * 1024;
#endif

TEST(FrameDamageRealFiles, EveryFlipAndTruncationOfSmallFilesIsRefused)
{
    if (testkit::DamageFiles({"/etc/services", "/usr/share/common-licenses/GPL-3", "/bin/ls"}, kSweptBytes, 1024)
            .v2.files == 0)
        GTEST_SKIP() << "none of the files is here";
}

// A block decoded after its checksum was taken apart, piece by piece: the
// checksum taken in uneven pieces from BlockChecksumSeed is the block's; the
// data told in pieces, each final when told, is DecodeBlock's, and hashes to
// the content checksum; a token stream cut short gets DecodeBlock's verdict
// and offset.
TEST(FrameBlocks, PiecesAgreeWithTheWholeBlock)
{
    const Bytes inputs[] = {testgen::TextLike(700000, 21), testgen::RandomBytes(300000, 256, 22), Bytes(600000, 0)};
    const BlockType types[] = {BLOCK_TOKENS, BLOCK_STORED, BLOCK_RUN};
    for (int damaged = 0; damaged < 2; damaged++)
        for (size_t i = 0; i < 3; i++) {
            if (damaged == 1 && types[i] != BLOCK_TOKENS)
                continue;
            SCOPED_TRACE(std::to_string(i) + (damaged == 1 ? " damaged" : ""));
            const Bytes& data = inputs[i];
            const Kestruvan_CompressOptions options = WithBlocks(1 << 20);
            Bytes block(BlockBound(data.size()));
            Buffer<uint8_t> scratch;
            size_t written = 0;
            ASSERT_EQ(EncodeBlock(block.data(), block.size(), data.data(), data.size(), &options, scratch, &written,
                                  false),
                      KESTRUVAN_OK);
            block.resize(written);
            ASSERT_EQ(block[0], types[i]);
            if (damaged == 1) {
                /* The token stream cut in half, with a checksum that holds. */
                const uint32_t half = static_cast<uint32_t>((written - kB) / 2);
                block.resize(kB + half);
                std::memcpy(block.data() + 5, &half, 4);
                const uint32_t check = BlockChecksum(block.data(), block.data() + kB, half);
                std::memcpy(block.data() + 9, &check, 4);
            }
            BlockHeader b{};
            ASSERT_EQ(ReadBlockHeader(block.data(), block.size(), 1 << 20, &b), KESTRUVAN_OK);

            ContentHash check;
            check.Reset(BlockChecksumSeed(block.data()));
            for (size_t at = 0, step = 1; at < b.storedSize; at += step, step = step * 3 + 7)
                check.Update(block.data() + kB + at, std::min<size_t>(step, b.storedSize - at));
            EXPECT_EQ(static_cast<uint32_t>(check.Digest()), b.checksum);

            struct Told {
                const uint8_t* out;
                std::vector<size_t> ends;
                ContentHash content;
                Bytes seen; /* the bytes as they were when told */
            } told;
            Bytes out(data.size());
            told.out = out.data();
            auto made = [](void* opaque, const uint8_t* piece, size_t n) {
                Told& t = *static_cast<Told*>(opaque);
                const size_t upTo = static_cast<size_t>(piece + n - t.out);
                const size_t from = t.ends.empty() ? 0 : t.ends.back();
                t.content.Update(t.out + from, upTo - from);
                t.seen.insert(t.seen.end(), t.out + from, t.out + upTo);
                t.ends.push_back(upTo);
            };
            uint64_t at = 0;
            const Kestruvan_Status s = DecodeVerifiedBlock(out.data(), b, block.data() + kB, &at, made, &told);
            Bytes whole(data.size());
            uint64_t wholeAt = 0;
            const Kestruvan_Status w = DecodeBlock(whole.data(), b, block.data(), block.data() + kB, &wholeAt);
            EXPECT_EQ(s, w);
            EXPECT_EQ(at, wholeAt);
            EXPECT_TRUE(std::is_sorted(told.ends.begin(), told.ends.end()));
            EXPECT_TRUE(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(told.seen.size())) == told.seen);
            if (damaged == 1) {
                EXPECT_NE(s, KESTRUVAN_OK);
                continue;
            }
            ASSERT_EQ(s, KESTRUVAN_OK);
            ASSERT_FALSE(told.ends.empty());
            EXPECT_EQ(told.ends.back(), data.size());
            EXPECT_GT(told.ends.size(), size_t{1});
            EXPECT_TRUE(out == data);
            EXPECT_EQ(told.content.Digest(), ContentChecksum(data.data(), data.size()));
        }
}

}  // namespace
