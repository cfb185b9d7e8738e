/*
 * decompress.cpp - the trusting decoder, and the same loop with the stream
 * check folded in (DecompressChecked).
 *
 * Every literal run is copied as 16 bytes and every match as 24, whatever
 * their real lengths; the bytes stored past a token's real length are scratch
 * that the next token overwrites. So there is no loop over bytes and no bounds
 * check in the loop: the caller has checked the stream (CheckStream) and left
 * slack behind both buffers instead.
 *
 * Why it is built the way it is. The loop is bound by walking the tokens, not
 * by copying: a token makes 8 to 14 bytes of output on real data, and the
 * address of the next token depends on the size of this one. Computed the
 * plain way (load the token, take its nibble, work out the size, add) that is
 * a chain of ten or more cycles per token, and the branch on the token kind
 * mispredicts on every fourth token or so of real data. So:
 *
 *  1. The size of a token depends on its first byte alone. A vectorizable
 *     pass computes it for every byte of a block of input (`sizes`), and the
 *     walk becomes `next += sizes[next]`: one load from a small hot array and
 *     one add per token.
 *  2. The copy has no branch. What a token needs beyond its size comes from
 *     tables indexed by its first byte: which of its bytes hold the distance
 *     (none for a literal run), how far the output advances, whether the copy
 *     reads the stream (a literal run) or the output (a match), and where the
 *     third 8-byte move goes. A literal run makes the same three moves as a
 *     match, from the stream, its third move repeating its second.
 *  3. Matches reach back up to 256 MiB, so their sources are often out of
 *     cache. A second walker runs kLookahead tokens ahead over the same sizes
 *     and prefetches each match's source (both lines where its 24 bytes
 *     cross one), so that the miss overlaps the tokens in between instead of
 *     stalling the copy. It walks a block only where the block before made
 *     copies from far back: elsewhere the sources are in cache, and the walk
 *     is a third of the loop's work for nothing.
 * doc/decoder.md has the measurements behind each choice and the variants
 * that lost.
 *
 * A match is copied as three 8-byte moves in order, each load made after the
 * store before it. Each move loads the 8 bytes that lie `distance` bytes
 * before the 8 it stores; with a distance of at least 8 those bytes end at or
 * before the first byte the move stores, so they already hold their final
 * values, set before the match or by an earlier move of it. That reproduces
 * the byte-by-byte meaning of a match exactly, overlapping matches included
 * (the encoder writes 24-byte matches at distances down to 13). A general
 * overlap-safe block move may load all 24 bytes before storing any and would
 * get those matches wrong.
 *
 * How far the trusting loop reaches, for a well-formed stream: a token's
 * first 4 bytes are loaded (3 past the end for a final 1-byte token), and a
 * literal run copies the 16 bytes after its run byte (all 16 past the end for
 * a final zero byte); the walkers load 4 bytes at the end of the stream when
 * they get there. A match stores 24 bytes where it may make only 4, a literal
 * run 16 where it may make none: at most 20 bytes past the decoded data.
 * Within KESTRUVAN_DECODE_INPUT_SLACK and KESTRUVAN_DECODE_OUTPUT_SLACK.
 */
#include <cstring>

#include "common/bytes.h"
#include "decode/decode.h"
#include "format/tokens.h"

