// A deliberately simple reference for the shortest-path parse's match data:
// the nearest admissible earlier occurrence of every match length at every
// position, by trying every earlier position with the same first four bytes,
// nearest first.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace simple {

// The format's match lengths, shortest first.
inline constexpr uint32_t kMatchLengths[13] = {4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 24};

// nearest[p][k]: the smallest distance d such that the kMatchLengths[k] bytes
// at p - d equal those at p (all inside the input) and d >= that length or
// d >= 8; 0 when there is none.
std::vector<std::array<uint32_t, 13>> NearestMatches(const uint8_t* data, uint32_t n);

}  // namespace simple
