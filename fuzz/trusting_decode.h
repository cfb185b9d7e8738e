// trusting_decode.h - Decompress given what its contract asks for and not a
// byte more: the stream copied in front of exactly
// KESTRUVAN_DECODE_INPUT_SLACK bytes, into room for exactly the decoded size
// plus KESTRUVAN_DECODE_OUTPUT_SLACK, both ending against an unmapped page,
// so that a read or write one byte past the documented slack crashes.
#pragma once

#include <cstdint>
#include <cstring>

#include "Kestruvan_Lumbrel.h"
#include "guard_page.h"

namespace fuzz {

using namespace kestruvan;

// Decodes the well-formed stream[0..n), which decodes to decodedSize bytes;
// returns the output buffer and stores what Decompress returned in *returned.
inline const uint8_t* DecodeAgainstGuards(GuardedRegion& inputRegion, GuardedRegion& outputRegion,
                                          const uint8_t* stream, size_t n, uint64_t decodedSize,
                                          uint64_t* returned)
{
    uint8_t* const in = inputRegion.EndingAtGuard(n + KESTRUVAN_DECODE_INPUT_SLACK);
    if (n > 0)
        std::memcpy(in, stream, n);
    std::memset(in + n, 0xA5, KESTRUVAN_DECODE_INPUT_SLACK);
    uint8_t* const out = outputRegion.EndingAtGuard(decodedSize + KESTRUVAN_DECODE_OUTPUT_SLACK);
    *returned = Decompress(out, in, n);
    return out;
}

}  // namespace fuzz
