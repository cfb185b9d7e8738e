// decode_checks.h - what fuzz_decode and fuzz_decode_long hold a stream to.
//
// The check must accept exactly the streams the byte-by-byte decoder accepts,
// with the same decoded size, and must honour its limit to the byte. What it
// accepts is decoded by Decompress from a copy of the stream followed by
// exactly KESTRUVAN_DECODE_INPUT_SLACK bytes, into a buffer of exactly the
// decoded size plus KESTRUVAN_DECODE_OUTPUT_SLACK, both ending against an
// unmapped page: a read or write one byte past the documented slack crashes.
// The decoded bytes must equal the simple decoder's.
//
// The library's safe decoder gets the same bytes with no slack at all, into
// buffers of the decoded size, one byte less, a few bytes more and 12 bytes
// per stream byte (more than any stream makes, so that only the stream's own
// faults show), again against unmapped pages: it must give the check's
// verdict for that capacity (status, offset and size) and, when it accepts,
// the simple decoder's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "internals.h"
#include "guard_page.h"
#include "trusting_decode.h"
#include "simple_decoder.h"

namespace fuzz {

using namespace kestruvan;

inline void CheckSafeDecoder(const uint8_t* data, size_t size, size_t capacity,
                             const std::vector<uint8_t>& expected)
{
    static fuzz::GuardedRegion sourceRegion;
    static fuzz::GuardedRegion destinationRegion;

    uint64_t wantSize = 0;
    uint64_t wantOffset = 0;
    const int want = CheckStream(data, size, capacity, &wantSize, &wantOffset);

    uint8_t* const src = sourceRegion.EndingAtGuard(size);
    if (size > 0)
        std::memcpy(src, data, size);
    uint8_t* const dst = destinationRegion.EndingAtGuard(capacity);
    size_t gotSize = 1;
    size_t gotOffset = 1;
    const int got = Kestruvan_DecompressSafe(dst, capacity, src, size, &gotSize, &gotOffset);
    if (got != want)
        fuzz::Fail("Kestruvan_DecompressSafe and CheckStream give different statuses", size);
    if (got != KESTRUVAN_OK) {
        if (gotOffset != wantOffset || gotSize != 0)
            fuzz::Fail("Kestruvan_DecompressSafe refuses at another offset than CheckStream", size);
        return;
    }
    if (gotOffset != 0 || gotSize != wantSize || gotSize != expected.size())
        fuzz::Fail("Kestruvan_DecompressSafe gives another size than CheckStream", size);
    if (gotSize > 0 && std::memcmp(dst, expected.data(), gotSize) != 0)
        fuzz::Fail("Kestruvan_DecompressSafe output differs from the simple decoder's", size);
}

// Every check above on the stream data[0..size).
inline void CheckStreamAndDecoders(const uint8_t* data, size_t size)
{
    static fuzz::GuardedRegion inputRegion;
    static fuzz::GuardedRegion outputRegion;

    uint64_t decodedSize = 1;
    uint64_t errorOffset = 1;
    const int status = CheckStream(data, size, UINT64_MAX, &decodedSize, &errorOffset);
    std::vector<uint8_t> expected;
    const bool simpleOk = simple::Decode(data, size, &expected);

    /* Capacities around what the stream produces (in full, or up to its fault). */
    const size_t produced = expected.size();
    CheckSafeDecoder(data, size, produced, expected);
    CheckSafeDecoder(data, size, produced + 1 + size % 31, expected);
    if (produced > 0)
        CheckSafeDecoder(data, size, produced - 1, expected);
    if (12 * size > produced + 1 + size % 31)
        CheckSafeDecoder(data, size, 12 * size, expected);

    if (status != KESTRUVAN_OK) {
        if (simpleOk)
            fuzz::Fail("the check refuses a stream the simple decoder accepts", size);
        if (decodedSize != 0 || errorOffset >= size)
            fuzz::Fail("a refusal without a size of 0 and the offset of a token", size);
        return;
    }
    if (!simpleOk)
        fuzz::Fail("the check accepts a stream the simple decoder refuses", size);
    if (errorOffset != 0 || decodedSize != expected.size())
        fuzz::Fail("the check's decoded size differs from the simple decoder's", size);

    /* The limit holds to the byte: exactly the decoded size passes, one less fails. */
    uint64_t limitedSize = 0;
    if (CheckStream(data, size, decodedSize, &limitedSize, &errorOffset) != KESTRUVAN_OK ||
        limitedSize != decodedSize)
        fuzz::Fail("a limit of exactly the decoded size is refused", size);
    if (decodedSize > 0 && CheckStream(data, size, decodedSize - 1, &limitedSize, &errorOffset) !=
                               KESTRUVAN_ERROR_TOO_LARGE)
        fuzz::Fail("a limit one below the decoded size is not reported as too large", size);

    uint64_t n = 0;
    const uint8_t* const out =
        DecodeAgainstGuards(inputRegion, outputRegion, data, size, decodedSize, &n);
    if (n != decodedSize)
        fuzz::Fail("Decompress returns a size other than the check's", size);
    if (n > 0 && std::memcmp(out, expected.data(), n) != 0)
        fuzz::Fail("Decompress output differs from the simple decoder's", size);
}

}  // namespace fuzz
