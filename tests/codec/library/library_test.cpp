// The library surface: round trips through it, its refusals, and the checked
// decoder's promise to stay inside the buffers it is given. Every buffer here
// is allocated with exactly the size passed, so that AddressSanitizer reports
// a single byte read or written outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"
#include "bytes.h"
#include "simple_decoder.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

using testkit::Block;

struct SafeResult {
    int status;
    size_t decodedSize;
    size_t errorOffset;
    Bytes data;  // the decoded bytes on success
};

SafeResult DecodeSafe(const Bytes& stream, size_t capacity)
{
    Block in(stream);
    Block out(capacity);
    SafeResult r{};
    r.decodedSize = r.errorOffset = 12345;
    r.status = Kestruvan_DecompressSafe(out.data(), capacity, in.data(), stream.size(), &r.decodedSize,
                                        &r.errorOffset);
    if (r.status == KESTRUVAN_OK)
        r.data = out.Prefix(r.decodedSize);
    return r;
}

Bytes CompressSafe(const Bytes& data)
{
    Block in(data);
    const size_t bound = Kestruvan_CompressBound(data.size());
    Block out(bound);
    size_t packed = 12345;
    EXPECT_EQ(Kestruvan_Compress(out.data(), bound, in.data(), data.size(), &packed), KESTRUVAN_OK);
    EXPECT_LE(packed, bound);
    return out.Prefix(packed);
}

// Bytes the token at src[pos] occupies, by the nibble rules.
size_t TokenBytes(const Bytes& src, size_t pos)
{
    return kestruvan::TokenBytes(src[pos]);
}

size_t SimpleSize(const Bytes& stream, size_t prefix)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(simple::Decode(stream.data(), prefix, &out));
    return out.size();
}

TEST(LibraryCompressBound, IsAllLiteralRunsAndZeroBeyondTheLimit)
{
    const struct {
        size_t n, bound;
    } cases[] = {
        {0, 0},
        {1, 2},
        {15, 16},
        {16, 18},
        {30, 32},
        {31, 34},
        {KESTRUVAN_MAX_DECODED_SIZE, KESTRUVAN_MAX_DECODED_SIZE + KESTRUVAN_MAX_DECODED_SIZE / 15 + 1},
        {KESTRUVAN_MAX_DECODED_SIZE + 1, 0},
        {SIZE_MAX, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Kestruvan_CompressBound(c.n), c.bound) << "n = " << c.n;
}

// Inputs of many shapes, compressed into a buffer of exactly the bound and
// decoded into a buffer of exactly the decoded size.
TEST(LibraryRoundTrip, RestoresEveryInputInExactlySizedBuffers)
{
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {0, 1, 2, 15, 16, 33, 34, 35, 60, 100, 257})
        inputs.push_back({"random " + std::to_string(n), testgen::RandomBytes(n, 4, n)});
    for (size_t n : {34, 200, 5000, 70000})
        inputs.push_back({"text " + std::to_string(n), testgen::TextLike(n, n)});
    for (size_t period : {1, 3, 8, 13, 24, 100})
        inputs.push_back({"periodic " + std::to_string(period), testgen::Periodic(3000, period, period)});
    inputs.push_back({"incompressible", testgen::RandomBytes(20000, 256, 7)});
    inputs.push_back({"text, 1 MiB", testgen::TextLike(1 << 20, 99)});

    for (const auto& [name, data] : inputs) {
        SCOPED_TRACE(name);
        const Bytes packed = CompressSafe(data);
        const SafeResult r = DecodeSafe(packed, data.size());
        ASSERT_EQ(r.status, KESTRUVAN_OK) << Kestruvan_StatusText(r.status) << " at " << r.errorOffset;
        EXPECT_EQ(r.decodedSize, data.size());
        EXPECT_TRUE(r.data == data);
    }
}

