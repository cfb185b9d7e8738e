/*
 * match_finder.cpp - the sliding-window match finder: which match token the
 * encoder emits at one input position.
 *
 * There is no hash chain and no scoring. Preference is the fixed table of 28
 * probes in probe_table.h, each a first-occurrence search for the next N
 * input bytes in one of four nested windows that end just before the current
 * position and reach back 4,095, 262,143, 1,048,575 and 268,435,455 bytes;
 * the first probe that finds anything decides. The search scans from the window's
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
#include "Skerrow_Tollbarrow_BailOut.h"
#include "encode/encoder.h"
#include "encode/probe_table.h"
#include "format/tokens.h"

#include <cstddef>


using namespace kestruvan;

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
    const uint8_t* windowStart[KESTRUVAN_WINDOW_COUNT];
    for (uint32_t w = 0; w < KESTRUVAN_WINDOW_COUNT; w++) {
        const uint32_t reach = kWindowReach[w];
        windowStart[w] = behind > static_cast<ptrdiff_t>(reach) ? current - reach : windowBase;
    }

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
            *tokenSize = TokenSize(probe.nibble);
            *tokenValue = (distance << 4) | probe.nibble;
            *matchLength = probe.needleLength;
            return;
        }
    }
}

namespace kestruvan {

void SlidingWindowMatchFinder(void* finderState, const uint8_t* src, uint32_t position,
                              uint32_t* tokenSize, uint32_t* tokenValue, uint32_t* matchLength)
{
    (void)finderState;
    SearchIntoSlidingWindow(tokenSize, tokenValue, matchLength, src + WindowBase(position),
                            src + position, src + position);
}

}  // namespace kestruvan
