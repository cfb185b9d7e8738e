/*
 * library.cpp - the codec as a library: checked, silent entry points.
 *
 * The console program owns its buffers, sizes them with slack and checks a
 * stream before it hands it to the trusting decoder. A program that embeds
 * the codec gets the same guarantees from these functions without knowing
 * about slack: every size is checked against the caller's capacity, nothing
 * is printed, and no byte outside the buffers given is read or written,
 * whatever the input.
 *
 * Compression is the console program's: the indexed match finder and the one
 * encoding loop, with the report switched off, so the library writes the same
 * bytes as the program.
 *
 * Safe decoding is DecompressChecked: the trusting decoder's loop with the
 * stream check's tests folded in, running at nearly its speed, and exact
 * copies where the fixed widths would reach past a buffer. On a fault it
 * gives the stream check's verdict, so both report the same fault at the same
 * offset; dst may then be partly written.
 */
#include <cassert>

#include "Kestruvan_Lumbrel.h"

size_t Kestruvan_CompressBound(size_t n)
{
    if (n > KESTRUVAN_MAX_DECODED_SIZE)
        return 0;
    return static_cast<size_t>(KestruvanCompressBound(n));
}

int Kestruvan_Compress(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                       size_t* compressedSize)
{
    *compressedSize = 0;
    if (srcLen > KESTRUVAN_MAX_DECODED_SIZE)
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (dstCapacity < Kestruvan_CompressBound(srcLen))
        return KESTRUVAN_ERROR_DST_TOO_SMALL;
    if (srcLen == 0)
        return KESTRUVAN_OK;

    const uint32_t n = static_cast<uint32_t>(srcLen);
    KestruvanMatchIndex* index = BuildMatchIndex(src, n);
    if (index == nullptr)
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    const uint32_t written = CompressWithFinder(dst, src, n, IndexedMatchFinder, index, nullptr);
    FreeMatchIndex(index);

    assert(written <= Kestruvan_CompressBound(srcLen));
    *compressedSize = written;
    return KESTRUVAN_OK;
}

int Kestruvan_CheckStream(const uint8_t* src, size_t srcLen, size_t decodedLimit,
                          size_t* decodedSize, size_t* errorOffset)
{
    uint64_t size = 0;
    uint64_t offset = 0;
    const int status = CheckStream(src, srcLen, decodedLimit, &size, &offset);
    *decodedSize = static_cast<size_t>(size);
    *errorOffset = static_cast<size_t>(offset);
    return status;
}

int Kestruvan_DecompressSafe(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                             size_t* decodedSize, size_t* errorOffset)
{
    uint64_t size = 0;
    uint64_t offset = 0;
    const int status = DecompressChecked(dst, dstCapacity, src, srcLen, &size, &offset);
    *decodedSize = static_cast<size_t>(size);
    *errorOffset = static_cast<size_t>(offset);
    return status;
}
