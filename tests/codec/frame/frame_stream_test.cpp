// The streaming contexts, held against the one-shot functions: input and
// output handed over in pieces of 1, 7, 4096 and random sizes, for many
// generated inputs and block sizes. Compressing gives Kestruvan_CompressFrame's
// frame byte for byte when the content size is given, and the same blocks
// behind a shorter header when it is not; decompressing gives
// Kestruvan_DecompressFrame's bytes and status, says *hint 0 only at frame
// boundaries, and never hands out a block's data before its checksum holds.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "frame_damage.h"
#include "generators.h"
#include "internals.h"
#include "simple_frame.h"

using namespace kestruvan;

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Cat;
using testkit::FrameV1;
using testkit::FrameV2;

// Piece sizes, one after another: fixed, or random in 1..8192.
struct Pieces {
    const char* name;
    size_t fixed;  // 0: random
};
constexpr Pieces kPieces[] = {{"1", 1}, {"7", 7}, {"4096", 4096}, {"random", 0}};

struct Schedule {
    size_t fixed;
    std::mt19937_64 rng;
    Schedule(size_t f, uint64_t seed) : fixed(f), rng(seed) {}
    size_t Next() { return fixed != 0 ? fixed : 1 + rng() % 8192; }
};

struct Streamed {
    int status = KESTRUVAN_OK;
    Bytes out;
};

// Compresses data through a context, input in pieces of `in`, output in
// pieces of `out`; KESTRUVAN_FLUSH after each offset of `flushAt`, then
// KESTRUVAN_END.
Streamed CompressStreamed(const Bytes& data, size_t blockSize, uint64_t contentSize, size_t in, size_t out,
                          const std::vector<size_t>& flushAt = {})
{
    Kestruvan_CompressOptions options{};
    options.blockSize = blockSize;
    Kestruvan_CStream* s = nullptr;
    Streamed r;
    EXPECT_EQ(Kestruvan_CreateCStream(&s, &options, contentSize), KESTRUVAN_OK);
    Schedule inPieces(in, data.size()), outPieces(out, data.size() + 1);
    size_t pos = 0;
    size_t flushes = 0;
    for (bool ended = false; !ended;) {
        size_t piece = std::min(inPieces.Next(), data.size() - pos);
        Kestruvan_EndOp op = pos + piece == data.size() ? KESTRUVAN_END : KESTRUVAN_CONTINUE;
        if (flushes < flushAt.size() && pos + piece >= flushAt[flushes]) {
            piece = flushAt[flushes++] - pos;
            op = KESTRUVAN_FLUSH;
        }
        Block chunk(Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                          data.begin() + static_cast<std::ptrdiff_t>(pos + piece)));
        Kestruvan_InBuffer input = {chunk.data(), piece, 0};
        size_t pending = 0;
        for (size_t calls = 0;; calls++) {
            Block room(outPieces.Next());
            Kestruvan_OutBuffer output = {room.data(), room.size(), 0};
            r.status = Kestruvan_CompressStream(s, &output, &input, op, &pending);
            r.out = Cat(r.out, room.Prefix(output.pos));
            if (r.status != KESTRUVAN_OK || calls > 10'000'000) {
                Kestruvan_FreeCStream(s);
                return r;
            }
            if (input.pos == input.size && pending == 0)
                break;
        }
        if (op == KESTRUVAN_FLUSH) {
            // All that was given is out, in whole blocks.
            EXPECT_EQ(pending, 0u);
        }
        pos += piece;
        ended = op == KESTRUVAN_END;
    }
    Kestruvan_FreeCStream(s);
    return r;
}

struct Unpacked {
    int status = KESTRUVAN_OK;
    size_t hint = 0;
    Bytes out;
};

