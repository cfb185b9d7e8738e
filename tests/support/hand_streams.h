// Token streams built by hand, token by token, and the trusting decoder run
// on them with exactly the slack it documents behind both buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "generators.h"

namespace testkit {

// A literal run of the given bytes (at most 15; none is the empty run).
testgen::Bytes LiteralRun(const testgen::Bytes& literals);

// A match token of the given nibble and distance, in its size, least
// significant byte first.
testgen::Bytes MatchToken(uint32_t distance, uint32_t nibble);

// Decompress from a copy of `stream` followed by exactly the documented input
// slack into exactly `decodedSize` plus the output slack, so that
// AddressSanitizer reports any access beyond them; expects `decodedSize`
// bytes out and returns what was decoded.
testgen::Bytes DecodeWithExactSlack(const testgen::Bytes& stream, size_t decodedSize);

}  // namespace testkit
