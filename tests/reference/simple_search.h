// Deliberately simple references for the substring search and the sliding-
// window match finder, written straight from their contracts: plain loops, no
// skips, no tables. The fast search and finder are held against them, and so
// are the other match finders.
#pragma once

#include <cstdint>

namespace simple {

// The anchor (A, L) of a needle of 20 bytes or more: the first start whose
// distinct stretch (no 4-byte word twice) is longer than 128 bytes, else the
// longest stretch, the later one on ties. Starts 0..N-5 are weighed.
void Anchor(const uint8_t* needle, uint32_t needleLength, uint32_t* anchorStart,
            uint32_t* anchorLength);

// N < 2: null. N < 20: the smallest P <= H - N whose N bytes equal the
// needle. N >= 20: null when H < N, else the smallest P <= H - (A + L) whose
// N bytes in memory equal the needle (they may run past the haystack).
const uint8_t* Search(const uint8_t* haystack, const uint8_t* needle, uint32_t haystackLength,
                      uint32_t needleLength);

// The 28-probe finder built on Search, every probe made (no skipping of
// windows that repeat an earlier one).
void Finder(uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength,
            const uint8_t* windowBase, const uint8_t* current, const uint8_t* needle);

}  // namespace simple
