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
 * Optional prices, in 1/64 of a byte, are added per literal run, per match,
 * per 4-byte match and per far copy by the band of its distance: the
 * decoder's cost is per token, and far sources miss the cache, so a price
 * trades a few bytes for fewer, nearer tokens. A far copy is priced at the
 * distance the stream will hold: D3 for a length up to L3, else D4
 * (parse_matches.h).
 *
 * The path. M[p]: the cheapest stream for the first p bytes whose last token
 * is a match (M[0] = 0). G[p]: the cheapest for the first p bytes, ending in
 * a literal stretch of any length k >= 0. A stretch of k >= 15 costs what a
 * stretch of k - 15 does plus one full run, so
 *   G[p] = min(M[p - k] + cost of k literals for k = 0..14, G[p - 15] + full run),
 * and every match from p relaxes M[p + length] from G[p]. The answer is G[n].
 * Both need only the last 25 values (a ring); the choices behind the values
 * take half a byte a position and a nibble of each match word, walked back
 * from n at the end. The path and the walk run in blocks on all threads and
 * are joined where they come into step with one pass (ShortestPath,
 * WalkBack): the stream is that of one pass, for any number of threads.
 *
 * Memory, beside the input and the output: the match words and, while they
 * are made, the match index's round; then the choices and the matches taken
 * (doc/memory.md).
 */
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <thread>

#include "common/buffer.h"
#include "common/threads.h"
#include "format/tokens.h"
#include "index/tuning.h"
#include "parse/optimal_parse.h"
#include "parse/parse_matches.h"

