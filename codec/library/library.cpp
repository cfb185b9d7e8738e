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
 * bytes as the program. The other parses are CompressOptimal's shortest path
 * over the stream's costs: the smallest stream, or with prices per token the
 * balanced one. A level, when one is given, picks instead: 1 to 6 the fast
 * encoders (fast/), 7 and 8 the balanced parse, 9 the smallest.
 *
 * Safe decoding is DecompressChecked: the trusting decoder's loop with the
 * stream check's tests folded in, running at nearly its speed, and exact
 * copies where the fixed widths would reach past a buffer. On a fault it
 * gives the stream check's verdict, so both report the same fault at the same
 * offset; dst may then be partly written.
 */
#include <cassert>
#include <cstdint>

#include "decode/decode.h"
#include "encode/encoder.h"
#include "fast/fast.h"
#include "library/entry_checks.h"
#include "parse/optimal_parse.h"

using namespace kestruvan;

const char* Kestruvan_StatusText(int status)
{
    switch (status) {
    case KESTRUVAN_OK:
        return "no error";
    case KESTRUVAN_ERROR_DISTANCE_ZERO:
        return "match with distance 0";
    case KESTRUVAN_ERROR_DISTANCE_TOO_FAR:
        return "match reaching before the start of the data";
    case KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE:
        return "overlapping match closer than 8 bytes";
    case KESTRUVAN_ERROR_TRUNCATED:
        return "token cut by the end of the stream";
    case KESTRUVAN_ERROR_TOO_LARGE:
        return "decoded data larger than the limit";
    case KESTRUVAN_ERROR_INPUT_TOO_LARGE:
        return "input larger than the limit";
    case KESTRUVAN_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case KESTRUVAN_ERROR_DST_TOO_SMALL:
        return "output buffer smaller than the compression bound";
    case KESTRUVAN_ERROR_BUFFERS_OVERLAP:
        return "source and destination overlap";
    case KESTRUVAN_ERROR_BAD_OPTIONS:
        return "option out of range";
    case KESTRUVAN_ERROR_NOT_A_FRAME:
        return "not a Kestruvan frame";
    case KESTRUVAN_ERROR_FRAME_HEADER:
        return "damaged or unknown frame header";
    case KESTRUVAN_ERROR_FRAME_TRUNCATED:
        return "frame cut short";
    case KESTRUVAN_ERROR_FRAME_SIZE:
        return "stream does not match the frame's decoded size";
    case KESTRUVAN_ERROR_CHECKSUM:
        return "checksum mismatch";
    case KESTRUVAN_ERROR_NULL_BUFFER:
        return "null buffer with a non-zero length";
    case KESTRUVAN_STATUS_COUNT:
        break;
    }
    return "unknown error";
}

size_t Kestruvan_CompressBound(size_t n)
{
    return KESTRUVAN_COMPRESS_BOUND(n);
}

Kestruvan_Status Kestruvan_Compress(uint8_t* dst, size_t dstCapacity, const uint8_t* src, size_t srcLen,
                                   size_t* compressedSize)
{
    return Kestruvan_CompressWithOptions(dst, dstCapacity, src, srcLen, nullptr, compressedSize);
}

namespace {

/* The prices of a level over the exact index (7 to 9), or at level 0 of the
 * shortest path the parse names. */
ParsePrices IndexPrices(const Kestruvan_CompressOptions& o)
{
    switch (o.level) {
    case 7:
        return KESTRUVAN_PRICES_LEVEL7;
    case 8:
        return KESTRUVAN_PRICES_LEVEL8;
    case KESTRUVAN_LEVEL_MAX:
        return KESTRUVAN_PRICES_SMALLEST;
    default:
        return o.parse == KESTRUVAN_PARSE_SMALLEST ? KESTRUVAN_PRICES_SMALLEST : KESTRUVAN_PRICES_BALANCED;
    }
}

}  // namespace

