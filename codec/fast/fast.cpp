/*
 * fast.cpp - the one-pass encoders of levels 1 to 4: a hash table of recent
 * positions and, for level 4, rows of the last positions of each hash.
 *
 * At each position the candidates the table gives are measured against the
 * input; a candidate is worth what its tokens save over literals. A match
 * takes the smallest token that holds its distance and the longest length
 * that token size allows (lengths 4, 8, 12, 16 for 2-byte tokens, 5, 9, 13,
 * 17 for 3-byte and 6, 10, 14, 18 for 4-byte ones, 24 for all three); a
 * longer repeat is written as 24-byte matches at the same distance, and what
 * is left under the token's shortest length is searched again. A repeat
 * closer than 8 bytes is taken at the nearest multiple of its distance from 8
 * on, where it may overlap itself, or else (at 4 to 7 bytes) as 4-byte copies
 * that do not overlap. So every match has distance >= 1, reaches no further
 * back than the data before it, and overlaps itself only from 8 bytes away.
 *
 * Levels without rows skip ahead faster the longer they go without a
 * match, so incompressible data passes quickly. A match found is extended
 * back over the literals before it; where the repeat of the token before
 * covers those literals (one or two of them) and a larger token of that
 * token's distance holds the longer length (4 bytes in a 2-byte token make 5
 * in a 3-byte one and 6 in a 4-byte one), that token is written again larger
 * and takes them in: a byte less than their run, and a token fewer to decode.
 */
#include "fast/fast.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "format/tokens.h"
#include "parse/optimal_parse.h"

namespace kestruvan {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

template <uint32_t kBytes>
inline uint32_t Hash(const uint8_t* p, uint32_t hashLog)
{
    if constexpr (kBytes == 4) {
        return (Load32LE(p) * 2654435761u) >> (32 - hashLog);
    } else {
        const uint64_t v = Load64LE(p) << (64 - 8 * kBytes);
        return static_cast<uint32_t>((v * 0xCF1BBCDCB7A56463ull) >> (64 - hashLog));
    }
}

/* Bytes from a on that equal those from b on (b before a), a stopping at end. */
inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, const uint8_t* end)
{
    const uint8_t* const start = a;
    while (end - a >= 8) {
        const uint64_t x = Load64LE(a) ^ Load64LE(b);
        if (x != 0)
            return static_cast<uint32_t>(a - start) + (static_cast<uint32_t>(std::countr_zero(x)) >> 3);
        a += 8;
        b += 8;
    }
    while (a < end && *a == *b) {
        a++;
        b++;
    }
    return static_cast<uint32_t>(a - start);
}

/* The longest length below 24 that a token of `size` bytes holds within r
 * bytes: size + 2 and then every fourth; 0 when r is shorter. */
inline constexpr uint32_t Fit(uint32_t r, uint32_t size)
{
    const uint32_t least = size + 2;
    if (r < least)
        return 0;
    return std::min(least + (r - least) / 4 * 4, least + 12);
}

/* Bytes saved over literals by writing a repeat of m bytes with tokens of
 * `size` bytes (run bytes aside). */
inline int32_t Gain(uint32_t m, uint32_t size)
{
    const uint32_t whole = m / KESTRUVAN_MAX_MATCH_LENGTH;
    const uint32_t rest = Fit(m % KESTRUVAN_MAX_MATCH_LENGTH, size);
    return static_cast<int32_t>(whole * (KESTRUVAN_MAX_MATCH_LENGTH - size) + (rest != 0 ? rest - size : 0));
}

/* For a repeat under 24 bytes and the size of its token: the length the
 * token takes (bits 0-4, Fit), and what the writer keeps of it for the next
 * match (bits 5 on: Writer::spare). */
