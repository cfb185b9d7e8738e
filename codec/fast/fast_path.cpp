/*
 * fast_path.cpp - the middle levels: match words from hash chains or a
 * binary tree over a bounded window, fed to the shortest-path parse.
 *
 * The parse wants, at every position, the longest length a token of each
 * size can copy from within its reach, and a distance for each
 * (parse/parse_matches.h). Here the candidates of one position come nearest
 * first: along a hash chain, from a row of the last positions of its hash,
 * or down a binary tree of the window's positions sorted by their next 24
 * bytes, where each node is older than its parent.
 * Each candidate is offered to the three fields whose reach holds it, and a
 * field takes it only when its length is longer than what the field holds:
 * so each field ends with the nearest candidate of its length seen, and the
 * lengths nest (L2 <= L3 <= L4) because the reaches do.
 *
 * A candidate closer than 8 bytes may only be copied up to its distance (the
 * decoder moves 8 bytes at a time); the nearest multiple of its distance from
 * 8 on is measured beside it, which a run or a short period copies in full.
 *
 * The tree is the one of the binary-tree match finders: a position is
 * inserted at the root of its hash's tree and the old tree is split around
 * it on the way down; a node that agrees with the position over all 24 bytes
 * (or up to the input's end) is replaced by it, so the tree keeps the
 * nearest of equal keys. Walks stop after `depth` nodes or at the window's
 * end, and whatever lay below is dropped. Whichever structure, every length
 * offered is measured on the input itself, so the words hold only matches
 * that exist, whatever the structure missed.
 */
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "fast/fast.h"
#include "format/tokens.h"
#include "parse/optimal_parse.h"
#include "parse/parse_matches.h"