// Only dst[0..size) is written: the bytes after the stream or the frame in
// a roomy buffer stay as they were, at every level and parse, in the one
// block and in blocks stored because tokens would not be smaller. The ends of
// inputs are where fixed-width stores would leave their tails.
TEST(LibraryCompress, WritesNothingAfterWhatItReports)
{
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (size_t n : {1, 17, 41, 100, 300, 333, 1000, 4099})
        inputs.push_back({"text " + std::to_string(n), testgen::TextLike(n, 40 + n)});
    for (size_t n : {5, 300, 5000})
        inputs.push_back({"random " + std::to_string(n), testgen::RandomBytes(n, 256, n)});
    for (size_t period : {2, 7, 24})
        inputs.push_back({"periodic " + std::to_string(period), testgen::Periodic(777, period, period)});
    /* A repeat, then a few literals: the last stores reach furthest. */
    for (size_t tail : {0, 1, 3, 6, 9, 14}) {
        const std::string text = "hello hello hello hello hello hello " + std::string("world, again").substr(0, tail);
        inputs.push_back({"repeat, then " + std::to_string(tail) + " literals", Bytes(text.begin(), text.end())});
        Bytes longer = testgen::TextLike(2000, tail);
        longer.insert(longer.end(), longer.begin() + 700, longer.begin() + 740);
        longer.insert(longer.end(), text.end() - static_cast<std::ptrdiff_t>(tail), text.end());
        inputs.push_back({"text, a far repeat, then " + std::to_string(tail) + " literals", longer});
    }
    Bytes mixed = testgen::TextLike(3000, 41);
    const Bytes noise = testgen::RandomBytes(3000, 256, 42);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    inputs.push_back({"text, then noise", mixed});
    constexpr size_t kSlack = 4096;
    constexpr uint8_t kMark = 0xA5;

    for (const auto& [name, data] : inputs) {
        for (int level = KESTRUVAN_LEVEL_PARSE; level <= KESTRUVAN_LEVEL_MAX; level++) {
            for (int parse : {KESTRUVAN_PARSE_DEFINITION, KESTRUVAN_PARSE_SMALLEST, KESTRUVAN_PARSE_BALANCED}) {
                if (level != KESTRUVAN_LEVEL_PARSE && parse != KESTRUVAN_PARSE_DEFINITION)
                    continue;
                SCOPED_TRACE(name + ", level " + std::to_string(level) + ", parse " + std::to_string(parse));
                Kestruvan_CompressOptions options{};
                options.level = level;
                options.parse = parse;
                options.threads = 1;
                Bytes out(Kestruvan_CompressBound(data.size()) + kSlack, kMark);
                size_t size = 0;
                ASSERT_EQ(Kestruvan_CompressWithOptions(out.data(), out.size(), data.data(), data.size(), &options,
                                                        &size),
                          KESTRUVAN_OK);
                EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(size), out.end(), kMark),
                          static_cast<std::ptrdiff_t>(out.size() - size));

                options.blockSize = 1024;
                Bytes frame(Kestruvan_FrameBound(data.size()) + kSlack, kMark);
                ASSERT_EQ(Kestruvan_CompressFrame(frame.data(), frame.size(), data.data(), data.size(), &options,
                                                  &size),
                          KESTRUVAN_OK);
                EXPECT_EQ(std::count(frame.begin() + static_cast<std::ptrdiff_t>(size), frame.end(), kMark),
                          static_cast<std::ptrdiff_t>(frame.size() - size));
            }
        }
    }
}

// The library writes the console program's stream; the reference finder
// searches every window in turn, so it is held to small inputs.
TEST(LibraryCompress, WritesTheStreamOfTheSlidingWindowFinder)
{
    const Bytes inputs[] = {testgen::TextLike(3000, 1), testgen::Periodic(2000, 17, 2),
                            testgen::RandomBytes(2500, 3, 3), Bytes(40, 'x')};
    for (const Bytes& data : inputs) {
        std::vector<uint8_t> expected(Kestruvan_CompressBound(data.size()));
        expected.resize(CompressWithFinder(expected.data(), data.data(), static_cast<uint32_t>(data.size()),
                                           SlidingWindowMatchFinder, nullptr, nullptr));
        EXPECT_TRUE(CompressSafe(data) == expected) << data.size() << " bytes";
    }
}

