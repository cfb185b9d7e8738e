// The plain search and finder of simple_search.h: byte-by-byte comparison at
// every position, the anchor found by growing each stretch word by word.
#include "simple_search.h"

#include <cstddef>

#include "nibble_table.h"

namespace simple {

namespace {

bool WordsDiffer(const uint8_t* needle, uint32_t a, uint32_t b)
{
    for (uint32_t k = 0; k < 4; k++)
        if (needle[a + k] != needle[b + k])
            return true;
    return false;
}

bool BytesEqual(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++)
        if (a[k] != b[k])
            return false;
    return true;
}

}  // namespace

// Needles under 5 bytes have no start to weigh and give 0 and 0.
void Anchor(const uint8_t* needle, uint32_t needleLength, uint32_t* anchorStart,
            uint32_t* anchorLength)
{
    const uint32_t n = needleLength;
    uint32_t bestStart = 0, bestLength = 0;
    for (uint32_t s = 0; s + 4 < n; s++) {
        // Grow the stretch one word at a time while the new word differs
        // from every word already in it.
        uint32_t words = 1;
        while (s + words + 4 <= n) {
            bool distinct = true;
            // In 24 equal bytes the second word already repeats, so each stretch is 4 bytes and
            // the last start, 19, wins the tie.
            for (uint32_t j = s; j < s + words; j++)
                distinct = distinct && WordsDiffer(needle, j, s + words);
            if (!distinct)
                break;
            words++;
        }
        // Neighbouring words overlap by three bytes, so 21 words span 24 bytes.
        const uint32_t length = words + 3;
        if (length > 128) {
            *anchorStart = s;
            *anchorLength = length;
            return;
        }
        if (length >= bestLength) {
            bestStart = s;
            bestLength = length;
        }
    }
    *anchorStart = bestStart;
    *anchorLength = bestLength;
}

const uint8_t* Search(const uint8_t* haystack, const uint8_t* needle, uint32_t haystackLength,
                      uint32_t needleLength)
{
    const uint64_t h = haystackLength, n = needleLength;
    if (n < 2 || h < n)
        return nullptr;
    uint64_t last = h - n;
    // Only the anchor has to end inside the haystack. For 24 equal bytes A + L is 23, so a 24-byte
    // haystack allows positions 0 and 1, and the comparison at 1 reads one byte past it; the
    // caller must keep those bytes readable. A + L is at most N, so the subtraction cannot wrap.
    if (n >= 20) {
        uint32_t a, l;
        Anchor(needle, needleLength, &a, &l);
        last = h - (a + l);
    }
    for (uint64_t p = 0; p <= last; p++)
        if (BytesEqual(haystack + p, needle, needleLength))
            return haystack + p;
    return nullptr;
}

void Finder(uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength,
            const uint8_t* windowBase, const uint8_t* current, const uint8_t* needle)
{
    // The probes in order: needle length, window reach and the nibble of the
    // token (its size from the nibble table).
    struct Row {
        uint32_t needleLength, reach, nibble;
    };
    // The order decides the result because the first hit wins: a 16-byte match within 0xFFF, with
    // a 2-byte token, is taken before a 24-byte match farther back that needs 3 bytes.
    static const Row kTable[28] = {
        {24, 0xFFF, 4},      {16, 0xFFF, 13},     {24, 0x3FFFF, 8},
        {24, 0xFFFFF, 8},    {12, 0xFFF, 9},      {24, 0xFFFFFFF, 12},
        {17, 0x3FFFF, 14},   {17, 0xFFFFF, 14},   {18, 0x3FFFF, 15},
        {18, 0xFFFFF, 15},   {18, 0xFFFFFFF, 15}, {13, 0x3FFFF, 10},
        {13, 0xFFFFF, 10},   {8, 0xFFF, 5},       {14, 0x3FFFF, 11},
        {14, 0xFFFFF, 11},   {14, 0xFFFFFFF, 11}, {9, 0x3FFFF, 6},
        {9, 0xFFFFF, 6},     {10, 0x3FFFF, 7},    {10, 0xFFFFF, 7},
        {10, 0xFFFFFFF, 7},  {4, 0xFFF, 1},       {5, 0x3FFFF, 2},
        {5, 0xFFFFF, 2},     {6, 0x3FFFF, 3},     {6, 0xFFFFF, 3},
        {6, 0xFFFFFFF, 3},
    };
    *tokenSize = *tokenValue = *matchLength = 0;
    const ptrdiff_t behind = current - windowBase;
    if (behind <= 0)
        return;
    for (const Row& row : kTable) {
        // The window is cut at windowBase when less data lies behind than the row reaches.
        const uint8_t* start = behind > ptrdiff_t{row.reach} ? current - row.reach : windowBase;
        const uint8_t* m = Search(start, needle, static_cast<uint32_t>(current - start), row.needleLength);
        // Search returns the lowest address, so this is the farthest occurrence in the window, not
        // the nearest. Distance 100 with nibble 4 gives the value 1604; the largest reach with
        // nibble 15 just fills 32 bits.
        if (m != nullptr) {
            *tokenSize = kNibbleTokenSize[row.nibble];
            *tokenValue = static_cast<uint32_t>(current - m) * 16 + row.nibble;
            *matchLength = row.needleLength;
            return;
        }
    }
}

}  // namespace simple
