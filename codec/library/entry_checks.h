/*
 * entry_checks.h - what the library's entry points (library.cpp, frame.cpp)
 * share, private to the codec: out-parameters a caller may pass as null, and
 * the test that two buffers overlap. One copy, so that the stream's and the
 * frame's functions treat their arguments alike.
 */
#ifndef KESTRUVAN_ENTRY_CHECKS_H
#define KESTRUVAN_ENTRY_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"

namespace kestruvan {

/* Clears an out-parameter the caller may not want. */
template <typename T>
inline void ClearOut(T* out)
{
    if (out != nullptr)
        *out = 0;
}

/* Stores `value` in an out-parameter the caller may not want. */
template <typename T>
inline void StoreOut(T* out, uint64_t value)
{
    if (out != nullptr)
        *out = static_cast<T>(value);
}

/* The length of a buffer at p as far as a pointer can reach: a capacity
 * given as larger (SIZE_MAX for "enough", say) is taken as that, so that no
 * pointer past the end of the address space, nor an offset beyond
 * PTRDIFF_MAX, is formed. */
inline size_t Reachable(const void* p, size_t len)
{
    const uintptr_t left = UINTPTR_MAX - reinterpret_cast<uintptr_t>(p);
    const uintptr_t room = left < static_cast<uintptr_t>(PTRDIFF_MAX) ? left : static_cast<uintptr_t>(PTRDIFF_MAX);
    return len < room ? len : static_cast<size_t>(room);
}

/* Whether [a, a + aLen) and [b, b + bLen) share a byte. Compared as
 * addresses, which is what the question is about. */
inline bool BuffersOverlap(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return aLen != 0 && bLen != 0 && x < y + Reachable(b, bLen) && y < x + Reachable(a, aLen);
}

/* Whether the options name a parse and a level the encoder has (null: the
 * defaults). The frame functions ask before any block too, so that bad
 * options are refused whatever the data: empty input and run blocks never
 * reach the encoder. */
inline bool KnownEncoderOptions(const Kestruvan_CompressOptions* options)
{
    if (options == nullptr)
        return true;
    const bool parse = options->parse == KESTRUVAN_PARSE_DEFINITION || options->parse == KESTRUVAN_PARSE_SMALLEST ||
                       options->parse == KESTRUVAN_PARSE_BALANCED;
    return parse && options->level >= KESTRUVAN_LEVEL_PARSE && options->level <= KESTRUVAN_LEVEL_MAX;
}

/* Whether a buffer of len bytes is missing: a null pointer with a length.
 * Every entry point refuses it before any other rule. */
inline bool NullBuffer(const void* p, size_t len)
{
    return p == nullptr && len != 0;
}

/* The checks of a decoder's buffers, in the order their errors are
 * reported: both buffers there, and apart. */
inline Kestruvan_Status CheckDecodeBuffers(const uint8_t* dst, size_t dstCapacity, const uint8_t* src,
                                           size_t srcLen)
{
    if (NullBuffer(dst, dstCapacity) || NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    if (BuffersOverlap(dst, dstCapacity, src, srcLen))
        return KESTRUVAN_ERROR_BUFFERS_OVERLAP;
    return KESTRUVAN_OK;
}

/* The checks of a compression's buffers, in the order their errors are
 * reported: both buffers there, an input the format can hold, room for `bound` bytes at dst, and
 * two buffers apart. */
inline Kestruvan_Status CheckCompressBuffers(const uint8_t* dst, size_t dstCapacity,
                                            const uint8_t* src, size_t srcLen, size_t bound)
{
    if (NullBuffer(dst, dstCapacity) || NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    if (srcLen > KESTRUVAN_MAX_DECODED_SIZE)
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (dstCapacity < bound)
        return KESTRUVAN_ERROR_DST_TOO_SMALL;
    if (BuffersOverlap(dst, dstCapacity, src, srcLen))
        return KESTRUVAN_ERROR_BUFFERS_OVERLAP;
    return KESTRUVAN_OK;
}

}  // namespace kestruvan

#endif
