// The frame: its layout to the byte, round trips, concatenated frames, every
// field damaged, buffers of exactly the sizes documented, and the promise
// that damage is refused rather than decoded to wrong bytes (every single-bit
// flip and every truncation of framed real files). Every buffer is a heap
// block of exactly the size passed, so AddressSanitizer reports a single byte
// read or written outside it.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "simple_decoder.h"
#include "frame_damage.h"
#include "simple_frame.h"
#include "test_files.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

constexpr uint8_t kFill = 0xA5;
constexpr size_t kHeader = KESTRUVAN_FRAME_HEADER_SIZE;
constexpr size_t kTrailer = KESTRUVAN_FRAME_TRAILER_SIZE;

// A heap block of exactly n bytes, filled with kFill (null when n is 0).
struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;

    explicit Block(size_t n) : bytes(n ? new uint8_t[n] : nullptr), size(n)
    {
        if (n)
            std::memset(bytes.get(), kFill, n);
    }
    explicit Block(const Bytes& b) : Block(b.size())
    {
        if (!b.empty())
            std::memcpy(bytes.get(), b.data(), b.size());
    }
    uint8_t* data() { return bytes.get(); }
    Bytes Prefix(size_t n) const { return Bytes(bytes.get(), bytes.get() + n); }
    bool AllFill() const
    {
        for (size_t i = 0; i < size; i++)
            if (bytes[i] != kFill)
                return false;
        return true;
    }
};

template <typename... More>
Bytes Cat(Bytes a, const More&... more)
{
    (a.insert(a.end(), more.begin(), more.end()), ...);
    return a;
}

Bytes Frame(const Bytes& data, const Kestruvan_CompressOptions* options = nullptr)
{
    Block in(data);
    const size_t bound = Kestruvan_FrameBound(data.size());
    Block out(bound);
    size_t size = 12345;
    const int status = Kestruvan_CompressFrame(out.data(), bound, in.data(), data.size(), options, &size);
    EXPECT_EQ(status, KESTRUVAN_OK) << Kestruvan_StatusText(status);
    EXPECT_LE(size, bound);
    return out.Prefix(status == KESTRUVAN_OK ? size : 0);
}

Bytes Stream(const Bytes& data)
{
    Block in(data);
    const size_t bound = Kestruvan_CompressBound(data.size());
    Block out(bound);
    size_t size = 0;
    EXPECT_EQ(Kestruvan_Compress(out.data(), bound, in.data(), data.size(), &size), KESTRUVAN_OK);
    return out.Prefix(size);
}

