// A match finder's answer at one position as a comparable value, so that two
// finders can be held against each other position by position.
#pragma once

#include <cstdint>
#include <string>

#include "kestruvan_internal.h"
#include "generators.h"

namespace testkit {

struct FinderAnswer {
    uint32_t tokenSize, tokenValue, matchLength;
    bool operator==(const FinderAnswer&) const = default;
};

// "(tokenSize, 0xtokenValue, matchLength)"
std::string Show(const FinderAnswer& a);

// What `finder` answers at position `p` of `data`; fields it leaves unset
// read 0xDEAD.
FinderAnswer Ask(KestruvanMatchFinder* finder, void* state, const testgen::Bytes& data, uint32_t p);

}  // namespace testkit