struct WrittenTable {
    uint16_t of[3][KESTRUVAN_MAX_MATCH_LENGTH];
};
constexpr WrittenTable MakeWrittenTable()
{
    WrittenTable t{};
    for (uint32_t size = 2; size <= 4; size++)
        for (uint32_t m = 0; m < KESTRUVAN_MAX_MATCH_LENGTH; m++) {
            const uint32_t fit = Fit(m, size);
            const uint32_t spare = fit == 0 ? 0 : std::min(m - fit, 4 - size) | size << 2;
            t.of[size - 2][m] = static_cast<uint16_t>(fit | spare << 5);
        }
    return t;
}
constexpr WrittenTable kWritten = MakeWrittenTable();

struct Candidate {
    uint32_t distance = 0;
    uint32_t length = 0; /* the repeat's length, already capped where the distance needs it */
    uint32_t size = 0;
    int32_t gain = 0;
};

/* SizeForDistance(d) for d within the longest reach, without branches: on
 * real data the sizes come mixed, and a branch on them is a guess. */
inline uint32_t TokenSizeFor(uint32_t d)
{
    assert(d >= 1 && d <= MaxDistance(4));
    return 2 + static_cast<uint32_t>(d > MaxDistance(2)) + static_cast<uint32_t>(d > MaxDistance(3));
}

/* The nearest multiple of d (1..7) from 8 on: d * ceil(8 / d), without a
 * division. */
constexpr uint8_t kFar[KESTRUVAN_MIN_OVERLAP_DISTANCE] = {0, 8, 8, 9, 8, 10, 12, 14};
static_assert([] {
    for (uint32_t d = 1; d < KESTRUVAN_MIN_OVERLAP_DISTANCE; d++)
        if (kFar[d] != d * ((KESTRUVAN_MIN_OVERLAP_DISTANCE + d - 1) / d))
            return false;
    return true;
}());

/* What a match loses of its gain, in bytes, by the band of its distance
 * (PriceBand): what the copy costs the decoder (KESTRUVAN_FAR_COPY_COST) at
 * FastSettings::farCost. Nearer than `from`, nothing: the common case, one
 * compare. */
struct FarPenalty {
    uint32_t from = UINT32_MAX;
    int32_t bytes[KESTRUVAN_PRICE_BANDS] = {};
    explicit constexpr FarPenalty(uint32_t farCost)
    {
        for (uint32_t b = KESTRUVAN_PRICE_BANDS; b-- > 0;) {
            bytes[b] = static_cast<int32_t>((KESTRUVAN_FAR_COPY_COST[b] * farCost + 3200) / 6400);
            if (bytes[b] != 0)
                from = (KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE + 1) << b;
        }
    }
    constexpr int32_t Of(uint32_t d) const
    {
        if (d < from)
            return 0;
        return bytes[PriceBand(d)];
    }
};
static_assert(PriceBand(KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE + 1) == 0 &&
                  PriceBand(2 * (KESTRUVAN_SHORT_WINDOW_MAX_DISTANCE + 1)) == 1,
              "band b begins at 4096 << b");
constexpr FarPenalty kNoPenalty(0);

/* The match at p against the earlier position c, or a candidate of gain 0. */
inline Candidate Measure(const uint8_t* src, uint32_t p, uint32_t c, const uint8_t* end, int32_t minGain,
                         const FarPenalty& penalty = kNoPenalty)
{
    Candidate m;
    if (c >= p)  // kNone too
        return m;
    uint32_t d = p - c;
    if (d > KESTRUVAN_LONG_WINDOW_MAX_DISTANCE)
        return m;
    uint32_t length;
    if (d >= KESTRUVAN_MIN_OVERLAP_DISTANCE) {
        if (Load32(src + p) != Load32(src + c))
            return m;
        length = 4 + CommonLength(src + p + 4, src + c + 4, end);
    } else {
        const uint32_t far = kFar[d];
        length = far <= p ? CommonLength(src + p, src + p - far, end) : 0;
        if (length >= 4) {
            d = far;
        } else if (d >= 4) {
            length = std::min(CommonLength(src + p, src + c, end), d);
        } else {
            return m;
        }
    }
    const uint32_t size = TokenSizeFor(d);
    m.gain = Gain(length, size) - penalty.Of(d);
    if (m.gain >= minGain) {
        m.distance = d;
        m.length = length;
        m.size = size;
    } else {
        m.gain = 0;
    }
    return m;
}

