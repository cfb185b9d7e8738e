/*
 * whole_bench.cpp - decoding whole files, beside LZ4, in one process: the
 * parses' streams, the frame road against the bare checked decoder, and
 * output buffers of ordinary pages against large ones.
 *
 * Usage: whole_bench [--rounds=N] [--cut=MIB] [--cache=DIR] [--only=SUBSTRING] [--variants] FILE...
 *
 * Each file (or its first --cut MiB) is compressed with the definition's,
 * the smallest and the balanced parse, as a frame of blocks (the definition's
 * parse, the default block size), and with LZ4_compress_HC at level 12; the
 * compressed forms are kept in --cache (default /tmp/kestruvan-whole-bench)
 * so that a second run on the same file starts at once. Then every decoder
 * runs once per round, in an order shuffled anew each round, so that a noisy
 * neighbour hurts all of them alike; the table gives the median of the
 * rounds (thread CPU time; the clock on the wall for the rows marked "wall",
 * since the library's frame road runs a second thread for the checksums) in
 * MB/s of decoded data and over LZ4_decompress_safe into the same kind of
 * pages. Every decoded byte is
 * compared with the original after the first and the last round.
 *
 * The output buffers: "4K", from the heap with MADV_NOHUGEPAGE (the pages
 * the system gives a plain malloc here), and "2M", from AllocateLarge; both
 * are written once before any round, so no decoder pays for first faults.
 */
#include <lz4.h>
#include <lz4hc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/bytes.h"
#include "internals.h"

using namespace kestruvan;

/* The decoder's variants (decode_variant.cpp): the lookahead in tokens, and
 * F for the first line of a source prefetched only, E for its last line too
 * (the library's own decoder is E32). */
#define VARIANT(v)                                                                                               \
    uint64_t Decompress_##v(uint8_t* dst, const uint8_t* src, uint64_t srcLen);                                \
    namespace kestruvan {                                                                                        \
    Kestruvan_Status DecompressChecked_##v(uint8_t* dst, uint64_t dstCapacity, const uint8_t* src,             \
                                          uint64_t srcLen, uint64_t* decodedSize, uint64_t* errorOffset);     \
    }
VARIANT(F32)
VARIANT(E16)
VARIANT(E64)
#undef VARIANT

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSlack = 512;
/* Compression leaves cores to the machine's other work. */
constexpr int kCompressThreads = 8;

