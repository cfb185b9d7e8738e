// Input generators shared by the tests: every generator is deterministic in
// its seed, so a failing case can be replayed from the seed in its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "bytes.h"

namespace testgen {

using testkit::Bytes;

// Uniform random bytes drawn from an alphabet of `symbols` values (1..256),
// starting at `first`.
Bytes RandomBytes(size_t n, unsigned symbols, uint64_t seed, uint8_t first = 0);

// `n` bytes repeating a random pattern of `period` bytes.
Bytes Periodic(size_t n, size_t period, uint64_t seed);

// Word-like text over a small vocabulary: many short and medium repeats.
Bytes TextLike(size_t n, uint64_t seed);

// Copies `length` bytes from position `from` to position `to` (overlap allowed,
// copied byte by byte forward, so a copy at a distance below its length
// repeats with that period).
void Plant(Bytes& data, size_t from, size_t to, size_t length);

// `n` bytes of std::mt19937_64 output seeded with `seed`, eight bytes a draw,
// least significant first (a last part shorter than eight bytes stays 0):
// random inputs of hundreds of MiB made quickly.
Bytes RandomWords(size_t n, uint64_t seed);

// Copies `length` bytes from `to - distance` to `to`, then makes the bytes
// just before and just after the copy differ from those around its source,
// so that the repeat is exactly `length` bytes long. Both places, with a byte
// on either side, must lie inside the data.
void PlantExactRepeat(Bytes& data, size_t to, size_t distance, size_t length);

// A well-formed token stream of about `tokens` tokens, reaching every token
// kind: literal runs of 0..15 literals (count 0 is the empty run), matches of
// every nibble at distances from the smallest the rules allow up to the
// data produced so far, with short distances favoured so that overlapping
// matches are common.
Bytes RandomStream(size_t tokens, uint64_t seed);

// A 64-bit mixing function for making seeds from case indices.
uint64_t Mix(uint64_t x);

}  // namespace testgen