namespace kestruvan {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kLongest = KESTRUVAN_MAX_MATCH_LENGTH;
constexpr uint32_t kFullCode = kLengthCount; /* the code of 24 */

/* The length code of the longest format length of at most m bytes. */
constexpr uint8_t CodeAtMost(uint32_t m)
{
    uint8_t code = 0;
    for (uint32_t c = 1; c <= kLengthCount; c++)
        if (CodeLength(c) <= m)
            code = static_cast<uint8_t>(c);
    return code;
}
struct CodeTable {
    uint8_t code[kLongest + 1];
};
constexpr CodeTable MakeCodeTable()
{
    CodeTable t{};
    for (uint32_t m = 0; m <= kLongest; m++)
        t.code[m] = CodeAtMost(m);
    return t;
}
constexpr CodeTable kCodeAtMost = MakeCodeTable();

/* The bytes src[a..) and src[b..) share, from `from` up to `limit`. */
inline uint32_t Common(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit)
{
    uint32_t i = from;
    while (limit - i >= 8) {
        const uint64_t x = Load64LE(a + i) ^ Load64LE(b + i);
        if (x != 0)
            return i + (static_cast<uint32_t>(std::countr_zero(x)) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        i++;
    return i;
}

/* The three fields of one position's word as they fill. */
struct Fields {
    uint32_t code2 = 0, code3 = 0, code4 = 0;
    uint32_t distance3 = 0, distance4 = 0;

    /* A copy of `length` bytes from d back (d >= 1). */
    void Offer(uint32_t d, uint32_t length)
    {
        if (d < KESTRUVAN_MIN_OVERLAP_DISTANCE)
            length = std::min(length, d);
        const uint32_t code = kCodeAtMost.code[length];
        if (d <= MaxDistance(2) && code > code2)
            code2 = code;
        if (d <= MaxDistance(3) && code > code3) {
            code3 = code;
            distance3 = d;
        }
        if (d <= MaxDistance(4) && code > code4) {
            code4 = code;
            distance4 = d;
        }
    }
    /* The code a candidate d back must beat to change anything. */
    uint32_t ToBeat(uint32_t d) const
    {
        return d <= MaxDistance(2) ? code2 : d <= MaxDistance(3) ? code3 : code4;
    }
    uint64_t Word() const
    {
        return uint64_t{code2} | (uint64_t{code3} | uint64_t{distance3} << 4) << 8 |
               (uint64_t{code4} | uint64_t{distance4} << 4) << 32;
    }
};

/* The longest candidate of a position, nearest first, among those 8 bytes
 * back or more (0: none). */
struct Longest {
    uint32_t distance = 0;
    uint32_t common = 0;

    void See(uint32_t d, uint32_t common_)
    {
        if (common_ > common && d >= KESTRUVAN_MIN_OVERLAP_DISTANCE) {
            common = common_;
            distance = d;
        }
    }
};

/*
 * The repeat of the longest candidate at p, when it runs `fill` bytes or more
 * (its whole length, measured past 24): the positions after p that it still
 * covers by `fill` bytes or more get their words from it alone, unsearched,
 * its length there at its distance for every reach that holds it. Within
 * 4,095 bytes of 24 bytes that is the whole word; otherwise the other
 * candidates a search would have found are lost, a little of the size.
 * Returns the last position so filled (p when none).
 */
inline uint32_t FillRepeat(const uint8_t* src, uint32_t n, uint32_t p, const Longest& longest, uint32_t fill,
                           uint64_t* words)
{
    if (longest.distance == 0 || longest.common < fill)
        return p;
    const uint32_t d = longest.distance;
    const uint32_t length =
        longest.common < kLongest ? longest.common : Common(src + p, src + p - d, kLongest, n - p);
    const uint32_t last = p + (length - fill);
    for (uint32_t q = p + 1; q <= last; q++) {
        Fields f;
        f.Offer(d, std::min(kLongest, length - (q - p)));
        StoreWord(words, q, f.Word());
    }
    return last;
}

/* What the candidates of position p make of its word, nearest first. */
struct Candidates {
    const uint8_t* src;
    uint32_t p;
    uint32_t limit; /* the most bytes a candidate is measured over */
    Fields f;
    Longest longest;
    bool multiple = false; /* a near candidate's multiple is in */

    /* A copy from d back, `common` bytes long. */
    void Take(uint32_t d, uint32_t common)
    {
        f.Offer(d, common);
        longest.See(d, common);
    }

    /* Whether a candidate d back lies within the tokens' reach. The first
     * closer than the overlap distance also brings the nearest multiple of
     * its distance from 8 on, measured from the position. */
    bool Reaches(uint32_t d)
    {
        if (d > MaxDistance(4))
            return false;
        if (d < KESTRUVAN_MIN_OVERLAP_DISTANCE && !multiple) {
            multiple = true;
            const uint32_t far = d * ((KESTRUVAN_MIN_OVERLAP_DISTANCE + d - 1) / d);
            if (far <= p)
                Take(far, Common(src + p, src + p - far, 0, limit));
        }
        return true;
    }
};

template <uint32_t kBytes>
inline uint32_t Hash(const uint8_t* p, uint32_t hashLog)
{
    if constexpr (kBytes == 4) {
        return (Load32LE(p) * 2654435761u) >> (32 - hashLog);
    } else {
        const uint64_t v = uint64_t{Load32LE(p)} | uint64_t{p[4]} << 32;
        return static_cast<uint32_t>((v * 0xCF1BBCDCB7A56463ull) >> (64 - hashLog));
    }
}

/* How far ahead the chains and rows ask for their heads. */
constexpr uint32_t kAhead = 16;
/* How far ahead the trees ask for the roots' nodes (and for the roots
 * twice as far). */
constexpr uint32_t kTreeAhead = 8;

/* log2 of the window for n bytes: no larger than the input needs. */
uint32_t WindowLog(const PathSettings& s, uint32_t n)
{
    uint32_t log = 4;
    while (log < s.windowLog && (uint64_t{1} << log) < n)
        log++;
    return log;
}

/* The earlier positions of each hash, in chains or rows. Insert(h, p) puts
 * p before those of hash h; InsertAndWalk(h, p, visit) does so and gives
 * visit(c) the positions that were there, nearest first, until it returns
 * false, the depth is reached or there are no more. A row holds what the
 * first kRowWays links of a chain reach, side by side: one line to fetch
 * where a chain takes a miss a link. The two give the same candidates up
 * to that depth. */
class ChainHeads {
public:
    ChainHeads(uint32_t* head, uint32_t* chain, uint32_t mask, uint32_t depth)
        : head_(head), chain_(chain), mask_(mask), depth_(depth)
    {
    }
    void Prefetch(uint32_t h) const { __builtin_prefetch(head_ + h); }
    void Insert(uint32_t h, uint32_t p)
    {
        chain_[p & mask_] = head_[h];
        head_[h] = p;
    }
    /* Inserts p and walks what was there before it. */
    template <typename Visit>
    void InsertAndWalk(uint32_t h, uint32_t p, Visit visit)
    {
        uint32_t c = head_[h];
        Insert(h, p);
        for (uint32_t k = 0; c < p; k++) {
            if (!visit(c) || k + 1 >= depth_)
                return;
            const uint32_t next = chain_[c & mask_];
            if (next >= c) /* a link the window has reused */
                return;
            c = next;
        }
    }

private:
    uint32_t* head_;
    uint32_t* chain_;
    uint32_t mask_;
    uint32_t depth_;
};

class RowHeads {
public:
    RowHeads(uint32_t* rows, uint32_t depth) : rows_(rows), depth_(std::min(depth, kRowWays)) {}
    void Prefetch(uint32_t h) const { __builtin_prefetch(rows_ + size_t{h} * kRowWays); }
    void Insert(uint32_t h, uint32_t p)
    {
        uint32_t* const row = rows_ + size_t{h} * kRowWays;
        for (uint32_t k = kRowWays - 1; k > 0; k--)
            row[k] = row[k - 1];
        row[0] = p;
    }
    template <typename Visit>
    void InsertAndWalk(uint32_t h, uint32_t p, Visit visit)
    {
        uint32_t c[kRowWays];
        std::memcpy(c, rows_ + size_t{h} * kRowWays, sizeof c);
        Insert(h, p);
        for (uint32_t k = 0; k < depth_ && c[k] < p; k++)
            if (!visit(c[k]))
                return;
    }

private:
    uint32_t* rows_;
    uint32_t depth_;
};

/* log2 of the hashes of chains and rows for n bytes: no more than a row for
 * every kRowWays positions, so that a small input sets up little. */
uint32_t HashLog(const PathSettings& s, uint32_t n)
{
    if (s.finder == PathFinder::Tree)
        return s.hashLog;
    uint32_t log = 8;
    while (log < s.hashLog && (uint64_t{kRowWays} << log) < n)
        log++;
    return log;
}

template <uint32_t kBytes, typename Heads>
void HashWords(const uint8_t* src, uint32_t n, const PathSettings& s, Heads heads, uint64_t* words)
{
    const uint32_t window = uint32_t{1} << WindowLog(s, n);
    const uint32_t hashLog = HashLog(s, n);
    /* The heads of the next positions are asked for ahead of their turn
     * (the hashes kept in a ring). */
    uint32_t ahead[kAhead];
    for (uint32_t i = 0; i < kAhead; i++)
        ahead[i] = n >= kBytes && i <= n - kBytes ? Hash<kBytes>(src + i, hashLog) : 0;
    for (uint32_t p = 0; n - p >= kBytes && p < n; p++) {
        const uint32_t h = ahead[p % kAhead];
        if (n - kBytes - p >= kAhead) {
            const uint32_t hAhead = Hash<kBytes>(src + p + kAhead, hashLog);
            ahead[p % kAhead] = hAhead;
            heads.Prefetch(hAhead);
        }
        const uint32_t limit = std::min(kLongest, n - p);
        Candidates cs = {src, p, limit, {}, {}};
        Fields& f = cs.f;
        heads.InsertAndWalk(h, p, [&](uint32_t c) {
            const uint32_t d = p - c;
            if (!cs.Reaches(d))
                return false;
            if (limit == kLongest) { /* 8 bytes at once, then the rest if they agree */
                const uint64_t x = Load64LE(src + p) ^ Load64LE(src + c);
                cs.Take(d, x != 0 ? static_cast<uint32_t>(std::countr_zero(x)) >> 3
                                  : Common(src + p, src + c, 8, limit));
            } else {
                const uint32_t beat = CodeLength(f.ToBeat(d));
                if (beat < limit && src[c + beat] == src[p + beat])
                    cs.Take(d, Common(src + p, src + c, 0, limit));
            }
            if (f.code2 == kFullCode || (d > MaxDistance(2) && f.code3 == kFullCode) ||
                (d > MaxDistance(3) && f.code4 == kFullCode))
                return false;
            return d < window; /* a chain's links end there, and a row stops with them */
        });
        StoreWord(words, p, f.Word());
        const uint32_t filled = FillRepeat(src, n, p, cs.longest, s.fill, words);
        if (filled == p)
            continue;
        /* The positions filled go into the heads; those too near the end
         * for a hash never do. */
        while (p < filled) {
            p++;
            if (n - p >= kBytes)
                heads.Insert(Hash<kBytes>(src + p, hashLog), p);
        }
        for (uint32_t i = 1; i <= kAhead && n - p >= kBytes + i; i++)
            ahead[(p + i) % kAhead] = Hash<kBytes>(src + p + i, hashLog);
    }
}

void TreeWords(const uint8_t* src, uint32_t n, const PathSettings& s, uint32_t* head, uint32_t* links,
               uint64_t* words)
{
    const uint32_t window = uint32_t{1} << WindowLog(s, n);
    const uint32_t mask = window - 1;
    for (uint32_t p = 0; n - p >= 4 && p < n; p++) {
        /* The root of a position ahead is asked for, and, half as far ahead,
         * the node and the bytes of the root found there. */
        if (n - 4 - p >= 2 * kTreeAhead) {
            __builtin_prefetch(head + Hash<4>(src + p + 2 * kTreeAhead, s.hashLog));
            const uint32_t root = head[Hash<4>(src + p + kTreeAhead, s.hashLog)];
            if (root < p) {
                __builtin_prefetch(links + 2 * (root & mask));
                __builtin_prefetch(src + root);
            }
        }
        const uint32_t h = Hash<4>(src + p, s.hashLog);
        uint32_t c = head[h];
        head[h] = p;
        const uint32_t limit = std::min(kLongest, n - p);
        /* Where the next node smaller, or larger, than p's bytes goes. */
        uint32_t* smaller = links + 2 * (p & mask);
        uint32_t* larger = smaller + 1;
        uint32_t commonSmaller = 0, commonLarger = 0;
        Candidates cs = {src, p, limit, {}, {}};
        Fields& f = cs.f;
        Longest& longest = cs.longest;
        for (uint32_t k = 0; c < p; k++) {
            const uint32_t d = p - c;
            if (!cs.Reaches(d))
                break;
            uint32_t* const node = links + 2 * (c & mask);
            __builtin_prefetch(node);
            const uint32_t common = Common(src + p, src + c, std::min(commonSmaller, commonLarger), limit);
            f.Offer(d, common);
            if (d >= window) /* its links are gone: nothing to follow or to join */
                break;
            longest.See(d, common);
            if (common == limit) { /* c's place is p's: its subtrees become p's */
                *smaller = node[0];
                *larger = node[1];
                smaller = larger = nullptr;
                break;
            }
            if (src[c + common] < src[p + common]) {
                *smaller = c;
                commonSmaller = common;
                smaller = node + 1;
                c = node[1];
            } else {
                *larger = c;
                commonLarger = common;
                larger = node;
                c = node[0];
            }
            if (k + 1 >= s.depth)
                break;
        }
        if (smaller != nullptr) {
            *smaller = kNone;
            *larger = kNone;
        }
        StoreWord(words, p, f.Word());
        p = FillRepeat(src, n, p, longest, s.fill, words);
    }
}

/* Elements of the heads: one per hash, or a row. */
size_t HeadCount(const PathSettings& s, uint32_t n)
{
    return (size_t{1} << HashLog(s, n)) * (s.finder == PathFinder::Rows ? kRowWays : 1);
}

}  // namespace

PathSettings PathLevelSettings(int level)
{
    /* hashLog, hashBytes, windowLog, depth, fill, finder, smallest */
    static constexpr PathSettings kLevels[kFastLevelLast - kPathLevelFirst + 1] = {
        {18, 5, 22, 4, 16, PathFinder::Rows, true},
        {18, 4, 22, 8, 16, PathFinder::Tree, true},
    };
    return kLevels[std::clamp(level, kPathLevelFirst, kFastLevelLast) - kPathLevelFirst];
}

size_t PathWorkSize(const PathSettings& settings, uint32_t n)
{
    const size_t links = settings.finder == PathFinder::Tree     ? size_t{2} << WindowLog(settings, n)
                         : settings.finder == PathFinder::Chains ? size_t{1} << WindowLog(settings, n)
                                                                 : 0;
    return HeadCount(settings, n) + links;
}

size_t PathWorkBytes(const PathSettings& settings, uint32_t n)
{
    /* The words throughout; beside them first the heads and links, then the
     * path's choices (half a byte a position) and the matches taken (at most
     * one every 4 bytes, 8 bytes each). */
    const size_t words = (size_t{n} + 1) * sizeof(uint64_t);
    const size_t path = size_t{n} / 2 + 1 + (size_t{n} / 4 + 1) * 8;
    return words + std::max(PathWorkSize(settings, n) * sizeof(uint32_t), path);
}

bool BuildPathWords(const uint8_t* src, uint32_t n, const PathSettings& settings, uint32_t* work, uint64_t* words)
{
    const size_t heads = HeadCount(settings, n);
    std::memset(work, 0xFF, heads * sizeof(uint32_t));
    uint32_t* const links = work + heads;
    switch (settings.finder) {
    case PathFinder::Tree:
        TreeWords(src, n, settings, work, links, words);
        break;
    case PathFinder::Rows:
        if (settings.hashBytes == 4)
            HashWords<4>(src, n, settings, RowHeads(work, settings.depth), words);
        else
            HashWords<5>(src, n, settings, RowHeads(work, settings.depth), words);
        break;
    case PathFinder::Chains: {
        const ChainHeads chains(work, links, (uint32_t{1} << WindowLog(settings, n)) - 1, settings.depth);
        if (settings.hashBytes == 4)
            HashWords<4>(src, n, settings, chains, words);
        else
            HashWords<5>(src, n, settings, chains, words);
        break;
    }
    }
    return true;
}

Kestruvan_Status CompressPathWith(uint8_t* dst, const uint8_t* src, uint32_t n, const PathSettings& settings,
                                  uint32_t* size)
{
    *size = 0;
    if (n > static_cast<uint32_t>(INT32_MAX))
        return KESTRUVAN_ERROR_INPUT_TOO_LARGE;
    if (n == 0)
        return KESTRUVAN_OK;
    /* One word more than positions, zero: the path marks n there. The
     * words and the finder's heads ask for large pages: a block's words
     * are 8 bytes a position, and small pages faulted in one by one cost
     * levels 5 and 6 a tenth of their time. */
    Buffer<uint64_t> words;
    if (!words.ReserveLargeZeroed(static_cast<size_t>(n) + 1, 1))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    {
        Buffer<uint32_t> work;
        if (!work.ReserveLarge(PathWorkSize(settings, n)))
            return KESTRUVAN_ERROR_OUT_OF_MEMORY;
        BuildPathWords(src, n, settings, work.data, words.data);
    }
    return CompressFromWords(dst, src, n, words,
                             settings.smallest ? KESTRUVAN_PRICES_SMALLEST : KESTRUVAN_PRICES_BALANCED, 1, nullptr,
                             nullptr, size);
}

}  // namespace kestruvan
