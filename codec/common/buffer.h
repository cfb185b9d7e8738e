/*
 * buffer.h - the codec's one owning buffer: an array of trivially copyable
 * elements from malloc, freed with the object, grown by Reserve, which
 * reports failure instead of throwing. The contents are uninitialised.
 */
#ifndef KESTRUVAN_COMMON_BUFFER_H
#define KESTRUVAN_COMMON_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <type_traits>

#include "common/pages.h"

namespace kestruvan {

template <typename T>
struct Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

    T* data = nullptr;
    size_t capacity = 0;

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { std::free(data); }

    /* Room for at least count elements; the contents need not survive.
     * Returns false, with no room at all, when memory cannot be had. */
    bool Reserve(size_t count)
    {
        if (count <= capacity)
            return true;
        std::free(data);
        data = count <= SIZE_MAX / sizeof(T) ? static_cast<T*>(std::malloc(count * sizeof(T))) : nullptr;
        capacity = data != nullptr ? count : 0;
        return data != nullptr;
    }
    /* Reserve for a large buffer that a decoder writes: the memory asks for
     * large pages (pages.h), a hint that nothing depends on. */
    bool ReserveLarge(size_t count)
    {
        if (count <= capacity)
            return true;
        std::free(data);
        data = count <= SIZE_MAX / sizeof(T) ? static_cast<T*>(AllocateLarge(count * sizeof(T))) : nullptr;
        capacity = data != nullptr ? count : 0;
        return data != nullptr;
    }
    /* ReserveLarge, and all bytes zero, written by up to `threads` threads
     * each over a region of its own (ZeroInParallel), so that the pages are
     * mapped before the work writes them in its own order. */
    bool ReserveLargeZeroed(size_t count, unsigned threads)
    {
        if (!ReserveLarge(count))
            return false;
        ZeroInParallel(data, count * sizeof(T), threads);
        return true;
    }
    /* Room for exactly count elements, all bytes zero (from calloc, so a
     * large buffer takes pages only as they are written). */
    bool ReserveZeroed(size_t count)
    {
        std::free(data);
        data = static_cast<T*>(std::calloc(count, sizeof(T)));
        capacity = data != nullptr ? count : 0;
        return data != nullptr;
    }
    /* Gives the memory back. */
    void Release()
    {
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
};

}  // namespace kestruvan

#endif /* KESTRUVAN_COMMON_BUFFER_H */
