/*
 * match_index_tuning.h - the sizes that cut the index's work into rounds,
 * slices and tasks.
 *
 * None of them changes a single answer of the index; they decide only how
 * much memory a round takes and how the work spreads over the threads. They
 * are named here, and the builds take others, so that the tests
 * can make every cut (many rounds, split buckets and groups, tiny tasks) on
 * inputs small enough to check against the sliding-window finder.
 */
#ifndef KESTRUVAN_MATCH_INDEX_TUNING_H
#define KESTRUVAN_MATCH_INDEX_TUNING_H

#include <cstddef>

namespace kestruvan {

struct IndexTuning {
    /* Positions in one task, about: enough to make handing it out cheap,
     * few enough that the threads finish together. */
    size_t taskEntries;
    /* Groups with more positions are cut into parts sharing eight bytes. */
    size_t splitGroupEntries;
    /* A round holds at most 1 / roundShare of the positions, or
     * minimumRoundEntries if that is more. */
    size_t roundShare;
    size_t minimumRoundEntries;
    /* Positions per slice of the counting and gathering passes, at least. */
    size_t minimumSliceEntries;
    /* Inputs of at most this many positions count by the digits they hold,
     * not by every digit: a pass over all 65536 costs more than their index. */
    size_t sparsePositions = 16384;
};

inline constexpr IndexTuning kIndexTuning = {
    16384,         /* taskEntries */
    4 * 16384,     /* splitGroupEntries */
    4,             /* roundShare */
    size_t{2} << 20, /* minimumRoundEntries */
    size_t{1} << 20, /* minimumSliceEntries */
    16384,           /* sparsePositions */
};

}  // namespace kestruvan

#endif /* KESTRUVAN_MATCH_INDEX_TUNING_H */
