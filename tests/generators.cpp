/*
 * Produces repeatable test input: the random bytes and words come from a 64-bit Mersenne Twister
 * seeded through Mix, so equal arguments give equal data. Periodic repeats a pattern drawn by
 * RandomBytes, and Plant copies a stretch inside an existing buffer to create a match.
 */
#include "generators.h"

#include <string>

namespace testgen {

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

Bytes RandomBytes(size_t n, unsigned symbols, uint64_t seed, uint8_t first)
{
    // symbols is a divisor and must not be 0. The sum wraps at 8 bits: first 250 with 10 symbols
    // gives 250..255 and 0..3.
    std::mt19937_64 rng(Mix(seed));
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(first + rng() % symbols);
    return out;
}

Bytes Periodic(size_t n, size_t period, uint64_t seed)
{
    Bytes pattern = RandomBytes(period, 256, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = pattern[i % period];
    return out;
}

Bytes TextLike(size_t n, uint64_t seed)
{
    static const char* const kWords[] = {
        "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for",
        "on", "are", "as", "with", "his", "they", "at", "be", "this", "have", "from", "or",
        "one", "had", "by", "word", "but", "not", "what", "all", "were", "we", "when", "your",
        "can", "said", "there", "use", "an", "each", "which", "she", "do", "how", "their",
        "compression", "decoder", "window", "literal", "match", "token", "stream", "buffer"};
    std::mt19937_64 rng(Mix(seed));
    Bytes out;
    // The last word and separator pass n by at most 11 bytes, so the buffer never regrows.
    out.reserve(n + 16);
    while (out.size() < n) {
        const std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        out.insert(out.end(), w.begin(), w.end());
        const unsigned r = rng() % 16;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
    }
    out.resize(n);
    return out;
}

void Plant(Bytes& data, size_t from, size_t to, size_t length)
{
    // Copying upwards byte by byte lets the ranges overlap: to = from + 1 spreads one byte into a
    // run.
    for (size_t i = 0; i < length && to + i < data.size() && from + i < data.size(); i++)
        data[to + i] = data[from + i];
}

}  // namespace testgen
