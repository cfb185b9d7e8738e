// fuzz_levels.cpp - any bytes through every level and back.
//
// The input's first byte picks the level (1 to 9). The input is compressed
// through Kestruvan_CompressWithOptions from a copy with no slack into a
// buffer of exactly Kestruvan_CompressBound(size) bytes, both ending against
// an unmapped page, so the encoders' reads and writes are held to the byte.
// Nothing after the stream may be written. The stream must pass the stream
// check with the input's size, decode by the simple decoder (every rule
// checked byte by byte) and by the trusting decoder with exactly the
// documented slack, both back to the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "internals.h"
#include "guard_page.h"
#include "simple_decoder.h"
#include "trusting_decode.h"

using namespace kestruvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::GuardedRegion sourceRegion;
    static fuzz::GuardedRegion streamRegion;
    static fuzz::GuardedRegion inputRegion;
    static fuzz::GuardedRegion outputRegion;

    uint8_t* const src = sourceRegion.EndingAtGuard(size);
    if (size > 0)
        std::memcpy(src, data, size);
    const size_t bound = static_cast<size_t>(Kestruvan_CompressBound(size));
    uint8_t* const stream = streamRegion.EndingAtGuard(bound);
    constexpr uint8_t kMark = 0xA5;
    if (bound > 0)
        std::memset(stream, kMark, bound);

    Kestruvan_CompressOptions options{};
    options.level = size > 0 ? KESTRUVAN_LEVEL_MIN + data[0] % KESTRUVAN_LEVEL_MAX : KESTRUVAN_LEVEL_MIN;
    options.threads = 1;
    size_t c = 0;
    const Kestruvan_Status compressed = Kestruvan_CompressWithOptions(stream, bound, src, size, &options, &c);
    if (compressed != KESTRUVAN_OK)
        fuzz::Fail(Kestruvan_StatusText(compressed), size);
    if (c > bound)
        fuzz::Fail("the stream is longer than Kestruvan_CompressBound", size);
    for (size_t i = c; i < bound; i++)
        if (stream[i] != kMark)
            fuzz::Fail("bytes after the stream were written", size);

    uint64_t decodedSize = 0;
    uint64_t errorOffset = 0;
    const int status = CheckStream(stream, c, size, &decodedSize, &errorOffset);
    if (status != KESTRUVAN_OK)
        fuzz::Fail(Kestruvan_StatusText(status), size);
    if (decodedSize != size)
        fuzz::Fail("the stream decodes to another size than the input's", size);

    std::vector<uint8_t> simpleOut;
    if (!simple::Decode(stream, c, &simpleOut) || simpleOut.size() != size ||
        (size > 0 && std::memcmp(simpleOut.data(), data, size) != 0))
        fuzz::Fail("the simple decoder does not give back the input", size);

    uint64_t restored = 0;
    const uint8_t* const out = fuzz::DecodeAgainstGuards(inputRegion, outputRegion, stream, c, size, &restored);
    if (restored != size || (size > 0 && std::memcmp(out, data, size) != 0))
        fuzz::Fail("the stream does not decode back to the input", size);
    return 0;
}
