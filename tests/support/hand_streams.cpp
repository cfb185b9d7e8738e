// Token sizes come from the nibble table written out for the references, not
// from the codec's, so a fault in the codec's table shows in the tests.
#include "hand_streams.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internals.h"
#include "nibble_table.h"

using namespace kestruvan;

namespace testkit {

using testgen::Bytes;

Bytes LiteralRun(const Bytes& literals)
{
    Bytes out(1 + literals.size());
    out[0] = static_cast<uint8_t>(literals.size() << 4);
    std::copy(literals.begin(), literals.end(), out.begin() + 1);
    return out;
}

Bytes MatchToken(uint32_t distance, uint32_t nibble)
{
    const uint32_t value = distance * 16 + nibble;
    Bytes out;
    for (uint32_t i = 0; i < simple::kNibbleTokenSize[nibble]; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

Bytes DecodeWithExactSlack(const Bytes& stream, size_t decodedSize)
{
    Bytes in(stream.size() + KESTRUVAN_DECODE_INPUT_SLACK, 0xA5);
    std::copy(stream.begin(), stream.end(), in.begin());
    Bytes out(decodedSize + KESTRUVAN_DECODE_OUTPUT_SLACK);
    const uint64_t n = Decompress(out.data(), in.data(), stream.size());
    EXPECT_EQ(n, decodedSize);
    out.resize(n);
    return out;
}

}  // namespace testkit
