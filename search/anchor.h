/*
 * anchor.h - how the search picks the stretch of a long needle it looks for,
 * for the code that must know where the search could find an occurrence.
 * Inside the build only: the library does not export it.
 */
#ifndef SKERROW_TOLLBARROW_ANCHOR_H
#define SKERROW_TOLLBARROW_ANCHOR_H

#include <cstdint>

/*
 * Skerrow_Tollbarrow_ChooseAnchor - the anchor that Skerrow_Tollbarrow_BailOut
 * searches for a needle of 20 bytes or more (needleLength >= 5 is required):
 * its offset A in *anchorStart and its length L in *anchorLength. It depends
 * on the needle's bytes alone. A caller that must know where the search could
 * find an occurrence without running it (an index of the same answers) uses
 * A + L: the search accepts occurrences starting up to haystackLength - (A + L).
 */
void Skerrow_Tollbarrow_ChooseAnchor(const uint8_t* needle, uint32_t needleLength,
                                     uint32_t* anchorStart, uint32_t* anchorLength);

#endif /* SKERROW_TOLLBARROW_ANCHOR_H */
