/*
 * optimal_parse.cpp - the shortest stream the format can hold for an input,
 * or the cheapest under prices per token: an exact shortest path over the
 * stream's own costs.
 *
 * The decoder is the same for every parse; only the choice of tokens moves.
 * A literal stretch of k bytes costs k + ceil(k / 15) bytes (runs of at most
 * 15, one run byte each); a match costs its token's 2, 3 or 4 bytes, the
 * size fixed by the length (4, 8, 12, 16: 2 bytes; 5, 9, 13, 17: 3; 6, 10,
 * 14, 18: 4) or, for 24 bytes, by the distance, and a token may only be used
 * where an occurrence lies within its reach (4,095, 1,048,575 or 268,435,455
 * bytes back) at a distance the decoder can copy (at least the length, or at
 * least 8 for a copy that overlaps its own output). The nearest such
 * occurrence decides, and parse_matches.cpp finds it.
 *
 * Optional prices, in 1/64 of a byte, are added per literal run, per match
 * and per 4-byte match: the decoder's cost is per token, and far sources
 * miss the cache, so a price trades a few bytes for fewer, nearer tokens.
 *
 * The path. M[p]: the cheapest stream for the first p bytes whose last token
 * is a match (M[0] = 0). G[p]: the cheapest for the first p bytes, ending in
 * a literal stretch of any length k >= 0. A stretch of k >= 15 costs what a
 * stretch of k - 15 does plus one full run, so
 *   G[p] = min(M[p - k] + cost of k literals for k = 0..14, G[p - 15] + full run),
 * and every match from p relaxes M[p + length] from G[p]. The answer is G[n].
 * Both need only the last 25 values (a ring); the choice behind each value
 * takes one byte a position, walked back from n at the end.
 *
 * Memory, beside the input and the output: the suffix array and its common
 * prefixes (5 bytes a byte), the reach codes (2) and the choices (1) at the
 * peak, and the distances of the matches taken (4 bytes a match, with a small
 * rank index) after the reach codes are freed; and each thread's scratch for
 * the group it works on (parse_matches.cpp). 8 to 11 bytes a byte in all on
 * real files, up to 15 on one byte repeated (a single group of every
 * position).
 */
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

#include "kestruvan_internal.h"
#include "parse_matches.h"

namespace {

constexpr uint64_t kUnit = KESTRUVAN_PRICE_UNIT;
constexpr uint64_t kInfinite = UINT64_MAX / 4;
constexpr uint32_t kRing = 64;

/* Level index (place in kKestruvanLengths) of a match length. */
constexpr uint32_t LevelOf(uint32_t length)
{
    for (uint32_t i = 0; i < KESTRUVAN_LENGTH_COUNT; i++)
        if (kKestruvanLengths[i] == length)
            return i;
    return KESTRUVAN_LENGTH_COUNT;
}

/* One edge kind: a match of `length` in a token of `size` bytes. */
struct Edge {
    uint8_t length;
    uint8_t level;
};

/* The lengths of each token size, shortest first (24 apart). */
constexpr Edge kEdges[3][4] = {
    {{4, LevelOf(4)}, {8, LevelOf(8)}, {12, LevelOf(12)}, {16, LevelOf(16)}},
    {{5, LevelOf(5)}, {9, LevelOf(9)}, {13, LevelOf(13)}, {17, LevelOf(17)}},
    {{6, LevelOf(6)}, {10, LevelOf(10)}, {14, LevelOf(14)}, {18, LevelOf(18)}},
};
constexpr uint32_t kLevel24 = LevelOf(24);

/* Progress reports, about every 1 MiB of work. */
struct Progress {
    KestruvanProgressFunction* fn;
    void* opaque;
    uint64_t total;
    KestruvanStage stage;
    uint64_t offset; /* added to a pass's own count */
    void Report(uint64_t done) const
    {
        if (fn != nullptr)
            fn(opaque, stage, offset + done, total);
    }
};

void Tick(void* state, uint64_t done) { static_cast<const Progress*>(state)->Report(done); }

/* Where a chosen match's distance goes: by its rank among the positions
 * where a match starts. */
struct Distances {
    uint64_t* bits;     /* one bit per position: a match starts there */
    uint32_t* before;   /* matches before each 64-position word */
    uint32_t* distance; /* per match, in position order */

