/*
 * optimal_parse.h - the shortest-path parses: the cheapest stream in the
 * format for a choice of prices per token (doc/parses.md).
 */
#ifndef KESTRUVAN_PARSE_OPTIMAL_PARSE_H
#define KESTRUVAN_PARSE_OPTIMAL_PARSE_H

#include <algorithm>
#include <bit>
#include <cstdint>

#include "Kestruvan_Lumbrel.h"
#include "common/buffer.h"

namespace kestruvan {


/* Prices are in 1/64 of a byte. */
inline constexpr uint32_t KESTRUVAN_PRICE_UNIT = 64;

/* Far copies are priced by the band of their distance: band b holds the
 * distances from 4,096 << b up to twice that (b = 0..16, the last ending at
 * the 4-byte tokens' reach). Copies from within 4,095 bytes cost nothing
 * extra: their sources are in the nearest cache. */
inline constexpr uint32_t KESTRUVAN_PRICE_BANDS = 17;

/* What the parse adds to a stream's size per token, beside its bytes: the
 * decoder's cost is per token, and far sources miss the cache. All zero is
 * the smallest stream. */
struct ParsePrices {
    uint32_t literalRun; /* per literal run */
    uint32_t match;      /* per match */
    uint32_t farMatch;   /* per 4-byte match, on top of match */
    uint32_t far[KESTRUVAN_PRICE_BANDS] = {}; /* per match copying from a distance of that band */
};

/* The band of a distance of at least 4,096 (of a nearer one, 0). */
inline constexpr uint32_t PriceBand(uint32_t distance)
{
    return std::min<uint32_t>(std::max<uint32_t>(std::bit_width(distance), 13) - 13, KESTRUVAN_PRICE_BANDS - 1);
}

/* What a copy from each band costs the decoder beyond a copy from near, in
 * 1/100 ns: measured by bench/distance_bench on whole-stream decodes into
 * large pages (doc/parses.md gives the run and the machine), smoothed to
 * rise with distance. Sources within the second-level cache cost little;
 * beyond it every copy waits on memory, and beyond what the address cache
 * maps, on a page walk too. */
inline constexpr uint32_t KESTRUVAN_FAR_COPY_COST[KESTRUVAN_PRICE_BANDS] = {
    50, 60, 70, 70, 70, 70, 80, 180, 260, 650, 700, 1500, 2000, 2200, 2200, 2200, 2200,
};

/* `prices` with the far bands priced at `unitsPerNs` 1/64 bytes for each
 * nanosecond the copy costs (KESTRUVAN_FAR_COPY_COST). */
constexpr ParsePrices WithFarCopyCost(ParsePrices prices, uint32_t unitsPerNs)
{
    for (uint32_t b = 0; b < KESTRUVAN_PRICE_BANDS; b++)
        prices.far[b] = (KESTRUVAN_FAR_COPY_COST[b] * unitsPerNs + 50) / 100;
    return prices;
}

/* The prices of KESTRUVAN_PARSE_SMALLEST and KESTRUVAN_PARSE_BALANCED. The
 * balanced ones (6 bytes a literal run, 4 a match, and a far copy 2 bytes for
 * each nanosecond it costs the decoder) were chosen from the measured
 * frontier (bench/parse_bench, doc/parses.md): on whole files of text and
 * source, the fastest decoding at no more than lz4 -12's size. */
inline constexpr ParsePrices KESTRUVAN_PRICES_SMALLEST = {0, 0, 0, {}};
inline constexpr ParsePrices KESTRUVAN_PRICES_BALANCED = WithFarCopyCost({384, 256, 0}, 128);

/* The prices of levels 7 and 8, between the smallest stream's and the
 * balanced ones: a byte a literal run, a byte a match and a byte a
 * nanosecond of a far copy's cost (7), or half a byte a nanosecond alone
 * (8). On whole
 * files of text, source, a shared library and man pages, level 6 > 7 > 8 >
 * 9 in size, and 7 and 8 decode faster than 9 on text, source and the
 * library (doc/levels.md). */
inline constexpr ParsePrices KESTRUVAN_PRICES_LEVEL7 = WithFarCopyCost({64, 64, 0}, 64);
inline constexpr ParsePrices KESTRUVAN_PRICES_LEVEL8 = WithFarCopyCost({0, 0, 0}, 32);

/*
 * CompressOptimal - the cheapest stream for src[0..srcLen) under `prices`:
 * an exact shortest path over the stream's costs (bytes, plus the prices).
 * dst must have room for Kestruvan_CompressBound(srcLen) bytes; the size
 * written goes to *written. The match data is gathered on up to `threads`
 * threads (0: one per core); the stream is the same for any number.
 * progress, if not null, is called now and then from the calling thread.
 * The path and the walk back over it run in blocks of about pathBlock
 * positions, on the threads too; the stream is the same for any block size
 * (the tests make them small).
 * Returns KESTRUVAN_OK, KESTRUVAN_ERROR_INPUT_TOO_LARGE above INT32_MAX bytes
 * or KESTRUVAN_ERROR_OUT_OF_MEMORY. Prints nothing.
 */
inline constexpr uint32_t KESTRUVAN_PATH_BLOCK = uint32_t{1} << 18;
Kestruvan_Status CompressOptimal(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                                const ParsePrices& prices, unsigned threads,
                                Kestruvan_ProgressFunction* progress, void* progressOpaque, uint32_t* written,
                                uint32_t pathBlock = KESTRUVAN_PATH_BLOCK);

/*
 * CompressFromWords - the same path and stream over match words built
 * elsewhere: words holds n + 1 words in the layout of parse_matches.h (the
 * last one zero), each field's length admissible at its distance and, for
 * L2, within 4,095 bytes (the nearest such copy is found again). Takes
 * the words over: they are released before the stream is written.
 */
Kestruvan_Status CompressFromWords(uint8_t* dst, const uint8_t* src, uint32_t n, Buffer<uint64_t>& words,
                                   const ParsePrices& prices, unsigned threads,
                                   Kestruvan_ProgressFunction* progress, void* progressOpaque, uint32_t* written,
                                   uint32_t pathBlock = KESTRUVAN_PATH_BLOCK);

}  // namespace kestruvan

#endif /* KESTRUVAN_PARSE_OPTIMAL_PARSE_H */
