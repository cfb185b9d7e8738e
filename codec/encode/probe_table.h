/*
 * probe_table.h - the encoder's order of preference, private to the codec.
 *
 * Twenty-eight probes, each a first-occurrence search for the next N input
 * bytes in one of four nested windows that end just before the current
 * position. They come in falling order of input bytes covered per token byte
 * (24/2 first, 6/4 last; on ties the smaller token first), each kind's windows
 * nearest first, and the first probe that finds anything decides. Both match
 * finders read this one table: the sliding-window finder tries it in order,
 * the indexed finder regroups it by needle length.
 */
#ifndef KESTRUVAN_PROBE_TABLE_H
#define KESTRUVAN_PROBE_TABLE_H

#include <cstdint>

#include "Kestruvan_Lumbrel.h"
#include "format/tokens.h"

namespace kestruvan {

enum Window : uint8_t {
    KESTRUVAN_WINDOW_4K,
    KESTRUVAN_WINDOW_256K,
    KESTRUVAN_WINDOW_1M,
    KESTRUVAN_WINDOW_256M,
    KESTRUVAN_WINDOW_COUNT
};

inline constexpr uint32_t kWindowReach[KESTRUVAN_WINDOW_COUNT] = {
    KESTRUVAN_REACH_4K, KESTRUVAN_REACH_256K, KESTRUVAN_REACH_1M, KESTRUVAN_REACH_256M};

struct Probe {
    uint8_t needleLength; /* = the match length */
    uint8_t window;
    uint8_t nibble;       /* gives the token size */
};

inline constexpr Probe kProbes[] = {
    {24, KESTRUVAN_WINDOW_4K, KESTRUVAN_NIBBLE_SHORT_MAXLONG},
    {16, KESTRUVAN_WINDOW_4K, KESTRUVAN_NIBBLE_SHORT_LONG},
    {24, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG},
    {24, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG},
    {12, KESTRUVAN_WINDOW_4K, KESTRUVAN_NIBBLE_SHORT_MEDIUM},
    {24, KESTRUVAN_WINDOW_256M, KESTRUVAN_NIBBLE_LONG_MAXLONG},
    {17, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_MEDIUM_LONG},
    {17, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_MEDIUM_LONG},
    {18, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_LONG_LONG},
    {18, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_LONG_LONG},
    {18, KESTRUVAN_WINDOW_256M, KESTRUVAN_NIBBLE_LONG_LONG},
    {13, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_MEDIUM_MEDIUM},
    {13, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_MEDIUM_MEDIUM},
    {8, KESTRUVAN_WINDOW_4K, KESTRUVAN_NIBBLE_SHORT_SHORT},
    {14, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {14, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {14, KESTRUVAN_WINDOW_256M, KESTRUVAN_NIBBLE_LONG_MEDIUM},
    {9, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_MEDIUM_SHORT},
    {9, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_MEDIUM_SHORT},
    {10, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_LONG_SHORT},
    {10, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_LONG_SHORT},
    {10, KESTRUVAN_WINDOW_256M, KESTRUVAN_NIBBLE_LONG_SHORT},
    {4, KESTRUVAN_WINDOW_4K, KESTRUVAN_NIBBLE_SHORT_TINY},
    {5, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_MEDIUM_TINY},
    {5, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_MEDIUM_TINY},
    {6, KESTRUVAN_WINDOW_256K, KESTRUVAN_NIBBLE_LONG_TINY},
    {6, KESTRUVAN_WINDOW_1M, KESTRUVAN_NIBBLE_LONG_TINY},
    {6, KESTRUVAN_WINDOW_256M, KESTRUVAN_NIBBLE_LONG_TINY},
};

inline constexpr uint32_t KESTRUVAN_PROBE_COUNT = sizeof kProbes / sizeof kProbes[0];
static_assert(KESTRUVAN_PROBE_COUNT == 28);

/* Every probe's needle length is the match length of its nibble, every window
 * reaches no farther than its token's distance field, and each needle
 * length's windows come nearest first. */
constexpr bool ProbesAgreeWithTheFormat()
{
    for (uint32_t i = 0; i < KESTRUVAN_PROBE_COUNT; i++) {
        const Probe& p = kProbes[i];
        if (MatchLength(p.nibble) != p.needleLength)
            return false;
        if (kWindowReach[p.window] > MaxDistance(TokenSize(p.nibble)))
            return false;
        for (uint32_t j = 0; j < i; j++)
            if (kProbes[j].needleLength == p.needleLength && kProbes[j].window >= p.window)
                return false;
    }
    return true;
}
static_assert(ProbesAgreeWithTheFormat());

}  // namespace kestruvan

#endif /* KESTRUVAN_PROBE_TABLE_H */
