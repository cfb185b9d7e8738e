// fuzz_frame.cpp - any bytes as frames of either version, through the
// library's one-shot frame functions and its decompression context.
//
// Kestruvan_FrameDecodedSize and Kestruvan_DecompressFrame must give the
// verdict of the simple frame reader (tests/reference/simple_frame.h): the
// same status and offset, the same size, and on success the same bytes. The
// input lies in a buffer that ends against an unmapped page, and so do the
// output buffers: one of exactly the size the headers state, one a byte
// short, and one with room to spare; a byte read or written outside them
// crashes. Kestruvan_DecompressStream, fed the input whole and in small
// pieces, must give the same bytes and status, a hint of 0 only where a frame
// ends, and on a refusal or a cut exactly the data the simple reader had
// checked before it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internals.h"
#include "guard_page.h"
#include "simple_frame.h"

using namespace kestruvan;

namespace {

/* Room that holds what an input of up to 16 KiB (tools/fuzz.sh's limit for
 * this target) can decode to from tokens, at 12 bytes per stream byte, and
 * enough for the checked decoder's block loop, which runs only with some
 * 48 KiB of room. */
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

/* The decompression context over src, input in pieces of the sizes `in`
 * cycles through and output in those of `out`. */
void CheckStream(const uint8_t* src, size_t size, const std::vector<size_t>& in, const std::vector<size_t>& out)
{
    std::vector<uint8_t> expected;
    const simple::FrameVerdict want = simple::DecodeFrames(src, size, kRoom, true, &expected);
    if (want.status == KESTRUVAN_ERROR_TOO_LARGE)
        return; /* more data than the room: the context has no limit */

    Kestruvan_DStream* s = nullptr;
    if (Kestruvan_CreateDStream(&s) != KESTRUVAN_OK)
        fuzz::Fail("no decompression context", size);
    std::vector<uint8_t> got;
    std::vector<uint8_t> room(*std::max_element(out.begin(), out.end()));
    int status = KESTRUVAN_OK;
    size_t hint = 0;
    size_t pos = 0;
    size_t calls = 0;
    while (status == KESTRUVAN_OK && (pos < size || calls == 0)) {
        const size_t piece = std::min(in[calls % in.size()], size - pos);
        Kestruvan_InBuffer input = {src + pos, piece, 0};
        bool full = false;
        do {
            Kestruvan_OutBuffer output = {room.data(), out[calls % out.size()], 0};
            status = Kestruvan_DecompressStream(s, &output, &input, &hint);
            got.insert(got.end(), room.data(), room.data() + output.pos);
            full = output.pos == output.size;
            if (++calls > 100 * (size + 10))
                fuzz::Fail("the decompression context makes no progress", size);
            const size_t taken = pos + input.pos;
            if (status == KESTRUVAN_OK && hint == 0 && taken != 0 &&
                std::find(want.frameEnds.begin(), want.frameEnds.end(), taken) == want.frameEnds.end())
                fuzz::Fail("the decompression context says 0 inside a frame", size);
        } while (status == KESTRUVAN_OK && (input.pos < input.size || full));
        pos += piece;
    }
    Kestruvan_FreeDStream(s);

    if (want.status == KESTRUVAN_OK) {
        if (status != KESTRUVAN_OK || hint != 0)
            fuzz::Fail("the decompression context refuses what Kestruvan_DecompressFrame takes", size);
    } else if (status == KESTRUVAN_OK) {
        /* Cut short, or a version 1 frame whose fault leaves every distance
         * sound: held whole, with no length of its own, it waits for the
         * rest. A distance that breaks the rules is refused as it comes. No
         * bytes at all are no frame begun. */
        const bool distanceFault = want.status == KESTRUVAN_ERROR_DISTANCE_ZERO ||
                                   want.status == KESTRUVAN_ERROR_DISTANCE_TOO_FAR ||
                                   want.status == KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE;
        if (want.status != KESTRUVAN_ERROR_FRAME_TRUNCATED && (want.faultVersion != 1 || distanceFault))
            fuzz::Fail("the decompression context takes what Kestruvan_DecompressFrame refuses", size);
        if ((hint == 0) != (size == 0))
            fuzz::Fail("the decompression context gives no hint in a frame cut short", size);
    } else if (status != want.status) {
        fuzz::Fail("the decompression context refuses with another status than Kestruvan_DecompressFrame", size);
    }
    if (got != expected)
        fuzz::Fail("the decompression context gives other data than the simple reader checked", size);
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
    CheckStream(src, size, {size + 1}, {kRoom});
    CheckStream(src, size, {1, 7, 4096, 13}, {4096, 1, 100000, 7});
    return 0;
}