namespace kestruvan {
namespace {

/* Input bytes whose token sizes are computed at a time. */
constexpr size_t kBlock = 4096;
/* Tokens between the prefetching walker and the decoding one. The decode
 * benchmark builds the decoder again with other values to tune it. */
#ifndef KESTRUVAN_DECODE_LOOKAHEAD
#define KESTRUVAN_DECODE_LOOKAHEAD 32
#endif
constexpr size_t kLookahead = KESTRUVAN_DECODE_LOOKAHEAD;
/* Whether the walker also prefetches the line of a source's last byte: a
 * 24-byte copy crosses into a second line on one match in three, and a far
 * match then missed on it (measured: up to a fifth faster on whole files,
 * nothing lost on 8 MiB cuts or incompressible data; doc/decoder.md). */
#ifndef KESTRUVAN_DECODE_PREFETCH_END
#define KESTRUVAN_DECODE_PREFETCH_END 1
#endif
/* The prefetching walker walks a block when the block before made at least
 * kFarCopies copies from kFarReach or more back, beyond what a core's caches
 * keep of the output: streams whose copies stay near (the one-pass levels',
 * the balanced parse's, any small input) then decode without it, and those
 * that reach far (the definition's) keep it on nearly every block
 * (doc/decoder.md, "The walker where copies reach far"). */
constexpr uint64_t kFarReach = uint64_t{1} << 20;
constexpr uint32_t kFarCopies = 16;
/* How far past a block the prefetching walker may be: kLookahead tokens of at
 * most 16 bytes each. */
constexpr size_t kAheadReach = kLookahead * 16;

constexpr const TokenTable& kTokens = kTokenTable;

/* Entries of the size array: a block and the prefetching walker's reach. */
constexpr size_t kSizes = kBlock + kAheadReach;

/* Token sizes of block[0..known), and 0 from there to the end of `sizes`, so
 * that a walker that gets to the end of the stream stays there. */
void FillSizes(uint8_t* sizes, const uint8_t* block, size_t known)
{
    for (size_t i = 0; i < known; i++)
        sizes[i] = static_cast<uint8_t>(TokenBytes(block[i]));
    if (known < kSizes)
        std::memset(sizes + known, 0, kSizes - known);
}

/* Where the two walkers stand. Token positions count from the block's start;
 * the prefetching walker's output position is an integer, since once it gets
 * to the end of the stream it runs on past the data, and a prefetch never
 * faults. `far` counts the last block's copies from kFarReach or more back;
 * `fresh` says that the prefetching walker stands nowhere and must be
 * started before it walks. */
struct Walkers {
    size_t next;
    size_t ahead;
    uintptr_t aheadOut;
    uint8_t* out;
    uint32_t far = 0;
    bool fresh = true;
};

/* One step of the prefetching walker: prefetch the source of the match at
 * `ahead`, its first and its last byte's line (for a literal run, its output
 * position, which is harmless). */
inline void StepAhead(const uint8_t* block, const uint8_t* sizes, size_t* ahead, uintptr_t* aheadOut)
{
    const uint32_t w = Load32(block + *ahead);
    const uint32_t first = w & 0xFF;
    const uint32_t distance = (w & kTokens.distanceMask[first]) >> 4;
    __builtin_prefetch(reinterpret_cast<const void*>(*aheadOut - distance));
    if (KESTRUVAN_DECODE_PREFETCH_END)
        __builtin_prefetch(reinterpret_cast<const void*>(*aheadOut - distance + KESTRUVAN_MATCH_COPY_WIDTH - 1));
    *aheadOut += kTokens.advance[first];
    *ahead += sizes[*ahead];
}

/* Puts the prefetching walker kLookahead tokens ahead, at the first block. */
inline void StartAhead(const uint8_t* block, const uint8_t* sizes, Walkers* w)
{
    for (size_t i = 0; i < kLookahead; i++)
        StepAhead(block, sizes, &w->ahead, &w->aheadOut);
}

/*
 * Decodes the tokens that start in block[0..n), with the prefetching walker
 * kLookahead tokens ahead (kAhead) or without it. Checked, it also tests each
 * match's distance as CheckStream does (at least 1, within the data produced,
 * at least 8 where the match overlaps itself) and stops before copying a
 * faulty one; the test is a branch that is never taken on a sound stream, so
 * it predicts perfectly, and costs less than folding the test into the
 * copy's masks (measured). Returns false on a fault.
 */
template <bool kChecked, bool kAhead>
inline bool DecodeTokens(const uint8_t* block, size_t n, const uint8_t* sizes, const uint8_t* dst,
                         Walkers* w)
{
    size_t next = w->next;
    size_t ahead = w->ahead;
    uintptr_t aheadOut = w->aheadOut;
    uint8_t* out = w->out;
    bool fault = false;
    uint32_t far = 0;

    while (next < n) {
        if (kAhead)
            StepAhead(block, sizes, &ahead, &aheadOut);

        const uint8_t* const token = block + next;
        const uint32_t v = Load32(token);
        const uint32_t first = v & 0xFF;
        const uint64_t distance = (v & kTokens.distanceMask[first]) >> 4;
        if (kChecked && (distance < kTokens.leastDistance[first] ||
                         distance > static_cast<uint64_t>(out - dst))) {
            fault = true;
            break;
        }
        /* The source: the literals after the run byte, or the output
         * `distance` back; chosen by mask, as a branch here mispredicts. */
        const uintptr_t fromOutput = reinterpret_cast<uintptr_t>(out) - distance;
        const uintptr_t fromStream = reinterpret_cast<uintptr_t>(token + 1);
        const uint8_t* const from = reinterpret_cast<const uint8_t*>(
            ((fromStream ^ fromOutput) & kTokens.fromStream[first]) ^ fromOutput);
        const size_t third = kTokens.thirdMove[first];
        far += distance >= kFarReach;

        Move8(out, from);
        Move8(out + 8, from + 8);
        Move8(out + third, from + third);
        out += kTokens.advance[first];
        next += sizes[next];
    }

    w->next = next;
    w->ahead = ahead;
    w->aheadOut = aheadOut;
    w->out = out;
    w->far = far;
    return !fault;
}

/* Decodes the tokens that start in block[0..n), with the prefetching walker
 * where the block before made kFarCopies far copies (started first if it
 * stands nowhere), else without it. */
template <bool kChecked>
inline bool DecodeBlock(const uint8_t* block, size_t n, const uint8_t* sizes, const uint8_t* dst,
                        Walkers* w)
{
    if (w->far < kFarCopies) {
        w->fresh = true;
        return DecodeTokens<kChecked, false>(block, n, sizes, dst, w);
    }
    if (w->fresh) {
        w->ahead = w->next;
        w->aheadOut = reinterpret_cast<uintptr_t>(w->out);
        StartAhead(block, sizes, w);
        w->fresh = false;
    }
    return DecodeTokens<kChecked, true>(block, n, sizes, dst, w);
}

/* Moves the walkers to the next block, n bytes on (the prefetching one if it
 * stands somewhere). The last token of a block may end past it: the next
 * block starts where it ends. */
inline void NextBlock(Walkers* w, size_t n)
{
    w->next -= n;
    if (!w->fresh)
        w->ahead -= n;
}

/* The run byte of a run of 15 literals. */
constexpr uint8_t kFullRun = static_cast<uint8_t>(KESTRUVAN_LITERAL_RUN_MAX << 4);

/*
 * Where a block would begin with full literal runs (incompressible data),
 * the size pass and the prefetching walker cost three times what copying
 * does. So these runs are copied by a plain loop of 16-byte moves until the
 * first other token, where the block machinery starts afresh; at most
 * `most` runs, which the caller has made sure lie in the stream and fit the
 * output. Returns the stream offset of the first token not copied.
 */
inline uint64_t CopyFullRuns(const uint8_t* src, uint64_t pos, uint8_t** out, uint64_t most)
{
    uint8_t* o = *out;
    const uint8_t* in = src + pos;
    for (; most > 0 && in[0] == kFullRun; most--) {
        Move16(o, in + 1);
        o += KESTRUVAN_LITERAL_RUN_MAX;
        in += KESTRUVAN_LITERAL_RUN_MAX + 1;
    }
    *out = o;
    return static_cast<uint64_t>(in - src);
}

}  // namespace
}  // namespace kestruvan

