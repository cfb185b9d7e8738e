#include "simple_frame.h"

#include <xxhash.h>

#include "Kestruvan_Lumbrel.h"
#include "format/tokens.h"

using namespace kestruvan;

namespace simple {

namespace {

uint64_t LE(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

FrameVerdict DecodeFrames(const uint8_t* src, size_t srcLen, uint64_t capacity, bool verifyChecksums,
                          std::vector<uint8_t>* out)
{
    static const uint8_t kMagic[4] = {0x4B, 0xB5, 0x2F, 0xD1};
    // Straight from the nibble table.
    static const unsigned kSize[16] = {0, 2, 3, 4, 2, 2, 3, 4, 3, 2, 3, 4, 4, 2, 3, 4};
    static const unsigned kLength[16] = {0, 4, 5, 6, 24, 8, 9, 10, 24, 12, 13, 14, 24, 16, 17, 18};

    out->clear();
    uint64_t total = 0;
    size_t pos = 0;
    do {
        const size_t frame = pos;
        for (size_t i = 0; i < 4 && pos + i < srcLen; i++)
            if (src[pos + i] != kMagic[i])
                return {KESTRUVAN_ERROR_NOT_A_FRAME, frame, 0};
        if (srcLen - pos < 14)
            return {KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen, 0};
        const uint64_t size = LE(src + pos + 5, 8);
        const uint8_t check = static_cast<uint8_t>(XXH64(src + pos, 13, 0) >> 8);
        if (src[pos + 4] != 1 || src[pos + 13] != check || size > 0x6AF00000)
            return {KESTRUVAN_ERROR_FRAME_HEADER, frame, 0};
        if (verifyChecksums && size > capacity - total)
            return {KESTRUVAN_ERROR_TOO_LARGE, frame, 0};
        pos += 14;

        // The frame's data, one byte at a time.
        std::vector<uint8_t> data;
        while (data.size() < size) {
            const size_t token = pos;
            if (pos >= srcLen)
                return {KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen, 0};
            const unsigned nibble = src[pos] & 15;
            if (nibble == 0) {
                const size_t count = src[pos] >> 4;
                if (pos + 1 + count > srcLen)
                    return {KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen, 0};
                if (data.size() + count > size)
                    return {KESTRUVAN_ERROR_FRAME_SIZE, token, 0};
                data.insert(data.end(), src + pos + 1, src + pos + 1 + count);
                pos += 1 + count;
                continue;
            }
            const size_t length = kLength[nibble];
            if (pos + kSize[nibble] > srcLen)
                return {KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen, 0};
            const size_t distance = LE(src + pos, kSize[nibble]) >> 4;
            if (distance == 0)
                return {KESTRUVAN_ERROR_DISTANCE_ZERO, token, 0};
            if (distance > data.size())
                return {KESTRUVAN_ERROR_DISTANCE_TOO_FAR, token, 0};
            if (distance < length && distance < 8)
                return {KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, token, 0};
            if (data.size() + length > size)
                return {KESTRUVAN_ERROR_FRAME_SIZE, token, 0};
            for (size_t j = 0; j < length; j++)
                data.push_back(data[data.size() - distance]);
            pos += kSize[nibble];
        }

        if (srcLen - pos < 8)
            return {KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen, 0};
        static const uint8_t kNothing = 0;
        if (verifyChecksums && LE(src + pos, 8) != XXH64(data.empty() ? &kNothing : data.data(), data.size(), 0))
            return {KESTRUVAN_ERROR_CHECKSUM, pos, 0};
        pos += 8;
        out->insert(out->end(), data.begin(), data.end());
        total += size;
    } while (pos < srcLen);
    return {KESTRUVAN_OK, 0, total};
}

}  // namespace simple