TEST(LibraryCompress, RefusesOversizedInputsAndShortBuffers)
{
    // Refused before anything is read: src points at one byte.
    uint8_t one = 0;
    size_t packed = 12345;
    EXPECT_EQ(Kestruvan_Compress(nullptr, 0, &one, KESTRUVAN_MAX_DECODED_SIZE + 1, &packed),
              KESTRUVAN_ERROR_INPUT_TOO_LARGE);
    EXPECT_EQ(packed, 0u);

    for (size_t n : {1, 15, 16, 100, 4000}) {
        const Bytes data = testgen::TextLike(n, n);
        Block in(data);
        const size_t bound = Kestruvan_CompressBound(n);
        for (size_t capacity : {size_t{0}, bound / 2, bound - 1}) {
            Block out(capacity);
            packed = 12345;
            EXPECT_EQ(Kestruvan_Compress(out.data(), capacity, in.data(), n, &packed), KESTRUVAN_ERROR_DST_TOO_SMALL)
                << n << " bytes into " << capacity;
            EXPECT_EQ(packed, 0u);
            EXPECT_TRUE(out.AllFill());
        }
    }

    packed = 12345;
    EXPECT_EQ(Kestruvan_Compress(nullptr, 0, nullptr, 0, &packed), KESTRUVAN_OK);
    EXPECT_EQ(packed, 0u);
}

// Every broken stream of the table whose fault is the stream's own, decoded
// with more room than it can fill.
TEST(LibraryDecompressSafe, ReportsEachMalformedStreamWithTheOffsetOfTheTokenAtFault)
{
    for (const testkit::BrokenStream& c : testkit::BrokenStreams()) {
        if (c.limit != testkit::kNoLimit)
            continue;
        SCOPED_TRACE(c.name);
        const SafeResult r = DecodeSafe(c.stream, std::max<size_t>(1000, 12 * c.stream.size()));
        EXPECT_EQ(r.status, c.status) << Kestruvan_StatusText(r.status);
        EXPECT_EQ(r.errorOffset, c.offset);
        EXPECT_EQ(r.decodedSize, 0u);
    }
}

// Every capacity from 0 to the decoded size + 24: below the decoded size the
// stream is refused with the offset of the first token that does not fit;
// from it on the data comes out exact, whichever tokens the fixed-width
// copies take and which go at their exact lengths.
TEST(LibraryDecompressSafe, TakesEveryCapacityFromZeroToDecodedSizePlus24)
{
    std::vector<std::pair<std::string, Bytes>> streams = {
        {"generated", testgen::RandomStream(300, 11)},
        {"compressed text", CompressSafe(testgen::TextLike(2500, 5))},
    };
    // The table's short streams (the long ones take the same paths at
    // every capacity but the last few KiB, which the short ones cover).
    for (const testkit::ValidStream& v : testkit::ValidStreams())
        if (v.decoded.size() <= 4096)
            streams.push_back({v.name, v.stream});
    for (const auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
        for (size_t capacity = 0; capacity <= expected.size() + 24; capacity++) {
            const SafeResult r = DecodeSafe(stream, capacity);
            if (capacity >= expected.size()) {
                ASSERT_EQ(r.status, KESTRUVAN_OK) << "capacity " << capacity;
                ASSERT_TRUE(r.data == expected) << "capacity " << capacity;
                continue;
            }
            ASSERT_EQ(r.status, KESTRUVAN_ERROR_TOO_LARGE) << "capacity " << capacity;
            ASSERT_EQ(r.decodedSize, 0u);
            ASSERT_LE(SimpleSize(stream, r.errorOffset), capacity);
            ASSERT_GT(SimpleSize(stream, r.errorOffset + TokenBytes(stream, r.errorOffset)), capacity);
        }
    }
}

