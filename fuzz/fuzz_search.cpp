// fuzz_search.cpp - the substring search against the plain byte-by-byte one.
//
// The input is split into a needle length, a needle source and the bytes.
// The haystack and the needle are laid out as the match finder has them, the
// needle right after the haystack, and the needle's end is the first byte of
// an unmapped page: an occurrence of a long needle may run on past the
// haystack into the needle, and nothing may be read beyond that.
//
//   byte 0   below 128: needle length byte % 32 (the finder's lengths, 0 and 1
//            included); 128 and up: 32 + byte - 128 (long needles, whose
//            anchor may pass the 128 bytes that are taken at once)
//   byte 1   odd: the needle is copied from the haystack at offset byte / 2
//            (modulo the room there), so long needles are found at all;
//            even: the needle is the input's last bytes
//   rest     the haystack, then (when not copied) the needle
#include <cstdint>
#include <cstring>

#include "Skerrow_Tollbarrow_BailOut.h"
#include "guard_page.h"
#include "simple_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzz::GuardedRegion region;
    if (size < 2)
        return 0;
    const uint32_t needleLength = data[0] < 128 ? data[0] % 32u : 32u + (data[0] - 128u);
    const bool copied = (data[1] & 1) != 0;
    const uint8_t* const bytes = data + 2;
    const size_t n = size - 2;

    size_t haystackLength;
    if (copied)
        haystackLength = n;
    else if (n >= needleLength)
        haystackLength = n - needleLength;
    else
        return 0;

    uint8_t* const buffer = region.EndingAtGuard(haystackLength + needleLength);
    if (haystackLength > 0)
        std::memcpy(buffer, bytes, haystackLength);
    uint8_t* const needle = buffer + haystackLength;
    if (!copied) {
        if (needleLength > 0)
            std::memcpy(needle, bytes + haystackLength, needleLength);
    } else {
        if (haystackLength < needleLength)
            return 0;
        const size_t room = haystackLength - needleLength + 1;
        std::memcpy(needle, buffer + (data[1] >> 1) % room, needleLength);
    }

    const uint32_t h = static_cast<uint32_t>(haystackLength);
    const uint8_t* const expected = simple::Search(buffer, needle, h, needleLength);
    const uint8_t* const found = Skerrow_Tollbarrow_BailOut(buffer, needle, h, needleLength);
    if (found != expected)
        fuzz::Fail(found == nullptr    ? "the search misses an occurrence"
                   : expected == nullptr ? "the search reports an occurrence that is not one"
                                         : "the search reports another occurrence than the first",
                   size);
    return 0;
}