// Decompresses frames through a context in pieces; after each call, a hint
// of 0 must fall at a frame's end (frameEnds) with all its data out, and no
// more data may be out than the blocks whose bytes have all gone in
// (blockEnds: the offset after a block's stored bytes and the data up to it).
Unpacked DecompressStreamed(const Bytes& frames, size_t in, size_t out, const std::vector<size_t>& frameEnds,
                            const std::vector<std::pair<size_t, size_t>>& blockEnds = {})
{
    Kestruvan_DStream* s = nullptr;
    Unpacked r;
    EXPECT_EQ(Kestruvan_CreateDStream(&s), KESTRUVAN_OK);
    Schedule inPieces(in, frames.size() + 2), outPieces(out, frames.size() + 3);
    size_t pos = 0;
    size_t calls = 0;
    for (;;) {
        const size_t piece = std::min(inPieces.Next(), frames.size() - pos);
        Block chunk(Bytes(frames.begin() + static_cast<std::ptrdiff_t>(pos),
                          frames.begin() + static_cast<std::ptrdiff_t>(pos + piece)));
        Kestruvan_InBuffer input = {chunk.data(), piece, 0};
        bool full = false;
        do {
            Block room(outPieces.Next());
            Kestruvan_OutBuffer output = {room.data(), room.size(), 0};
            r.status = Kestruvan_DecompressStream(s, &output, &input, &r.hint);
            r.out = Cat(r.out, room.Prefix(output.pos));
            full = output.pos == output.size;
            if (r.status != KESTRUVAN_OK || ++calls > 10'000'000) {
                Kestruvan_FreeDStream(s);
                return r;
            }
            const size_t taken = pos + input.pos;
            if (r.hint == 0) {
                EXPECT_TRUE(taken == 0 || std::find(frameEnds.begin(), frameEnds.end(), taken) != frameEnds.end())
                    << "hint 0 after " << taken << " bytes";
            } else {
                // A reader that reads exactly the hint never waits for bytes
                // past the frame.
                const auto end = std::upper_bound(frameEnds.begin(), frameEnds.end(), taken);
                if (end != frameEnds.end()) {
                    EXPECT_LE(taken + r.hint, *end) << "hint " << r.hint << " after " << taken << " bytes";
                }
            }
            size_t checked = 0;
            for (const auto& [end, decoded] : blockEnds)
                if (end <= taken)
                    checked = decoded;
            if (!blockEnds.empty()) {
                EXPECT_LE(r.out.size(), checked) << "after " << taken << " bytes";
            }
        } while (input.pos < input.size || full);
        pos += piece;
        if (pos == frames.size())
            break;
    }
    Kestruvan_FreeDStream(s);
    return r;
}

std::vector<std::pair<std::string, Bytes>> Inputs()
{
    return {
        {"empty", {}},
        {"one byte", {7}},
        {"text 3000", testgen::TextLike(3000, 1)},
        {"text 20000", testgen::TextLike(20000, 2)},
        {"random 5000", testgen::RandomBytes(5000, 256, 3)},
        {"zeros 9000", Bytes(9000, 0)},
        {"periodic 10000", testgen::Periodic(10000, 37, 4)},
        {"mixed", Cat(testgen::TextLike(4000, 5), Bytes(3000, 'z'), testgen::RandomBytes(2500, 256, 6),
                      testgen::RandomBytes(3000, 3, 7))},
    };
}

constexpr size_t kBlockSizes[] = {1024, 4096, 0};

// ---------------------------------------------------------------------------
// Compressing

TEST(FrameStreamCompress, GivesTheOneShotFrame)
{
    for (const auto& [name, data] : Inputs())
        for (size_t blockSize : kBlockSizes)
            for (const Pieces& in : kPieces)
                for (const Pieces& out : kPieces) {
                    SCOPED_TRACE(name + ", blocks of " + std::to_string(blockSize) + ", in pieces of " + in.name +
                                 ", out pieces of " + out.name);
                    const Bytes frame = FrameV2(data, blockSize);
                    const Streamed known = CompressStreamed(data, blockSize, data.size(), in.fixed, out.fixed);
                    ASSERT_EQ(known.status, KESTRUVAN_OK);
                    EXPECT_TRUE(known.out == frame);

                    // Unknown size: flags 0, an 11-byte header, the same blocks.
                    const Streamed unknown =
                        CompressStreamed(data, blockSize, KESTRUVAN_CONTENT_SIZE_UNKNOWN, in.fixed, out.fixed);
                    ASSERT_EQ(unknown.status, KESTRUVAN_OK);
                    Bytes header(frame.begin(), frame.begin() + 10);
                    header[5] = 0;
                    header.push_back(static_cast<uint8_t>(XXH64(header.data(), 10, 0) >> 8));
                    EXPECT_TRUE(unknown.out == Cat(header, Bytes(frame.begin() + 19, frame.end())));
                    Kestruvan_FrameInfo info{};
                    ASSERT_EQ(Kestruvan_GetFrameInfo(unknown.out.data(), unknown.out.size(), &info), KESTRUVAN_OK);
                    EXPECT_EQ(info.contentSize, KESTRUVAN_CONTENT_SIZE_UNKNOWN);
                    Block src(unknown.out);
                    Block dst(data.size());
                    size_t size = 0;
                    ASSERT_EQ(Kestruvan_DecompressFrame(dst.data(), dst.size(), src.data(), src.size(), &size, nullptr),
                              KESTRUVAN_OK);
                    EXPECT_TRUE(dst.Prefix(size) == data);
                }
}

