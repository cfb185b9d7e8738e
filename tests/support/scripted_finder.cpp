// The finder ignores the data: the script alone decides, so a test can hand
// the encoder matches that no real finder would find at that place.
#include "scripted_finder.h"

using namespace kestruvan;

namespace testkit {

void ScriptedFinder(void* state, const uint8_t*, uint32_t position, uint32_t* tokenSize,
                    uint32_t* tokenValue, uint32_t* matchLength)
{
    Script* s = static_cast<Script*>(state);
    s->asked.push_back(position);
    const auto it = s->answers.find(position);
    const Found f = it != s->answers.end() ? it->second : s->everywhere;
    *tokenSize = f.tokenSize;
    *tokenValue = f.tokenValue;
    *matchLength = f.matchLength;
}

}  // namespace testkit
