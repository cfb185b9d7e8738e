// The library's arguments: any out-parameter may be null when the caller does
// not want it, and source and destination buffers that share bytes are
// refused with an error of their own, before anything is written, rather than
// giving a stream (or data) that is not what was asked for. Buffers that only
// touch each other are not an overlap. A null buffer with a length is refused
// before any other rule, and a null buffer of length 0 is an empty one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internals.h"
#include "generators.h"

using namespace kestruvan;

namespace {

using testgen::Bytes;

const Bytes kValid = {0x40, 'a', 'b', 'c', 'd', 0x41, 0x00};  // "abcdabcd"

struct StreamCase {
    const char* what;
    Bytes stream;
    size_t capacity;
};

// The stream Kestruvan_Compress writes for `data`, into a buffer of exactly
// the bound; fails the test when it is refused.
void CompressByLibrary(const Bytes& data, Bytes* stream)
{
    stream->assign(Kestruvan_CompressBound(data.size()), 0);
    size_t size = 0;
    ASSERT_EQ(Kestruvan_Compress(stream->data(), stream->size(), data.data(), data.size(), &size), KESTRUVAN_OK);
    stream->resize(size);
}

std::vector<StreamCase> StreamCases()
{
    return {
        {"valid", kValid, 64},
        {"distance 0", {0x40, 'a', 'b', 'c', 'd', 0x01, 0x00}, 64},
        {"cut short", {0x40, 'a', 'b', 'c'}, 64},
        {"too large for the buffer", kValid, 5},
        {"empty", {}, 0},
    };
}

// With every combination of null out-parameters, each function returns what
// it returns with both, and still does its work.
TEST(LibraryNullOutParameters, DecompressSafeAndCheckStreamAcceptThem)
{
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.what);
        Bytes want(c.capacity + 1), got(c.capacity + 1);
        size_t size = 99, offset = 99;
        const int status =
            Kestruvan_DecompressSafe(want.data(), c.capacity, c.stream.data(), c.stream.size(), &size, &offset);
        for (int mask = 0; mask < 3; mask++) {
            SCOPED_TRACE(mask);
            std::fill(got.begin(), got.end(), 0);
            size_t oneSize = 99, oneOffset = 99;
            EXPECT_EQ(Kestruvan_DecompressSafe(got.data(), c.capacity, c.stream.data(), c.stream.size(),
                                               mask & 1 ? &oneSize : nullptr, mask & 2 ? &oneOffset : nullptr),
                      status);
            if (status == KESTRUVAN_OK) {
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(size), want.begin()));
            }
            if (mask & 1) {
                EXPECT_EQ(oneSize, size);
            }
            if (mask & 2) {
                EXPECT_EQ(oneOffset, offset);
            }
        }

        size_t checkSize = 99, checkOffset = 99;
        const int check =
            Kestruvan_CheckStream(c.stream.data(), c.stream.size(), c.capacity, &checkSize, &checkOffset);
        EXPECT_EQ(check, status);
        EXPECT_EQ(Kestruvan_CheckStream(c.stream.data(), c.stream.size(), c.capacity, nullptr, nullptr), check);
        EXPECT_EQ(Kestruvan_CheckStream(c.stream.data(), c.stream.size(), c.capacity, &checkSize, nullptr), check);
        EXPECT_EQ(Kestruvan_CheckStream(c.stream.data(), c.stream.size(), c.capacity, nullptr, &checkOffset), check);
    }
}

TEST(LibraryNullOutParameters, CompressAcceptsThem)
{
    const Bytes data = testgen::TextLike(20000, 7);
    Bytes want;
    ASSERT_NO_FATAL_FAILURE(CompressByLibrary(data, &want));

    Bytes got(Kestruvan_CompressBound(data.size()));
    ASSERT_EQ(Kestruvan_Compress(got.data(), got.size(), data.data(), data.size(), nullptr), KESTRUVAN_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    std::fill(got.begin(), got.end(), 0);
    ASSERT_EQ(Kestruvan_CompressWithOptions(got.data(), got.size(), data.data(), data.size(), nullptr, nullptr),
              KESTRUVAN_OK);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));

    // And on the refusals.
    EXPECT_EQ(Kestruvan_Compress(got.data(), 10, data.data(), data.size(), nullptr), KESTRUVAN_ERROR_DST_TOO_SMALL);
    EXPECT_EQ(Kestruvan_Compress(got.data(), got.size(), data.data(), KESTRUVAN_MAX_DECODED_SIZE + 1, nullptr),
              KESTRUVAN_ERROR_INPUT_TOO_LARGE);
    EXPECT_EQ(Kestruvan_Compress(got.data(), got.size(), data.data(), 0, nullptr), KESTRUVAN_OK);
}