namespace kestruvan {
namespace {

constexpr uint64_t kUnit = KESTRUVAN_PRICE_UNIT;
constexpr uint64_t kInfinite = UINT64_MAX / 4;
constexpr uint32_t kRing = 64;

/* Level index (place in kLengths) of a match length. */
constexpr uint32_t LevelOf(uint32_t length)
{
    for (uint32_t i = 0; i < kLengthCount; i++)
        if (kLengths[i] == length)
            return i;
    return kLengthCount;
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
 * the word's three length codes (WordCodes):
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
            const uint32_t longest = lengthCode <= kLengthCount ? CodeLength(lengthCode) : 0;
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

/* The index's sizes for the parse: its words take 8 bytes a position where
 * the definition's tokens take 4, so its rounds are smaller. */
constexpr IndexTuning kParseIndexTuning = {
    kIndexTuning.taskEntries,
    kIndexTuning.splitGroupEntries,
    4,                 /* roundShare */
    size_t{1} << 20,   /* minimumRoundEntries */
    kIndexTuning.minimumSliceEntries,
};

/* Progress reports of the path. */
struct Progress {
    Kestruvan_ProgressFunction* fn;
    void* opaque;
    uint64_t total;
    Kestruvan_Stage stage;
    void Report(uint64_t done) const
    {
        if (fn != nullptr)
            fn(opaque, stage, done, total);
    }
};

/* The path's state between two positions: the last values of M and G and,
 * beside each M, the level + 1 of the match that reached it (0: none). A
 * value for a position before the start is kInfinite. */
struct PathRing {
    uint64_t m[kRing];
    uint64_t g[kRing];
    uint8_t mc[kRing];
    uint32_t reached; /* no M after it is below kInfinite yet */
    uint32_t literalFrom; /* where the best literal run to here starts */
};

/* The costs of one parse. */
struct PathCosts {
    uint64_t literal[16];    /* a stretch of k <= 15 literals in one run */
    uint64_t match[3];       /* a match token of 2, 3 or 4 bytes */
    bool byDistance;         /* far copies priced by distance */
    uint64_t far[KESTRUVAN_PRICE_BANDS];
    /* The price of a far copy from `distance` (at least 4,096) back. */
    uint64_t Far(uint32_t distance) const { return far[PriceBand(distance)]; }
};

PathCosts MakeCosts(const ParsePrices& prices)
{
    PathCosts c{};
    for (uint32_t k = 1; k <= 15; k++)
        c.literal[k] = k * kUnit + kUnit + prices.literalRun; /* the bytes, the run byte and its price */
    for (uint32_t s = 0; s < 3; s++)
        c.match[s] = (s + 2) * kUnit + prices.match + (s == 2 ? prices.farMatch : 0);
    for (uint32_t b = 0; b < KESTRUVAN_PRICE_BANDS; b++) {
        c.far[b] = prices.far[b];
        c.byDistance |= prices.far[b] != 0;
    }
    return c;
}

/*
 * Where the path leaves its choices, in memory it has anyway: the G choice
 * of each position (k literals, 15 for a full run back to G[q - 15]) in a
 * nibble of `picks`, two positions a byte; the M choice (1 + level of the
 * match ending at q, 0 for none) in the high nibble of the first byte of
 * q's match word, whose low nibble is L2 and the rest of which the path
 * does not need (words has n + 1 entries; the last is for n alone).
 */
struct PathMarks {
    uint64_t* words;
    uint8_t* picks;

    void Set(uint32_t q, uint32_t pick, uint32_t level) const
    {
        uint8_t& p = picks[q / 2];
        const uint32_t shift = 4 * (q % 2);
        p = static_cast<uint8_t>((p & ~(15u << shift)) | pick << shift);
        uint8_t* first = reinterpret_cast<uint8_t*>(words + q);
        *first = static_cast<uint8_t>((*first & 15u) | level << 4);
    }
    uint32_t Pick(uint32_t q) const { return (picks[q / 2] >> (4 * (q % 2))) & 15u; }
    uint32_t Level(uint32_t q) const { return *reinterpret_cast<const uint8_t*>(words + q) >> 4; }
};

/*
 * One step of the path at q: G[q] from the ring, then every match from q
 * relaxes M[q + length]. Marks q's G choice and its M choice, which is
 * final once every position before q has been stepped. Returns G[q].
 */
template <bool kByDistance>
inline uint64_t Step(PathRing& r, uint32_t q, uint32_t n, const PathMarks& marks, const PathCosts& costs)
{
    const uint64_t* const words = marks.words;
    const uint64_t word = q < n ? LoadWord(words, q) : 0;
    const uint32_t code = kReach.code[WordCodes(word)];
    if (code == 0 && q > r.reached + 14) {
        /* Literals only, with no match within 14 back: a full run. */
        const uint64_t best = r.g[(q - 15) % kRing] + costs.literal[15];
        r.g[q % kRing] = best;
        marks.Set(q, 15, 0);
        r.m[(q + 25) % kRing] = kInfinite;
        r.mc[(q + 25) % kRing] = 0;
        return best;
    }
    /* The best run of 1 to 14 literals to here from a match: k literals
     * cost k units and the run, so of M[q - k] the one with the least
     * M[j] - j units, the nearest on a tie. The best to q - 1 carries over
     * while it lies within 14; M[q - 1] may beat it. */
    auto slope = [&](uint32_t j) {
        return static_cast<int64_t>(r.m[j % kRing]) - static_cast<int64_t>(uint64_t{j} * kUnit);
    };
    uint32_t from = r.literalFrom;
    if (q - from > 14) {
        from = q - 14;
        for (uint32_t k = 13; k >= 1; k--)
            from = slope(q - k) <= slope(from) ? q - k : from;
    } else if (slope(q - 1) <= slope(from)) {
        from = q - 1;
    }
    r.literalFrom = from;
    uint64_t best = r.m[q % kRing];
    uint32_t pick = 0;
    if (r.m[from % kRing] + costs.literal[q - from] < best) {
        best = r.m[from % kRing] + costs.literal[q - from];
        pick = q - from;
    }
    const uint64_t full = r.g[(q - 15) % kRing] + costs.literal[15];
    if (full < best) {
        best = full;
        pick = 15;
    }
    r.g[q % kRing] = best;
    marks.Set(q, pick, r.mc[q % kRing]);
    r.m[(q + 25) % kRing] = kInfinite;
    r.mc[(q + 25) % kRing] = 0;
    if (q == n)
        return best;

    if (code == 0)
        return best;
    r.reached = q + 24;
    const uint32_t left = n - q;
    /* With distance prices, a length copies from within 4,095 bytes up to
     * L2 (no price), from D3 up to L3, else from D4 (IsNearMatch). */
    uint32_t code2 = 0, code3 = 0;
    uint64_t far3 = 0, far4 = 0;
    if constexpr (kByDistance) {
        code2 = WordCode(word, 2);
        code3 = WordCode(word, 3);
        far3 = code3 > code2 ? costs.Far(WordDistance3(word)) : 0;
        far4 = WordCode(word, 4) > code3 ? costs.Far(WordDistance4(word)) : 0;
    }
    auto farPrice = [&](uint32_t level) -> uint64_t {
        const uint32_t lengthCode = LengthCode(level);
        return lengthCode <= code2 ? 0 : lengthCode <= code3 ? far3 : far4;
    };
    for (uint32_t s = 0; s < 3; s++) {
        const uint32_t count = ReachCount(code, s + 2);
        const uint64_t c = best + costs.match[s];
        for (uint32_t j = 0; j < count; j++) {
            const Edge edge = kEdges[s][j];
            if (edge.length > left)
                break;
            const uint32_t at = (q + edge.length) % kRing;
            uint64_t priced = c;
            if constexpr (kByDistance)
                priced += farPrice(edge.level);
            if (priced < r.m[at]) {
                r.m[at] = priced;
                r.mc[at] = static_cast<uint8_t>(edge.level + 1);
            }
        }
    }
    const uint32_t size24 = Reach24(code);
    if (size24 != 0 && left >= 24) {
        uint64_t c = best + costs.match[size24 - 1];
        if constexpr (kByDistance)
            c += farPrice(kLevel24);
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
    r.reached = start;
    r.literalFrom = start - 15; /* none yet */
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
template <bool kByDistance>
void GuessBlockAs(PathBlock& b, uint32_t n, const PathMarks& marks, const PathCosts& costs)
{
    PathRing r = StartRing(b.begin);
    for (uint32_t q = b.begin; q < b.end; q++) {
        const uint64_t g = Step<kByDistance>(r, q, n, marks, costs);
        const uint32_t offset = q - b.begin;
        if (b.checks != nullptr && offset % kCheckEvery < kCheckSpan)
            b.checks[offset / kCheckEvery * kCheckSpan + offset % kCheckEvery] = g;
    }
    b.endRing = r;
}

void GuessBlock(PathBlock& b, uint32_t n, const PathMarks& marks, const PathCosts& costs)
{
    if (costs.byDistance)
        GuessBlockAs<true>(b, n, marks, costs);
    else
        GuessBlockAs<false>(b, n, marks, costs);
}

/* Runs the true path into a block from the state `r` at its start, until it
 * comes into step with the guessed one; leaves in r the true state after the
 * block. */
template <bool kByDistance>
void SettleBlockAs(const PathBlock& b, PathRing& r, uint32_t n, const PathMarks& marks, const PathCosts& costs)
{
    uint64_t delta = 0;
    uint32_t inStep = 0;
    for (uint32_t q = b.begin; q < b.end; q++) {
        const uint64_t g = Step<kByDistance>(r, q, n, marks, costs);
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

void SettleBlock(const PathBlock& b, PathRing& r, uint32_t n, const PathMarks& marks, const PathCosts& costs)
{
    if (costs.byDistance)
        SettleBlockAs<true>(b, r, n, marks, costs);
    else
        SettleBlockAs<false>(b, r, n, marks, costs);
}

struct PathJob {
    PathBlock* blocks;
    uint32_t n;
    const PathMarks* marks;
    const PathCosts* costs;
    std::atomic<uint64_t>* done;
};

/*
 * The shortest path: fills choice[0..n] (Step). Blocks of `blockSize`
 * positions run on up to `threads` threads; the choices are the same for any
 * block size and thread count. False when memory cannot be had.
 */
bool ShortestPath(const PathMarks& marks, uint32_t n, const ParsePrices& prices, unsigned threads,
                  uint32_t blockSize, const Progress& progress)
{
    const PathCosts costs = MakeCosts(prices);
    /* Even, so that no two blocks share a byte of picks. */
    blockSize = std::max(blockSize / 2 * 2, 2u);
    const uint32_t count = n / blockSize + 1;
    Buffer<PathBlock> blockBuffer;
    Buffer<uint64_t> checks;
    if (!blockBuffer.ReserveZeroed(count) ||
        !checks.Reserve(std::max<size_t>(1, (count - 1) * size_t{CheckSlots(blockSize)})))
        return false;
    PathBlock* const blocks = blockBuffer.data;
    for (uint32_t i = 0; i < count; i++) {
        blocks[i].begin = i * blockSize;
        blocks[i].end = i + 1 < count ? (i + 1) * blockSize : n + 1;
        blocks[i].checks = i == 0 ? nullptr : checks.data + (i - 1) * size_t{CheckSlots(blockSize)};
    }
    std::atomic<uint64_t> done{0};
    PathJob job{blocks, n, &marks, &costs, &done};
    auto guess = [](void* context, size_t i, unsigned) {
        const PathJob& j = *static_cast<const PathJob*>(context);
        GuessBlock(j.blocks[i], j.n, *j.marks, *j.costs);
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
    RunTasks(std::min<unsigned>(threads, count), count, guess, &job, report, &tick);

    PathRing r = blocks[0].endRing;
    for (uint32_t i = 1; i < count; i++)
        SettleBlock(blocks[i], r, n, marks, costs);
    return true;
}

/*
 * The walk back from n over the choices, which lists the matches the path
 * takes. It runs in blocks on the threads: each block is first walked from
 * its top as if the path came through there, marking the positions where
 * it reads a choice; then, from the top block down, the true walk enters
 * each block and goes on until it reaches a marked position, from which on
 * the two walks are one (a walk's next step depends on its position alone),
 * so the rest of the block's matches are the guessed walk's. Walks from
 * near positions meet within a few tokens; one that never meets the guess
 * is simply walked to the block's end.
 */
/* A far match's distance comes from its word at once; a near one's is left
 * 0 for FindNearDistances. */
inline TakenMatch TakenAt(const PathMarks& marks, uint32_t start, uint32_t level)
{
    const uint64_t word = LoadWord(marks.words, start);
    const uint32_t distance = IsNearMatch(level, word) ? 0 : FarDistance(level, word);
    return {start, distance << 4 | level};
}

/* One step back from the position p where a choice is read: the position
 * of the next one (UINT32_MAX at the start of the input), and the match
 * taken on the way, if any, into *taken (returns true then). */
inline bool StepBack(const PathMarks& marks, uint32_t& p, TakenMatch* taken)
{
    const uint32_t k = marks.Pick(p);
    if (k == 15) {
        p -= 15;
        return false;
    }
    const uint32_t e = p - k; /* where the literals start and a match ends */
    const uint32_t level = marks.Level(e);
    if (level == 0) {
        p = UINT32_MAX; /* e == 0 */
        return false;
    }
    const uint32_t start = e - kLengths[level - 1];
    *taken = TakenAt(marks, start, level - 1);
    p = start;
    return true;
}

struct WalkBlock {
    TakenMatch* end;   /* the guessed walk's matches end here */
    TakenMatch* first; /* and begin here, in position order */
    uint32_t exit;              /* where it left the block (UINT32_MAX: the start) */
};

struct WalkJob {
    const PathMarks* marks;
    uint32_t n;
    uint32_t blockSize; /* a multiple of 64: no two blocks share a word of visited */
    WalkBlock* blocks;
    size_t count;
    uint64_t* visited; /* a bit per position */
};

void GuessWalk(void* context, size_t i, unsigned)
{
    const WalkJob& job = *static_cast<const WalkJob*>(context);
    WalkBlock& block = job.blocks[i];
    const uint32_t begin = static_cast<uint32_t>(i * job.blockSize);
    /* The top block starts at n, which is the true start; the others at the
     * next block's first position, which is not theirs to mark. */
    uint32_t p = i + 1 == job.count ? job.n : begin + job.blockSize;
    bool mark = i + 1 == job.count;
    TakenMatch* out = block.end;
    while (p != UINT32_MAX && p >= begin) {
        if (mark)
            job.visited[p / 64] |= uint64_t{1} << (p % 64);
        mark = true;
        TakenMatch m;
        if (StepBack(*job.marks, p, &m))
            *--out = m;
    }
    block.first = out;
    block.exit = p;
}

/* The matches of the path, in position order, into the end of the array
 * that ends at `end`; returns the first. False in *ok when memory cannot be
 * had. */
TakenMatch* WalkBack(const PathMarks& marks, uint32_t n, unsigned threads, uint32_t blockSize,
                              TakenMatch* end, bool* ok)
{
    blockSize = std::max(blockSize / 64 * 64, 64u);
    const size_t count = n / blockSize + 1;
    /* At most one match every 4 positions of a block (of n + 1 at most). */
    const size_t perBlock = std::min<size_t>(blockSize, size_t{n} + 1) / 4 + 1;
    Buffer<WalkBlock> blockBuffer;
    Buffer<TakenMatch> guessedBuffer;
    Buffer<uint64_t> visitedBuffer;
    /* The guessed matches are written from the top of each block's stretch
     * down, only as far as the block has matches: they take their pages as
     * they are written. The visited bits are written all over: mapped
     * first, a region per thread (ZeroInParallel). */
    *ok = blockBuffer.Reserve(count) && guessedBuffer.Reserve(count * perBlock) &&
          visitedBuffer.ReserveLargeZeroed(n / 64 + 1, threads);
    WalkBlock* const blocks = blockBuffer.data;
    TakenMatch* const guessed = guessedBuffer.data;
    uint64_t* const visited = visitedBuffer.data;
    TakenMatch* first = end;
    if (*ok) {
        for (size_t i = 0; i < count; i++)
            blocks[i].end = guessed + (i + 1) * perBlock;
        WalkJob job{&marks, n, blockSize, blocks, count, visited};
        RunTasks(static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), count)), count, GuessWalk,
                          &job, nullptr, nullptr);
        uint32_t p = n;
        for (size_t i = count; i-- > 0 && p != UINT32_MAX;) {
            const uint32_t begin = static_cast<uint32_t>(i * blockSize);
            const WalkBlock& block = blocks[i];
            while (p != UINT32_MAX && p >= begin) {
                if (visited[p / 64] >> (p % 64) & 1) {
                    /* One with the guess: its matches before p are the path's. */
                    const TakenMatch* cut =
                        std::lower_bound(block.first, block.end, p, [](const TakenMatch& m, uint32_t at) {
                            return m.position < at;
                        });
                    const size_t taken = static_cast<size_t>(cut - block.first);
                    first -= taken;
                    std::memcpy(first, block.first, taken * sizeof(TakenMatch));
                    p = block.exit;
                    break;
                }
                TakenMatch m;
                if (StepBack(marks, p, &m))
                    *--first = m;
            }
        }
    }
    return first;
}

/* Bytes of a stretch of k literals: runs of 15, the last shorter. */
inline size_t LiteralBytes(uint32_t k) { return k + (k + KESTRUVAN_LITERAL_RUN_MAX - 1) / KESTRUVAN_LITERAL_RUN_MAX; }

inline uint8_t* EmitLiterals(uint8_t* out, const uint8_t* from, uint32_t k)
{
    while (k != 0) {
        const uint32_t run = std::min(k, KESTRUVAN_LITERAL_RUN_MAX);
        *out++ = static_cast<uint8_t>(RunByte(run));
        std::memcpy(out, from, run);
        out += run;
        from += run;
        k -= run;
    }
    return out;
}

/* The token of a match of `length` at `distance`: its size, and its bytes at out. */
inline uint32_t TokenSize(uint32_t length, uint32_t distance)
{
    return length == 24 ? SizeForDistance(distance) : (length - 4) % 4 + 2;
}

inline uint8_t* EmitMatch(uint8_t* out, uint32_t length, uint32_t distance)
{
    const uint32_t size = TokenSize(length, distance);
    const uint32_t nibble = length == 24 ? (size - 1) * 4 : length - 3;
    const uint32_t value = distance * 16 + nibble;
    for (uint32_t i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out + size;
}

/*
 * Writes the stream: the literals between the matches, in runs, and the
 * matches. In pieces of kEmitMatches matches on the threads: each piece's
 * size first, then each piece at its place.
 */
constexpr size_t kEmitMatches = size_t{1} << 16;

struct EmitJob {
    uint8_t* dst;
    const uint8_t* src;
    uint32_t n;
    const TakenMatch* matches;
    size_t count;
    size_t* offsets; /* per piece: its size, then where it starts */
    bool write;
};

void EmitPiece(void* context, size_t piece, unsigned)
{
    const EmitJob& job = *static_cast<const EmitJob*>(context);
    const size_t first = piece * kEmitMatches;
    const size_t last = std::min(job.count, first + kEmitMatches);
    auto endOf = [&](size_t i) {
        return job.matches[i].position + kLengths[job.matches[i].distanceLevel & 15u];
    };
    uint32_t p = first == 0 ? 0 : endOf(first - 1);
    size_t size = 0;
    uint8_t* out = job.write ? job.dst + job.offsets[piece] : nullptr;
    for (size_t i = first; i < last; i++) {
        const TakenMatch& m = job.matches[i];
        const uint32_t length = kLengths[m.distanceLevel & 15u];
        if (job.write) {
            out = EmitLiterals(out, job.src + p, m.position - p);
            out = EmitMatch(out, length, m.distanceLevel >> 4);
        } else {
            size += LiteralBytes(m.position - p) + TokenSize(length, m.distanceLevel >> 4);
        }
        p = m.position + length;
    }
    if (last == job.count) { /* the literals after the last match */
        if (job.write)
            EmitLiterals(out, job.src + p, job.n - p);
        else
            size += LiteralBytes(job.n - p);
    }
    if (!job.write)
        job.offsets[piece] = size;
}

}  // namespace


Kestruvan_Status CompressOptimal(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                                const ParsePrices& prices, unsigned threads,
                                Kestruvan_ProgressFunction* progressFn, void* progressOpaque, uint32_t* written,
                                uint32_t pathBlock)
{
    if (threads == 0)
        threads = AvailableThreads();
    *written = 0;
    if (srcLen > static_cast<uint32_t>(INT32_MAX))
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (srcLen == 0)
        return KESTRUVAN_OK;
    const uint32_t n = srcLen;

    /* One word more than positions: the path marks n there. The index
     * writes the words at random from every thread: they are mapped first,
     * each thread zeroing a region of its own, in large pages if the system
     * gives them (fewer misses of the address cache, too). */
    Buffer<uint64_t> words;
    if (!words.ReserveLargeZeroed(static_cast<size_t>(n) + 1, threads))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    if (!BuildMatchWords(src, n, threads, kParseIndexTuning, progressFn, progressOpaque, words.data))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    return CompressFromWords(dst, src, n, words, prices, threads, progressFn, progressOpaque, written,
                             pathBlock);
}

Kestruvan_Status CompressFromWords(uint8_t* dst, const uint8_t* src, uint32_t n, Buffer<uint64_t>& words,
                                   const ParsePrices& prices, unsigned threads,
                                   Kestruvan_ProgressFunction* progressFn, void* progressOpaque, uint32_t* written,
                                   uint32_t pathBlock)
{
    if (threads == 0)
        threads = AvailableThreads();
    *written = 0;
    if (n == 0)
        return KESTRUVAN_OK;
    Progress encode{progressFn, progressOpaque, n, KESTRUVAN_STAGE_ENCODE};
    Buffer<uint8_t> picks;
    /* At most one match every 4 bytes; only the pages used are touched. */
    const size_t capacity = n / 4 + 1;
    Buffer<TakenMatch> matches;
    /* The picks are written by the path's blocks on every thread: mapped
     * first, a region per thread (ZeroInParallel). The matches are written
     * from the end by the walk on this thread, and take only the pages they
     * fill. */
    if (!picks.ReserveLargeZeroed(static_cast<size_t>(n) / 2 + 1, threads) || !matches.Reserve(capacity))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    const PathMarks marks{words.data, picks.data};
    if (!ShortestPath(marks, n, prices, threads, pathBlock, encode))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    bool walked = false;
    TakenMatch* const taken = WalkBack(marks, n, threads, pathBlock, matches.data + capacity, &walked);
    /* The words and picks are done with: freed before the near distances. */
    picks.Release();
    words.Release();
    const size_t count = static_cast<size_t>(matches.data + capacity - taken);
    const size_t pieces = count / kEmitMatches + 1;
    Buffer<size_t> offsetBuffer;
    bool ok = walked && offsetBuffer.Reserve(pieces) && FindNearDistances(src, n, threads, taken, count);
    size_t* const offsets = offsetBuffer.data;
    if (ok) {
        EmitJob job{dst, src, n, taken, count, offsets, false};
        const unsigned emitThreads = static_cast<unsigned>(std::min<size_t>(threads, pieces));
        RunTasks(emitThreads, pieces, EmitPiece, &job, nullptr, nullptr);
        size_t at = 0;
        for (size_t i = 0; i < pieces; i++) {
            const size_t size = offsets[i];
            offsets[i] = at;
            at += size;
        }
        /* The pieces are handed out as threads come free, so that several
         * would take their first writes to the same stretch of the output
         * at once: it is mapped first, a region per thread. */
        ZeroInParallel(dst, at, emitThreads);
        job.write = true;
        RunTasks(emitThreads, pieces, EmitPiece, &job, nullptr, nullptr);
        *written = static_cast<uint32_t>(at);
        assert(*written <= KESTRUVAN_COMPRESS_BOUND(n));
        encode.Report(n);
    }
    return ok ? KESTRUVAN_OK : KESTRUVAN_ERROR_OUT_OF_MEMORY;
}

}  // namespace kestruvan
