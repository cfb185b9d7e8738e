// A match finder whose answers are chosen per position by the test, which
// records every position it is asked about, so that the encoding loop can be
// driven to any stream and its questions checked.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "finder_answer.h"
#include "nibble_table.h"

namespace testkit {

// A scripted answer is a finder's answer.
using Found = FinderAnswer;

using simple::kNibbleMatchLength;
using simple::kNibbleTokenSize;

struct Script {
    std::map<uint32_t, Found> answers;  // positions not listed find nothing
    Found everywhere{0, 0, 0};          // answer for unlisted positions
    std::vector<uint32_t> asked;
};

// A MatchFinder over a Script passed as `state`.
void ScriptedFinder(void* state, const uint8_t* data, uint32_t position, uint32_t* tokenSize,
                    uint32_t* tokenValue, uint32_t* matchLength);

}  // namespace testkit
