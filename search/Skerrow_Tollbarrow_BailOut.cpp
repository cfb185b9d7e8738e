/*
 * Skerrow_Tollbarrow_BailOut.cpp - first-occurrence search for short needles.
 *
 * The compressor calls this up to 28 times per input position, with a window
 * of already-seen input as the haystack and the next bytes as the needle, so
 * it must be cheap on haystacks that hold few of the needle's byte pairs:
 *
 *  - 2 and 3 bytes: a plain scan that skips on the needle's first byte.
 *  - 4 to 19 bytes: a 64 KiB presence table of the needle's byte pairs. When
 *    the candidate's last pair is absent from the needle, no occurrence can
 *    start anywhere from p to p + N - 2, and the scan jumps N - 1 bytes; a
 *    missing pair at p + N - 4 still allows a jump of N - 3. Survivors are
 *    compared a word at a time, the first word, then the rest from the end
 *    backwards.
 *  - 20 bytes or more: a stretch of the needle in which no word repeats (the
 *    anchor) is searched instead, since a needle with repeated words would
 *    fill a presence table with flags that prove nothing. Long anchors use a
 *    table of word hashes, short ones the byte-pair scan. Each anchor hit is
 *    then confirmed over the whole needle. The confirmation is the one place
 *    that reads past the haystack: an anchor hit near the haystack's end may
 *    belong to an occurrence that runs on past it, by at most N - A - L bytes.
 *    In the compressor those bytes are the needle itself, which is how a
 *    24-byte match can overlap the bytes it encodes.
 *
 * The table lives in the call's frame and is cleared on every call that uses
 * it: no allocation, no state between calls. Words are 4-byte little-endian
 * loads at any alignment, made through memcpy.
 */
#include "Skerrow_Tollbarrow_BailOut.h"
#include "anchor.h"

#include <cstring>