using namespace kestruvan;

uint64_t Decompress(uint8_t* dst, const uint8_t* src, uint64_t srcLen)
{
    alignas(64) uint8_t sizes[kSizes];
    Walkers w{0, 0, reinterpret_cast<uintptr_t>(dst), dst};
    uint64_t base = 0; /* offset of the block in the stream */

    while (base + w.next < srcLen) {
        if (src[base + w.next] == kFullRun) {
            /* A well-formed stream holds every run it starts. */
            const uint64_t at = base + w.next;
            const uint64_t pos = CopyFullRuns(src, at, &w.out, (srcLen - at + KESTRUVAN_LITERAL_RUN_MAX) / 16);
            base = pos;
            w.next = 0;
            w.fresh = true;
            continue;
        }
        const uint8_t* const block = src + base;
        const uint64_t left = srcLen - base;
        const size_t n = left < kBlock ? static_cast<size_t>(left) : kBlock;
        FillSizes(sizes, block, left < kSizes ? static_cast<size_t>(left) : kSizes);
        DecodeBlock<false>(block, n, sizes, dst, &w);
        NextBlock(&w, n);
        base += n;
    }

    return static_cast<uint64_t>(w.out - dst);
}

/*
 * The checked decoder runs the same blocks while they lie well inside both
 * buffers: every byte that the walkers and the fixed-width copies may read
 * inside the stream, and all the output that the block's tokens can make (at
 * most 12 bytes a stream byte) plus a copy's overshoot inside dst. Then no
 * token of the block can be cut by the end of the stream or pass dstCapacity,
 * and only distances need testing. The rest (about the last 4.6 KiB of the
 * stream, or of the last 48 KiB of room in dst) is decoded token by token
 * with every test, at exact lengths where the fixed widths would reach past
 * a buffer.
 *
 * On any fault it returns what CheckStream says of the stream, so that the
 * two always agree on the fault and its offset.
 */