/* Input bytes that must follow a token for it to be written with fixed-width
 * stores. Those stores reach up to 20 bytes past where the token begins (a
 * run byte, 16 literals, a 4-byte store for a token of 2 or 3 bytes), and the
 * stream is to end with nothing of them behind it: the caller's bytes after
 * the stream are kept. A token covers at most 15 literals and 23 match bytes
 * of the common case, and whatever input is left takes at least a stream byte
 * for each 12 of its bytes (a token of 2 bytes for 24), so from 320 input
 * bytes before the end the later tokens overwrite all such stores reach. */
constexpr size_t kWideTail = 320;
static_assert((kWideTail - KESTRUVAN_LITERAL_RUN_MAX - (KESTRUVAN_MAX_MATCH_LENGTH - 1)) / 12 >= 20);

struct Writer {
    uint8_t* op;
    uint8_t* end;
    const uint8_t* srcEnd;
    /* The last match token written, when its repeat runs on past it by
     * bytes that a larger token of the same distance holds: 4 bytes in a
     * 2-byte token also make 5 in a 3-byte one and 6 in a 4-byte one, 5 in
     * a 3-byte one 6 in a 4-byte one, and so on. If the next match begins
     * after as many literals (one or two), the token takes them in, a byte
     * less than their run and a token fewer. Bits 0-1: how many literals it
     * may take in; bits 2-4: its size (it ends at op). */
    uint32_t spare = 0;

    /* Whether a token that begins with the input at `from` may be written
     * with fixed-width stores (see kWideTail). */
    [[gnu::always_inline]] bool Wide(const uint8_t* from) const
    {
        return static_cast<size_t>(srcEnd - from) >= kWideTail;
    }

