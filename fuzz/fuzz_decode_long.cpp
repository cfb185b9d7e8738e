// fuzz_decode_long.cpp - any bytes, repeated end to end into a long stream,
// through the checks of fuzz_decode (decode_checks.h).
//
// The block decoders take their fast blocks only on long streams: the checked
// decoder while at least 4,640 bytes of stream and 49,368 bytes of room are
// left, the trusting one on every 4 KiB block but the last. libFuzzer's inputs
// are shorter than that in CI, and a stream that long, made of random
// mutations, is refused within its first tokens. Repeating the input carries
// whatever it holds into the fast blocks: a valid stream repeated is valid (a
// match reaches no further back in a longer output), a broken one is refused
// at its first fault, inside the first fast block, and a last token cut short
// swallows the start of the next copy, so the copies meet in new ways.
//
// A mismatch is reported with the size of the repeated stream; the input is
// the one libFuzzer saves, and replays as it is.
#include <vector>

#include "decode_checks.h"

using namespace kestruvan;

namespace {

/* Two fast blocks of 4 KiB, then the exact tail. */
constexpr size_t kLongStream = 12 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size >= kLongStream) {
        fuzz::CheckStreamAndDecoders(data, size);
        return 0;
    }
    static std::vector<uint8_t> repeated;
    repeated.clear();
    while (repeated.size() < kLongStream)
        repeated.insert(repeated.end(), data, data + size);
    fuzz::CheckStreamAndDecoders(repeated.data(), repeated.size());
    return 0;
}
