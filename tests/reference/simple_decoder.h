// A deliberately simple decoder: one byte at a time, every rule checked, no
// slack needed. The fast decoder and the stream check are held against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simple {

// Decodes src[0..srcLen) into *out. Returns false, leaving *out partly
// filled, when the stream breaks a rule: a token cut by the end, a distance of
// 0 or beyond the data produced, or an overlapping match closer than 8 bytes.
bool Decode(const uint8_t* src, size_t srcLen, std::vector<uint8_t>* out);

}  // namespace simple