    [[gnu::always_inline]] void Literals(const uint8_t* from, uint32_t count)
    {
        /* The common case: one run, with room for its 16-byte move. */
        if (count - 1 < KESTRUVAN_LITERAL_RUN_MAX && end - op > 16 && Wide(from)) {
            *op = static_cast<uint8_t>(RunByte(count));
            std::memcpy(op + 1, from, 16);
            op += 1 + count;
            return;
        }
        while (count != 0) {
            const uint32_t c = std::min(count, KESTRUVAN_LITERAL_RUN_MAX);
            *op++ = static_cast<uint8_t>(RunByte(c));
            if (end - op >= 16 && Wide(from))
                std::memcpy(op, from, 16);
            else
                std::memcpy(op, from, c);
            op += c;
            from += c;
            count -= c;
        }
    }
    /* A token for the repeat that begins with the input at `at`. */
    [[gnu::always_inline]] void Token(uint32_t distance, uint32_t length, uint32_t size, const uint8_t* at)
    {
        const uint32_t nibble = length == KESTRUVAN_MAX_MATCH_LENGTH ? 4 * (size - 1) : length - 3;
        assert(TokenSize(nibble) == size && MatchLength(nibble) == length);
        const uint32_t value = distance << 4 | nibble;
        if (end - op >= 4 && Wide(at))
            StoreLE(op, value, 4);  // one fixed-width store
        else
            StoreLE(op, value, size);
        op += size;
    }
    /* Writes `count` literals from `from`, then the repeat of m (gain > 0);
     * returns the bytes the repeat covers. The common case goes without a
     * branch on its lengths: no literals or one run (a run byte and 16 bytes
     * stored, kept only when there are literals), then one token of the
     * longest length under 24 its size holds. */
    [[gnu::always_inline]] uint32_t Sequence(const uint8_t* from, uint32_t count, const Candidate& m)
    {
        if (count - 1 < (spare & 3)) {
            TakeIn(count);
            from += count;
            count = 0;
        }
        if (count <= KESTRUVAN_LITERAL_RUN_MAX && m.length < KESTRUVAN_MAX_MATCH_LENGTH && end - op >= 1 + 16 + 4 &&
            Wide(from)) {
            op[0] = static_cast<uint8_t>(RunByte(count));
            std::memcpy(op + 1, from, 16);
            op += count + (count != 0);
            const uint32_t written = kWritten.of[m.size - 2][m.length];
            const uint32_t fit = written & 31;
            assert(fit == Fit(m.length, m.size));
            StoreLE(op, m.distance << 4 | (fit - 3), 4);
            op += m.size;
            spare = written >> 5;
            return fit;
        }
        return Rare(from, count, m);
    }
    /* A repeat closer than 8 bytes at p, against c, with the literals from
     * anchor before it, written if it gains; returns the bytes it covers (0:
     * none). Out of line, as the rare case it is. */
    [[gnu::noinline]] uint32_t Near(const uint8_t* src, uint32_t p, uint32_t c, int32_t minGain, uint32_t anchor)
    {
        const Candidate m = Measure(src, p, c, srcEnd, minGain);
        return m.gain > 0 ? Sequence(src + anchor, p - anchor, m) : 0;
    }
    /* The rest, out of line, so that it takes no registers from the loops. */
    [[gnu::noinline]] uint32_t Rare(const uint8_t* from, uint32_t count, const Candidate& m)
    {
        Literals(from, count);
        return Match(from + count, m);
    }
    /* Writes the repeat of m that begins with the input at `at`; returns the
     * bytes it covers. */
    [[gnu::always_inline]] uint32_t Match(const uint8_t* at, const Candidate& m)
    {
        uint32_t covered = 0;
        while (m.length - covered >= KESTRUVAN_MAX_MATCH_LENGTH) {
            Token(m.distance, KESTRUVAN_MAX_MATCH_LENGTH, m.size, at + covered);
            covered += KESTRUVAN_MAX_MATCH_LENGTH;
        }
        const uint32_t written = kWritten.of[m.size - 2][m.length - covered];
        if (const uint32_t rest = written & 31) {
            Token(m.distance, rest, m.size, at + covered);
            covered += rest;
        }
        spare = written >> 5;
        return covered;
    }
    /* The last token takes in the `count` literals after it (see `spare`):
     * it is written again one size larger for each. Out of line, as it is
     * needed at one match in several. */
    [[gnu::noinline]] void TakeIn(uint32_t count)
    {
        const uint32_t size = spare >> 2; /* 2 or 3: a 4-byte token takes in none */
        op -= size;
        const uint32_t value = (op[0] | op[1] << 8 | (size == 3 ? op[2] << 16 : 0)) + count;
        /* 4 bytes at once: the match that follows overwrites those past
         * the token (a token of 3 bytes has one of 2 or more after it). */
        StoreLE(op, value, 4);
        op += size + count;
        spare = 0;
    }
};

/* A table entry as a position to prefetch: an empty one (kNone) as 0. */
inline uint32_t Slot(uint32_t c) { return c == kNone ? 0 : c; }

/* How far ahead a row is asked for. */
constexpr uint32_t kRowAhead = 16;

/* The one-pass encoder of levels 3 and 4, and of settings no level takes:
 * greedy or lazy, over a table of one position per hash (kRows false) or of
 * rows of the last kRowWays positions of each hash, newest first (level 4).
 * A row gives the candidates that the first kRowWays links of a hash chain
 * would, side by side in one cache line; it is asked for kRowAhead
 * positions before it is needed, and the candidates of the position after
 * (where a miss goes next) and of 4 on (where the shortest match ends) are
 * asked for while this one is measured, so that the misses overlap. Every
 * position is put in its row, those inside matches too. */
