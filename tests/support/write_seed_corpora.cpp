// write_seed_corpora - writes the fuzz targets' seed corpora, so that every
// committed seed is made by code that says what it holds:
//
//   decode/      every valid stream of the stream table under its name, and
//                every broken one as bad_<name>;
//   round_trip/  data for the encoder: literals only, text, periodic data
//                whose 24-byte matches overlap themselves, planted repeats of
//                every match length, and repeats beyond the 2-byte tokens'
//                reach;
//   search/      needles of the lengths the finder searches for and longer,
//                found and not found, in the layout fuzz_search.cpp reads;
//   frame/       frames of both versions: each block type, a header without
//                the content size, concatenations, a damaged block, a
//                damaged content checksum, cuts and bytes after the end.
//
// Usage: write_seed_corpora DIR          writes DIR/<target>/<seed>
//        write_seed_corpora --check DIR  fails unless DIR holds exactly that
//
// Only the targets named here are written or checked; a target whose seeds
// are made otherwise keeps its own folder.
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "bytes.h"
#include "frame_damage.h"
#include "generators.h"
#include "kestruvan.h"
#include "simple_decoder.h"
#include "stream_table.h"

using namespace kestruvan;

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using testkit::Cat;
using testkit::Repeat;
using testkit::Str;

using Corpus = std::map<std::string, Bytes>;  // seed name -> bytes

Corpus DecodeSeeds()
{
    Corpus c;
    for (const testkit::ValidStream& s : testkit::ValidStreams())
        c[s.name] = s.stream;
    for (const testkit::BrokenStream& s : testkit::BrokenStreams())
        if (s.limit == testkit::kNoLimit)
            c["bad_" + s.name] = s.stream;
    return c;
}

Corpus RoundTripSeeds()
{
    Corpus c;
    c["short_literals"] = Str("twenty bytes of text");
    c["text_500"] = testgen::TextLike(500, 1);
    c["text_3k"] = testgen::TextLike(3000, 2);
    // Period 17: its 24-byte matches lie 17 bytes back, overlapping themselves.
    c["periodic_overlaps"] = testgen::Periodic(480, 17, 3);
    // Random bytes with a copy of every match length the 2-byte tokens hold,
    // and of lengths just beside them, each from a little way back.
    Bytes planted = testgen::RandomBytes(600, 256, 4);
    size_t to = 40;
    for (size_t length : {4, 5, 7, 8, 11, 12, 15, 16, 23, 24, 30}) {
        testgen::Plant(planted, to - 30, to, length);
        to += length + 12;
    }
    c["planted_matches"] = planted;
    // Repeats 5,000 bytes back, beyond the 4,095 of the 2-byte tokens: the
    // 3-byte tokens of every length.
    Bytes far = testgen::RandomBytes(12000, 256, 5);
    to = 5200;
    for (size_t length : {5, 6, 9, 10, 13, 14, 17, 18, 24, 40}) {
        testgen::Plant(far, to - 5000, to, length);
        to += length + 600;
    }
    c["far_repeats"] = far;
    return c;
}

// byte 0: the needle length (below 128: itself; 128 and up: 32 + byte - 128);
// byte 1: odd copies the needle from the haystack at byte / 2, even takes it
// from the input's last bytes; then the haystack and, if not copied, the
// needle.
Bytes SearchSeed(uint8_t length, uint8_t source, const Bytes& haystack, const Bytes& needle = {})
{
    return Cat(Bytes{length, source}, haystack, needle);
}

Corpus SearchSeeds()
{
    const Bytes text = testgen::TextLike(1500, 7);
    const Bytes random = testgen::RandomBytes(1200, 256, 8);
    auto from = [](const Bytes& b, size_t at, size_t n) {
        return Bytes(b.begin() + at, b.begin() + at + n);
    };
    Corpus c;
    c["len2_hit"] = SearchSeed(2, 0, text, from(text, 100, 2));
    c["len3_miss"] = SearchSeed(3, 0, text, {0xFF, 0xFE, 0xFD});
    c["len7_hit"] = SearchSeed(7, 2 * 40 + 1, text);
    c["len12_miss"] = SearchSeed(12, 0, text, Bytes(12, 0xF0));
    c["len19_hit"] = SearchSeed(19, 2 * 90 + 1, text);
    c["len20_repeated_words"] = SearchSeed(20, 0, text, Repeat(Str("abcd"), 5));
    c["len24_hit"] = SearchSeed(24, 2 * 100 + 1, text);
    // An occurrence that starts 12 bytes before the haystack's end and runs on
    // into the needle.
    c["len24_runs_into_needle"] =
        SearchSeed(24, 0, Cat(Repeat(Str("xyz"), 10), Repeat(Str("ab"), 6)), Repeat(Str("ab"), 12));
    c["len40_miss"] = SearchSeed(40, 0, random, testgen::RandomBytes(40, 256, 9));
    // 150 bytes of random data: an anchor longer than the 128 bytes taken at once.
    c["len150_long_anchor"] = SearchSeed(128 + 150 - 32, 2 * 120 + 1, random);
    return c;
}