struct Decoded {
    int status;
    size_t size;
    size_t offset;
    Bytes data;       // the decoded bytes on success
    bool untouched;   // dst still all kFill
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
    r.untouched = out.AllFill();
    return r;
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

uint64_t LE64(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++)
        v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

void PutLE64(Bytes& b, size_t at, uint64_t v)
{
    for (size_t i = 0; i < 8; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Xxh64(const Bytes& b) { return XXH64(b.empty() ? "" : static_cast<const void*>(b.data()), b.size(), 0); }

// A frame whose header states `size`, with its header checksum made right:
// damage that only the stream and the trailer can catch.
Bytes WithSize(Bytes frame, uint64_t size)
{
    PutLE64(frame, 5, size);
    frame[13] = static_cast<uint8_t>(XXH64(frame.data(), 13, 0) >> 8);
    return frame;
}

// Any token stream in a frame, its size and checksum those of its data (by
// the simple decoder).
Bytes Wrap(const Bytes& stream)
{
    std::vector<uint8_t> data;
    EXPECT_TRUE(simple::Decode(stream.data(), stream.size(), &data));
    Bytes frame(kHeader + stream.size() + kTrailer, 0);
    std::copy(std::begin(KESTRUVAN_FRAME_MAGIC), std::end(KESTRUVAN_FRAME_MAGIC), frame.begin());
    frame[4] = 1;
    std::copy(stream.begin(), stream.end(), frame.begin() + kHeader);
    PutLE64(frame, frame.size() - kTrailer, Xxh64(data));
    return WithSize(frame, data.size());
}

std::string Describe(int status) { return std::to_string(status) + " (" + Kestruvan_StatusText(status) + ")"; }

// ---------------------------------------------------------------------------
// Layout and round trips

// The frame of the 40 bytes "abcd" x 10, to the byte: doc/format.md walks
// through it field by field.
TEST(FrameLayout, IsTheWorkedExampleToTheByte)
{
    Bytes data;
    for (int i = 0; i < 10; i++)
        data.insert(data.end(), {'a', 'b', 'c', 'd'});
    const Bytes stream = {
        0x40, 'a', 'b', 'c', 'd',  // a run of 4 literals
        0x41, 0x00,                // a match of 4 bytes, 4 back
        0xF0, 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c',
        0xF0, 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b',
        0x20, 'c', 'd',  // the last 33 bytes are literals
    };
    const Bytes expected = Cat(Bytes{0x4B, 0xB5, 0x2F, 0xD1,                          // magic
                                     0x01,                                            // version 1
                                     0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 40 bytes
                                     0x20},                                           // header checksum
                               stream,
                               Bytes{0x7B, 0x16, 0xCA, 0x49, 0x8D, 0xC9, 0x68, 0xF6});  // XXH64 of the data
    const Bytes frame = Frame(data);
    EXPECT_TRUE(frame == expected);
    EXPECT_TRUE(Stream(data) == stream);
    EXPECT_EQ(frame[13], static_cast<uint8_t>(XXH64(frame.data(), 13, 0) >> 8));
    EXPECT_EQ(LE64(expected, expected.size() - kTrailer), Xxh64(data));
    EXPECT_EQ(Xxh64(data), 0xF668C98D49CA167Bu);
    const Decoded r = Decode(expected, data.size());
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_TRUE(r.data == data);
}

TEST(FrameLayout, OfNothingIsHeaderAndChecksumOfNothing)
{
    const Bytes frame = Frame({});
    ASSERT_EQ(frame.size(), kHeader + kTrailer);
    EXPECT_EQ(LE64(frame, 5), 0u);
    EXPECT_EQ(LE64(frame, kHeader), 0xEF46DB3751D8E999u);  // XXH64 of no bytes, seed 0
    const Decoded r = Decode(frame, 0);
    EXPECT_EQ(r.status, KESTRUVAN_OK);
    EXPECT_EQ(r.size, 0u);
}

// Inputs of many shapes and sizes: the frame holds the bare stream byte for
// byte, states the size, and decodes back in buffers of exactly its sizes.
TEST(FrameRoundTrip, RestoresEveryInputAroundTheBareStream)
{
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {0, 1, 2, 15, 16, 33, 34, 100})
        inputs.push_back({"random " + std::to_string(n), testgen::RandomBytes(n, 4, n)});
    for (size_t n : {200, 5000, 70000})
        inputs.push_back({"text " + std::to_string(n), testgen::TextLike(n, n)});
    for (size_t period : {1, 8, 13, 100})
        inputs.push_back({"periodic " + std::to_string(period), testgen::Periodic(3000, period, period)});
    inputs.push_back({"incompressible", testgen::RandomBytes(20000, 256, 7)});
    inputs.push_back({"text, 1 MiB", testgen::TextLike(1 << 20, 99)});

    for (const auto& [name, data] : inputs) {
        SCOPED_TRACE(name);
        const Bytes frame = Frame(data);
        const Bytes stream = Stream(data);
        ASSERT_EQ(frame.size(), kHeader + stream.size() + kTrailer);
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), frame.begin() + kHeader));
        EXPECT_EQ(LE64(frame, 5), data.size());
        EXPECT_EQ(LE64(frame, frame.size() - kTrailer), Xxh64(data));

        const Sized s = DecodedSize(frame);
        EXPECT_EQ(s.status, KESTRUVAN_OK);
        EXPECT_EQ(s.size, data.size());
        const Decoded r = Decode(frame, data.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
        EXPECT_EQ(r.size, data.size());
        EXPECT_EQ(r.offset, 0u);
        EXPECT_TRUE(r.data == data);
    }
}