// *pending under KESTRUVAN_END is never 0 before the frame is out and never
// more than what is left of it, so that room for exactly *pending is never
// too much: the end mark, once held, is counted as it is.
TEST(FrameStreamCompress, PendingIsNoMoreThanWhatIsLeft)
{
    for (const auto& [name, data] : Inputs())
        for (const size_t first : {1, 7, 15}) {
            SCOPED_TRACE(name + ", " + std::to_string(first) + " bytes of room first");
            const Bytes frame = FrameV2(data, 4096);
            Kestruvan_CompressOptions options{};
            options.blockSize = 4096;
            Kestruvan_CStream* s = nullptr;
            ASSERT_EQ(Kestruvan_CreateCStream(&s, &options, data.size()), KESTRUVAN_OK);
            Block in(data);
            Kestruvan_InBuffer input = {in.data(), in.size(), 0};
            Bytes out(frame.size() + 64);
            size_t written = 0;
            for (size_t room = first, calls = 0; calls < 10'000; calls++) {
                Kestruvan_OutBuffer output = {out.data(), std::min(written + room, out.size()), written};
                size_t pending = 0;
                ASSERT_EQ(Kestruvan_CompressStream(s, &output, &input, KESTRUVAN_END, &pending), KESTRUVAN_OK);
                written = output.pos;
                ASSERT_LE(pending, frame.size() - written) << "after " << written << " bytes";
                if (pending == 0)
                    break;
                room = pending;
            }
            EXPECT_EQ(written, frame.size());
            EXPECT_TRUE(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)) == frame);
            Kestruvan_FreeCStream(s);
        }
}

// KESTRUVAN_FLUSH ends the block under way: the blocks' sizes follow the
// flushes, everything given is out when the call returns with nothing
// pending, and a flush with nothing new writes nothing.
TEST(FrameStreamCompress, FlushEndsABlock)
{
    const Bytes data = testgen::TextLike(12000, 8);
    const std::vector<size_t> flushAt = {100, 100, 3000, 3001, 7000};
    for (const Pieces& in : kPieces) {
        SCOPED_TRACE(in.name);
        const Streamed r = CompressStreamed(data, 4096, KESTRUVAN_CONTENT_SIZE_UNKNOWN, in.fixed, 999, flushAt);
        ASSERT_EQ(r.status, KESTRUVAN_OK);
        std::vector<uint32_t> sizes;
        for (size_t pos = 11; r.out[pos] != BLOCK_END;) {
            const uint32_t decoded = static_cast<uint32_t>(r.out[pos + 1] | r.out[pos + 2] << 8 | r.out[pos + 3] << 16);
            const uint32_t stored = static_cast<uint32_t>(r.out[pos + 5] | r.out[pos + 6] << 8 | r.out[pos + 7] << 16);
            sizes.push_back(decoded);
            pos += KESTRUVAN_BLOCK_HEADER_SIZE + stored;
        }
        EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 2900, 1, 3999, 4096, 904}));
        Block src(r.out);
        Block dst(data.size());
        size_t size = 0;
        ASSERT_EQ(Kestruvan_DecompressFrame(dst.data(), dst.size(), src.data(), src.size(), &size, nullptr),
                  KESTRUVAN_OK);
        EXPECT_TRUE(dst.Prefix(size) == data);
    }
}

