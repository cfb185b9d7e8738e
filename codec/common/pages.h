/*
 * pages.h - memory for large decode buffers, asking the system for 2 MiB
 * pages.
 *
 * A decoder's matches reach far back into its output, so with 4 KiB pages
 * many copies miss the TLB as well as the cache; 2 MiB pages make those
 * misses rare. The pages are only a hint: where the system does not give
 * them (transparent huge pages off, or none free), the memory is ordinary
 * memory and nothing fails for it.
 */
#ifndef KESTRUVAN_COMMON_PAGES_H
#define KESTRUVAN_COMMON_PAGES_H

#include <cstddef>

namespace kestruvan {

/* The size of the large pages asked for, and the least buffer that asks. */
inline constexpr size_t kLargePage = size_t{2} << 20;

/*
 * Memory for `bytes` bytes (at least 1), uninitialised, that std::free gives
 * back; null when it cannot be had. From kLargePage bytes up it is aligned to
 * kLargePage and the system is asked to back it with large pages as it is
 * first written (pages never written still cost nothing), unless only plain
 * malloc can give it, whose alignment it then has; smaller sizes come from
 * malloc as they are.
 */
void* AllocateLarge(size_t bytes);

/*
 * Writes zeros over memory[0..bytes) on up to `threads` threads (0: all the
 * process may use), each over one contiguous run of whole large pages. The
 * first write to a page maps it, and the system maps the pages of one
 * 2 MiB stretch under one lock: threads that take their first writes to a
 * fresh array all over it at once queue on those locks, and under a
 * hypervisor a queue behind a preempted holder lasts its whole time slice.
 * Writing the array once here, each thread far from the others, maps it
 * without that, and later writes in any order find it mapped. Small sizes
 * are written on the calling thread alone.
 */
void ZeroInParallel(void* memory, size_t bytes, unsigned threads);

}  // namespace kestruvan

#endif /* KESTRUVAN_COMMON_PAGES_H */