// A generated stream, whole or damaged in one of three ways, by seed.
Bytes GeneratedOrDamaged(uint64_t seed)
{
    std::mt19937_64 rng(testgen::Mix(seed));
    Bytes stream = testgen::RandomStream(1 + seed % 300, seed);
    switch (seed % 4) {
    case 0:
        break;
    case 1:  // a few bytes changed
        for (int i = 0; i < 3; i++)
            stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
        break;
    case 2:  // cut anywhere
        stream.resize(rng() % (stream.size() + 1));
        break;
    default:  // bytes with no structure at all
        stream = testgen::RandomBytes(rng() % 300, 256, seed);
        break;
    }
    return stream;
}

// Against the byte-by-byte decoder on generated streams and on the same
// streams damaged: the verdicts agree, and so do the bytes. The capacity of
// 12 bytes per stream byte is more than any stream can produce, so only the
// stream's own faults are seen.
TEST(LibraryDecompressSafe, AgreesWithTheSimpleDecoderOnGeneratedAndDamagedStreams)
{
    size_t accepted = 0, refused = 0;
    for (uint64_t seed = 0; seed < 400; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes stream = GeneratedOrDamaged(seed);
        std::vector<uint8_t> expected;
        const bool ok = simple::Decode(stream.data(), stream.size(), &expected);
        const SafeResult r = DecodeSafe(stream, 12 * stream.size());
        ASSERT_EQ(r.status == KESTRUVAN_OK, ok) << Kestruvan_StatusText(r.status);
        if (ok) {
            ASSERT_TRUE(r.data == expected);
            accepted++;
        } else {
            ASSERT_NE(r.status, KESTRUVAN_ERROR_TOO_LARGE);
            // The fault lies in the token at the offset: the stream up to it is good.
            ASSERT_LT(r.errorOffset, stream.size());
            ASSERT_TRUE(simple::Decode(stream.data(), r.errorOffset, &expected));
            refused++;
        }
    }
    EXPECT_GT(accepted, 50u);
    EXPECT_GT(refused, 50u);
}

// The stream check and the checked decoder test the same rules in separate
// code: on every stream and capacity they give the same verdict, size and
// offset.
TEST(LibraryCheckStream, GivesTheVerdictOfDecompressSafe)
{
    for (uint64_t seed = 0; seed < 400; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Bytes stream = GeneratedOrDamaged(seed);
        Block in(stream);
        for (size_t capacity : {12 * stream.size(), stream.size(), stream.size() / 3}) {
            size_t size = 1, offset = 1;
            const int status = Kestruvan_CheckStream(in.data(), stream.size(), capacity, &size, &offset);
            const SafeResult r = DecodeSafe(stream, capacity);
            ASSERT_EQ(status, r.status) << "capacity " << capacity;
            ASSERT_EQ(size, r.decodedSize) << "capacity " << capacity;
            ASSERT_EQ(offset, r.errorOffset) << "capacity " << capacity;
        }
    }
}

TEST(LibraryStatusText, NamesEveryStatusApart)
{
    std::set<std::string> texts;
    for (int s = KESTRUVAN_OK; s < KESTRUVAN_STATUS_COUNT; s++)
        texts.insert(Kestruvan_StatusText(s));
    EXPECT_EQ(texts.size(), static_cast<size_t>(KESTRUVAN_STATUS_COUNT));
    EXPECT_EQ(texts.count(Kestruvan_StatusText(-1)), 0u);
    EXPECT_EQ(texts.count(Kestruvan_StatusText(KESTRUVAN_STATUS_COUNT)), 0u);
}

}  // namespace
