// The nibble table of the token format written out by hand: the token size
// and match length of each match nibble (1..15; 0 is a literal run). The
// references and the tests that build tokens read it from here instead of
// from the codec, so that a fault in the codec's own table cannot hide
// behind an expectation computed from it.
#pragma once

#include <cstdint>

namespace simple {

inline constexpr uint32_t kNibbleTokenSize[16] = {0, 2, 3, 4, 2, 2, 3, 4, 3, 2, 3, 4, 4, 2, 3, 4};
inline constexpr uint32_t kNibbleMatchLength[16] = {0,  4,  5,  6,  24, 8,  9,  10,
                                                    24, 12, 13, 14, 24, 16, 17, 18};

}  // namespace simple
