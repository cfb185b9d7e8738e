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
#include <sys/mman.h>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <thread>

#include "kestruvan_internal.h"
#include "match_index_tuning.h"
#include "parse_matches.h"
#include "task_threads.h"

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

/*
 * What the path needs of a match word: how many of each token size's lengths
 * it reaches (4, 8, 12, 16 for 2 bytes; 5, 9, 13, 17 for 3; 6, 10, 14, 18
 * for 4: always the shortest ones), and the size of the 24-byte token, by
 * the word's three length codes (KestruvanWordCodes):
 *  bits 0-2  how many of the 2-byte token's lengths (0..4);
 *  bits 3-5  of the 3-byte token's; bits 6-8 of the 4-byte token's;
 *  bits 9-10 the 24-byte token's size - 1, 0 for none.
 */
struct ReachTable {
    uint16_t code[4096];
};

constexpr ReachTable MakeReachTable()
{
    ReachTable t{};
    for (uint32_t w = 0; w < 4096; w++) {
        uint32_t code = 0;
        uint32_t size24 = 0;
        for (uint32_t s = 2; s <= 4; s++) {
            const uint32_t lengthCode = (w >> (4 * (s - 2))) & 15;
            const uint32_t longest = lengthCode <= KESTRUVAN_LENGTH_COUNT ? KestruvanCodeLength(lengthCode) : 0;
            uint32_t count = 0;
            while (count < 4 && kEdges[s - 2][count].length <= longest)
                count++;
            code |= count << (3 * (s - 2));
            if (longest == 24 && size24 == 0)
                size24 = s - 1;
        }
        t.code[w] = static_cast<uint16_t>(code | size24 << 9);
    }
    return t;
}

constexpr ReachTable kReach = MakeReachTable();

inline uint32_t ReachCount(uint32_t code, uint32_t tokenSize) { return (code >> (3 * (tokenSize - 2))) & 7; }
inline uint32_t Reach24(uint32_t code) { return (code >> 9) & 3; }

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


/* A choice byte after the walk back: a match starts here (flag) with the
 * length of level (low nibble) - 1; 0 for a literal. */
constexpr uint8_t kMatchFlag = 0x80;

/* The path's state between two positions: the last values of M and G and,
 * beside each M, the level + 1 of the match that reached it (0: none). A
 * value for a position before the start is kInfinite. */
struct PathRing {
    uint64_t m[kRing];
    uint64_t g[kRing];
    uint8_t mc[kRing];
};

/* The costs of one parse. */
struct PathCosts {
    uint64_t literal[16];    /* a stretch of k <= 15 literals in one run */
    uint64_t match[3];       /* a match token of 2, 3 or 4 bytes */
};

PathCosts MakeCosts(const KestruvanParsePrices& prices)
{
    PathCosts c{};
    for (uint32_t k = 1; k <= 15; k++)
        c.literal[k] = k * kUnit + kUnit + prices.literalRun; /* the bytes, the run byte and its price */
    for (uint32_t s = 0; s < 3; s++)
        c.match[s] = (s + 2) * kUnit + prices.match + (s == 2 ? prices.farMatch : 0);
    return c;
}

/*
 * One step of the path at q: G[q] from the ring, then every match from q
 * relaxes M[q + length]. Writes choice[q]: the G choice (low nibble: k
 * literals, 15 for a full run back to G[q - 15]) and the M choice (high
 * nibble: 1 + level of the match ending at q), which is final once every
 * position before q has been stepped. Returns G[q].
 */
inline uint64_t Step(PathRing& r, uint32_t q, uint32_t n, const uint64_t* words, const PathCosts& costs,
                     uint8_t* choice)
{
    uint64_t best = r.m[q % kRing];
    uint32_t pick = 0;
    for (uint32_t k = 1; k <= 14; k++) {
        const uint64_t c = r.m[(q - k) % kRing] + costs.literal[k];
        if (c < best) {
            best = c;
            pick = k;
        }
    }
    const uint64_t full = r.g[(q - 15) % kRing] + costs.literal[15];
    if (full < best) {
        best = full;
        pick = 15;
    }
    r.g[q % kRing] = best;
    choice[q] = static_cast<uint8_t>(pick | r.mc[q % kRing] << 4);
    r.m[(q + 25) % kRing] = kInfinite;
    r.mc[(q + 25) % kRing] = 0;
    if (q == n)
        return best;

    const uint32_t code = kReach.code[KestruvanWordCodes(KestruvanLoadWord(words, q))];
    if (code == 0)
        return best;
    const uint32_t left = n - q;
    for (uint32_t s = 0; s < 3; s++) {
        const uint32_t count = ReachCount(code, s + 2);
        const uint64_t c = best + costs.match[s];
        for (uint32_t j = 0; j < count; j++) {
            const Edge edge = kEdges[s][j];
            if (edge.length > left)
                break;
            const uint32_t at = (q + edge.length) % kRing;
            if (c < r.m[at]) {
                r.m[at] = c;
                r.mc[at] = static_cast<uint8_t>(edge.level + 1);
            }
        }
    }
    const uint32_t size24 = Reach24(code);
    if (size24 != 0 && left >= 24) {
        const uint64_t c = best + costs.match[size24 - 1];
        const uint32_t at = (q + 24) % kRing;
        if (c < r.m[at]) {
            r.m[at] = c;
            r.mc[at] = static_cast<uint8_t>(kLevel24 + 1);
        }
    }
    return best;
}

