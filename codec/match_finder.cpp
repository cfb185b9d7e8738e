/*
 * match_finder.cpp - the sliding-window match finder: which match token the
 * encoder emits at one input position.
 *
 * There is no hash chain and no scoring. Preference is a fixed table of 28
 * probes, each a first-occurrence search for the next N input bytes in one of
 * four nested windows that end just before the current position and reach
 * back 4,095, 262,143, 1,048,575 and 268,435,455 bytes. The probes come in
 * falling order of input bytes covered per token byte (24/2 first, 6/4 last;
 * on ties the smaller token first), each kind's windows nearest first, and the
 * first probe that finds anything decides. The search scans from the window's
 * start, so the occurrence taken is the farthest one back in the smallest
 * window that holds one.
 *
 * Each window's reach equals the largest distance of the tokens searched in
 * it, so every occurrence found fits its token, and the finder hands back the
 * finished token (distance * 16 + nibble) for the encoder to copy.
 *
 * While fewer bytes than a window's reach lie behind the current position,
 * that window and every larger one are the same range; a probe whose window
 * equals the previous window searched for the same needle length cannot find
 * anything new and is not made.
 */
#include "Kestruvan_Lumbrel.h"
#include "Skerrow_Tollbarrow_BailOut.h"

#include <cstddef>

namespace {

enum Window : uint8_t { kWindow4K, kWindow256K, kWindow1M, kWindow256M, kWindowCount };

constexpr uint32_t kWindowReach[kWindowCount] = {
    KESTRUVAN_REACH_4K, KESTRUVAN_REACH_256K, KESTRUVAN_REACH_1M, KESTRUVAN_REACH_256M};

struct Probe {
    uint8_t needleLength; /* = the match length */
    uint8_t window;
    uint8_t nibble;       /* gives the token size */
};

constexpr Probe kProbes[] = {
    {24, kWindow4K, KESTRUVAN_NIBBLE_SHORT_MAXLONG},
    {16, kWindow4K, KESTRUVAN_NIBBLE_SHORT_LONG},
    {24, kWindow256K, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG},
    {24, kWindow1M, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG},
    {12, kWindow4K, KESTRUVAN_NIBBLE_SHORT_MEDIUM},
    {24, kWindow256M, KESTRUVAN_NIBBLE_LONG_MAXLONG},
    {17, kWindow256K, KESTRUVAN_NIBBLE_MEDIUM_LONG},
    {17, kWindow1M, KESTRUVAN_NIBBLE_MEDIUM_LONG},
    {18, kWindow256K, KESTRUVAN_NIBBLE_LONG_LONG},
    {18, kWindow1M, KESTRUVAN_NIBBLE_LONG_LONG},
    {18, kWindow256M, KESTRUVAN_NIBBLE_LONG_LONG},
    {13, kWindow256K, KESTRUVAN_NIBBLE_MEDIUM_MEDIUM},
    {13, kWindow1M, KESTRUVAN_NIBBLE_MEDIUM_MEDIUM},
    {8, kWindow4K, KESTRUVAN_NIBBLE_SHORT_SHORT},
    {14, kWindow256K, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {14, kWindow1M, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {14, kWindow256M, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {9, kWindow256K, KESTRUVAN_NIBBLE_MEDIUM_SHORT},
    {9, kWindow1M, KESTRUVAN_NIBBLE_MEDIUM_SHORT},
    {10, kWindow256K, KESTRUVAN_NIBBLE_LONG_SHORT},
    {10, kWindow1M, KESTRUVAN_NIBBLE_LONG_SHORT},
    {10, kWindow256M, KESTRUVAN_NIBBLE_LONG_SHORT},
    {4, kWindow4K, KESTRUVAN_NIBBLE_SHORT_TINY},
    {5, kWindow256K, KESTRUVAN_NIBBLE_MEDIUM_TINY},
    {5, kWindow1M, KESTRUVAN_NIBBLE_MEDIUM_TINY},
    {6, kWindow256K, KESTRUVAN_NIBBLE_LONG_TINY},
    {6, kWindow1M, KESTRUVAN_NIBBLE_LONG_TINY},
    {6, kWindow256M, KESTRUVAN_NIBBLE_LONG_TINY},
};
static_assert(sizeof kProbes / sizeof kProbes[0] == 28);

/* Every probe's needle length is the match length of its nibble, and every
 * window reaches no farther than its token's distance field. */
constexpr bool ProbesAgreeWithTheFormat()
{
    constexpr uint32_t kMaxDistance[5] = {0, 0, KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE,
                                          KESTRUVAN_MEDIUM_WINDOW_MAX_DISTANCE,
                                          KESTRUVAN_LONG_WINDOW_MAX_DISTANCE};
    for (const Probe& p : kProbes) {
        if (KestruvanMatchLength(p.nibble) != p.needleLength)
            return false;
        if (kWindowReach[p.window] > kMaxDistance[KestruvanTokenSize(p.nibble)])
            return false;
    }
    return true;
}
static_assert(ProbesAgreeWithTheFormat());

}  // namespace

void SearchIntoSlidingWindow(uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength,
                             const uint8_t* windowBase, const uint8_t* current,
                             const uint8_t* needle)
{
    *tokenSize = 0;
    *tokenValue = 0;
    *matchLength = 0;
    if (current <= windowBase)
        return;

    const ptrdiff_t behind = current - windowBase;
    const uint8_t* windowStart[kWindowCount];
    for (uint32_t w = 0; w < kWindowCount; w++)
        windowStart[w] = behind > static_cast<ptrdiff_t>(kWindowReach[w]) ? current - kWindowReach[w]
                                                                         : windowBase;

    /* Start of the window last searched for each needle length. */
    const uint8_t* searched[KESTRUVAN_MAX_MATCH_LENGTH + 1] = {};
    for (const Probe& probe : kProbes) {
        const uint8_t* start = windowStart[probe.window];
        if (searched[probe.needleLength] == start)
            continue;
        searched[probe.needleLength] = start;
        const uint8_t* m = Skerrow_Tollbarrow_BailOut(start, needle, static_cast<uint32_t>(current - start),
                                                      probe.needleLength);
        if (m != nullptr) {
            const uint32_t distance = static_cast<uint32_t>(current - m);
            *tokenSize = KestruvanTokenSize(probe.nibble);
            *tokenValue = (distance << 4) | probe.nibble;
            *matchLength = probe.needleLength;
            return;
        }
    }
}

void SlidingWindowMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                              uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength)
{
    (void)finderState;
    SearchIntoSlidingWindow(tokenSize, tokenValue, matchLength, src + KestruvanWindowBase(position),
                            src + position, src + position);
}
