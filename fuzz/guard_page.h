// guard_page.h - buffers that end exactly against an unmapped page.
//
// The decoder and the encoder are allowed to touch a documented number of
// bytes past their data and not one more. AddressSanitizer only sees heap
// blocks at its own granularity, and a vector's capacity may hide an
// overrun; a buffer whose last usable byte sits just before a PROT_NONE page
// turns the first byte too far into an immediate crash instead. The bytes in
// front of the buffer, inside the same mapping, are poisoned for
// AddressSanitizer, so an access before the start is reported too (to its
// 8-byte granularity).
//
// One mapping per GuardedRegion is kept and reused across inputs, grown when
// an input needs more, so a fuzz iteration costs no system call.
#pragma once

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

class GuardedRegion {
public:
    GuardedRegion() = default;
    GuardedRegion(const GuardedRegion&) = delete;
    GuardedRegion& operator=(const GuardedRegion&) = delete;
    ~GuardedRegion() { Release(); }

    // A buffer of `size` usable bytes whose end is the first byte of the
    // guard page. Its contents are whatever the previous use left.
    uint8_t* EndingAtGuard(size_t size)
    {
        if (size > usable_)
            Grow(size);
        uint8_t* const end = base_ + usable_;
        uint8_t* const start = end - size;
        ASAN_UNPOISON_MEMORY_REGION(base_, usable_);
        ASAN_POISON_MEMORY_REGION(base_, static_cast<size_t>(start - base_));
        return start;
    }

private:
    static size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

    void Grow(size_t size)
    {
        Release();
        const size_t page = PageSize();
        /* At least one page in front, so there is always room to poison. */
        usable_ = (size / page + 2) * page;
        void* const p = mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
            std::perror("mprotect");
            std::abort();
        }
    }

    void Release()
    {
        if (base_ == nullptr)
            return;
        ASAN_UNPOISON_MEMORY_REGION(base_, usable_);
        munmap(base_, usable_ + PageSize());
        base_ = nullptr;
        usable_ = 0;
    }

    uint8_t* base_ = nullptr;
    size_t usable_ = 0;
};

// Reports a mismatch with enough context to replay it, then aborts, which
// libFuzzer records as a crash and saves the input for.
[[noreturn]] inline void Fail(const char* what, size_t inputSize)
{
    std::fprintf(stderr, "MISMATCH: %s (input of %zu bytes)\n", what, inputSize);
    std::abort();
}

}  // namespace fuzz