/* A ring for a path that starts at `start`: M[start] = 0, nothing before. */
PathRing StartRing(uint32_t start)
{
    PathRing r;
    for (uint32_t i = 0; i < kRing; i++) {
        r.m[i] = kInfinite;
        r.g[i] = kInfinite;
        r.mc[i] = 0;
    }
    r.m[start % kRing] = 0;
    return r;
}

/*
 * The path in blocks, on several threads, exactly as one pass over the whole
 * input would make it.
 *
 * Every block but the first is first run from a guessed start (as if the
 * input began there), all blocks at once. Then, block after block, the true
 * state at its start (the end of the block before) is run forward until its
 * G values and the guessed run's differ by one constant over kCheckSpan
 * positions in a row. From there on the two runs agree in everything: the
 * state after a position depends only on the last 38 G values (M values
 * depend on G values up to 24 back, the literals on M values up to 14 back
 * and G 15 back), and adding a constant to all of them changes no
 * comparison. So the guessed run's choices stand, and its end state plus the
 * constant is the true end state. The guessed G values are kept at
 * checkpoints, kCheckSpan positions every kCheckEvery; a block that never
 * comes into step (long runs of one byte can keep two paths out of phase) is
 * run again to its end.
 */
constexpr uint32_t kCheckEvery = 4096;
constexpr uint32_t kCheckSpan = 48;
static_assert(kCheckSpan >= 38 && kCheckSpan <= kCheckEvery);

struct PathBlock {
    uint32_t begin;
    uint32_t end;      /* the last block steps n too */
    uint64_t* checks;  /* the guessed G at the checkpoints */
    PathRing endRing;  /* the guessed state after the block */
};

inline uint32_t CheckSlots(uint32_t length) { return (length + kCheckEvery - 1) / kCheckEvery * kCheckSpan; }

/* Runs the guessed path of a block (or the true one, for the first). */
void GuessBlock(PathBlock& b, uint32_t n, const uint64_t* words, const PathCosts& costs, uint8_t* choice)
{
    PathRing r = StartRing(b.begin);
    for (uint32_t q = b.begin; q < b.end; q++) {
        const uint64_t g = Step(r, q, n, words, costs, choice);
        const uint32_t offset = q - b.begin;
        if (b.checks != nullptr && offset % kCheckEvery < kCheckSpan)
            b.checks[offset / kCheckEvery * kCheckSpan + offset % kCheckEvery] = g;
    }
    b.endRing = r;
}

/* Runs the true path into a block from the state `r` at its start, until it
 * comes into step with the guessed one; leaves in r the true state after the
 * block. */
void SettleBlock(const PathBlock& b, PathRing& r, uint32_t n, const uint64_t* words, const PathCosts& costs,
                 uint8_t* choice)
{
    uint64_t delta = 0;
    uint32_t inStep = 0;
    for (uint32_t q = b.begin; q < b.end; q++) {
        const uint64_t g = Step(r, q, n, words, costs, choice);
        const uint32_t offset = q - b.begin;
        if (offset % kCheckEvery >= kCheckSpan)
            continue;
        const uint64_t d = g - b.checks[offset / kCheckEvery * kCheckSpan + offset % kCheckEvery];
        inStep = offset % kCheckEvery != 0 && d == delta ? inStep + 1 : 1;
        delta = d;
        if (inStep == kCheckSpan && q + 1 < b.end) {
            r = b.endRing;
            for (uint32_t i = 0; i < kRing; i++) {
                if (r.m[i] < kInfinite)
                    r.m[i] += delta;
                if (r.g[i] < kInfinite)
                    r.g[i] += delta;
            }
            return;
        }
    }
}

struct PathJob {
    PathBlock* blocks;
    uint32_t n;
    const uint64_t* words;
    const PathCosts* costs;
    uint8_t* choice;
    std::atomic<uint64_t>* done;
};

/*
 * The shortest path: fills choice[0..n] (Step). Blocks of `blockSize`
 * positions run on up to `threads` threads; the choices are the same for any
 * block size and thread count. False when memory cannot be had.
 */