namespace kestruvan {
namespace {

/* No one to tell: the plain entry points. */
struct Silent {
    static constexpr bool kTells = false;
    void Tell(const uint8_t*) {}
    void Finish(const uint8_t*) {}
};

/* Tells the caller of the pieces variant, in pieces of at least `piece`
 * bytes (the last excepted), of the output that no later token can change:
 * everything before the decoding walker's output position, since every token
 * writes from there on. */
struct Pieces {
    static constexpr bool kTells = true;
    uint64_t piece;
    DecodedPiece* onPiece;
    void* opaque;
    const uint8_t* told; /* the output told so far ends here */

    void Tell(const uint8_t* out)
    {
        if (static_cast<uint64_t>(out - told) >= piece)
            Finish(out);
    }
    void Finish(const uint8_t* out)
    {
        if (out != told)
            onPiece(opaque, told, static_cast<size_t>(out - told));
        told = out;
    }
};

/* The checked decoder of both entry points. kToSize stops at the first token
 * boundary where dst is full (a frame's stream, whose end is where it reaches
 * its decoded size) and stores there the bytes of src it took; a stream that
 * ends before is truncated. The fast blocks never come near the end of dst, so
 * only the exact loop tests for it. `tell` hears of the output as it becomes
 * final, after each fast block and at the end of a sound stream. */
template <bool kToSize, typename Teller>
Kestruvan_Status DecodeChecked(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src, uint64_t srcLen,
                              uint64_t* decodedSize, uint64_t* consumed, uint64_t* errorOffset, Teller& tell)
{
    *decodedSize = 0;
    *consumed = 0;
    *errorOffset = 0;
    /* The check's verdict on a stream found at fault. */
    const auto verdict = [&] {
        return kToSize ? CheckStreamToSize(src, srcLen, dstCapacity, consumed, errorOffset)
                       : CheckStream(src, srcLen, dstCapacity, decodedSize, errorOffset);
    };

    /* A fast block reads at most the size array's reach plus a token's
     * 16 bytes, and writes at most 12 bytes for each of its bytes and of the
     * 16 of a last token running past it, plus a copy's 24. */
    constexpr uint64_t kFastInput = kSizes + 2 * KESTRUVAN_LITERAL_COPY_WIDTH;
    constexpr uint64_t kFastOutput = kMostPerStreamByte * (kBlock + KESTRUVAN_LITERAL_COPY_WIDTH) + KESTRUVAN_MATCH_COPY_WIDTH;

    alignas(64) uint8_t sizes[kSizes];
    Walkers w{0, 0, reinterpret_cast<uintptr_t>(dst), dst};
    uint64_t base = 0;
    uint8_t* const outEnd = dst + dstCapacity;
    for (;;) {
        /* Full runs first: one whose 16 bytes lie in the stream and whose
         * 16-byte copy fits dst cannot be at fault. Anything else is left
         * to the tests below. */
        if (base + w.next < srcLen && src[base + w.next] == kFullRun) {
            const uint64_t at = base + w.next;
            const uint64_t left = srcLen - at;
            const uint64_t room = static_cast<uint64_t>(outEnd - w.out);
            /* Runs whose copy reads inside the stream (16 bytes after the
             * run byte, so 17 must be left) and writes inside dst. */
            const uint64_t byInput = left > KESTRUVAN_LITERAL_COPY_WIDTH ? (left - 1) / 16 : 0;
            const uint64_t byOutput = room >= KESTRUVAN_LITERAL_COPY_WIDTH
                                          ? (room - KESTRUVAN_LITERAL_COPY_WIDTH) / KESTRUVAN_LITERAL_RUN_MAX + 1
                                          : 0;
            uint64_t most = byInput < byOutput ? byInput : byOutput;
            bool capped = false;
            if constexpr (Teller::kTells) {
                /* Told in pieces: a piece's worth of runs at a time. */
                const uint64_t pieceRuns = tell.piece / KESTRUVAN_LITERAL_RUN_MAX + 1;
                capped = most > pieceRuns;
                most = capped ? pieceRuns : most;
            }
            const uint64_t pos = CopyFullRuns(src, at, &w.out, most);
            if (pos != base + w.next) {
                base = pos;
                w.next = 0;
                w.fresh = true;
            }
            tell.Tell(w.out);
            if (capped)
                continue;
        }
        if (srcLen - base < kFastInput || dstCapacity - static_cast<uint64_t>(w.out - dst) < kFastOutput)
            break;
        const uint8_t* const block = src + base;
        FillSizes(sizes, block, kSizes);
        if (!DecodeBlock<true>(block, kBlock, sizes, dst, &w))
            return verdict();
        NextBlock(&w, kBlock);
        base += kBlock;
        tell.Tell(w.out);
    }

    const uint8_t* in = src + base + w.next;
    const uint8_t* const end = src + srcLen;
    uint8_t* out = w.out;
    while (in < end && !(kToSize && out == outEnd)) {
        const uint64_t left = static_cast<uint64_t>(end - in);
        const uint64_t room = static_cast<uint64_t>(outEnd - out);
        const uint32_t first = in[0];
        const uint32_t nibble = first & 15;

        if (nibble == KESTRUVAN_NIBBLE_LITERAL_RUN) {
            const uint32_t count = first >> 4;
            if (count >= left || count > room)
                return verdict();
            if (left > KESTRUVAN_LITERAL_COPY_WIDTH && room >= KESTRUVAN_LITERAL_COPY_WIDTH) {
                Move8(out, in + 1);
                Move8(out + 8, in + 9);
            } else if (count > 0) {
                std::memcpy(out, in + 1, count);
            }
            in += count + 1;
            out += count;
            continue;
        }

        const uint32_t size = TokenSize(nibble);
        const uint32_t length = MatchLength(nibble);
        if (size > left)
            return verdict();
        uint32_t value = 0;
        for (uint32_t i = 0; i < size; i++)
            value |= static_cast<uint32_t>(in[i]) << (8 * i);
        const uint64_t distance = value >> 4;
        const uint64_t produced = static_cast<uint64_t>(out - dst);
        if (distance < kTokens.leastDistance[first] || distance > produced || length > room)
            return verdict();
        const uint8_t* const from = out - distance;
        if (room >= KESTRUVAN_MATCH_COPY_WIDTH) {
            Move8(out, from);
            Move8(out + 8, from + 8);
            Move8(out + 16, from + 16);
        } else {
            for (uint32_t j = 0; j < length; j++)
                out[j] = from[j];
        }
        in += size;
        out += length;
    }

    if (kToSize && out != outEnd)
        return verdict();
    tell.Finish(out);
    *decodedSize = static_cast<uint64_t>(out - dst);
    *consumed = static_cast<uint64_t>(in - src);
    return KESTRUVAN_OK;
}

}  // namespace

Kestruvan_Status DecompressChecked(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src,
                                  uint64_t srcLen, uint64_t* decodedSize, uint64_t* errorOffset)
{
    uint64_t consumed = 0;
    Silent silent;
    return DecodeChecked<false>(dst, dstCapacity, src, srcLen, decodedSize, &consumed, errorOffset, silent);
}

Kestruvan_Status DecompressCheckedToSize(uint8_t* dst, uint64_t size, const uint8_t* src, uint64_t srcLen,
                                        uint64_t* consumed, uint64_t* errorOffset)
{
    uint64_t decodedSize = 0;
    Silent silent;
    return DecodeChecked<true>(dst, size, src, srcLen, &decodedSize, consumed, errorOffset, silent);
}

Kestruvan_Status DecompressCheckedToSizeInPieces(uint8_t* dst, uint64_t size, const uint8_t* src, uint64_t srcLen,
                                                uint64_t piece, DecodedPiece* onPiece, void* opaque,
                                                uint64_t* consumed, uint64_t* errorOffset)
{
    uint64_t decodedSize = 0;
    Pieces pieces{piece != 0 ? piece : 1, onPiece, opaque, dst};
    return DecodeChecked<true>(dst, size, src, srcLen, &decodedSize, consumed, errorOffset, pieces);
}

}  // namespace kestruvan