// A content size given at creation that the input does not have: refused
// as soon as it shows, and the context stays failed.
TEST(FrameStreamCompress, ContentSizeMismatchIsRefused)
{
    const Bytes data = testgen::TextLike(5000, 9);
    for (uint64_t stated : {uint64_t{0}, uint64_t{4999}, uint64_t{5001}, uint64_t{100000}}) {
        SCOPED_TRACE(stated);
        for (const Pieces& in : kPieces)
            EXPECT_EQ(CompressStreamed(data, 1024, stated, in.fixed, 4096).status, KESTRUVAN_ERROR_FRAME_SIZE);
    }
    Kestruvan_CStream* s = nullptr;
    ASSERT_EQ(Kestruvan_CreateCStream(&s, nullptr, 3), KESTRUVAN_OK);
    Block room(100);
    Block src(Bytes{1, 2, 3, 4});
    Kestruvan_InBuffer in = {src.data(), 4, 0};
    Kestruvan_OutBuffer out = {room.data(), room.size(), 0};
    size_t pending = 0;
    EXPECT_EQ(Kestruvan_CompressStream(s, &out, &in, KESTRUVAN_END, &pending), KESTRUVAN_ERROR_FRAME_SIZE);
    in.pos = 4;
    EXPECT_EQ(Kestruvan_CompressStream(s, &out, &in, KESTRUVAN_END, &pending), KESTRUVAN_ERROR_FRAME_SIZE);
    Kestruvan_FreeCStream(s);

    Kestruvan_CompressOptions bad{};
    bad.blockSize = 1000;
    EXPECT_EQ(Kestruvan_CreateCStream(&s, &bad, KESTRUVAN_CONTENT_SIZE_UNKNOWN), KESTRUVAN_ERROR_BAD_OPTIONS);
    EXPECT_EQ(s, nullptr);
    // A level the encoder does not have is refused at once, not at the
    // first block that needs it.
    Kestruvan_CompressOptions badLevel{};
    badLevel.level = KESTRUVAN_LEVEL_MAX + 1;
    EXPECT_EQ(Kestruvan_CreateCStream(&s, &badLevel, KESTRUVAN_CONTENT_SIZE_UNKNOWN), KESTRUVAN_ERROR_BAD_OPTIONS);
    EXPECT_EQ(s, nullptr);
}

// After a frame ends the context begins another, of unknown size; the two
// decode to both contents. Calls that bring no input between them, to drain
// or to flush, write nothing, so no begun frame is left behind.
TEST(FrameStreamCompress, AContextWritesFrameAfterFrame)
{
    const Bytes a = testgen::TextLike(3000, 10);
    const Bytes b = testgen::RandomBytes(2000, 256, 11);
    Kestruvan_CompressOptions options{};
    options.blockSize = 1024;
    Kestruvan_CStream* s = nullptr;
    ASSERT_EQ(Kestruvan_CreateCStream(&s, &options, a.size()), KESTRUVAN_OK);
    Bytes frames;
    for (const Bytes* part : {&a, &b}) {
        Block src(*part);
        Kestruvan_InBuffer in = {src.data(), src.size(), 0};
        size_t pending = 1;
        while (pending != 0) {
            Block room(300);
            Kestruvan_OutBuffer out = {room.data(), room.size(), 0};
            ASSERT_EQ(Kestruvan_CompressStream(s, &out, &in, KESTRUVAN_END, &pending), KESTRUVAN_OK);
            frames = Cat(frames, room.Prefix(out.pos));
        }
        for (Kestruvan_EndOp op : {KESTRUVAN_CONTINUE, KESTRUVAN_FLUSH}) {
            Block room(300);
            Kestruvan_OutBuffer out = {room.data(), room.size(), 0};
            Kestruvan_InBuffer none = {nullptr, 0, 0};
            ASSERT_EQ(Kestruvan_CompressStream(s, &out, &none, op, &pending), KESTRUVAN_OK);
            EXPECT_EQ(out.pos, 0u);
            EXPECT_EQ(pending, 0u);
        }
    }
    Kestruvan_FreeCStream(s);
    const Bytes first = FrameV2(a, 1024);
    ASSERT_GT(frames.size(), first.size());
    EXPECT_TRUE(Bytes(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first.size())) == first);
    EXPECT_EQ(frames[first.size() + 5], 0);  // no content size in the second
    Block src(frames);
    Block dst(a.size() + b.size());
    size_t size = 0;
    ASSERT_EQ(Kestruvan_DecompressFrame(dst.data(), dst.size(), src.data(), src.size(), &size, nullptr),
              KESTRUVAN_OK);
    EXPECT_TRUE(dst.Prefix(size) == Cat(a, b));
}

