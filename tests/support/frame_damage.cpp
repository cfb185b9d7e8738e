#include "frame_damage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kestruvan_Lumbrel.h"
#include "format/tokens.h"
#include "test_files.h"

using namespace kestruvan;

namespace testkit {

namespace {

using testgen::Bytes;

// The frame in a heap block of exactly its size, so that AddressSanitizer
// sees a byte read past it.
struct Exact {
    std::vector<uint8_t> storage;
    explicit Exact(const uint8_t* p, size_t n) : storage(p, p + n) { storage.shrink_to_fit(); }
};

DamageCount DamageOne(const std::string& name, const Bytes& data)
{
    DamageCount count;
    std::vector<uint8_t> frame(Kestruvan_FrameBound(data.size()));
    size_t frameSize = 0;
    EXPECT_EQ(Kestruvan_CompressFrame(frame.data(), frame.size(), data.data(), data.size(), nullptr, &frameSize),
              KESTRUVAN_OK);
    frame.resize(frameSize);
    frame.shrink_to_fit();
    std::vector<uint8_t> out(data.size() + 64);
    const size_t streamEnd = frameSize - KESTRUVAN_FRAME_TRAILER_SIZE;

    for (size_t at = 0; at < frameSize; at++) {
        for (int bit = 0; bit < 8; bit++) {
            frame[at] ^= static_cast<uint8_t>(1 << bit);
            size_t size = 0;
            size_t offset = 0;
            const int status =
                Kestruvan_DecompressFrame(out.data(), out.size(), frame.data(), frameSize, &size, &offset);
            frame[at] ^= static_cast<uint8_t>(1 << bit);
            count.flips++;
            if (status != KESTRUVAN_OK)
                continue;
            if (size == data.size() && std::memcmp(out.data(), data.data(), size) == 0 &&
                at >= KESTRUVAN_FRAME_HEADER_SIZE && at < streamEnd)
                count.sameData++;
            else
                ADD_FAILURE() << name << ": a flip of byte " << at << " bit " << bit
                              << " is accepted with other bytes";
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

}  // namespace

DamageCount DamageFiles(std::initializer_list<const char*> paths, size_t size)
{
    DamageCount total;
    for (const auto& slice : FileSlices(paths, size)) {
        const DamageCount c = DamageOne(slice.name, slice.data);
        std::printf("%-34s %7zu bytes: %8zu flips (%4zu to the same data), %6zu truncations\n",
                    slice.name.c_str(), slice.data.size(), c.flips, c.sameData, c.truncations);
        total.files++;
        total.flips += c.flips;
        total.truncations += c.truncations;
        total.sameData += c.sameData;
    }
    std::printf("%-34s %7s        %8zu flips (%4zu to the same data), %6zu truncations\n", "total", "",
                total.flips, total.sameData, total.truncations);
    ::testing::Test::RecordProperty("flips", std::to_string(total.flips));
    ::testing::Test::RecordProperty("truncations", std::to_string(total.truncations));
    ::testing::Test::RecordProperty("same_data", std::to_string(total.sameData));
    return total;
}

}  // namespace testkit