    uint32_t RankOf(uint32_t p) const
    {
        const uint64_t below = bits[p >> 6] & ((uint64_t{1} << (p & 63)) - 1);
        return before[p >> 6] + static_cast<uint32_t>(__builtin_popcountll(below));
    }
};

void Found(void* state, uint32_t position, uint32_t distance)
{
    Distances* d = static_cast<Distances*>(state);
    d->distance[d->RankOf(position)] = distance;
}

/* A choice byte after the walk back: a match starts here (flag) with the
 * length of level (low nibble) - 1; 0 for a literal. */
constexpr uint8_t kMatchFlag = 0x80;

/*
 * The shortest path. Fills choice[0..n] with the G choice (low nibble: k
 * literals, 15 for a full run back to G[p - 15]) and the M choice (high
 * nibble: 1 + level of the match ending here).
 */
void ShortestPath(const uint16_t* reach, uint32_t n, const KestruvanParsePrices& prices, uint8_t* choice,
                  const Progress& progress)
{
    uint64_t m[kRing];
    uint64_t g[kRing];
    for (uint32_t i = 0; i < kRing; i++)
        m[i] = kInfinite;
    m[0] = 0;
    const uint64_t runCost = kUnit + prices.literalRun; /* the run byte and its price */
    uint64_t matchCost[3];
    for (uint32_t s = 0; s < 3; s++)
        matchCost[s] = (s + 2) * kUnit + prices.match + (s == 2 ? prices.farMatch : 0);
    std::memset(choice, 0, static_cast<size_t>(n) + 1);

    for (uint32_t q = 0; q <= n; q++) {
        /* G[q]. */
        uint64_t best = m[q % kRing];
        uint32_t pick = 0;
        const uint32_t back = q < 14 ? q : 14;
        for (uint32_t k = 1; k <= back; k++) {
            const uint64_t c = m[(q - k) % kRing] + k * kUnit + runCost;
            if (c < best) {
                best = c;
                pick = k;
            }
        }
        if (q >= 15) {
            const uint64_t c = g[(q - 15) % kRing] + 15 * kUnit + runCost;
            if (c < best) {
                best = c;
                pick = 15;
            }
        }
        g[q % kRing] = best;
        choice[q] = static_cast<uint8_t>((choice[q] & 0xF0) | pick);
        m[(q + 25) % kRing] = kInfinite;
        if (q == n)
            break;

        /* Every match from q. */
        const uint32_t code = reach[q];
        if (code == 0)
            continue;
        const uint32_t left = n - q;
        for (uint32_t s = 0; s < 3; s++) {
            const uint32_t count = KestruvanReachCount(code, s + 2);
            const uint64_t c = best + matchCost[s];
            for (uint32_t j = 0; j < count; j++) {
                const Edge edge = kEdges[s][j];
                if (edge.length > left)
                    break;
                uint64_t& target = m[(q + edge.length) % kRing];
                if (c < target) {
                    target = c;
                    uint8_t& at = choice[q + edge.length];
                    at = static_cast<uint8_t>((at & 0x0F) | ((edge.level + 1) << 4));
                }
            }
        }
        const uint32_t size24 = KestruvanReach24(code);
        if (size24 != 0 && left >= 24) {
            const uint64_t c = best + matchCost[size24 - 1];
            uint64_t& target = m[(q + 24) % kRing];
            if (c < target) {
                target = c;
                uint8_t& at = choice[q + 24];
                at = static_cast<uint8_t>((at & 0x0F) | ((kLevel24 + 1) << 4));
            }
        }
        if ((q & 0xFFFFF) == 0)
            progress.Report(q);
    }
}

/* Walks the choices back from n and leaves in choice[p] kMatchFlag | (1 +
 * level) where a match starts, 0 at every other position. Returns the number
 * of matches. */
uint32_t WalkBack(uint8_t* choice, uint32_t n)
{
    uint32_t matches = 0;
    uint32_t p = n;
    uint8_t pending = 0; /* the mark of the match starting at p */
    for (;;) {
        const uint8_t here = choice[p];
        const uint32_t k = here & 15u;
        choice[p] = pending;
        pending = 0;
        if (k == 15) {
            std::memset(choice + p - 14, 0, 14); /* p - 15 is read next */
            p -= 15;
            continue;
        }
        const uint32_t e = p - k; /* where the literals start and a match ends */
        uint32_t level = here >> 4;
        if (k > 0) {
            level = choice[e] >> 4;
            std::memset(choice + e, 0, k);
        }
        if (level == 0)
            break; /* e == 0 */
        const uint32_t length = kKestruvanLengths[level - 1];
        const uint32_t s = e - length;
        if (length > 1)
            std::memset(choice + s + 1, 0, length - 1);
        pending = static_cast<uint8_t>(kMatchFlag | level);
        matches++;
        p = s;
    }
    return matches;
}

/* Writes the stream from the marks and the distances; returns its size. */
uint32_t Emit(uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* marks, const Distances& d)
{
    uint32_t out = 0;
    uint32_t runCount = 0;
    uint32_t runByteAt = 0;
    uint32_t rank = 0;
    uint32_t p = 0;
    while (p < n) {
        const uint8_t mark = marks[p];
        if ((mark & kMatchFlag) == 0) {
            if (runCount == KESTRUVAN_LITERAL_RUN_MAX) {
                dst[runByteAt] = static_cast<uint8_t>(KestruvanRunByte(runCount));
                runCount = 0;
            }
            if (runCount == 0)
                runByteAt = out++;
            runCount++;
            dst[out++] = src[p++];
            continue;
        }
        if (runCount != 0) {
            dst[runByteAt] = static_cast<uint8_t>(KestruvanRunByte(runCount));
            runCount = 0;
        }
        const uint32_t length = kKestruvanLengths[(mark & 15u) - 1];
        const uint32_t distance = d.distance[rank++];
        const uint32_t size = length == 24 ? KestruvanSizeForDistance(distance) : (length - 4) % 4 + 2;
        const uint32_t nibble = length == 24 ? (size - 1) * 4 : length - 3;
        const uint32_t value = distance * 16 + nibble;
        for (uint32_t i = 0; i < size; i++)
            dst[out + i] = static_cast<uint8_t>(value >> (8 * i));
        out += size;
        p += length;
    }
    if (runCount != 0)
        dst[runByteAt] = static_cast<uint8_t>(KestruvanRunByte(runCount));
    return out;
}

}  // namespace