double Seconds(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
double ThreadSeconds() { return Seconds(CLOCK_THREAD_CPUTIME_ID); }
double WallSeconds() { return Seconds(CLOCK_MONOTONIC); }

bool WriteWhole(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

/* The compressed form `kind` of data, from the cache or made and cached. */
Bytes Compressed(const std::string& cacheDir, const std::string& key, const std::string& kind, const Bytes& data)
{
    const std::string path = cacheDir + "/" + key + "." + kind;
    Bytes out;
    if (bench::ReadFile(path.c_str(), &out) && !out.empty())
        return out;
    std::fprintf(stderr, "  compressing %s: %s ...\n", key.c_str(), kind.c_str());
    if (kind == "lz4hc12") {
        const int n = static_cast<int>(data.size());
        out.assign(static_cast<size_t>(LZ4_compressBound(n)), 0);
        const int size = LZ4_compress_HC(reinterpret_cast<const char*>(data.data()),
                                         reinterpret_cast<char*>(out.data()), n, LZ4_compressBound(n), 12);
        out.resize(static_cast<size_t>(std::max(size, 0)));
    } else if (kind == "frame") {
        out.assign(Kestruvan_FrameBound(data.size()), 0);
        Kestruvan_CompressOptions options{};
        options.threads = kCompressThreads;
        size_t size = 0;
        if (Kestruvan_CompressFrame(out.data(), out.size(), data.data(), data.size(), &options, &size) != KESTRUVAN_OK)
            size = 0;
        out.resize(size);
    } else {
        Kestruvan_CompressOptions options{};
        options.threads = kCompressThreads;
        options.parse = kind == "smallest" ? KESTRUVAN_PARSE_SMALLEST
                        : kind == "balanced" ? KESTRUVAN_PARSE_BALANCED
                                             : KESTRUVAN_PARSE_DEFINITION;
        out.assign(Kestruvan_CompressBound(data.size()), 0);
        size_t size = 0;
        if (Kestruvan_CompressWithOptions(out.data(), out.size(), data.data(), data.size(), &options, &size) !=
            KESTRUVAN_OK)
            size = 0;
        out.resize(size);
    }
    mkdir(cacheDir.c_str(), 0755);
    WriteWhole(path, out);
    return out;
}

/* A compressed form with slack behind it, for the trusting decoder. */
struct Packed {
    Bytes bytes;
    size_t size = 0;
    void Set(Bytes b)
    {
        size = b.size();
        bytes = std::move(b);
        bytes.resize(size + kSlack, 0);
    }
};

struct File {
    std::string name;
    Bytes original;
    Packed definition, smallest, balanced, frame, lz4;
};

/* Output buffer of the given pages, written once. */
uint8_t* PageBuffer(size_t bytes, bool large)
{
    uint8_t* p = nullptr;
    if (large) {
        p = static_cast<uint8_t*>(AllocateLarge(bytes));
    } else {
        const size_t rounded = (bytes + 4095) & ~size_t{4095};
        p = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
#ifdef MADV_NOHUGEPAGE
        if (p != nullptr)
            madvise(p, rounded, MADV_NOHUGEPAGE);
#endif
    }
    if (p != nullptr)
        std::memset(p, 0x5A, bytes);
    return p;
}

/* The frame's blocks, each decoded by the bare checked decoder (no hash at
 * all): the cost of the frame road without its content checksum. */
size_t FrameBlocksBare(const Packed& f, uint8_t* dst, size_t capacity, bool hashAfter)
{
    FrameHeader h;
    if (ReadFrameHeader(f.bytes.data(), f.size, &h) != KESTRUVAN_OK)
        return SIZE_MAX;
    ContentHash content;
    size_t pos = h.headerSize;
    size_t produced = 0;
    for (;;) {
        BlockHeader b;
        if (ReadBlockHeader(f.bytes.data() + pos, f.size - pos, h.blockSize, &b) != KESTRUVAN_OK)
            return SIZE_MAX;
        if (b.type == BLOCK_END)
            break;
        if (b.decodedSize > capacity - produced)
            return SIZE_MAX;
        uint64_t at = 0;
        if (hashAfter) {
            /* The road as it was: the block, then its hash as a second pass. */
            if (DecodeBlock(dst + produced, b, f.bytes.data() + pos, f.bytes.data() + pos + KESTRUVAN_BLOCK_HEADER_SIZE,
                            &at) != KESTRUVAN_OK)
                return SIZE_MAX;
            content.Update(dst + produced, b.decodedSize);
        } else if (b.type == BLOCK_TOKENS) {
            uint64_t consumed = 0;
            if (DecompressCheckedToSize(dst + produced, b.decodedSize, f.bytes.data() + pos + KESTRUVAN_BLOCK_HEADER_SIZE,
                                        b.storedSize, &consumed, &at) != KESTRUVAN_OK)
                return SIZE_MAX;
        } else {
            if (DecodeBlock(dst + produced, b, f.bytes.data() + pos, f.bytes.data() + pos + KESTRUVAN_BLOCK_HEADER_SIZE,
                            &at) != KESTRUVAN_OK)
                return SIZE_MAX;
        }
        produced += b.decodedSize;
        pos += KESTRUVAN_BLOCK_HEADER_SIZE + b.storedSize;
    }
    if (hashAfter && content.Digest() != Load64LE(f.bytes.data() + pos + 1))
        return SIZE_MAX;
    return produced;
}

void HashPiece(void* content, const uint8_t* data, size_t n)
{
    static_cast<ContentHash*>(content)->Update(data, n);
}

/* The frame road as the library runs it, with another piece size for the
 * hash (token blocks only; other blocks as DecodeBlock does them). */
size_t FrameInPieces(const Packed& f, uint8_t* dst, size_t capacity, uint64_t piece)
{
    FrameHeader h;
    if (ReadFrameHeader(f.bytes.data(), f.size, &h) != KESTRUVAN_OK)
        return SIZE_MAX;
    ContentHash content;
    size_t pos = h.headerSize;
    size_t produced = 0;
    for (;;) {
        BlockHeader b;
        if (ReadBlockHeader(f.bytes.data() + pos, f.size - pos, h.blockSize, &b) != KESTRUVAN_OK)
            return SIZE_MAX;
        if (b.type == BLOCK_END)
            break;
        if (b.decodedSize > capacity - produced)
            return SIZE_MAX;
        const uint8_t* const header = f.bytes.data() + pos;
        const uint8_t* const stored = header + KESTRUVAN_BLOCK_HEADER_SIZE;
        uint64_t at = 0;
        if (b.type == BLOCK_TOKENS) {
            uint64_t consumed = 0;
            if (BlockChecksum(header, stored, b.storedSize) != b.checksum ||
                DecompressCheckedToSizeInPieces(dst + produced, b.decodedSize, stored, b.storedSize, piece, HashPiece,
                                                &content, &consumed, &at) != KESTRUVAN_OK)
                return SIZE_MAX;
        } else if (DecodeBlock(dst + produced, b, header, stored, &at, content) != KESTRUVAN_OK) {
            return SIZE_MAX;
        }
        produced += b.decodedSize;
        pos += KESTRUVAN_BLOCK_HEADER_SIZE + b.storedSize;
    }
    return content.Digest() == Load64LE(f.bytes.data() + pos + 1) ? produced : SIZE_MAX;
}

struct Decoder {
    std::string name;
    bool large;       /* into the 2M buffer */
    const Packed* in; /* for the ratio column; null for none */
    std::function<size_t(uint8_t*, size_t)> run;
    bool wall = false; /* timed by the clock on the wall, for a road that runs a second thread */
};

size_t Checked(const Packed& p, uint8_t* dst, size_t capacity)
{
    uint64_t size = 0, offset = 0;
    return DecompressChecked(dst, capacity, p.bytes.data(), p.size, &size, &offset) == KESTRUVAN_OK ? size
                                                                                                    : SIZE_MAX;
}

size_t Lz4(const Packed& p, uint8_t* dst, size_t capacity)
{
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.bytes.data()), reinterpret_cast<char*>(dst),
                                      static_cast<int>(p.size), static_cast<int>(capacity));
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
}