namespace {

/* Flags of the byte pairs or word hashes present in the string searched for. */
constexpr uint32_t kPresenceTableSize = 65536;

/* Result of a scan that found nothing. No candidate position reaches it: a
 * candidate p always leaves at least 4 haystack bytes from p on. */
constexpr uint32_t kNoPosition = 0xFFFFFFFF;

/* The longest distinct stretch that is taken as soon as it is seen. */
constexpr uint32_t kAnchorGoodEnough = 128;

/* Anchors of at least this length are scanned by word hashes. */
constexpr uint32_t kHashedWordScanMin = 20;

inline uint32_t LoadWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t BytePair(const uint8_t* p)
{
    return p[0] + (static_cast<uint32_t>(p[1]) << 8);
}

inline uint32_t WordHash(uint32_t v)
{
    return (v + (v >> 15)) & 0xFFFF;
}

/* Whether the n bytes (n >= 4) at a and b are equal, compared as the words at
 * offsets n - 4, n - 8, ... down to the last offset that is 0 or more. The
 * caller has compared the first word already, so together they cover all n
 * bytes. */
inline bool TailWordsEqual(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    uint32_t k = n - 4;
    for (;;) {
        if (LoadWord(a + k) != LoadWord(b + k))
            return false;
        if (k < 4)
            return true;
        k -= 4;
    }
}

/* Whether the m bytes (m >= 4) at candidate and pattern are equal: first
 * word, then the rest from the end. */
inline bool WordsEqual(const uint8_t* candidate, const uint8_t* pattern, uint32_t m)
{
    return LoadWord(candidate) == LoadWord(pattern) && TailWordsEqual(candidate, pattern, m);
}

const uint8_t* ShortScan(const uint8_t* haystack, const uint8_t* needle, uint32_t haystackLength,
                         uint32_t needleLength)
{
    const uint8_t first = needle[0];
    uint32_t p = 0;
    if (needleLength == 2) {
        const uint8_t second = needle[1];
        while (p + 2 <= haystackLength) {
            const uint8_t* c = haystack + p;
            if (c[0] == first && c[1] == second)
                return c;
            p += c[1] == first ? 1 : 2;
        }
        return nullptr;
    }
    const uint8_t middle = needle[1];
    const uint8_t last = needle[2];
    while (p + 3 <= haystackLength) {
        const uint8_t* c = haystack + p;
        if (c[0] == first && c[2] == last && c[1] == middle)
            return c;
        p += c[1] == first ? 1 : c[2] == first ? 2 : 3;
    }
    return nullptr;
}

/* Presence table of the m - 1 byte pairs of pattern[0..m). */
void SetBytePairs(uint8_t* table, const uint8_t* pattern, uint32_t m)
{
    std::memset(table, 0, kPresenceTableSize);
    for (uint32_t k = 0; k + 1 < m; k++)
        table[BytePair(pattern + k)] = 1;
}

/* Presence table of the hashes of the m - 3 words of pattern[0..m). */
void SetWordHashes(uint8_t* table, const uint8_t* pattern, uint32_t m)
{
    std::memset(table, 0, kPresenceTableSize);
    for (uint32_t k = 0; k + 4 <= m; k++)
        table[WordHash(LoadWord(pattern + k))] = 1;
}

/*
 * The first p >= start with p <= haystackLength - m at which pattern[0..m)
 * (4 <= m <= haystackLength) occurs, table holding its byte pairs; or
 * kNoPosition. Reads only haystack[0..haystackLength).
 */
uint32_t PairScan(const uint8_t* haystack, uint32_t haystackLength, const uint8_t* pattern,
                  uint32_t m, const uint8_t* table, uint32_t start)
{
    const uint32_t last = haystackLength - m;
    uint32_t p = start;
    while (p <= last) {
        const uint8_t* c = haystack + p;
        if (table[BytePair(c + m - 2)] == 0)
            p += m - 1;
        else if (table[BytePair(c + m - 4)] == 0)
            p += m - 3;
        else if (WordsEqual(c, pattern, m))
            return p;
        else
            p += 1;
    }
    return kNoPosition;
}

/*
 * The same for patterns of 20 bytes or more, table holding the hashes of
 * their words. A missing last word skips m - 3 positions; a missing word at
 * m - 9 or at m - 7 skips m - 8.
 */
uint32_t HashedWordScan(const uint8_t* haystack, uint32_t haystackLength, const uint8_t* pattern,
                        uint32_t m, const uint8_t* table, uint32_t start)
{
    const uint32_t last = haystackLength - m;
    uint32_t i = start;
    while (i <= last) {
        const uint8_t* c = haystack + i;
        if (table[WordHash(LoadWord(c + m - 4))] == 0)
            i += m - 3;
        else if (table[WordHash(LoadWord(c + m - 9))] == 0)
            i += m - 8;
        else if (table[WordHash(LoadWord(c + m - 7))] == 0)
            i += m - 8;
        else if (WordsEqual(c, pattern, m))
            return i;
        else
            i += 1;
    }
    return kNoPosition;
}

/* Length of the distinct stretch from start s: the earliest word offset that
 * repeats a word of the stretch ends it, else it runs to the needle's end. */
uint32_t DistinctStretch(const uint8_t* needle, uint32_t needleLength, uint32_t s)
{
    uint32_t end = needleLength - 3; /* one past the last word offset */
    for (uint32_t j = s; j < end; j++) {
        const uint32_t w = LoadWord(needle + j);
        for (uint32_t k = j + 1; k < end; k++) {
            if (LoadWord(needle + k) == w) {
                end = k;
                break;
            }
        }
    }
    return end - s + 3;
}

const uint8_t* AnchoredSearch(const uint8_t* haystack, const uint8_t* needle,
                              uint32_t haystackLength, uint32_t needleLength, uint8_t* table)
{
    uint32_t a, l;
    Skerrow_Tollbarrow_ChooseAnchor(needle, needleLength, &a, &l);
    const uint8_t* anchor = needle + a;
    const bool hashed = l >= kHashedWordScanMin;
    if (hashed)
        SetWordHashes(table, anchor, l);
    else
        SetBytePairs(table, anchor, l);

    const uint32_t firstWord = LoadWord(needle);
    uint32_t i = 0;
    for (;;) {
        i = hashed ? HashedWordScan(haystack, haystackLength, anchor, l, table, i)
                   : PairScan(haystack, haystackLength, anchor, l, table, i);
        if (i == kNoPosition)
            return nullptr;
        /* Confirm the needle where it would start around this anchor hit. Its
         * first word lies inside the haystack; its tail may run past it. */
        if (i >= a) {
            const uint32_t p = i - a;
            if (p <= haystackLength - 4 && LoadWord(haystack + p) == firstWord &&
                TailWordsEqual(haystack + p, needle, needleLength))
                return haystack + p;
        }
        i += 1;
    }
}

}  // namespace

/*
 * The anchor of a needle of 20 bytes or more: the first stretch longer than
 * 128 bytes if there is one, else the longest, the later one on ties. The
 * starts are weighed in order and the choice stops as soon as no later start
 * can change it.
 */
void Skerrow_Tollbarrow_ChooseAnchor(const uint8_t* needle, uint32_t needleLength,
                                     uint32_t* anchorStart, uint32_t* anchorLength)
{
    uint32_t bestStart = 0;
    uint32_t bestLength = 0;
    for (uint32_t s = 0; s + 5 <= needleLength; s++) {
        const uint32_t length = DistinctStretch(needle, needleLength, s);
        if (length < bestLength) {
            if (needleLength - s <= bestLength)
                break;
            continue;
        }
        if (length == needleLength - s || length > kAnchorGoodEnough) {
            bestStart = s;
            bestLength = length;
            break;
        }
        bestStart = s;
        bestLength = length;
    }
    *anchorStart = bestStart;
    *anchorLength = bestLength;
}

const uint8_t* Skerrow_Tollbarrow_BailOut(const uint8_t* haystack, const uint8_t* needle,
                                          uint32_t haystackLength, uint32_t needleLength)
{
    if (needleLength < 2 || haystackLength < needleLength)
        return nullptr;
    if (needleLength <= 3)
        return ShortScan(haystack, needle, haystackLength, needleLength);

    uint8_t table[kPresenceTableSize];
    if (needleLength < 20) {
        SetBytePairs(table, needle, needleLength);
        const uint32_t p = PairScan(haystack, haystackLength, needle, needleLength, table, 0);
        return p == kNoPosition ? nullptr : haystack + p;
    }
    return AnchoredSearch(haystack, needle, haystackLength, needleLength, table);
}