// Placements of a source of `srcLen` bytes and a destination of `dstLen`
// bytes in one block, as offsets from its start; `overlap` tells whether they
// share a byte.
struct Placement {
    const char* what;
    size_t src;
    size_t dst;
    bool overlap;
};

std::vector<Placement> Placements(size_t srcLen, size_t dstLen)
{
    return {
        {"same start", 0, 0, true},
        {"destination starts inside the source", 0, srcLen - 1, true},
        {"source starts inside the destination", 0 + 1, 0, true},
        {"source at the destination's last byte", dstLen - 1, 0, true},
        {"source just after the destination", dstLen, 0, false},
        {"destination just after the source", 0, srcLen, false},
    };
}

// A block of `size` bytes of 0xEE with `bytes` at offset `at`.
Bytes Placed(const Bytes& bytes, size_t at, size_t size)
{
    Bytes block(at, 0xEE);
    block.insert(block.end(), bytes.begin(), bytes.end());
    block.resize(size, 0xEE);
    return block;
}

TEST(LibraryOverlap, CompressRefusesBuffersThatShareBytes)
{
    const Bytes data = testgen::TextLike(3000, 8);
    const size_t bound = Kestruvan_CompressBound(data.size());
    Bytes expected;
    ASSERT_NO_FATAL_FAILURE(CompressByLibrary(data, &expected));

    for (const Placement& p : Placements(data.size(), bound)) {
        SCOPED_TRACE(p.what);
        Bytes block = Placed(data, p.src, data.size() + bound + 16);
        const Bytes before = block;
        size_t size = 77;
        const int status = Kestruvan_Compress(block.data() + p.dst, bound, block.data() + p.src, data.size(), &size);
        if (p.overlap) {
            EXPECT_EQ(status, KESTRUVAN_ERROR_BUFFERS_OVERLAP);
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(block == before) << "a refused call wrote into the buffers";
        } else {
            ASSERT_EQ(status, KESTRUVAN_OK);
            EXPECT_TRUE(Bytes(block.data() + p.dst, block.data() + p.dst + size) == expected);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + static_cast<long>(p.src)));
        }
    }
}

TEST(LibraryOverlap, DecompressSafeRefusesBuffersThatShareBytes)
{
    const Bytes data = testgen::TextLike(3000, 9);
    Bytes stream;
    ASSERT_NO_FATAL_FAILURE(CompressByLibrary(data, &stream));
    const size_t capacity = data.size() + 100;

    for (const Placement& p : Placements(stream.size(), capacity)) {
        SCOPED_TRACE(p.what);
        Bytes block = Placed(stream, p.src, stream.size() + capacity + 16);
        const Bytes before = block;
        size_t size = 77, offset = 77;
        const int status = Kestruvan_DecompressSafe(block.data() + p.dst, capacity, block.data() + p.src,
                                                    stream.size(), &size, &offset);
        if (p.overlap) {
            EXPECT_EQ(status, KESTRUVAN_ERROR_BUFFERS_OVERLAP);
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(block == before) << "a refused call wrote into the buffers";
        } else {
            ASSERT_EQ(status, KESTRUVAN_OK);
            EXPECT_EQ(size, data.size());
            EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin() + static_cast<long>(p.dst)));
        }
    }
    // Empty buffers share no byte with anything.
    uint8_t one[8] = {};
    size_t size = 77;
    EXPECT_EQ(Kestruvan_DecompressSafe(one, sizeof one, one + 2, 0, &size, nullptr), KESTRUVAN_OK);
    EXPECT_EQ(size, 0u);
}

