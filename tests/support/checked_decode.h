// DecompressChecked as the decoder tests call it: from a buffer of exactly
// the stream into one of exactly the capacity, so that AddressSanitizer
// reports any access past them, and held against CheckStream's verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace testkit {

// What DecompressChecked returned and reported, and the data it wrote when
// it accepted the stream.
struct CheckedResult {
    int status;
    uint64_t size;
    uint64_t offset;
    Bytes data;
};

// DecompressChecked of `stream` into `capacity` bytes. The reported size and
// offset start out as `preset`, so that a caller can see whether they were
// written.
CheckedResult CheckedDecode(const Bytes& stream, size_t capacity, uint64_t preset = 1);

// Expects DecompressChecked (its size and offset preset as above) to report
// what CheckStream reports for the same capacity, and, where both accept the
// stream, the byte-by-byte decoder's data.
void ExpectCheckedAgreement(const Bytes& stream, size_t capacity, uint64_t preset = 1);

// Offsets at which the tokens of a well-formed stream start.
std::vector<size_t> TokenStarts(const Bytes& stream);

}  // namespace testkit