template <uint32_t kBytes, bool kRows>
uint32_t Encode(uint8_t* dst, const uint8_t* src, uint32_t n, const FastSettings& s, uint32_t* table)
{
    Writer w{dst, dst + KESTRUVAN_COMPRESS_BOUND(n), src + n};
    const uint8_t* const end = src + n;
    const uint32_t hashLog = s.hashLog;
    const int32_t minGain = static_cast<int32_t>(s.minGain);
    const uint32_t ways = kRows ? kRowWays : 1;
    const FarPenalty far(s.farCost);
    std::memset(table, 0xFF, (size_t{1} << hashLog) * ways * sizeof(uint32_t));

    /* Puts q in the table; returns the position it displaced. */
    auto insert = [&](uint32_t q) {
        const uint32_t h = Hash<kBytes>(src + q, hashLog);
        const uint32_t c = table[h];
        table[h] = q;
        return c;
    };
    /* Puts q at the front of its row; c receives the row as it was. */
    auto insertRow = [&](uint32_t q, uint32_t* c) {
        if (n - q >= 8 + kRowAhead)
            __builtin_prefetch(table + size_t{Hash<kBytes>(src + q + kRowAhead, hashLog)} * kRowWays);
        uint32_t* const row = table + size_t{Hash<kBytes>(src + q, hashLog)} * kRowWays;
        std::memcpy(c, row, kRowWays * sizeof(uint32_t));
        /* The new row in one store: a row read soon after (a run puts
         * every position in one row) then takes it from that store. */
        const uint32_t updated[kRowWays] = {q, c[0], c[1], c[2]};
        std::memcpy(row, updated, sizeof updated);
    };
    auto best = [&](uint32_t q) {
        Candidate b;
        if constexpr (kRows) {
            uint32_t c[kRowWays];
            insertRow(q, c);
            for (uint32_t k = 0; k < s.depth && k < kRowWays; k++) {
                const Candidate m = Measure(src, q, c[k], end, minGain, far);
                if (m.gain > b.gain)
                    b = m;
            }
        } else {
            /* The common case first, inline: no candidate, or one whose
             * first four bytes differ (a short distance is measured in full). */
            const uint32_t c = insert(q);
            if (c < q && (q - c < KESTRUVAN_MIN_OVERLAP_DISTANCE || Load32(src + c) == Load32(src + q)))
                b = Measure(src, q, c, end, minGain, far);
        }
        return b;
    };

    uint32_t anchor = 0;
    uint32_t p = 0;
    uint32_t misses = 0; /* since the last match */
    uint32_t inserted = 0; /* positions below this are in the table, or passed over */
    while (p < n && n - p >= 8) {  // a skip may pass the end
        const uint32_t last = n - 8;
        if constexpr (kRows) {
            for (const uint32_t ahead : {1u, 4u}) {
                const uint32_t q = std::min(p + ahead, last);
                const uint32_t* const row = table + size_t{Hash<kBytes>(src + q, hashLog)} * kRowWays;
                for (uint32_t k = 0; k < kRowWays; k++)
                    __builtin_prefetch(src + Slot(row[k]));
            }
        } else {
            /* As in EncodeGreedy: the next tests' candidates prefetched. */
            __builtin_prefetch(src + Slot(table[Hash<kBytes>(src + std::min(p + 1, last), hashLog)]));
            __builtin_prefetch(src + Slot(table[Hash<kBytes>(src + std::min(p + 4, last), hashLog)]));
            __builtin_prefetch(src + Slot(table[Hash<kBytes>(src + std::min(p + 5, last), hashLog)]));
        }
        Candidate m = best(p);
        inserted = p + 1;
        if (m.gain <= 0) {
            p += 1 + (misses++ >> s.skipShift);
            continue;
        }
        misses = 0;
        for (uint32_t k = 0; k < s.lazy && n - p >= 9; k++) {
            const Candidate next = best(p + 1);
            inserted = p + 2;
            if (next.gain <= m.gain)
                break;
            m = next;
            p++;
        }
        /* The repeat may begin before p, among the literals. */
        if (m.distance >= KESTRUVAN_MIN_OVERLAP_DISTANCE)
            while (p > anchor && p > m.distance && src[p - 1] == src[p - 1 - m.distance]) {
                p--;
                m.length++;
            }
        const uint32_t covered = w.Sequence(src + anchor, p - anchor, m);
        assert(covered >= 4);
        p += covered;
        anchor = p;
        if constexpr (kRows) {
            for (uint32_t q = inserted; q < p && n - q >= 8; q++) {
                uint32_t c[kRowWays];
                insertRow(q, c);
            }
        } else {
            if (p - 2 >= inserted && n - (p - 2) >= 8)
                insert(p - 2);
        }
    }
    w.Literals(src + anchor, n - anchor);
    const uint32_t size = static_cast<uint32_t>(w.op - dst);
    assert(size <= KESTRUVAN_COMPRESS_BOUND(n));
    return size;
}