TEST(FrameRoundTrip, FramesOneAfterAnotherDecodeToTheirConcatenation)
{
    const Bytes parts[] = {testgen::TextLike(3000, 1), {}, testgen::RandomBytes(1, 256, 2),
                           testgen::Periodic(5000, 24, 3), {}, testgen::TextLike(70000, 4)};
    Bytes frames;
    Bytes data;
    for (const Bytes& p : parts) {
        frames = Cat(frames, Frame(p));
        data = Cat(data, p);
    }
    const Sized s = DecodedSize(frames);
    EXPECT_EQ(s.status, KESTRUVAN_OK);
    EXPECT_EQ(s.size, data.size());
    const Decoded r = Decode(frames, data.size());
    ASSERT_EQ(r.status, KESTRUVAN_OK) << Describe(r.status) << " at " << r.offset;
    EXPECT_TRUE(r.data == data);

    // Only empty frames: no data, and still every one checked.
    const Bytes empties = Cat(Frame({}), Frame({}), Frame({}));
    EXPECT_EQ(Decode(empties, 0).status, KESTRUVAN_OK);
    Bytes damaged = empties;
    damaged[2 * (kHeader + kTrailer) + kHeader] ^= 1;
    EXPECT_EQ(Decode(damaged, 0).status, KESTRUVAN_ERROR_CHECKSUM);
}

TEST(FrameCompress, WithOptionsHoldsTheirStream)
{
    const Bytes data = testgen::TextLike(20000, 5);
    Kestruvan_CompressOptions options{};
    options.threads = 1;
    EXPECT_TRUE(Frame(data, &options) == Frame(data));

    options.parse = 99;
    Block in(data);
    Block out(Kestruvan_FrameBound(data.size()));
    size_t size = 12345;
    EXPECT_EQ(Kestruvan_CompressFrame(out.data(), out.size, in.data(), data.size(), &options, &size),
              KESTRUVAN_ERROR_BAD_OPTIONS);
    EXPECT_EQ(size, 0u);
}

// ---------------------------------------------------------------------------
// Buffers

TEST(FrameBuffers, CompressNeedsExactlyTheFrameBound)
{
    EXPECT_EQ(Kestruvan_FrameBound(0), kHeader + kTrailer);
    EXPECT_EQ(Kestruvan_FrameBound(16), 18 + kHeader + kTrailer);
    EXPECT_EQ(Kestruvan_FrameBound(KESTRUVAN_MAX_DECODED_SIZE + 1), 0u);

    for (size_t n : {0, 1, 100, 4000}) {
        const Bytes data = testgen::TextLike(n, n);
        Block in(data);
        const size_t bound = Kestruvan_FrameBound(n);
        for (size_t capacity : {size_t{0}, bound / 2, bound - 1}) {
            Block out(capacity);
            size_t size = 12345;
            EXPECT_EQ(Kestruvan_CompressFrame(out.data(), capacity, in.data(), n, nullptr, &size),
                      KESTRUVAN_ERROR_DST_TOO_SMALL)
                << n << " bytes into " << capacity;
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(out.AllFill());
        }
        Block out(bound);
        EXPECT_EQ(Kestruvan_CompressFrame(out.data(), bound, in.data(), n, nullptr, nullptr), KESTRUVAN_OK);
    }

    uint8_t one = 0;
    size_t size = 12345;
    EXPECT_EQ(Kestruvan_CompressFrame(nullptr, 0, &one, KESTRUVAN_MAX_DECODED_SIZE + 1, nullptr, &size),
              KESTRUVAN_ERROR_INPUT_TOO_LARGE);
    EXPECT_EQ(size, 0u);
}

// A dst of exactly the decoded size works; one byte less is refused before a
// byte is written (the header states the size), for one frame and for the
// last of several.
TEST(FrameBuffers, DecodeNeedsExactlyTheDecodedSize)
{
    for (size_t n : {1, 30, 5000, 100000}) {
        SCOPED_TRACE(n);
        const Bytes data = testgen::TextLike(n, n + 1);
        const Bytes frame = Frame(data);
        EXPECT_EQ(Decode(frame, n).status, KESTRUVAN_OK);
        for (size_t capacity : {size_t{0}, n - 1}) {
            const Decoded r = Decode(frame, capacity);
            EXPECT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE);
            EXPECT_EQ(r.size, 0u);
            EXPECT_EQ(r.offset, 0u);
            EXPECT_TRUE(r.untouched);
        }
    }

    const Bytes first = Frame(testgen::TextLike(1000, 1));
    const Bytes two = Cat(first, Frame(testgen::TextLike(500, 2)));
    EXPECT_EQ(Decode(two, 1500).status, KESTRUVAN_OK);
    // Sized from the first header, as for a file of one frame: the second
    // frame is refused at its offset.
    for (size_t capacity : {1000, 1499}) {
        const Decoded r = Decode(two, capacity);
        EXPECT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE);
        EXPECT_EQ(r.offset, first.size());
    }
}

