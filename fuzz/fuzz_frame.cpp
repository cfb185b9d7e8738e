// fuzz_frame.cpp - any bytes as frames, through the library's frame
// functions.
//
// Kestruvan_FrameDecodedSize and Kestruvan_DecompressFrame must give the
// verdict of the simple frame reader (tests/simple_frame.h): the same status
// and offset, the same size, and on success the same bytes. The input lies in
// a buffer that ends against an unmapped page, and so do the output buffers:
// one of exactly the size the headers state, one a byte short, and one with
// room to spare; a byte read or written outside them crashes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "internals.h"
#include "guard_page.h"
#include "simple_frame.h"

using namespace kestruvan;

namespace {

/* Room that holds what an input of up to 16 KiB (tools/fuzz.sh's limit for
 * this target) can decode to, at 12 bytes per stream byte, and enough for the
 * checked decoder's block loop, which runs only with some 48 KiB of room. */
constexpr size_t kRoom = 12 << 14;

void CheckDecode(const uint8_t* src, size_t size, size_t capacity)
{
    static fuzz::GuardedRegion destinationRegion;

    std::vector<uint8_t> expected;
    const simple::FrameVerdict want = simple::DecodeFrames(src, size, capacity, true, &expected);

    uint8_t* const dst = destinationRegion.EndingAtGuard(capacity);
    size_t gotSize = 1;
    size_t gotOffset = 1;
    const int got = Kestruvan_DecompressFrame(dst, capacity, src, size, &gotSize, &gotOffset);
    if (got != want.status)
        fuzz::Fail("Kestruvan_DecompressFrame and the simple reader give different statuses", size);
    if (gotOffset != want.errorOffset)
        fuzz::Fail("Kestruvan_DecompressFrame refuses at another offset than the simple reader", size);
    if (got != KESTRUVAN_OK) {
        if (gotSize != 0)
            fuzz::Fail("a refusal with a decoded size", size);
        return;
    }
    if (gotSize != expected.size() || gotSize != want.decodedSize)
        fuzz::Fail("Kestruvan_DecompressFrame gives another size than the simple reader", size);
    if (gotSize > 0 && std::memcmp(dst, expected.data(), gotSize) != 0)
        fuzz::Fail("Kestruvan_DecompressFrame output differs from the simple reader's", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::GuardedRegion sourceRegion;

    uint8_t* const src = sourceRegion.EndingAtGuard(size);
    if (size > 0)
        std::memcpy(src, data, size);

    std::vector<uint8_t> walked;
    const simple::FrameVerdict want = simple::DecodeFrames(src, size, UINT64_MAX, false, &walked);
    uint64_t total = 1;
    size_t offset = 1;
    const int got = Kestruvan_FrameDecodedSize(src, size, &total, &offset);
    if (got != want.status || offset != want.errorOffset || total != want.decodedSize)
        fuzz::Fail("Kestruvan_FrameDecodedSize differs from the simple reader", size);

    CheckDecode(src, size, kRoom);
    if (got == KESTRUVAN_OK && total <= kRoom) {
        CheckDecode(src, size, static_cast<size_t>(total));
        if (total > 0)
            CheckDecode(src, size, static_cast<size_t>(total - 1));
    }
    return 0;
}