bool ShortestPath(const uint64_t* words, uint32_t n, const KestruvanParsePrices& prices, uint8_t* choice,
                  unsigned threads, uint32_t blockSize, const Progress& progress)
{
    const PathCosts costs = MakeCosts(prices);
    blockSize = std::max(blockSize, 1u);
    const uint32_t count = n / blockSize + 1;
    PathBlock* blocks = static_cast<PathBlock*>(std::calloc(count, sizeof(PathBlock)));
    uint64_t* checks = static_cast<uint64_t*>(
        std::malloc(std::max<size_t>(1, (count - 1) * size_t{CheckSlots(blockSize)}) * sizeof(uint64_t)));
    if (blocks == nullptr || checks == nullptr) {
        std::free(blocks);
        std::free(checks);
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        blocks[i].begin = i * blockSize;
        blocks[i].end = i + 1 < count ? (i + 1) * blockSize : n + 1;
        blocks[i].checks = i == 0 ? nullptr : checks + (i - 1) * size_t{CheckSlots(blockSize)};
    }
    std::atomic<uint64_t> done{0};
    PathJob job{blocks, n, words, &costs, choice, &done};
    auto guess = [](void* context, size_t i, unsigned) {
        const PathJob& j = *static_cast<const PathJob*>(context);
        GuessBlock(j.blocks[i], j.n, j.words, *j.costs, j.choice);
        j.done->fetch_add(j.blocks[i].end - j.blocks[i].begin, std::memory_order_relaxed);
    };
    struct Tick {
        const Progress* progress;
        std::atomic<uint64_t>* done;
    } tick{&progress, &done};
    auto report = [](void* t) {
        const Tick& x = *static_cast<const Tick*>(t);
        x.progress->Report(std::min(x.done->load(std::memory_order_relaxed), x.progress->total));
    };
    KestruvanRunTasks(std::min<unsigned>(threads, count), count, guess, &job, report, &tick);

    PathRing r = blocks[0].endRing;
    for (uint32_t i = 1; i < count; i++)
        SettleBlock(blocks[i], r, n, words, costs, choice);
    std::free(blocks);
    std::free(checks);
    return true;
}

/* Walks the choices back from n and leaves in choice[p] kMatchFlag | (1 +
 * level) where a match starts, 0 at every other position. */
void WalkBack(uint8_t* choice, uint32_t n)
{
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
        p = s;
    }
}

/* Writes the stream from the marks and, at each match, its distance in
 * distances[p]; returns its size. */
uint32_t Emit(uint8_t* dst, const uint8_t* src, uint32_t n, const uint8_t* marks, const uint64_t* distances)
{
    uint32_t out = 0;
    uint32_t runCount = 0;
    uint32_t runByteAt = 0;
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
        const uint32_t distance = static_cast<uint32_t>(distances[p]);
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
                                KestruvanProgressFunction* progressFn, void* progressOpaque, uint32_t* written,
                                uint32_t pathBlock)
{
    if (threads == 0)
        threads = KestruvanAvailableThreads();
    *written = 0;
    if (srcLen > static_cast<uint32_t>(INT32_MAX))
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (srcLen == 0)
        return KESTRUVAN_OK;
    const uint32_t n = srcLen;
    Progress encode{progressFn, progressOpaque, n, KESTRUVAN_STAGE_ENCODE, 0};

    uint64_t* words = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
    if (words != nullptr) {
        const uintptr_t a = (reinterpret_cast<uintptr_t>(words) + (1u << 21) - 1) & ~uintptr_t{(1u << 21) - 1};
        const uintptr_t e = (reinterpret_cast<uintptr_t>(words + n)) & ~uintptr_t{(1u << 21) - 1};
        if (e > a)
            madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
    }
    if (words == nullptr ||
        !BuildMatchWords(src, n, threads, kKestruvanIndexTuning, progressFn, progressOpaque, words)) {
        std::free(words);
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    uint8_t* choice = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 1));
    if (choice == nullptr) {
        std::free(words);
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    encode.Report(0);
    if (!ShortestPath(words, n, prices, choice, threads, pathBlock, encode)) {
        std::free(words);
        std::free(choice);
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    }
    WalkBack(choice, n);
    /* Each match's distance replaces its word. */
    const bool ok = FindNearDistances(src, n, threads, choice, words);
    if (ok) {
        *written = Emit(dst, src, n, choice, words);
        assert(*written <= Kestruvan_CompressBound(n));
        encode.Report(n);
    }
    std::free(words);
    std::free(choice);
    return ok ? KESTRUVAN_OK : KESTRUVAN_ERROR_OUT_OF_MEMORY;
}
