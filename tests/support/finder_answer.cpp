// The answer is filled with a marker first, so that a finder which forgets
// an output shows up in the comparison instead of passing on a stale value.
#include "finder_answer.h"

#include <cstdio>

using namespace kestruvan;

namespace testkit {

std::string Show(const FinderAnswer& a)
{
    char s[64];
    std::snprintf(s, sizeof s, "(%u, 0x%X, %u)", a.tokenSize, a.tokenValue, a.matchLength);
    return s;
}

FinderAnswer Ask(MatchFinder* finder, void* state, const testgen::Bytes& data, uint32_t p)
{
    FinderAnswer a{0xDEAD, 0xDEAD, 0xDEAD};
    finder(state, data.data(), p, &a.tokenSize, &a.tokenValue, &a.matchLength);
    return a;
}

}  // namespace testkit