/* Encode without rows or lazy steps, as levels 1 and 2 run: the same
 * choices in a shorter loop. A candidate is tested inline and measured only
 * when its first four bytes agree; the table's entry for the position after
 * is read, and its candidate's bytes prefetched, while this one is tested,
 * so that the load which decides a match is rarely a cache miss. An empty
 * slot holds 0, a real position measured like any other. */
template <uint32_t kBytes, uint32_t kHashLog = 0, uint32_t kSkipShift = 0>
uint32_t EncodeGreedy(uint8_t* dst, const uint8_t* src, uint32_t n, const FastSettings& s, uint32_t* table)
{
    Writer w{dst, dst + KESTRUVAN_COMPRESS_BOUND(n), src + n};
    const uint8_t* const end = src + n;
    const uint32_t hashLog = kHashLog != 0 ? kHashLog : s.hashLog;
    const uint32_t skipShift = kHashLog != 0 ? kSkipShift : s.skipShift;
    const int32_t minGain = static_cast<int32_t>(std::max(s.minGain, 1u));
    std::memset(table, 0, (size_t{1} << hashLog) * sizeof(uint32_t));
    uint32_t anchor = 0;
    uint32_t p = 0;
    uint32_t misses = 0;
    const uint32_t last = n >= 8 ? n - 8 : 0; /* the last position hashed */
    uint32_t next = kNone, nextHash = 0; /* the position after, and its hash */
    while (n >= 8 && p <= last) {
        const uint32_t h = p == next ? nextHash : Hash<kBytes>(src + p, hashLog);
        const uint32_t c = table[h];
        table[h] = p;
        /* The candidates of the positions the scan most likely tests next,
         * their bytes prefetched now: the one after, on a miss, and 4 and 5
         * on, after the commonest matches (4 bytes in a 2-byte token, 5 in a
         * 3-byte one), where the next test waits on that load. */
        next = std::min(p + 1, last);
        nextHash = Hash<kBytes>(src + next, hashLog);
        __builtin_prefetch(src + table[nextHash]);
        __builtin_prefetch(src + table[Hash<kBytes>(src + std::min(p + 4, last), hashLog)]);
        __builtin_prefetch(src + table[Hash<kBytes>(src + std::min(p + 5, last), hashLog)]);
        const uint32_t d = p - c; /* c <= p */
        if (d - KESTRUVAN_MIN_OVERLAP_DISTANCE <= KESTRUVAN_LONG_WINDOW_MAX_DISTANCE - KESTRUVAN_MIN_OVERLAP_DISTANCE) {
            if (Load32(src + c) == Load32(src + p)) {
                uint32_t length = 4 + CommonLength(src + p + 4, src + c + 4, end);
                const uint32_t size = TokenSizeFor(d);
                if (length >= size + 2 && (minGain <= 2 || Gain(length, size) >= minGain)) {
                    misses = 0;
                    while (p > anchor && p > d && src[p - 1] == src[p - 1 - d]) {
                        p--;
                        length++;
                    }
                    p += w.Sequence(src + anchor, p - anchor, {d, length, size, 1});
                    anchor = p;
                    if (p - 2 <= last)
                        table[Hash<kBytes>(src + p - 2, hashLog)] = p - 2;
                    continue;
                }
            }
        } else if (d != 0 && d < KESTRUVAN_MIN_OVERLAP_DISTANCE) {
            if (const uint32_t covered = w.Near(src, p, c, minGain, anchor)) {
                misses = 0;
                p += covered;
                anchor = p;
                if (p - 2 <= last)
                    table[Hash<kBytes>(src + p - 2, hashLog)] = p - 2;
                continue;
            }
        }
        p += 1 + (misses++ >> skipShift);
    }
    w.Literals(src + anchor, n - anchor);
    const uint32_t size = static_cast<uint32_t>(w.op - dst);
    assert(size <= KESTRUVAN_COMPRESS_BOUND(n));
    return size;
}

}  // namespace

