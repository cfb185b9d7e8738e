// Token sizes for TokenStarts come from the codec's own table: the streams it
// walks are well formed, and the offsets only pick places to cut or damage.
#include "checked_decode.h"

#include <gtest/gtest.h>

#include "internals.h"
#include "simple_decoder.h"

using namespace kestruvan;

namespace testkit {

CheckedResult CheckedDecode(const Bytes& stream, size_t capacity, uint64_t preset)
{
    const std::vector<uint8_t> in(stream);
    std::vector<uint8_t> out(capacity);
    CheckedResult r{};
    r.size = preset;
    r.offset = preset;
    r.status = DecompressChecked(out.data(), capacity, in.data(), in.size(), &r.size, &r.offset);
    if (r.status == KESTRUVAN_OK)
        r.data.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(r.size));
    return r;
}

void ExpectCheckedAgreement(const Bytes& stream, size_t capacity, uint64_t preset)
{
    uint64_t size = 1, offset = 1;
    const int status = CheckStream(stream.data(), stream.size(), capacity, &size, &offset);
    const CheckedResult r = CheckedDecode(stream, capacity, preset);
    ASSERT_EQ(r.status, status);
    ASSERT_EQ(r.size, size);
    ASSERT_EQ(r.offset, offset);
    if (status == KESTRUVAN_OK) {
        std::vector<uint8_t> expected;
        ASSERT_TRUE(simple::Decode(stream.data(), stream.size(), &expected));
        ASSERT_EQ(r.data, expected);
    }
}

std::vector<size_t> TokenStarts(const Bytes& stream)
{
    std::vector<size_t> starts;
    for (size_t pos = 0; pos < stream.size();) {
        starts.push_back(pos);
        pos += TokenBytes(stream[pos]);
    }
    return starts;
}

}  // namespace testkit
