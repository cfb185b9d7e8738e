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

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/threads.h"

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

namespace {

struct ZeroJob {
    uint8_t* memory;
    size_t bytes;
    size_t piece;
};

void ZeroPiece(void* context, size_t i, unsigned)
{
    const ZeroJob& job = *static_cast<const ZeroJob*>(context);
    const size_t begin = i * job.piece;
    std::memset(job.memory + begin, 0, std::min(job.piece, job.bytes - begin));
}

}  // namespace

void ZeroInParallel(void* memory, size_t bytes, unsigned threads)
{
    if (bytes == 0)
        return;
    if (threads == 0)
        threads = AvailableThreads();
    /* Pieces of whole large pages, one per thread, none below a page. */
    const size_t perThread = (bytes + threads - 1) / threads;
    const size_t piece = std::max(kLargePage, (perThread + kLargePage - 1) & ~(kLargePage - 1));
    const size_t pieces = (bytes + piece - 1) / piece;
    ZeroJob job{static_cast<uint8_t*>(memory), bytes, piece};
    RunTasks(static_cast<unsigned>(std::min<size_t>(threads, pieces)), pieces, ZeroPiece, &job, nullptr, nullptr);
}

}  // namespace kestruvan