Kestruvan_Status Kestruvan_CompressWithOptions(uint8_t* dst, size_t dstCapacity, const uint8_t* src,
                                              size_t srcLen, const Kestruvan_CompressOptions* options,
                                              size_t* compressedSize)
{
    ClearOut(compressedSize);
    const Kestruvan_CompressOptions defaults{};
    const Kestruvan_CompressOptions& o = options != nullptr ? *options : defaults;
    const Kestruvan_Status checked =
        CheckCompressBuffers(dst, dstCapacity, src, srcLen, Kestruvan_CompressBound(srcLen));
    if (checked != KESTRUVAN_OK)
        return checked;
    /* The buffers first, as every entry point checks them, then the options. */
    if (!KnownEncoderOptions(&o))
        return KESTRUVAN_ERROR_BAD_OPTIONS;
    if (srcLen == 0)
        return KESTRUVAN_OK;

    const uint32_t n = static_cast<uint32_t>(srcLen);
    if (IsFastLevel(o.level)) {
        /* One pass, or the path over its own finder: told as the encoding
         * begun and done. */
        if (o.progress != nullptr)
            o.progress(o.progressOpaque, KESTRUVAN_STAGE_ENCODE, 0, n);
        uint32_t size = 0;
        const Kestruvan_Status status = CompressFast(dst, src, n, o.level, &size);
        assert(size <= Kestruvan_CompressBound(srcLen));
        StoreOut(compressedSize, size);
        if (status == KESTRUVAN_OK && o.progress != nullptr)
            o.progress(o.progressOpaque, KESTRUVAN_STAGE_ENCODE, n, n);
        return status;
    }
    /* Levels above the fast ones are shortest paths over the exact index,
     * each with its prices. */
    if (o.level != KESTRUVAN_LEVEL_PARSE || o.parse != KESTRUVAN_PARSE_DEFINITION) {
        uint32_t size = 0;
        const Kestruvan_Status status =
            CompressOptimal(dst, src, n, IndexPrices(o), o.threads, o.progress, o.progressOpaque, &size);
        StoreOut(compressedSize, size);
        return status;
    }
    MatchIndex* index = BuildMatchIndex(src, n, o.threads, o.progress, o.progressOpaque);
    if (index == nullptr)
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    const uint32_t written =
        CompressWithFinder(dst, src, n, IndexedMatchFinder, index, nullptr, o.progress, o.progressOpaque);
    FreeMatchIndex(index);

    assert(written <= Kestruvan_CompressBound(srcLen));
    StoreOut(compressedSize, written);
    return KESTRUVAN_OK;
}

Kestruvan_Status Kestruvan_CheckStream(const uint8_t* src, size_t srcLen, size_t decodedLimit,
                                      size_t* decodedSize, size_t* errorOffset)
{
    ClearOut(decodedSize);
    ClearOut(errorOffset);
    if (NullBuffer(src, srcLen))
        return KESTRUVAN_ERROR_NULL_BUFFER;
    uint64_t size = 0;
    uint64_t offset = 0;
    const Kestruvan_Status status = CheckStream(src, srcLen, decodedLimit, &size, &offset);
    StoreOut(decodedSize, size);
    StoreOut(errorOffset, offset);
    return status;
}

Kestruvan_Status Kestruvan_DecompressSafe(uint8_t* dst, size_t dstCapacity, const uint8_t* src,
                                         size_t srcLen, size_t* decodedSize, size_t* errorOffset)
{
    ClearOut(decodedSize);
    ClearOut(errorOffset);
    if (const Kestruvan_Status refused = CheckDecodeBuffers(dst, dstCapacity, src, srcLen))
        return refused;
    uint64_t size = 0;
    uint64_t offset = 0;
    const Kestruvan_Status status = DecompressChecked(dst, Reachable(dst, dstCapacity), src, srcLen, &size, &offset);
    StoreOut(decodedSize, size);
    StoreOut(errorOffset, offset);
    return status;
}
