// fuzz_round_trip.cpp - any bytes through the encoder and back.
//
// The input is compressed with the indexed finder into a buffer of exactly
// Kestruvan_CompressBound(size) bytes, read from a copy with no slack at all:
// both end against an unmapped page, so the bound and the encoder's reads
// are held to the byte. The stream must pass the check with the input's size,
// and decode, with exactly the documented slack, back to the input. Inputs of
// up to 512 bytes are compressed with the sliding-window finder as well, whose stream
// must be the same byte for byte. The input's first byte picks the parse (the
// default, the smallest or the balanced one), so each is fuzzed.
#include <cstdint>
#include <cstring>

#include "internals.h"
#include "guard_page.h"
#include "trusting_decode.h"

using namespace kestruvan;

namespace {

/* The sliding-window finder makes up to 28 searches per position, each of
 * which clears a 64 KiB table: about 0.1 ms a position with the sanitizers
 * and the fuzzer's instrumentation, so 4 KiB of data would take half a
 * second. Up to 512 bytes it costs about what the rest of the round trip of
 * a typical input does. */
constexpr size_t kSlidingWindowMaxInput = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::GuardedRegion sourceRegion;
    static fuzz::GuardedRegion streamRegion;
    static fuzz::GuardedRegion slidingRegion;
    static fuzz::GuardedRegion inputRegion;
    static fuzz::GuardedRegion outputRegion;

    const uint32_t n = static_cast<uint32_t>(size);
    uint8_t* const src = sourceRegion.EndingAtGuard(size);
    if (size > 0)
        std::memcpy(src, data, size);

    const size_t bound = static_cast<size_t>(Kestruvan_CompressBound(size));
    uint8_t* const stream = streamRegion.EndingAtGuard(bound);
    /* The input's first byte picks the parse: the default one, the smallest
     * or the balanced one. */
    const unsigned parse = size > 0 ? data[0] % 3 : 0;
    uint32_t c = 0;
    if (parse == 0) {
        MatchIndex* const index = BuildMatchIndex(src, n, 1, nullptr, nullptr);
        if (index == nullptr)
            fuzz::Fail("BuildMatchIndex found no memory", size);
        c = CompressWithFinder(stream, src, n, IndexedMatchFinder, index, nullptr);
        FreeMatchIndex(index);
    } else if (CompressOptimal(stream, src, n, parse == 1 ? KESTRUVAN_PRICES_SMALLEST : KESTRUVAN_PRICES_BALANCED,
                               1, nullptr, nullptr, &c) != KESTRUVAN_OK) {
        fuzz::Fail("CompressOptimal found no memory", size);
    }
    if (c > bound)
        fuzz::Fail("the stream is longer than Kestruvan_CompressBound", size);

    if (parse == 0 && size <= kSlidingWindowMaxInput) {
        uint8_t* const sliding = slidingRegion.EndingAtGuard(bound);
        const uint32_t s = CompressWithFinder(sliding, src, n, SlidingWindowMatchFinder, nullptr, nullptr);
        if (s != c || (c > 0 && std::memcmp(sliding, stream, c) != 0))
            fuzz::Fail("the indexed and the sliding-window finders give different streams", size);
    }

    uint64_t decodedSize = 0;
    uint64_t errorOffset = 0;
    const int status = CheckStream(stream, c, size, &decodedSize, &errorOffset);
    if (status != KESTRUVAN_OK)
        fuzz::Fail(Kestruvan_StatusText(status), size);
    if (decodedSize != size)
        fuzz::Fail("the stream decodes to another size than the input's", size);

    uint64_t restored = 0;
    const uint8_t* const out =
        fuzz::DecodeAgainstGuards(inputRegion, outputRegion, stream, c, size, &restored);
    if (restored != size || (size > 0 && std::memcmp(out, data, size) != 0))
        fuzz::Fail("the stream does not decode back to the input", size);
    return 0;
}