using CheckedFn = Kestruvan_Status (*)(uint8_t*, uint64_t, const uint8_t*, uint64_t, uint64_t*, uint64_t*);
using TrustingFn = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);

/* The variants on the definition's stream, into large pages. */
void AddVariants(const File& f, std::vector<Decoder>* d)
{
    struct Variant {
        const char* name;
        TrustingFn trusting;
        CheckedFn checked;
    };
    static const Variant kVariants[] = {
        {"F32", Decompress_F32, DecompressChecked_F32},
        {"E16", Decompress_E16, DecompressChecked_E16},
        {"E64", Decompress_E64, DecompressChecked_E64},
    };
    for (const Variant& v : kVariants) {
        const Variant* p = &v;
        d->push_back({std::string("Decompress definition ") + v.name + " 2M", true, &f.definition,
                      [&f, p](uint8_t* dst, size_t) {
                          return static_cast<size_t>(p->trusting(dst, f.definition.bytes.data(), f.definition.size));
                      }});
        d->push_back({std::string("DecompressChecked definition ") + v.name + " 2M", true, &f.definition,
                      [&f, p](uint8_t* dst, size_t cap) {
                          uint64_t size = 0, offset = 0;
                          return p->checked(dst, cap, f.definition.bytes.data(), f.definition.size, &size,
                                            &offset) == KESTRUVAN_OK
                                     ? size
                                     : SIZE_MAX;
                      }});
    }
}