// A capacity of SIZE_MAX, as a caller says "enough": taken as reaching to the
// end of the address space, so a stream below dst decodes and one above it
// shares bytes with it. (Formed as a pointer, dst + SIZE_MAX would wrap.)
TEST(LibraryOverlap, ACapacityPastTheAddressSpaceReachesItsEnd)
{
    const Bytes data = testgen::TextLike(3000, 10);
    Bytes stream;
    ASSERT_NO_FATAL_FAILURE(CompressByLibrary(data, &stream));
    Bytes block(2 * stream.size() + data.size());
    std::copy(stream.begin(), stream.end(), block.begin());
    uint8_t* const dst = block.data() + stream.size();
    size_t size = 0, offset = 0;
    ASSERT_EQ(Kestruvan_DecompressSafe(dst, SIZE_MAX, block.data(), stream.size(), &size, &offset), KESTRUVAN_OK);
    EXPECT_EQ(size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dst));
    std::copy(stream.begin(), stream.end(), block.end() - static_cast<long>(stream.size()));
    EXPECT_EQ(Kestruvan_DecompressSafe(block.data(), SIZE_MAX, block.data() + block.size() - stream.size(),
                                       stream.size(), &size, &offset),
              KESTRUVAN_ERROR_BUFFERS_OVERLAP);
}

// Every entry point, with a null buffer where it takes one and a length
// behind it: the argument status, before the overlap and size rules (two null
// buffers would otherwise "overlap"), and cleared out-parameters.
TEST(LibraryNullBuffers, RefusedBeforeAnyOtherRule)
{
    uint8_t buffer[256] = {};
    const uint8_t* none = nullptr;
    uint8_t* noneOut = nullptr;
    Kestruvan_CompressOptions bad{};  // bad options too: the buffers come first
    bad.parse = 9;
    bad.level = 10;
    struct Call {
        const char* what;
        std::function<int(size_t*, size_t*)> run;
    };
    const std::vector<Call> calls = {
        {"Compress, null source", [&](size_t* a, size_t*) { return Kestruvan_Compress(buffer, sizeof buffer, none, 100, a); }},
        {"Compress, null destination", [&](size_t* a, size_t*) { return Kestruvan_Compress(noneOut, 100, buffer, 50, a); }},
        {"CompressWithOptions, both null", [&](size_t* a, size_t*) { return Kestruvan_CompressWithOptions(noneOut, 100, none, 100, nullptr, a); }},
        {"CompressWithOptions, null destination, bad options", [&](size_t* a, size_t*) { return Kestruvan_CompressWithOptions(noneOut, 1000, buffer, 50, &bad, a); }},
        {"CompressFrame, null destination, bad options", [&](size_t* a, size_t*) { return Kestruvan_CompressFrame(noneOut, 1000, buffer, 50, &bad, a); }},
        {"CompressFrame, null source", [&](size_t* a, size_t*) { return Kestruvan_CompressFrame(buffer, sizeof buffer, none, 100, nullptr, a); }},
        {"CheckStream, null source", [&](size_t* a, size_t* b) { return Kestruvan_CheckStream(none, 100, SIZE_MAX, a, b); }},
        {"DecompressSafe, null source", [&](size_t* a, size_t* b) { return Kestruvan_DecompressSafe(buffer, sizeof buffer, none, 100, a, b); }},
        {"DecompressSafe, null destination", [&](size_t* a, size_t* b) { return Kestruvan_DecompressSafe(noneOut, 100, buffer, 8, a, b); }},
        {"DecompressFrame, both null", [&](size_t* a, size_t* b) { return Kestruvan_DecompressFrame(noneOut, 100, none, 100, a, b); }},
        {"FrameDecodedSize, null source", [&](size_t* a, size_t* b) {
             uint64_t size = 77;
             const int status = Kestruvan_FrameDecodedSize(none, 100, &size, b);
             *a = static_cast<size_t>(size);
             return status;
         }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.what);
        size_t size = 77, offset = 77;
        EXPECT_EQ(c.run(&size, &offset), KESTRUVAN_ERROR_NULL_BUFFER);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(offset == 77 || offset == 0, true);
    }
    // Length 0 is an empty buffer, null or not.
    size_t size = 77;
    EXPECT_EQ(Kestruvan_Compress(buffer, sizeof buffer, none, 0, &size), KESTRUVAN_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Kestruvan_CheckStream(none, 0, SIZE_MAX, &size, nullptr), KESTRUVAN_OK);
    EXPECT_EQ(Kestruvan_DecompressSafe(noneOut, 0, none, 0, &size, nullptr), KESTRUVAN_OK);
    EXPECT_STRNE(Kestruvan_StatusText(KESTRUVAN_ERROR_NULL_BUFFER), Kestruvan_StatusText(-1));
}

}  // namespace