KestruvanStatus CompressOptimal(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                                const KestruvanParsePrices& prices, unsigned threads,
                                KestruvanProgressFunction* progressFn, void* progressOpaque, uint32_t* written)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    *written = 0;
    if (srcLen > static_cast<uint32_t>(INT32_MAX))
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (srcLen == 0)
        return KESTRUVAN_OK;
    const uint32_t n = srcLen;
    Progress index{progressFn, progressOpaque, n, KESTRUVAN_STAGE_INDEX, 0};
    Progress encode{progressFn, progressOpaque, 2 * static_cast<uint64_t>(n), KESTRUVAN_STAGE_ENCODE, 0};
    index.Report(0);

    KestruvanParseIndex* sa = BuildParseIndex(src, n);
    if (sa == nullptr)
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    uint16_t* reach = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint16_t)));
    uint8_t* choice = nullptr;
    if (reach == nullptr || !ComputeReach(sa, threads, reach, Tick, &index) ||
        (choice = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 1))) == nullptr) {
        std::free(reach);
        std::free(choice);
        FreeParseIndex(sa);
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    index.Report(n);

    encode.Report(0);
    ShortestPath(reach, n, prices, choice, encode);
    std::free(reach);
    const uint32_t matches = WalkBack(choice, n);

    /* The distances of the matches taken. */
    const size_t words = n / 64 + 1;
    Distances d{};
    d.bits = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
    d.before = static_cast<uint32_t*>(std::malloc(words * sizeof(uint32_t)));
    d.distance = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(matches) + 1, sizeof(uint32_t)));
    bool ok = d.bits != nullptr && d.before != nullptr && d.distance != nullptr;
    if (ok) {
        for (uint32_t p = 0; p < n; p++)
            if (choice[p] & kMatchFlag)
                d.bits[p >> 6] |= uint64_t{1} << (p & 63);
        uint32_t sum = 0;
        for (size_t w = 0; w < words; w++) {
            d.before[w] = sum;
            sum += static_cast<uint32_t>(__builtin_popcountll(d.bits[w]));
        }
        encode.offset = n;
        ok = ComputeDistances(sa, threads, choice, Found, &d, Tick, &encode);
    }
    FreeParseIndex(sa);
    if (ok) {
        *written = Emit(dst, src, n, choice, d);
        assert(*written <= Kestruvan_CompressBound(n));
        encode.offset = 0;
        encode.Report(encode.total);
    }
    std::free(d.bits);
    std::free(d.before);
    std::free(d.distance);
    std::free(choice);
    return ok ? KESTRUVAN_OK : KESTRUVAN_ERROR_OUT_OF_MEMORY;
}
