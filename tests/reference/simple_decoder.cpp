// The reference decoder: plain loops over the nibble table, written from the
// format's rules alone.
#include "simple_decoder.h"

#include "nibble_table.h"

namespace simple {

bool Decode(const uint8_t* src, size_t srcLen, std::vector<uint8_t>* out)
{
    out->clear();
    size_t pos = 0;
    while (pos < srcLen) {
        const unsigned nibble = src[pos] & 15;
        if (nibble == 0) {
            const size_t count = src[pos] >> 4;
            // The count excludes the token byte itself, so a count of 15 needs 16 bytes.
            if (pos + 1 + count > srcLen)
                return false;
            out->insert(out->end(), src + pos + 1, src + pos + 1 + count);
            pos += 1 + count;
            continue;
        }
        const size_t size = kNibbleTokenSize[nibble];
        const size_t length = kNibbleMatchLength[nibble];
        if (pos + size > srcLen)
            return false;
        uint64_t value = 0;
        for (size_t i = 0; i < size; i++)
            value |= uint64_t{src[pos + i]} << (8 * i);
        // The token is little-endian with the nibble in its low 4 bits: bytes 41 00 give nibble 1,
        // length 4 and distance 4.
        const size_t distance = value >> 4;
        if (distance == 0 || distance > out->size())
            return false;
        if (distance < length && distance < 8)
            return false;
        // The output grows with each byte, so the source index moves along too, and a distance of
        // 8 with length 24 repeats the last 8 bytes three times.
        for (size_t j = 0; j < length; j++)
            out->push_back((*out)[out->size() - distance]);
        pos += size;
    }
    return true;
}

}  // namespace simple
