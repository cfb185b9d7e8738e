// A match finder's answer at one position, (tokenSize, tokenValue,
// matchLength), as a comparable and printable value: the one match triple of
// the tests, so that two finders can be held against each other position by
// position and a scripted finder can hand the encoder any answer.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "internals.h"
#include "generators.h"

namespace testkit {

using namespace kestruvan;

struct FinderAnswer {
    uint32_t tokenSize, tokenValue, matchLength;
    bool operator==(const FinderAnswer&) const = default;
};

// No match: all three 0.
inline constexpr FinderAnswer kNoMatch{0, 0, 0};

// "(tokenSize, 0xtokenValue, matchLength)"
std::string Show(const FinderAnswer& a);
inline std::ostream& operator<<(std::ostream& os, const FinderAnswer& a) { return os << Show(a); }

// What `finder` answers at position `p` of `data`; fields it leaves unset
// read 0xDEAD.
FinderAnswer Ask(MatchFinder* finder, void* state, const testgen::Bytes& data, uint32_t p);

}  // namespace testkit
