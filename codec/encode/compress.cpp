/*
 * compress.cpp - the encoding loop.
 *
 * One forward pass over the input. At each position the match finder names
 * the match it prefers, ready-made as a token; the loop only decides whether
 * to take it, and copies bytes. All the cost lies in the finder, so the loop
 * is written for exactness rather than speed, and there is exactly one of it:
 * the console program and the library differ only in the finder they pass
 * and in whether the report is printed.
 *
 * Three rules shape the stream:
 *  - The literal tail: no match is searched for at a position p unless
 *    p + 33 < srcLen. No match is longer than 24 bytes, so the last 10 bytes
 *    are always literals and every match ends inside the input.
 *  - The lazy step: when a match was found at i and i + 1 lies outside the
 *    tail, the finder is asked about i + 1 as well. If the match there covers
 *    at least two more input bytes per token byte (quotients truncated, as
 *    unsigned integers), the byte at i becomes a literal and the match at
 *    i + 1 is emitted as it stands: one step at most, never a chain.
 *  - Literal runs of at most 15: a run byte is reserved when a run opens and
 *    written back when the run closes (by a match, a sixteenth literal or the
 *    end), so dst is written strictly forward apart from that one byte.
 *
 * The finder is told the position alone and places the window base itself
 * (WindowBase: at most 0x1FFFFFFF bytes back), so every finder
 * answers over the same windows.
 *
 * The output never exceeds srcLen + ceil(srcLen / 15) bytes: a token never
 * takes more bytes than the input it stands for, and literal runs add one
 * byte per 15 literals. Nothing is allocated.
 */
#include <cassert>

#include "encode/encoder.h"
#include "encode/report.h"
#include "format/tokens.h"

namespace kestruvan {

/* The match a finder returned: all zero when nothing was found. */
struct FoundMatch {
    uint32_t tokenSize;
    uint32_t tokenValue;
    uint32_t matchLength;
};

/* The output as it is written: its length and the open literal run. */
struct Output {
    uint8_t* dst;
    uint32_t out;        /* bytes written so far */
    uint32_t runCount;   /* literals in the open run, 0..15; 0: no run open */
    uint32_t runByteAt;  /* index in dst reserved for the open run's run byte */
};

static inline FoundMatch Find(MatchFinder* finder, void* finderState, const uint8_t* src,
                              uint32_t position)
{
    FoundMatch m{0, 0, 0};
    finder(finderState, src, position, &m.tokenSize, &m.tokenValue, &m.matchLength);
    assert(m.tokenSize == 0 ? m.matchLength == 0
                            : m.tokenSize >= 2 && m.tokenSize <= 4 &&
                                  TokenSize(m.tokenValue & 15) == m.tokenSize &&
                                  MatchLength(m.tokenValue & 15) == m.matchLength);
    return m;
}

static inline void CloseRun(Output* o)
{
    o->dst[o->runByteAt] = static_cast<uint8_t>(RunByte(o->runCount));
    o->runCount = 0;
}

static inline void EmitLiteral(Output* o, Report* report, uint8_t b)
{
    if (o->runCount == KESTRUVAN_LITERAL_RUN_MAX) {
        CloseRun(o);
        report->NumberOfFullLiterals++;
    }
    if (o->runCount == 0)
        o->runByteAt = o->out++;
    o->runCount++;
    o->dst[o->out++] = b;
}

static inline void EmitMatch(Output* o, Report* report, const FoundMatch& m)
{
    report->matchCounts[MatchKind(m.tokenSize, m.matchLength)]++;
    if (o->runCount != 0)
        CloseRun(o);
    /* The low tokenSize bytes of the token, least significant first. */
    uint8_t* const t = o->dst + o->out;
    t[0] = static_cast<uint8_t>(m.tokenValue);
    t[1] = static_cast<uint8_t>(m.tokenValue >> 8);
    if (m.tokenSize > 2)
        t[2] = static_cast<uint8_t>(m.tokenValue >> 16);
    if (m.tokenSize > 3)
        t[3] = static_cast<uint8_t>(m.tokenValue >> 24);
    o->out += m.tokenSize;
}

/* Input bytes between two progress calls of the encoding stage. */
static constexpr uint32_t kProgressInterval = 1u << 20;

uint32_t CompressWithFinder(uint8_t* dst, const uint8_t* src, uint32_t srcLen,
                            MatchFinder* finder, void* finderState, FILE* reportFile,
                            Kestruvan_ProgressFunction* progress, void* progressOpaque)
{
    uint32_t nextProgress = 0; /* position at which progress is called next */
    Report report;
    ReportStart(&report, reportFile, srcLen);
    Output o{dst, 0, 0, 0};
    uint32_t i = 0;

    /* i < srcLen inside the loop, so srcLen - i cannot wrap: the tail tests
     * i + 33 < srcLen and i + 34 < srcLen are written without a sum that could. */
    while (i < srcLen) {
        if (progress != nullptr && i >= nextProgress) {
            progress(progressOpaque, KESTRUVAN_STAGE_ENCODE, i, srcLen);
            nextProgress = i + kProgressInterval;
        }
        FoundMatch m{0, 0, 0};
        if (srcLen - i > KESTRUVAN_LITERAL_TAIL)
            m = Find(finder, finderState, src, i);

        if (m.tokenSize == 0) {
            EmitLiteral(&o, &report, src[i]);
            i++;
            ReportStep(&report, i, o.out);
            continue;
        }

        if (srcLen - i > KESTRUVAN_LITERAL_TAIL + 1) {
            const FoundMatch next = Find(finder, finderState, src, i + 1);
            if (next.tokenSize != 0 &&
                m.matchLength / m.tokenSize + 1 < next.matchLength / next.tokenSize) {
                /* The lazy step: the byte at i as a literal, then the match
                 * at i + 1 as found, with no search after it. */
                report.NumberOfFlushLiteralsHeuristic++;
                EmitLiteral(&o, &report, src[i]);
                i++;
                ReportStep(&report, i, o.out);
                m = next;
            }
        }

        EmitMatch(&o, &report, m);
        i += m.matchLength;
        ReportStep(&report, i, o.out);
    }

    if (o.runCount != 0)
        CloseRun(&o);
    if (progress != nullptr)
        progress(progressOpaque, KESTRUVAN_STAGE_ENCODE, srcLen, srcLen);
    ReportFinal(&report, i, o.out);
    return o.out;
}

}  // namespace kestruvan

using namespace kestruvan;

uint32_t Compress(uint8_t* dst, const uint8_t* src, uint32_t srcLen)
{
    return CompressWithFinder(dst, src, srcLen, SlidingWindowMatchFinder, nullptr, stdout);
}
