/*
 * pages.cpp - see pages.h.
 *
 * The memory comes from aligned_alloc, so that std::free gives it back and
 * every owner of plain malloc memory (Buffer, the programs' buffers) can hold
 * it unchanged. madvise(MADV_HUGEPAGE) marks the range; a refusal (a kernel
 * without transparent huge pages, or a range it will not mark) is ignored.
 * The size is rounded up to whole large pages, so that the last one can be
 * large too; that costs address space, and memory only where it is written.
 */
#include "common/pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kestruvan {

void* AllocateLarge(size_t bytes)
{
    if (bytes < kLargePage)
        return std::malloc(bytes == 0 ? 1 : bytes);
    if (bytes <= SIZE_MAX - (kLargePage - 1)) {
        const size_t rounded = (bytes + kLargePage - 1) & ~(kLargePage - 1);
        if (void* p = std::aligned_alloc(kLargePage, rounded)) {
#ifdef MADV_HUGEPAGE
            (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
            return p;
        }
    }
    return std::malloc(bytes);
}

}  // namespace kestruvan