FastSettings FastLevelSettings(int level)
{
    /* hashLog, hashBytes, lazy, depth, skipShift, minGain, farCost */
    static constexpr FastSettings kLevels[kPathLevelFirst - 1] = {
        {16, 5, 0, 0, 6, 1, 0},
        {17, 5, 0, 0, 8, 1, 0},
        {17, 5, 1, 0, 31, 1, 0},
        {18, 5, 1, kRowWays, 31, 1, 16},
    };
    return kLevels[std::clamp(level, kFastLevelFirst, kPathLevelFirst - 1) - 1];
}

namespace {

/* The settings with the table no larger than n bytes need: room for about
 * four times n positions, and at least 2^10 hashes. Setting a table takes a
 * pass over it, which on small inputs cost more than the encoding (a 2 MiB
 * row table for 1 KiB); from a quarter of the full table's positions on,
 * the settings are as given. */
FastSettings ForInput(FastSettings s, uint32_t n)
{
    const uint64_t ways = s.depth != 0 ? kRowWays : 1;
    uint32_t log = 10;
    while (log < s.hashLog && (ways << log) < 4 * uint64_t{n})
        log++;
    s.hashLog = std::min(log, s.hashLog);
    return s;
}

}  // namespace

size_t FastWorkSize(const FastSettings& settings, uint32_t n)
{
    const FastSettings s = ForInput(settings, n);
    return (size_t{1} << s.hashLog) * (s.depth != 0 ? kRowWays : 1);
}

uint32_t CompressFastWith(uint8_t* dst, const uint8_t* src, uint32_t n, const FastSettings& given,
                          uint32_t* work)
{
    const FastSettings settings = ForInput(given, n);
    const bool rows = settings.depth != 0;
    if (!rows && settings.lazy == 0) {
        /* Levels 1 and 2 with their table and skip fixed at compile time. */
        if (settings.hashBytes == 5 && settings.hashLog == 16 && settings.skipShift == 6)
            return EncodeGreedy<5, 16, 6>(dst, src, n, settings, work);
        if (settings.hashBytes == 5 && settings.hashLog == 17 && settings.skipShift == 8)
            return EncodeGreedy<5, 17, 8>(dst, src, n, settings, work);
        switch (settings.hashBytes) {
        case 4:
            return EncodeGreedy<4>(dst, src, n, settings, work);
        case 6:
            return EncodeGreedy<6>(dst, src, n, settings, work);
        default:
            return EncodeGreedy<5>(dst, src, n, settings, work);
        }
    }
    switch (settings.hashBytes) {
    case 4:
        return rows ? Encode<4, true>(dst, src, n, settings, work) : Encode<4, false>(dst, src, n, settings, work);
    case 6:
        return rows ? Encode<6, true>(dst, src, n, settings, work) : Encode<6, false>(dst, src, n, settings, work);
    default:
        return rows ? Encode<5, true>(dst, src, n, settings, work) : Encode<5, false>(dst, src, n, settings, work);
    }
}

size_t FastLevelWorkBytes(int level, size_t n)
{
    const uint32_t bytes = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
    if (level >= kPathLevelFirst)
        return PathWorkBytes(PathLevelSettings(level), bytes);
    return FastWorkSize(FastLevelSettings(level), bytes) * sizeof(uint32_t);
}

Kestruvan_Status CompressFast(uint8_t* dst, const uint8_t* src, uint32_t n, int level, uint32_t* size)
{
    *size = 0;
    if (level >= kPathLevelFirst)
        return CompressPathWith(dst, src, n, PathLevelSettings(level), size);
    const FastSettings settings = FastLevelSettings(level);
    Buffer<uint32_t> work;
    if (!work.ReserveLarge(FastWorkSize(settings, n)))
        return KESTRUVAN_ERROR_OUT_OF_MEMORY;
    *size = CompressFastWith(dst, src, n, settings, work.data);
    return KESTRUVAN_OK;
}

}  // namespace kestruvan