TEST(FrameBuffers, RefusesOverlapAndAcceptsNullOutParameters)
{
    const Bytes data = testgen::TextLike(2000, 3);
    const Bytes frame = Frame(data);
    Block whole(Cat(frame, Bytes(data.size(), 0)));
    size_t size = 12345;
    size_t offset = 12345;
    EXPECT_EQ(Kestruvan_DecompressFrame(whole.data() + 4, data.size(), whole.data(), frame.size(), &size, &offset),
              KESTRUVAN_ERROR_BUFFERS_OVERLAP);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Kestruvan_CompressFrame(whole.data(), whole.size, whole.data() + 100, 10, nullptr, &size),
              KESTRUVAN_ERROR_BUFFERS_OVERLAP);

    Block in(frame);
    Block out(data.size());
    EXPECT_EQ(Kestruvan_DecompressFrame(out.data(), out.size, in.data(), frame.size(), nullptr, nullptr),
              KESTRUVAN_OK);
    EXPECT_TRUE(out.Prefix(data.size()) == data);
    EXPECT_EQ(Kestruvan_FrameDecodedSize(in.data(), frame.size(), nullptr, nullptr), KESTRUVAN_OK);
    EXPECT_EQ(Kestruvan_DecompressFrame(out.data(), 1, in.data(), frame.size(), nullptr, nullptr),
              KESTRUVAN_ERROR_TOO_LARGE);
}

// ---------------------------------------------------------------------------
// Damage, field by field

// The frame read as a bare stream: its first byte is a match with nothing
// before it, so the stream check and the safe decoder refuse it at once.
TEST(FrameDamage, AFrameReadAsABareStreamIsRefusedAtOffsetZero)
{
    for (size_t n : {0, 1, 5000}) {
        Block frame(Frame(testgen::TextLike(n, n)));
        size_t size = 12345;
        size_t offset = 12345;
        EXPECT_EQ(Kestruvan_CheckStream(frame.data(), frame.size, SIZE_MAX, &size, &offset),
                  KESTRUVAN_ERROR_DISTANCE_TOO_FAR);
        EXPECT_EQ(offset, 0u);
        Block out(1 << 16);
        EXPECT_EQ(Kestruvan_DecompressSafe(out.data(), out.size, frame.data(), frame.size, &size, &offset),
                  KESTRUVAN_ERROR_DISTANCE_TOO_FAR);
        EXPECT_EQ(offset, 0u);
    }
    // And a bare stream is not a frame.
    const Bytes stream = Stream(testgen::TextLike(300, 1));
    EXPECT_FALSE(IsFrame(stream.data(), stream.size()));
    const Bytes frame = Frame(testgen::TextLike(300, 1));
    EXPECT_TRUE(IsFrame(frame.data(), frame.size()));
    EXPECT_FALSE(IsFrame(frame.data(), 3));
    EXPECT_EQ(Decode(stream, 1000).status, KESTRUVAN_ERROR_NOT_A_FRAME);
}

// Each field of the header and the trailer, each of its bits flipped: the
// status and offset that name the field.
TEST(FrameDamage, EveryBitOfTheHeaderAndTrailerIsCaughtByItsField)
{
    const Bytes data = testgen::TextLike(3000, 11);
    const Bytes frame = Frame(data);
    const size_t trailer = frame.size() - kTrailer;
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
    for (const auto& f : fields) {
        for (size_t at = f.from; at < f.to; at++) {
            for (int bit = 0; bit < 8; bit++) {
                Bytes bad = frame;
                bad[at] ^= static_cast<uint8_t>(1 << bit);
                const Decoded r = Decode(bad, data.size());
                EXPECT_EQ(r.status, f.status) << f.field << ", byte " << at << " bit " << bit;
                EXPECT_EQ(r.offset, f.offset) << f.field << ", byte " << at << " bit " << bit;
                EXPECT_EQ(r.size, 0u);
                // The header is refused before anything is decoded.
                if (f.status != KESTRUVAN_ERROR_CHECKSUM) {
                    EXPECT_TRUE(r.untouched);
                    EXPECT_EQ(DecodedSize(bad).status, f.status);
                }
            }
        }
    }

    // Every version but 1 is unknown.
    for (int version : {0, 2, 0x11, 0x81, 0xFF}) {
        Bytes bad = frame;
        bad[4] = static_cast<uint8_t>(version);
        bad[13] = static_cast<uint8_t>(XXH64(bad.data(), 13, 0) >> 8);
        EXPECT_EQ(Decode(bad, data.size()).status, KESTRUVAN_ERROR_FRAME_HEADER) << version;
    }
}

