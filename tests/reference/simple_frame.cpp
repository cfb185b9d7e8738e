/*
 * Reads a chain of frames and reports either the total decoded size or the first fault with its
 * offset. DecodeFrames checks each header, then takes the version 1 or version 2 path; both hand
 * token data to Tokens, which appends to a buffer and reports faults as offsets into the whole
 * source. Decoded bytes reach the caller's vector only after the checks that cover them. The
 * running total and the position carry over from frame to frame, so the capacity limit applies to
 * all frames together.
 */
#include "simple_frame.h"

#include <xxhash.h>

#include "kestruvan.h"

namespace simple {

namespace {

// Reads n bytes as a little-endian number. n must be at most 8, or the shift would pass the width
// of the result.
uint64_t LE(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint64_t Hash(const std::vector<uint8_t>& data)
{
    // data() of an empty vector may be null, so an empty input is hashed through a real address
    // with length 0.
    static const uint8_t kNothing = 0;
    return XXH64(data.empty() ? &kNothing : data.data(), data.size(), 0);
}

// The offset counts from the start of src, not from the start of the block or stream, so callers
// can pass it on unchanged.
struct Fault {
    int status;
    size_t offset;
};

// Decodes the tokens of src[from..end) onto *data until it holds `size`
// bytes. Returns KESTRUVAN_OK with *pos after the last token, or the fault:
// a bad token at its offset, KESTRUVAN_ERROR_FRAME_SIZE for a token passing
// the size, KESTRUVAN_ERROR_TRUNCATED for bytes that end first (at the token
// they cut, or at `end` between tokens).
Fault Tokens(const uint8_t* src, size_t from, size_t end, uint64_t size, std::vector<uint8_t>* data, size_t* pos)
{
    // Straight from the nibble table.
    static const unsigned kSize[16] = {0, 2, 3, 4, 2, 2, 3, 4, 3, 2, 3, 4, 4, 2, 3, 4};
    static const unsigned kLength[16] = {0, 4, 5, 6, 24, 8, 9, 10, 24, 12, 13, 14, 24, 16, 17, 18};
    // Distances are checked against the bytes made since this point. A token therefore cannot
    // reach back into an earlier block that is already in *data.
    const size_t start = data->size();
    size_t p = from;
    // A size of 0 reads no token and leaves *pos at `from`. A literal run of count 0 makes no data
    // but still moves p by one, so the loop cannot stall.
    while (data->size() - start < size) {
        const size_t token = p;
        const size_t made = data->size() - start;
        if (p >= end)
            return {KESTRUVAN_ERROR_TRUNCATED, end};
        const unsigned nibble = src[p] & 15;
        if (nibble == 0) {
            const size_t count = src[p] >> 4;
            // Truncation is tested before the size, so a run that breaks both rules is reported as
            // truncated.
            if (p + 1 + count > end)
                return {KESTRUVAN_ERROR_TRUNCATED, token};
            if (made + count > size)
                return {KESTRUVAN_ERROR_FRAME_SIZE, token};
            data->insert(data->end(), src + p + 1, src + p + 1 + count);
            p += 1 + count;
            continue;
        }
        const size_t length = kLength[nibble];
        if (p + kSize[nibble] > end)
            return {KESTRUVAN_ERROR_TRUNCATED, token};
        const size_t distance = LE(src + p, kSize[nibble]) >> 4;
        if (distance == 0)
            return {KESTRUVAN_ERROR_DISTANCE_ZERO, token};
        if (distance > made)
            return {KESTRUVAN_ERROR_DISTANCE_TOO_FAR, token};
        if (distance < length && distance < 8)
            return {KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, token};
        // The distance rules come first: a token with a bad distance that would also pass the size
        // gets the distance error.
        if (made + length > size)
            return {KESTRUVAN_ERROR_FRAME_SIZE, token};
        for (size_t j = 0; j < length; j++)
            data->push_back((*data)[data->size() - distance]);
        p += kSize[nibble];
    }
    *pos = p;
    return {KESTRUVAN_OK, 0};
}

}  // namespace

FrameVerdict DecodeFrames(const uint8_t* src, size_t srcLen, uint64_t capacity, bool verifyChecksums,
                          std::vector<uint8_t>* out)
{
    static const uint8_t kMagic[4] = {0x4B, 0xB5, 0x2F, 0xD1};
    out->clear();
    FrameVerdict v{};
    // Keeps faultVersion and frameEnds as they stand, so a failure still tells which frames were
    // read whole before it.
    auto fail = [&](int status, size_t offset) {
        v.status = status;
        v.errorOffset = offset;
        v.decodedSize = 0;
        return v;
    };
    uint64_t total = 0;
    size_t pos = 0;
    // The body runs at least once, so empty input fails as a truncated frame at offset 0 instead
    // of succeeding with no frames.
    do {
        const size_t frame = pos;
        const size_t left = srcLen - pos;
        v.faultVersion = 0;
        // Only the bytes present are compared: a short input with a wrong byte is not a frame,
        // while a correct but cut prefix is a truncated one.
        for (size_t i = 0; i < 4 && i < left; i++)
            if (src[pos + i] != kMagic[i])
                return fail(KESTRUVAN_ERROR_NOT_A_FRAME, frame);
        if (left < 5)
            return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
        const uint8_t version = src[pos + 4];

        if (version == 1) {
            // magic | 01 | size u64 | check | stream | XXH64 of the data
            v.faultVersion = 1;
            if (left < 14)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            const uint64_t size = LE(src + pos + 5, 8);
            // The check byte is bits 8..15 of the hash of the 13 bytes before it. A size over the
            // limit counts as a header fault too.
            if (src[pos + 13] != static_cast<uint8_t>(XXH64(src + pos, 13, 0) >> 8) || size > 0x6AF00000)
                return fail(KESTRUVAN_ERROR_FRAME_HEADER, frame);
            // While verifying, total never exceeds capacity, so the subtraction cannot wrap;
            // adding size to total instead could.
            if (verifyChecksums && size > capacity - total)
                return fail(KESTRUVAN_ERROR_TOO_LARGE, frame);
            std::vector<uint8_t> data;
            size_t end = 0;
            // A version 1 stream stores no length of its own, so its tokens are walked even
            // without verification to find where the checksum starts.
            const Fault f = Tokens(src, pos + 14, srcLen, size, &data, &end);
            // The stream runs on to the end of the input, so a cut token means a cut frame and is
            // reported at srcLen, not at the token.
            if (f.status == KESTRUVAN_ERROR_TRUNCATED)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            if (f.status != KESTRUVAN_OK)
                return fail(f.status, f.offset);
            if (srcLen - end < 8)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            if (verifyChecksums && LE(src + end, 8) != Hash(data))
                return fail(KESTRUVAN_ERROR_CHECKSUM, end);
            if (verifyChecksums)
                out->insert(out->end(), data.begin(), data.end());
            pos = end + 8;
            total += size;
            v.frameEnds.push_back(pos);
            // In a do-while loop this jumps to the condition, so a frame ending exactly at srcLen
            // finishes the loop.
            continue;
        }

        // magic | 02 | flags | block size u32 | [content size u64] | check
        if (version != 2)
            return fail(KESTRUVAN_ERROR_FRAME_HEADER, frame);
        v.faultVersion = 2;
        if (left < 6)
            return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
        const uint8_t flags = src[pos + 5];
        if (flags > 1)
            return fail(KESTRUVAN_ERROR_FRAME_HEADER, frame);
        const bool hasSize = flags == 1;
        const size_t headerSize = hasSize ? 19 : 11;
        if (left < headerSize)
            return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
        const uint64_t blockSize = LE(src + pos + 6, 4);
        // The check byte covers all header bytes before it: 18 with a content size, 10 without.
        const uint8_t check = static_cast<uint8_t>(XXH64(src + pos, headerSize - 1, 0) >> 8);
        if (src[pos + headerSize - 1] != check || blockSize < 1024 || blockSize > (1u << 30))
            return fail(KESTRUVAN_ERROR_FRAME_HEADER, frame);
        const uint64_t contentSize = hasSize ? LE(src + pos + 10, 8) : 0;
        pos += headerSize;

        // Blocks: type | decoded size u32 | stored size u32 | checksum u32 |
        // stored bytes; the end: 03 | XXH64 of the content.
        std::vector<uint8_t> content;
        // Counts the sizes the block headers declare, so it also advances when blocks are skipped
        // and content stays empty.
        uint64_t produced = 0;
        for (;;) {
            const size_t block = pos;
            if (pos >= srcLen)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            const uint8_t type = src[pos];
            // The end mark takes 9 bytes, fewer than a block header, so it is handled before the
            // 13-byte test below.
            if (type == 3) {
                if (srcLen - pos < 9)
                    return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
                // Blocks that would pass the content size are refused below, so a difference here
                // means the frame ended short.
                if (hasSize && produced != contentSize)
                    return fail(KESTRUVAN_ERROR_FRAME_SIZE, block);
                if (verifyChecksums && LE(src + pos + 1, 8) != Hash(content))
                    return fail(KESTRUVAN_ERROR_CHECKSUM, block + 1);
                pos += 9;
                break;
            }
            if (type > 3)
                return fail(KESTRUVAN_ERROR_FRAME_HEADER, block);
            if (srcLen - pos < 13)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            const uint64_t decoded = LE(src + pos + 1, 4);
            const uint64_t stored = LE(src + pos + 5, 4);
            const uint32_t checksum = static_cast<uint32_t>(LE(src + pos + 9, 4));
            bool sound = decoded >= 1 && decoded <= blockSize;
            // A literal token carries at most 15 bytes, so all-literal data costs one extra byte
            // per 15 begun: 100 decoded bytes allow 107 stored.
            if (type == 0)
                sound = sound && stored >= 1 && stored <= decoded + (decoded + 14) / 15;
            if (type == 1)
                sound = sound && stored == decoded;
            // The single stored byte is repeated to fill the decoded size.
            if (type == 2)
                sound = sound && stored == 1;
            if (!sound)
                return fail(KESTRUVAN_ERROR_FRAME_HEADER, block);
            if (hasSize && decoded > contentSize - produced)
                return fail(KESTRUVAN_ERROR_FRAME_SIZE, block);
            if (srcLen - pos - 13 < stored)
                return fail(KESTRUVAN_ERROR_FRAME_TRUNCATED, srcLen);
            const size_t data = pos + 13;
            pos = data + static_cast<size_t>(stored);
            produced += decoded;
            if (!verifyChecksums)
                continue;
            // produced already includes this block, so it is taken out again. With capacity 100,
            // total 40, produced 50 and decoded 30, the room is 100 - 40 - 20 = 40 and the block
            // fits.
            if (decoded > capacity - total - (produced - decoded))
                return fail(KESTRUVAN_ERROR_TOO_LARGE, block);
            // Seeding with the hash of the type and both sizes makes the block checksum depend on
            // its header as well as its bytes.
            const uint64_t seed = XXH64(src + block, 9, 0);
            if (static_cast<uint32_t>(XXH64(src + data, static_cast<size_t>(stored), seed)) != checksum)
                return fail(KESTRUVAN_ERROR_CHECKSUM, block);
            const size_t before = content.size();
            if (type == 1) {
                content.insert(content.end(), src + data, src + pos);
            } else if (type == 2) {
                content.insert(content.end(), static_cast<size_t>(decoded), src[data]);
            } else {
                size_t end = 0;
                const Fault f = Tokens(src, data, pos, decoded, &content, &end);
                // All the stored bytes are present here, so tokens that run out early contradict
                // the declared size and are not a truncated frame.
                if (f.status == KESTRUVAN_ERROR_TRUNCATED || f.status == KESTRUVAN_ERROR_FRAME_SIZE)
                    return fail(KESTRUVAN_ERROR_FRAME_SIZE, f.offset);
                if (f.status != KESTRUVAN_OK)
                    return fail(f.status, f.offset);
                if (end != pos)  // the tokens reach the size before the stored bytes end
                    return fail(KESTRUVAN_ERROR_FRAME_SIZE, end);
            }
            // content keeps the whole frame for the final hash, so only the part this block added
            // is passed on.
            out->insert(out->end(), content.begin() + static_cast<std::ptrdiff_t>(before), content.end());
        }
        total += produced;
        v.frameEnds.push_back(pos);
    } while (pos < srcLen);
    v.status = KESTRUVAN_OK;
    v.errorOffset = 0;
    v.decodedSize = total;
    v.faultVersion = 0;
    return v;
}

}  // namespace simple