// ---------------------------------------------------------------------------
// Decompressing

struct OneShot {
    int status;
    Bytes data;
    simple::FrameVerdict verdict;
    std::vector<uint8_t> checked;  // the simple reader's data before the fault
};

OneShot DecodeOnce(const Bytes& frames)
{
    OneShot r{};
    Block src(frames);
    Block dst(1 << 20);
    size_t size = 0;
    r.status = Kestruvan_DecompressFrame(dst.data(), dst.size(), src.data(), src.size(), &size, nullptr);
    r.data = dst.Prefix(size);
    r.verdict = simple::DecodeFrames(src.data(), src.size(), 1 << 20, true, &r.checked);
    EXPECT_EQ(r.verdict.status, r.status);
    return r;
}

// The offsets after each block's stored bytes, with the data up to there.
std::vector<std::pair<size_t, size_t>> BlockEnds(const Bytes& frames)
{
    std::vector<std::pair<size_t, size_t>> ends;
    size_t pos = 0;
    size_t data = 0;
    while (pos + 5 <= frames.size()) {
        if (frames[pos + 4] == 1) {  // version 1: the whole frame is one
            uint64_t size = 0;
            for (int i = 0; i < 8; i++)
                size |= uint64_t{frames[pos + 5 + i]} << (8 * i);
            std::vector<uint8_t> ignored;
            const simple::FrameVerdict v = simple::DecodeFrames(frames.data() + pos, frames.size() - pos,
                                                                UINT64_MAX, false, &ignored);
            if (v.frameEnds.empty())
                break;
            pos += v.frameEnds[0];
            data += static_cast<size_t>(size);
            ends.push_back({pos, data});
            continue;
        }
        pos += (frames[pos + 5] & 1) != 0 ? 19 : 11;
        while (pos + KESTRUVAN_BLOCK_HEADER_SIZE <= frames.size() && frames[pos] != BLOCK_END) {
            const size_t decoded = frames[pos + 1] | frames[pos + 2] << 8 | frames[pos + 3] << 16;
            const size_t stored = frames[pos + 5] | frames[pos + 6] << 8 | frames[pos + 7] << 16;
            pos += KESTRUVAN_BLOCK_HEADER_SIZE + stored;
            data += decoded;
            ends.push_back({pos, data});
        }
        pos += KESTRUVAN_FRAME_END_SIZE;
    }
    return ends;
}

std::vector<std::pair<std::string, Bytes>> FrameSets()
{
    std::vector<std::pair<std::string, Bytes>> sets;
    const auto inputs = Inputs();
    for (const auto& [name, data] : inputs) {
        sets.push_back({name + ", v2 1 KiB", FrameV2(data, 1024)});
        sets.push_back({name + ", v2 default", FrameV2(data)});
        sets.push_back({name + ", v1", FrameV1(data)});
    }
    sets.push_back({"v1 v2 v1 v2", Cat(FrameV1(inputs[2].second), FrameV2(inputs[7].second, 1024),
                                       FrameV1(inputs[0].second), FrameV2(inputs[1].second, 4096))});
    sets.push_back({"empty frames", Cat(FrameV2({}), FrameV1({}), FrameV2({}))});
    return sets;
}

TEST(FrameStreamDecompress, GivesTheOneShotBytes)
{
    for (const auto& [name, frames] : FrameSets()) {
        const OneShot once = DecodeOnce(frames);
        ASSERT_EQ(once.status, KESTRUVAN_OK) << name;
        const std::vector<size_t>& frameEnds = once.verdict.frameEnds;
        const auto blockEnds = BlockEnds(frames);
        for (const Pieces& in : kPieces)
            for (const Pieces& out : kPieces) {
                SCOPED_TRACE(name + ", in pieces of " + in.name + ", out pieces of " + out.name);
                const Unpacked r = DecompressStreamed(frames, in.fixed, out.fixed, frameEnds, blockEnds);
                ASSERT_EQ(r.status, KESTRUVAN_OK) << Kestruvan_StatusText(r.status);
                EXPECT_EQ(r.hint, 0u);
                EXPECT_TRUE(r.out == once.data);
            }
    }
}