std::vector<Decoder> Decoders(const File& f, bool variants)
{
    std::vector<Decoder> d;
    if (variants)
        AddVariants(f, &d);
    for (bool large : {false, true}) {
        const std::string pages = large ? " 2M" : " 4K";
        d.push_back({"LZ4_decompress_safe hc12" + pages, large, &f.lz4,
                     [&f](uint8_t* dst, size_t cap) { return Lz4(f.lz4, dst, cap); }});
        d.push_back({"Decompress definition" + pages, large, &f.definition, [&f](uint8_t* dst, size_t) {
                         return static_cast<size_t>(Decompress(dst, f.definition.bytes.data(), f.definition.size));
                     }});
        d.push_back({"DecompressChecked definition" + pages, large, &f.definition,
                     [&f](uint8_t* dst, size_t cap) { return Checked(f.definition, dst, cap); }});
        d.push_back({"DecompressChecked smallest" + pages, large, &f.smallest,
                     [&f](uint8_t* dst, size_t cap) { return Checked(f.smallest, dst, cap); }});
        d.push_back({"DecompressChecked balanced" + pages, large, &f.balanced,
                     [&f](uint8_t* dst, size_t cap) { return Checked(f.balanced, dst, cap); }});
        d.push_back({"frame blocks, no hash" + pages, large, &f.frame,
                     [&f](uint8_t* dst, size_t cap) { return FrameBlocksBare(f.frame, dst, cap, false); }});
        d.push_back({"frame, hash after block" + pages, large, &f.frame,
                     [&f](uint8_t* dst, size_t cap) { return FrameBlocksBare(f.frame, dst, cap, true); }});
        if (large)
            for (uint64_t kib : {32, 128, 256, 1024})
                d.push_back({"frame, hash in pieces of " + std::to_string(kib) + "K" + pages, large, &f.frame,
                             [&f, kib](uint8_t* dst, size_t cap) { return FrameInPieces(f.frame, dst, cap, kib << 10); }});
        const auto library = [&f](uint8_t* dst, size_t cap) {
            size_t size = 0, offset = 0;
            return Kestruvan_DecompressFrame(dst, cap, f.frame.bytes.data(), f.frame.size, &size, &offset) ==
                           KESTRUVAN_OK
                       ? size
                       : SIZE_MAX;
        };
        d.push_back({"Kestruvan_DecompressFrame" + pages, large, &f.frame, library});
        if (large) {
            /* The library hashes on a second thread: the time a caller waits. */
            d.push_back({"frame blocks, no hash, wall" + pages, large, &f.frame,
                         [&f](uint8_t* dst, size_t cap) { return FrameBlocksBare(f.frame, dst, cap, false); }, true});
            d.push_back({"frame, one thread, wall" + pages, large, &f.frame,
                         [&f](uint8_t* dst, size_t cap) { return FrameInPieces(f.frame, dst, cap, 256 << 10); }, true});
            d.push_back({"Kestruvan_DecompressFrame, wall" + pages, large, &f.frame, library, true});
        }
    }
    return d;
}

