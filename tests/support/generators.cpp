/*
 * Makes repeatable test input from seeds: plain data with different kinds of repetition, and
 * well-formed token streams. The standard fixes the sequence of mt19937_64, and values are drawn
 * with a remainder instead of a library distribution, whose output may differ between
 * implementations. The planting functions draw nothing and change existing data in place.
 */
#include "generators.h"

#include <string>

namespace testgen {

// Each step can be undone, so different seeds stay different, while neighbouring seeds end up far
// apart.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// symbols must not be 0. Values wrap at 256: first 250 with 10 symbols gives 250 to 255 and 0 to
// 3.
Bytes RandomBytes(size_t n, unsigned symbols, uint64_t seed, uint8_t first)
{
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
    // The longest word and its separator take 12 bytes, so the overshoot before the cut to n stays
    // within the 16.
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

Bytes RandomStream(size_t tokens, uint64_t seed)
{
    std::mt19937_64 rng(Mix(seed));
    Bytes out;
    uint64_t produced = 0;
    for (size_t t = 0; t < tokens; t++) {
        const unsigned nibble = static_cast<unsigned>(rng() % 16);
        // A match needs earlier output, so the first token is a run of at least one literal.
        if (nibble == 0 || produced == 0) {
            const unsigned count = static_cast<unsigned>(produced == 0 ? 1 + rng() % 15 : rng() % 16);
            out.push_back(static_cast<uint8_t>(count << 4));
            for (unsigned i = 0; i < count; i++)
                out.push_back(static_cast<uint8_t>(rng()));
            produced += count;
            continue;
        }
        // Nibble 5 gives 2 bytes and length 8; nibble 12, with its low two bits clear, gives 4
        // bytes and length 24.
        const unsigned size = (nibble & 3) ? (nibble & 3) + 1 : (nibble >> 2) + 1;
        const unsigned length = (nibble & 3) ? nibble + 3 : 24;
        // The nibble takes 4 bits of the token, leaving 12, 20 or 28 for the distance.
        const uint64_t maxDistance = size == 2 ? 0xFFF : size == 3 ? 0xFFFFF : 0xFFFFFFF;
        const uint64_t limit = produced < maxDistance ? produced : maxDistance;
        const uint64_t least = length <= 8 ? length : 8;
        // Too little output so far for this length, so draw again without using up a token. Nibble
        // 0 can still come up and add literals.
        if (limit < least) {
            t--;
            continue;
        }
        uint64_t distance;
        switch (rng() % 4) {
        case 0: distance = least + rng() % (limit - least + 1); break;
        case 1: distance = least + rng() % (limit - least < 32 ? limit - least + 1 : 32); break;
        case 2: distance = limit; break;
        default: distance = least; break;
        }
        // Distance 100 with nibble 5 is 1605, or 0x645, written as 45 06.
        const uint64_t value = distance * 16 + nibble;
        for (unsigned i = 0; i < size; i++)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        produced += length;
    }
    return out;
}

void Plant(Bytes& data, size_t from, size_t to, size_t length)
{
    // Copying upwards byte by byte lets the copy feed on itself: from 0 to 2 over 6 bytes turns ab
    // into abababab.
    for (size_t i = 0; i < length && to + i < data.size() && from + i < data.size(); i++)
        data[to + i] = data[from + i];
}

Bytes RandomWords(size_t n, uint64_t seed)
{
    Bytes data(n);
    std::mt19937_64 rng(seed);
    // Only whole words are filled: with n = 20 the last 4 bytes stay 0.
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        for (size_t k = 0; k < 8; k++)
            data[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return data;
}

// The repeat is exact when distance is greater than length. The source needs a byte before it and
// the copy a byte after it, both inside data.
void PlantExactRepeat(Bytes& data, size_t to, size_t distance, size_t length)
{
    const size_t from = to - distance;
    for (size_t k = 0; k < length; k++)
        data[to + k] = data[from + k];
    // A differing byte on each side keeps the match from growing. This side goes first: at
    // distance length + 1, the byte written here is the one the next line reads.
    data[to - 1] = static_cast<uint8_t>(data[from - 1] + 1);
    data[to + length] = static_cast<uint8_t>(data[from + length] + 1);
}

}  // namespace testgen
