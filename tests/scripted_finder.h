// A match finder whose answers are chosen per position by the test, which
// records every position it is asked about, so that the encoding loop can be
// driven to any stream and its questions checked.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace testkit {

struct Found {
    uint32_t tokenSize;
    uint32_t tokenValue;
    uint32_t matchLength;
};

// The nibble table written out: token size and match length of nibbles 1..15.
inline constexpr uint32_t kNibbleTokenSize[16] = {0, 2, 3, 4, 2, 2, 3, 4, 3, 2, 3, 4, 4, 2, 3, 4};
inline constexpr uint32_t kNibbleMatchLength[16] = {0, 4, 5, 6, 24, 8, 9, 10, 24, 12, 13, 14, 24, 16, 17, 18};

struct Script {
    std::map<uint32_t, Found> answers;  // positions not listed find nothing
    Found everywhere{0, 0, 0};          // answer for unlisted positions
    std::vector<uint32_t> asked;
};

// A KestruvanMatchFinder over a Script passed as `state`.
void ScriptedFinder(void* state, const uint8_t* data, uint32_t position, uint32_t* tokenSize,
                    uint32_t* tokenValue, uint32_t* matchLength);

}  // namespace testkit