// An input of no bytes and no buffer ({NULL, 0}), given anywhere in a
// frame, takes nothing and changes nothing.
TEST(FrameStreamDecompress, AnEmptyInputWithoutABufferTakesNothing)
{
    for (const auto& [name, frames] : FrameSets()) {
        const OneShot once = DecodeOnce(frames);
        ASSERT_EQ(once.status, KESTRUVAN_OK) << name;
        const size_t step = std::max<size_t>(1, frames.size() / 61);
        for (size_t cut = 0; cut <= frames.size(); cut += step) {
            SCOPED_TRACE(name + ", cut at " + std::to_string(cut));
            Kestruvan_DStream* s = nullptr;
            ASSERT_EQ(Kestruvan_CreateDStream(&s), KESTRUVAN_OK);
            Bytes out;
            auto feed = [&](const uint8_t* src, size_t n) {
                Kestruvan_InBuffer in = {src, n, 0};
                for (;;) {
                    Block room(4096);
                    Kestruvan_OutBuffer o = {room.data(), room.size(), 0};
                    size_t hint = 0;
                    const Kestruvan_Status status = Kestruvan_DecompressStream(s, &o, &in, &hint);
                    out = Cat(out, room.Prefix(o.pos));
                    if (status != KESTRUVAN_OK || (in.pos == in.size && o.pos < o.size))
                        return status;
                }
            };
            const Block head(Bytes(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut)));
            const Block tail(Bytes(frames.begin() + static_cast<std::ptrdiff_t>(cut), frames.end()));
            EXPECT_EQ(feed(head.data(), cut), KESTRUVAN_OK);
            EXPECT_EQ(feed(nullptr, 0), KESTRUVAN_OK);
            EXPECT_EQ(feed(tail.data(), frames.size() - cut), KESTRUVAN_OK);
            EXPECT_TRUE(out == once.data);
            Kestruvan_FreeDStream(s);
        }
    }
}

// Cut anywhere (at and beside every block boundary, and at random): no
// error, a hint above 0, and exactly the data of the blocks before the cut
// (of the whole frames, for version 1).
TEST(FrameStreamDecompress, TruncatedInputLeavesAHint)
{
    std::mt19937_64 rng(5);
    for (const auto& [name, frames] : FrameSets()) {
        std::vector<size_t> cuts;
        for (const auto& [end, data] : BlockEnds(frames))
            for (size_t c : {end - 1, end, end + 1, end + 13})
                cuts.push_back(c);
        for (int i = 0; i < 10; i++)
            cuts.push_back(rng() % frames.size());
        const std::vector<size_t> frameEnds = DecodeOnce(frames).verdict.frameEnds;
        for (size_t cut : cuts) {
            // No bytes at all begin no frame: the hint is 0, and the caller
            // knows it gave nothing.
            if (cut == 0 || cut >= frames.size() || std::find(frameEnds.begin(), frameEnds.end(), cut) != frameEnds.end())
                continue;
            SCOPED_TRACE(name + ", cut to " + std::to_string(cut));
            const Bytes part(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(cut));
            const OneShot once = DecodeOnce(part);
            ASSERT_EQ(once.status, KESTRUVAN_ERROR_FRAME_TRUNCATED);
            const Unpacked r = DecompressStreamed(part, kPieces[cut % 4].fixed, 4096, frameEnds);
            EXPECT_EQ(r.status, KESTRUVAN_OK);
            EXPECT_GT(r.hint, 0u);
            EXPECT_TRUE(r.out == Bytes(once.checked.begin(), once.checked.end()));
        }
    }
}

