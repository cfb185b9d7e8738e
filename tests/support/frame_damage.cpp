/*
 * Builds frames of both versions around given data and checks by exhaustive damage what the frame
 * decoder refuses. DamageFiles drives it: each file slice is framed twice, Sweep decodes every
 * one-bit flip and every shorter prefix of the frame, and the counts are printed per slice and
 * summed per version. The version 1 frame is put together by hand here, while version 2 comes from
 * the library. Sweep reports failures without stopping, so one run can list many of them.
 */
#include "frame_damage.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestruvan.h"
#include "test_files.h"

namespace testkit {

namespace {

// Stores the low n bytes of v from index at, least significant first; the room must exist already.
// A size of 300 in 8 bytes becomes 2C 01 and six zeros.
void PutLE(Bytes& b, size_t at, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An empty vector may hand out a null pointer, so a valid address goes in with length 0.
uint64_t Xxh64(const Bytes& b)
{
    return XXH64(b.empty() ? "" : static_cast<const void*>(b.data()), b.size(), 0);
}

// The frame in a heap block of exactly its size, so that AddressSanitizer
// sees a byte read past it.
struct Exact {
    std::vector<uint8_t> storage;
    explicit Exact(const uint8_t* p, size_t n) : storage(p, p + n) { storage.shrink_to_fit(); }
};

// Where in a frame a flip lands: the header, or past it.
DamageCount Sweep(const std::string& name, const Bytes& data, Bytes frame, size_t headerSize, bool blocksCatchAll)
{
    DamageCount count;
    const size_t frameSize = frame.size();
    // The frame is this function's own copy, so flipping bits in place leaves the caller's alone.
    // Spare capacity is given up because it could hide a read past the end.
    frame.shrink_to_fit();
    std::vector<uint8_t> out(data.size() + 64);
    for (size_t at = 0; at < frameSize; at++) {
        for (int bit = 0; bit < 8; bit++) {
            frame[at] ^= static_cast<uint8_t>(1 << bit);
            size_t size = 0;
            size_t offset = 0;
            const int status =
                Kestruvan_DecompressFrame(out.data(), out.size(), frame.data(), frameSize, &size, &offset);
            // The same XOR puts the bit back before the loop can skip ahead, so each flip is tried
            // alone and the truncations below start from the intact frame.
            frame[at] ^= static_cast<uint8_t>(1 << bit);
            count.flips++;
            if (status != KESTRUVAN_OK)
                continue;
            // Comparing the sizes first keeps memcmp within data.
            const bool same = size == data.size() && std::memcmp(out.data(), data.data(), size) == 0;
            // An accepted flip may pass only on one side of headerSize. With blocksCatchAll that
            // is the header: if it has 11 bytes, a flip in byte 5 is counted and one in byte 12
            // fails. Without it the sides swap: with 14 bytes, byte 20 is counted and byte 5
            // fails.
            if (same && (at < headerSize) == blocksCatchAll)
                count.sameData++;
            else
                ADD_FAILURE() << name << ": a flip of byte " << at << " bit " << bit << " is accepted"
                              << (same ? " (with the same data, where a checksum should refuse it)"
                                       : " with other bytes");
        }
    }
    for (size_t length = 0; length < frameSize; length++) {
        const Exact cut(frame.data(), length);
        size_t size = 0;
        size_t offset = 0;
        const int status =
            Kestruvan_DecompressFrame(out.data(), out.size(), cut.storage.data(), length, &size, &offset);
        count.truncations++;
        EXPECT_EQ(status, KESTRUVAN_ERROR_FRAME_TRUNCATED) << name << " cut to " << length << " bytes";
        EXPECT_EQ(offset, length);
    }
    return count;
}

// Call it once per file and version, since it also counts the file.
void Add(DamageCount& total, const DamageCount& c)
{
    total.files++;
    total.flips += c.flips;
    total.truncations += c.truncations;
    total.sameData += c.sameData;
}

void Print(const char* name, const char* version, size_t bytes, const DamageCount& c)
{
    std::printf("%-32s %s %7zu bytes: %8zu flips (%4zu to the same data), %6zu truncations\n", name, version,
                bytes, c.flips, c.sameData, c.truncations);
}

}  // namespace

Bytes FrameV2(const Bytes& data, size_t blockSize)
{
    Kestruvan_CompressOptions options{};
    options.blockSize = blockSize;
    Bytes frame(Kestruvan_FrameBound(data.size()));
    size_t size = 0;
    const int status = Kestruvan_CompressFrame(frame.data(), frame.size(), data.empty() ? nullptr : data.data(),
                                               data.size(), &options, &size);
    EXPECT_EQ(status, KESTRUVAN_OK) << Kestruvan_StatusText(status);
    frame.resize(size);
    return frame;
}

Bytes FrameV1OfStream(const Bytes& stream, const Bytes& data)
{
    // Bytes 0 to 4 are fixed, 5 to 12 hold the size, 13 the header check, the stream starts at 14
    // and the last 8 bytes hold the content hash. Zeros keep those places until they are filled
    // in.
    Bytes frame = Cat(Bytes{0x4B, 0xB5, 0x2F, 0xD1, 0x01}, Bytes(9, 0), stream, Bytes(8, 0));
    PutLE(frame, 5, data.size(), 8);
    // The check is the second lowest byte of a hash over bytes 0 to 12, so the size has to be in
    // place first.
    frame[13] = static_cast<uint8_t>(XXH64(frame.data(), 13, 0) >> 8);
    PutLE(frame, frame.size() - 8, Xxh64(data), 8);
    return frame;
}

Bytes FrameV1(const Bytes& data)
{
    Bytes stream(Kestruvan_CompressBound(data.size()));
    size_t size = 0;
    EXPECT_EQ(Kestruvan_Compress(stream.data(), stream.size(), data.empty() ? nullptr : data.data(), data.size(),
                                 &size),
              KESTRUVAN_OK);
    stream.resize(size);
    return FrameV1OfStream(stream, data);
}

DamageCounts DamageFiles(std::initializer_list<const char*> paths, size_t size, size_t blockSize)
{
    DamageCounts total;
    for (const auto& slice : FileSlices(paths, size)) {
        const Bytes v2 = FrameV2(slice.data, blockSize);
        // Bit 0 of byte 5 tells a 19-byte header from an 11-byte one. With the wrong length, Sweep
        // would judge a flip by the rule for the other side. The size test keeps the index inside
        // the frame.
        const size_t v2Header = v2.size() > 5 && (v2[5] & 1) != 0 ? 19 : 11;
        const DamageCount c2 = Sweep(slice.name + " v2", slice.data, v2, v2Header, true);
        // Five fixed bytes, 8 of size and 1 of check make the 14-byte header.
        const DamageCount c1 = Sweep(slice.name + " v1", slice.data, FrameV1(slice.data), 14, false);
        Print(slice.name.c_str(), "v2", slice.data.size(), c2);
        Print(slice.name.c_str(), "v1", slice.data.size(), c1);
        Add(total.v2, c2);
        Add(total.v1, c1);
    }
    // A total has no slice size of its own, so 0 is printed.
    Print("total", "v2", 0, total.v2);
    Print("total", "v1", 0, total.v1);
    ::testing::Test::RecordProperty("v2_flips", std::to_string(total.v2.flips));
    ::testing::Test::RecordProperty("v2_truncations", std::to_string(total.v2.truncations));
    ::testing::Test::RecordProperty("v2_same_data", std::to_string(total.v2.sameData));
    ::testing::Test::RecordProperty("v1_flips", std::to_string(total.v1.flips));
    ::testing::Test::RecordProperty("v1_same_data", std::to_string(total.v1.sameData));
    return total;
}

}  // namespace testkit