// A version 1 frame around any well-formed stream.
Bytes WrapV1(const Bytes& stream)
{
    std::vector<uint8_t> data;
    simple::Decode(stream.data(), stream.size(), &data);
    return testkit::FrameV1OfStream(stream, Bytes(data.begin(), data.end()));
}

Corpus FrameSeeds()
{
    using testkit::FrameV1;
    using testkit::FrameV2;
    const Bytes abcd = Repeat(Str("abcd"), 10);
    const Bytes kinds = Cat(Bytes(1024, 'z'), Repeat(Str("abcd"), 256), Str("Kestruvan, blocks 2!"));
    const Bytes text = FrameV2(testgen::TextLike(3000, 1), 1024);
    // The content size left out, as a pipe's frame: flags 0, an 11-byte header.
    Bytes unknown = FrameV2(testgen::TextLike(1500, 2), 1024);
    unknown.erase(unknown.begin() + 10, unknown.begin() + 18);
    unknown[5] = 0;
    unknown[10] = static_cast<uint8_t>(XXH64(unknown.data(), 10, 0) >> 8);
    Bytes badBlock = text;
    badBlock[19 + 13 + 5] ^= 0x08;  // a stored byte of the first block
    Bytes badContent = text;
    badContent.back() ^= 0x40;
    Corpus c;
    c["empty"] = FrameV2({});
    c["abcd_x10_stored"] = FrameV2(abcd);
    c["three_kinds"] = FrameV2(kinds, 1024);
    c["text_3000_blocks"] = text;
    c["zeros_run_blocks"] = FrameV2(Bytes(5000, 0), 1024);
    c["literals_200_stored"] = FrameV2(testgen::RandomBytes(200, 256, 2));
    c["periodic_overlaps"] = FrameV2(testgen::Periodic(600, 19, 3));
    c["no_content_size"] = unknown;
    c["v1_abcd_x10"] = FrameV1(abcd);
    c["v1_every_token_kind"] = WrapV1(testgen::RandomStream(40, 4));
    c["v1_long_stream"] = WrapV1(testgen::RandomStream(3000, 7));  // long enough for the block loop
    c["both_versions"] = Cat(FrameV1(testgen::TextLike(300, 5)), FrameV2({}), FrameV2(kinds, 1024), FrameV1({}));
    c["bad_block_checksum"] = badBlock;
    c["bad_content_checksum"] = badContent;
    c["cut_in_block"] = Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
    c["trailing_bytes"] = Cat(FrameV2(abcd), Bytes{'x', 'y'});
    return c;
}

const std::map<std::string, Corpus> Corpora()
{
    return {{"decode", DecodeSeeds()},
            {"round_trip", RoundTripSeeds()},
            {"search", SearchSeeds()},
            {"frame", FrameSeeds()}};
}

Bytes Read(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool Write(const fs::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: write_seed_corpora [--check] DIR\n");
        return 2;
    }
    const fs::path root = argv[argc - 1];
    int faults = 0;
    for (const auto& [target, corpus] : Corpora()) {
        const fs::path dir = root / target;
        if (check) {
            for (const auto& [name, bytes] : corpus)
                if (!fs::exists(dir / name) || Read(dir / name) != bytes) {
                    std::fprintf(stderr, "%s/%s: missing or not what write_seed_corpora writes\n",
                                 target.c_str(), name.c_str());
                    faults++;
                }
            std::error_code ec;
            for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
                if (corpus.count(e.path().filename().string()) == 0) {
                    std::fprintf(stderr, "%s/%s: a seed write_seed_corpora does not write\n",
                                 target.c_str(), e.path().filename().c_str());
                    faults++;
                }
            continue;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : corpus)
            if (!Write(dir / name, bytes)) {
                std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
                return 1;
            }
        std::printf("%s: %zu seeds\n", dir.c_str(), corpus.size());
    }
    if (check && faults > 0)
        std::fprintf(stderr, "the seed corpora are stale: run write_seed_corpora %s\n",
                     root.c_str());
    return faults > 0 ? 1 : 0;
}