// Each bit of the size: the header checksum refuses it; and where the
// checksum is made to agree, the stream refuses it, as it must end exactly
// at the size.
TEST(FrameDamage, EverySizeBitIsCaughtByTheHeaderAndByTheStream)
{
    const Bytes data = testgen::TextLike(3000, 12);
    const Bytes frame = Frame(data);
    for (size_t at = 5; at < 13; at++) {
        for (int bit = 0; bit < 8; bit++) {
            SCOPED_TRACE("size byte " + std::to_string(at - 5) + " bit " + std::to_string(bit));
            Bytes bad = frame;
            bad[at] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_NE(Decode(bad, 1 << 16).status, KESTRUVAN_OK);
            const uint64_t size = LE64(bad, 5);
            const Bytes forged = WithSize(frame, size);
            const Decoded r = Decode(forged, 1 << 16);
            if (size > KESTRUVAN_MAX_DECODED_SIZE)
                EXPECT_EQ(r.status, KESTRUVAN_ERROR_FRAME_HEADER);
            else if (size > 1 << 16)
                EXPECT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE);
            else
                EXPECT_NE(r.status, KESTRUVAN_OK) << "size " << size;
        }
    }

    // One byte short: the last token passes the size. One byte more: the
    // stream runs on into the trailer, which is not its continuation.
    const Decoded shorter = Decode(WithSize(frame, data.size() - 1), data.size());
    EXPECT_EQ(shorter.status, KESTRUVAN_ERROR_FRAME_SIZE);
    EXPECT_GE(shorter.offset, kHeader);
    EXPECT_LT(shorter.offset, frame.size() - kTrailer);
    EXPECT_NE(Decode(WithSize(frame, data.size() + 1), data.size() + 1).status, KESTRUVAN_OK);
    EXPECT_EQ(Decode(WithSize(frame, KESTRUVAN_MAX_DECODED_SIZE + 1), 1 << 16).status,
              KESTRUVAN_ERROR_FRAME_HEADER);
}

// Frame streams that break a rule, in a header that is right: the stream
// check's statuses, at the token's offset in the frame.
TEST(FrameDamage, ABadTokenIsReportedWithTheStreamChecksStatus)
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
        Bytes frame = Cat(Bytes(kHeader, 0), c.stream, Bytes(kTrailer, 0));
        std::copy(std::begin(KESTRUVAN_FRAME_MAGIC), std::end(KESTRUVAN_FRAME_MAGIC), frame.begin());
        frame[4] = 1;
        frame = WithSize(frame, c.size);
        const Decoded r = Decode(frame, 64);
        EXPECT_EQ(r.status, c.status) << Describe(r.status);
        EXPECT_EQ(r.offset, kHeader + c.offset);
        if (c.status != KESTRUVAN_ERROR_CHECKSUM) {
            const Sized s = DecodedSize(frame);
            EXPECT_EQ(s.status, c.status);
            EXPECT_EQ(s.offset, kHeader + c.offset);
        }
    }
}