/* The process's anonymous memory in large pages, in KiB (-1: not known). */
long LargePagesKiB()
{
    FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "AnonHugePages: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned rounds = 11;
    size_t cut = 0;
    std::string cacheDir = "/tmp/kestruvan-whole-bench";
    std::string only;
    bool variants = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            rounds = static_cast<unsigned>(std::stoul(a.substr(9)));
        else if (a.rfind("--cut=", 0) == 0)
            cut = std::stoul(a.substr(6)) << 20;
        else if (a.rfind("--cache=", 0) == 0)
            cacheDir = a.substr(8);
        else if (a == "--variants")
            variants = true;
        else if (a.rfind("--only=", 0) == 0)
            only = a.substr(7);
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "whole_bench: unknown flag %s\n", argv[i]);
            return 2;
        } else
            paths.push_back(a);
    }
    if (paths.empty() || rounds == 0) {
        std::fprintf(stderr, "usage: whole_bench [--rounds=N] [--cut=MIB] [--cache=DIR] [--only=SUBSTRING] [--variants] FILE...\n");
        return 2;
    }
    bool failed = false;
    std::printf("%-22s %-36s %8s %7s %7s %7s\n", "file", "decoder", "MB/s", "x LZ4", "spread", "ratio");
    for (const std::string& path : paths) {
        File f;
        f.name = bench::BaseName(path);
        if (!bench::ReadFile(path.c_str(), &f.original) || f.original.empty()) {
            std::fprintf(stderr, "whole_bench: can't read %s\n", path.c_str());
            return 2;
        }
        if (cut != 0 && f.original.size() > cut)
            f.original.resize(cut);
        const std::string key = f.name + "." + std::to_string(f.original.size());
        f.definition.Set(Compressed(cacheDir, key, "definition", f.original));
        f.smallest.Set(Compressed(cacheDir, key, "smallest", f.original));
        f.balanced.Set(Compressed(cacheDir, key, "balanced", f.original));
        f.frame.Set(Compressed(cacheDir, key, "frame", f.original));
        f.lz4.Set(Compressed(cacheDir, key, "lz4hc12", f.original));

        const size_t n = f.original.size();
        const size_t capacity = n + kSlack;
        uint8_t* buffers[2] = {PageBuffer(capacity, false), PageBuffer(capacity, true)};
        std::vector<Decoder> decoders = Decoders(f, variants);
        if (!only.empty())
            decoders.erase(std::remove_if(decoders.begin(), decoders.end(),
                                          [&](const Decoder& d) {
                                              return d.name.find(only) == std::string::npos &&
                                                     d.name.find("LZ4") == std::string::npos;
                                          }),
                           decoders.end());
        std::vector<std::vector<double>> seconds(decoders.size());
        std::vector<size_t> order(decoders.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::mt19937_64 rng(12345);
        for (unsigned r = 0; r < rounds; r++) {
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t i : order) {
                const Decoder& d = decoders[i];
                uint8_t* dst = buffers[d.large ? 1 : 0];
                const auto clock = d.wall ? WallSeconds : ThreadSeconds;
                const double t0 = clock();
                const size_t got = d.run(dst, n);
                seconds[i].push_back(clock() - t0);
                if ((r == 0 || r + 1 == rounds) && (got != n || std::memcmp(dst, f.original.data(), n) != 0)) {
                    std::fprintf(stderr, "whole_bench: %s: %s decoded wrongly\n", f.name.c_str(), d.name.c_str());
                    failed = true;
                }
            }
        }
        std::printf("%-22s (%zu bytes, %u rounds; %ld KiB of the process in large pages)\n", f.name.c_str(), n,
                    rounds, LargePagesKiB());
        for (size_t i = 0; i < decoders.size(); i++) {
            const Decoder& d = decoders[i];
            const double med = Median(seconds[i]);
            double ref = 0;
            for (size_t j = 0; j < decoders.size(); j++)
                if (decoders[j].name.rfind("LZ4", 0) == 0 && decoders[j].large == d.large)
                    ref = Median(seconds[j]);
            const auto [lo, hi] = std::minmax_element(seconds[i].begin(), seconds[i].end());
            std::printf("%-22s %-36s %8.0f %7.2f %6.0f%% %7.3f\n", "", d.name.c_str(),
                        static_cast<double>(n) / med / 1e6, ref / med, (*hi / *lo - 1) * 100,
                        static_cast<double>(n) / static_cast<double>(d.in->size));
        }
        std::fflush(stdout);
        std::free(buffers[0]);
        std::free(buffers[1]);
    }
    std::printf("MB/s: 10^6 decoded bytes per second of thread CPU time (of the clock on the wall: wall), median of "
                "the rounds; x LZ4: over "
                "LZ4_decompress_safe into the same pages; spread: slowest over fastest round - 1.\n");
    return failed ? 1 : 0;
}