// Damaged frames: the one-shot's status, and no data but the simple
// reader's, which takes a block only once its checksum holds. A version 1
// stream has no length, so one whose damage leaves every distance sound may
// only want more input; a distance that breaks the rules is refused.
TEST(FrameStreamDecompress, DamageGivesTheOneShotStatus)
{
    std::mt19937_64 rng(6);
    size_t refused = 0;
    for (const auto& [name, frames] : FrameSets()) {
        for (int i = 0; i < 40; i++) {
            Bytes bad = frames;
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
            if (i % 4 == 3)
                bad.resize(bad.size() - 1 - rng() % std::min<size_t>(bad.size(), 40));
            const OneShot once = DecodeOnce(bad);
            if (once.status == KESTRUVAN_OK || once.status == KESTRUVAN_ERROR_TOO_LARGE)
                continue;
            SCOPED_TRACE(name + ", case " + std::to_string(i));
            const Unpacked r = DecompressStreamed(bad, kPieces[i % 4].fixed, kPieces[(i / 4) % 4].fixed,
                                                  once.verdict.frameEnds);
            const bool distanceFault = once.status == KESTRUVAN_ERROR_DISTANCE_ZERO ||
                                       once.status == KESTRUVAN_ERROR_DISTANCE_TOO_FAR ||
                                       once.status == KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE;
            if (once.status == KESTRUVAN_ERROR_FRAME_TRUNCATED ||
                (r.status == KESTRUVAN_OK && once.verdict.faultVersion == 1 && !distanceFault)) {
                EXPECT_EQ(r.status, KESTRUVAN_OK);
                EXPECT_GT(r.hint, 0u);
            } else {
                EXPECT_EQ(r.status, once.status) << Kestruvan_StatusText(r.status) << " against "
                                                 << Kestruvan_StatusText(once.status);
                refused++;
            }
            EXPECT_TRUE(r.out == Bytes(once.checked.begin(), once.checked.end()));
        }
    }
    EXPECT_GT(refused, 500u);
}

// A block whose checksum fails: none of its bytes is handed out, fed a byte
// at a time with room to spare, and the blocks before it all are.
TEST(FrameStreamDecompress, NoDataBeforeItsChecksumHolds)
{
    const Bytes data = Cat(testgen::TextLike(3000, 12), Bytes(2000, 'q'), testgen::RandomBytes(3000, 256, 13));
    const Bytes frame = FrameV2(data, 1024);
    const auto blockEnds = BlockEnds(frame);
    ASSERT_EQ(blockEnds.size(), 8u);
    size_t start = 19;  // of the block
    size_t before = 0;  // its data's offset
    for (const auto& [end, upTo] : blockEnds) {
        Bytes bad = frame;
        bad[end - 1] ^= 0x10;  // its last stored byte
        const Unpacked r = DecompressStreamed(bad, 1, 1 << 16, {}, blockEnds);
        EXPECT_EQ(r.status, KESTRUVAN_ERROR_CHECKSUM) << "block at " << start;
        EXPECT_TRUE(r.out == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(before)));
        start = end;
        before = upTo;
    }
}

// A version 1 stream longer than the largest stream of its size: empty runs
// (zero bytes, which make nothing) between its tokens, well formed and read
// by the one-shot function, are read by the context too.
TEST(FrameStreamDecompress, AVersion1StreamOfEmptyRunsIsRead)
{
    const Bytes stream = Cat(Bytes{0x10, 'a'}, Bytes(70000, 0), Bytes{0x10, 'b'});
    const Bytes frame = Cat(testkit::FrameV1OfStream(stream, {'a', 'b'}), FrameV2(Bytes(3000, 'c'), 1024));
    const OneShot once = DecodeOnce(frame);
    ASSERT_EQ(once.status, KESTRUVAN_OK);
    for (const Pieces& in : kPieces) {
        const Unpacked r = DecompressStreamed(frame, in.fixed, 4096, once.verdict.frameEnds);
        EXPECT_EQ(r.status, KESTRUVAN_OK) << in.name << ": " << Kestruvan_StatusText(r.status);
        EXPECT_EQ(r.hint, 0u);
        EXPECT_TRUE(r.out == once.data);
    }
}

TEST(FrameStreamDecompress, RefusesWhatIsNoFrame)
{
    const struct {
        const char* name;
        Bytes bytes;
        int status;
    } cases[] = {
        {"bare stream", {0x40, 'a', 'b', 'c', 'd'}, KESTRUVAN_ERROR_NOT_A_FRAME},
        {"bytes after a frame", Cat(FrameV2(testgen::TextLike(500, 1)), Bytes{'x'}), KESTRUVAN_ERROR_NOT_A_FRAME},
        {"version 7", {0x4B, 0xB5, 0x2F, 0xD1, 0x07}, KESTRUVAN_ERROR_FRAME_HEADER},
    };
    for (const auto& c : cases)
        for (const Pieces& in : kPieces) {
            const Unpacked r = DecompressStreamed(c.bytes, in.fixed, 100, DecodeOnce(c.bytes).verdict.frameEnds);
            EXPECT_EQ(r.status, c.status) << c.name << ", pieces of " << in.name;
        }
}

}  // namespace