// Bytes after the last frame that are not a frame, at their offset; the
// start of a magic number is a frame cut short.
TEST(FrameDamage, TrailingBytesAreRefusedAtTheirOffset)
{
    const Bytes frame = Frame(testgen::TextLike(1000, 13));
    const struct {
        Bytes tail;
        int status;
        size_t offset;  // from the end of the frame
    } cases[] = {
        {{0x00}, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
        {{'x', 'y', 'z', 'z', 'y'}, KESTRUVAN_ERROR_NOT_A_FRAME, 0},
        {{0x4B}, KESTRUVAN_ERROR_FRAME_TRUNCATED, 1},
        {{0x4B, 0xB5, 0x2F, 0xD1, 0x01}, KESTRUVAN_ERROR_FRAME_TRUNCATED, 5},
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
    EXPECT_EQ(Decode(Bytes{}, 0).status, KESTRUVAN_ERROR_FRAME_TRUNCATED);
}

// Frames of random well-formed streams (every token kind, empty runs,
// overlapping matches), whole, concatenated, cut and with bytes changed: the
// library gives the simple reader's verdict, offset and bytes, in a dst of
// exactly the stated size, a byte less and more.
TEST(FrameAgainstSimpleReader, AgreesOnGeneratedAndDamagedFrames)
{
    std::mt19937_64 rng(2024);
    size_t refused = 0;
    for (int i = 0; i < 3100; i++) {
        // The last few are long enough for the decoder's block loop, which
        // runs only well inside both buffers.
        const size_t tokens = i < 3000 ? 1 + rng() % 60 : 20000;
        Bytes frames = Wrap(testgen::RandomStream(tokens, testgen::Mix(i)));
        if (i % 3 == 0)
            frames = Cat(frames, Wrap(testgen::RandomStream(rng() % 20, testgen::Mix(i + 5000))));
        switch (i % 4) {
        case 1:  // a byte changed
            frames[rng() % frames.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 2:  // cut
            frames.resize(rng() % frames.size());
            break;
        case 3:  // a byte changed in the stream, and the header made to agree
            if (frames.size() > kHeader + kTrailer)
                frames[kHeader + rng() % (frames.size() - kHeader - kTrailer)] ^= static_cast<uint8_t>(1 << (rng() % 8));
            break;
        }
        Block in(frames);
        std::vector<uint8_t> walked;
        const simple::FrameVerdict walk = simple::DecodeFrames(in.data(), frames.size(), UINT64_MAX, false, &walked);
        const Sized sized = DecodedSize(frames);
        ASSERT_EQ(sized.status, walk.status) << "case " << i;
        ASSERT_EQ(sized.offset, walk.errorOffset) << "case " << i;
        ASSERT_EQ(sized.size, walk.decodedSize) << "case " << i;

        const size_t stated = walk.status == KESTRUVAN_OK ? static_cast<size_t>(walk.decodedSize) : 1 << 18;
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
    EXPECT_GT(refused, 5000u);
}

// The seeds of the frame fuzz target (fuzz/corpus/frame/), made here so that
// each says what it is: KESTRUVAN_WRITE_SEEDS=1 writes them afresh.
std::vector<std::pair<std::string, Bytes>> FuzzSeeds()
{
    Bytes abcd;
    for (int i = 0; i < 10; i++)
        abcd.insert(abcd.end(), {'a', 'b', 'c', 'd'});
    const Bytes text = Frame(testgen::TextLike(1500, 1));
    Bytes badChecksum = text;
    badChecksum.back() ^= 0x40;
    return {
        {"empty", Frame({})},
        {"abcd_x10", Frame(abcd)},
        {"text_1500", text},
        {"literals_200", Frame(testgen::RandomBytes(200, 256, 2))},
        {"periodic_overlaps", Frame(testgen::Periodic(600, 19, 3))},
        {"every_token_kind", Wrap(testgen::RandomStream(40, 4))},
        {"long_stream", Wrap(testgen::RandomStream(3000, 7))},  // long enough for the block loop
        {"three_frames", Cat(Frame(testgen::TextLike(300, 5)), Frame({}), Frame(testgen::Periodic(100, 8, 6)))},
        {"bad_checksum", badChecksum},
        {"cut_in_stream", Bytes(text.begin(), text.begin() + text.size() / 2)},
        {"trailing_bytes", Cat(Frame(abcd), Bytes{'x', 'y'})},
    };
}

TEST(FrameFuzzSeeds, AreTheCommittedOnes)
{
    const std::filesystem::path dir = std::filesystem::path(KESTRUVAN_SOURCE_DIR) / "fuzz" / "corpus" / "frame";
    const bool write = std::getenv("KESTRUVAN_WRITE_SEEDS") != nullptr;
    if (write)
        std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : FuzzSeeds()) {
        if (write)
            testkit::WriteBytes(dir / name, bytes);
        EXPECT_TRUE(testkit::ReadBytes(dir / name) == bytes) << name << " differs from what the test makes";
    }
}

// ---------------------------------------------------------------------------
// Damage over real files: every single-bit flip and every truncation (larger
// files in frame_damage_slow_test)

TEST(FrameDamageRealFiles, EveryFlipAndTruncationOfSmallFilesIsRefused)
{
    if (testkit::DamageFiles({"/etc/services", "/usr/share/common-licenses/GPL-3", "/bin/ls"}, 16 * 1024).files == 0)
        GTEST_SKIP() << "none of the files is here";
}

}  // namespace
