/*
 * levels_bench.cpp - the levels beside lz4 and zstd, in one process.
 *
 * Usage: levels_bench [--levels=A-B] [--rounds=N] [--no-zstd] [--no-hc] [--small-pages] [--balanced-path]
 *                     [--tree=WINDOWLOG,DEPTH]... [--rows=HASHLOG,WINDOWLOG,DEPTH,FILL]...
 *                     [--fast=HASHLOG,HASHBYTES,LAZY,DEPTH[,FARCOST]]... FILE...
 *
 * Each file is compressed at Kestruvan's levels A to B (default 1 to 6; the
 * levels above run the exact index and take seconds per MB), with lz4 -1
 * (LZ4_compress_default), lz4 -9 and -12 (LZ4_compress_HC) and zstd -1 and
 * -3, each on one thread (--no-hc leaves out lz4 -9 and -12, --no-zstd
 * zstd). Every compression and every decompression runs N times (default
 * 7), the rounds interleaved so that a noisy neighbour hurts all alike; the table gives the median speeds. Kestruvan streams are decoded
 * by the trusting Decompress (after the stream check has accepted them), LZ4
 * blocks by LZ4_decompress_safe, zstd frames by ZSTD_decompress; every
 * decoded byte is compared with the original. --balanced-path adds levels 5
 * and 6 with the balanced prices, --tree= level 6's tree over another window
 * and depth, --rows= level 5's rows with another table, window, depth and
 * fill, --fast= the one-pass encoder under settings of no level. Every
 * buffer comes from 2 MiB pages where the system gives them, as kst's do
 * (--small-pages: plain heap memory, as most callers' are).
 */
#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "common/pages.h"
#include "fast/fast.h"
#include "internals.h"

namespace {

/* Every buffer of the run, the input, the streams and the decoded data,
 * from 2 MiB pages where the system gives them, as kst's are (--small-pages:
 * plain heap memory): an encoder that reads candidates from anywhere in a
 * large input, and a decoder that copies from far back, otherwise time the
 * TLB as much as themselves. Set once, before the first buffer. */
bool smallPages = false;

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&)
    {
    }
    T* allocate(size_t n)
    {
        void* p = smallPages ? std::malloc(n * sizeof(T)) : kestruvan::AllocateLarge(n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    bool operator==(const PageAllocator&) const { return true; }
};

using Bytes = std::vector<uint8_t, PageAllocator<uint8_t>>;
using Clock = std::chrono::steady_clock;
constexpr size_t kSlack = 64;

using CompressFn = std::function<size_t(const Bytes& in, Bytes& out)>; /* returns the size */
using DecompressFn = std::function<size_t(const Bytes& packed, size_t size, Bytes& out)>;

struct Codec {
    Codec(std::string n, CompressFn c, DecompressFn d) : name(std::move(n)), compress(std::move(c)), decompress(std::move(d)) {}
    std::string name;
    CompressFn compress;
    DecompressFn decompress;
    Bytes packed;
    size_t size = 0;
    std::vector<double> cTimes, dTimes;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

size_t KestruvanLevel(int level, const Bytes& in, Bytes& out)
{
    out.resize(Kestruvan_CompressBound(in.size()) + kSlack);
    Kestruvan_CompressOptions o{};
    o.level = level;
    o.threads = 1;
    size_t packed = 0;
    if (Kestruvan_CompressWithOptions(out.data(), out.size(), in.data(), in.size(), &o, &packed) != KESTRUVAN_OK) {
        std::fprintf(stderr, "level %d: compression failed\n", level);
        std::exit(1);
    }
    return packed;
}

/* The shortest path over matches found with the settings given. */
size_t PathWith(const kestruvan::PathSettings& settings, const Bytes& in, Bytes& out)
{
    out.resize(Kestruvan_CompressBound(in.size()) + kSlack);
    uint32_t packed = 0;
    if (kestruvan::CompressPathWith(out.data(), in.data(), static_cast<uint32_t>(in.size()), settings, &packed) !=
        KESTRUVAN_OK) {
        std::fprintf(stderr, "path: compression failed\n");
        std::exit(1);
    }
    return packed;
}

/* A level on the shortest path with the balanced prices in place of its own. */
size_t PathBalanced(int level, const Bytes& in, Bytes& out)
{
    kestruvan::PathSettings settings = kestruvan::PathLevelSettings(level);
    settings.smallest = false;
    return PathWith(settings, in, out);
}

size_t KestruvanDecode(const Bytes& packed, size_t size, Bytes& out)
{
    return static_cast<size_t>(::Decompress(out.data(), packed.data(), size));
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1, last = 6, rounds = 7;
    bool zstd = true;
    bool hc = true;
    bool balancedPath = false;
    std::vector<std::pair<unsigned, unsigned>> trees; /* window log, depth */
    std::vector<kestruvan::PathSettings> rows;
    std::vector<kestruvan::FastSettings> fasts;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--levels=", 0) == 0) {
            if (std::sscanf(a.c_str() + 9, "%d-%d", &first, &last) != 2)
                last = first = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        } else if (a == "--no-zstd") {
            zstd = false;
        } else if (a == "--small-pages") {
            smallPages = true;
        } else if (a == "--no-hc") {
            hc = false;
        } else if (a == "--balanced-path") {
            balancedPath = true;
        } else if (a.rfind("--tree=", 0) == 0) {
            unsigned w = 0, d = 0;
            if (std::sscanf(a.c_str() + 7, "%u,%u", &w, &d) == 2)
                trees.push_back({w, d});
        } else if (a.rfind("--rows=", 0) == 0) {
            kestruvan::PathSettings r = kestruvan::PathLevelSettings(kestruvan::kPathLevelFirst);
            if (std::sscanf(a.c_str() + 7, "%u,%u,%u,%u", &r.hashLog, &r.windowLog, &r.depth, &r.fill) == 4)
                rows.push_back(r);
        } else if (a.rfind("--fast=", 0) == 0) {
            kestruvan::FastSettings f = kestruvan::FastLevelSettings(4);
            if (std::sscanf(a.c_str() + 7, "%u,%u,%u,%u,%u", &f.hashLog, &f.hashBytes, &f.lazy, &f.depth,
                            &f.farCost) >= 4)
                fasts.push_back(f);
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: levels_bench [--levels=A-B] [--rounds=N] [--no-zstd] [--no-hc] [--small-pages] [--balanced-path] [--tree=WINDOWLOG,DEPTH]... [--rows=HASHLOG,WINDOWLOG,DEPTH,FILL]... [--fast=HASHLOG,HASHBYTES,LAZY,DEPTH[,FARCOST]]... FILE...\n");
        return 2;
    }
    std::printf("%-22s %-10s %12s %8s %10s %10s\n", "file", "codec", "size", "ratio", "comp MB/s", "dec MB/s");
    for (const std::string& path : files) {
        std::vector<uint8_t> file;
        if (!bench::ReadFile(path.c_str(), &file)) {
            std::fprintf(stderr, "%s: cannot read\n", path.c_str());
            return 1;
        }
        const Bytes in(file.begin(), file.end());
        file = {};
        std::vector<Codec> codecs;
        for (int level = first; level <= last; level++)
            codecs.emplace_back("kst -" + std::to_string(level),
                              [level](const Bytes& i, Bytes& o) { return KestruvanLevel(level, i, o); },
                              KestruvanDecode);
        /* The levels on the shortest path again, with the balanced prices. */
        for (int level = std::max(first, kestruvan::kPathLevelFirst);
             balancedPath && level <= std::min(last, kestruvan::kFastLevelLast); level++)
            codecs.emplace_back("kst -" + std::to_string(level) + "b",
                              [level](const Bytes& i, Bytes& o) { return PathBalanced(level, i, o); },
                              KestruvanDecode);
        /* Level 6's tree over other windows and depths. */
        for (const auto& [w, d] : trees) {
            kestruvan::PathSettings settings = kestruvan::PathLevelSettings(kestruvan::kFastLevelLast);
            settings.windowLog = w;
            settings.depth = d;
            codecs.emplace_back("tree " + std::to_string(w) + "/" + std::to_string(d),
                              [settings](const Bytes& i, Bytes& o) { return PathWith(settings, i, o); },
                              KestruvanDecode);
        }
        /* Level 5's rows under other settings. */
        for (const kestruvan::PathSettings& r : rows)
            codecs.emplace_back("rows " + std::to_string(r.hashLog) + "/" + std::to_string(r.windowLog) + "/" +
                                    std::to_string(r.depth) + "/" + std::to_string(r.fill),
                              [r](const Bytes& i, Bytes& o) { return PathWith(r, i, o); }, KestruvanDecode);
        /* One-pass settings of no level. */
        for (const kestruvan::FastSettings& f : fasts) {
            const std::string name = "fast " + std::to_string(f.hashLog) + "/" + std::to_string(f.hashBytes) + "/" +
                                     std::to_string(f.lazy) + "/" + std::to_string(f.depth) +
                                     (f.farCost != 0 ? " far " + std::to_string(f.farCost) : "");
            codecs.emplace_back(name,
                              [f](const Bytes& i, Bytes& o) {
                                  o.resize(Kestruvan_CompressBound(i.size()) + kSlack);
                                  std::vector<uint32_t> work(kestruvan::FastWorkSize(f, static_cast<uint32_t>(i.size())));
                                  return static_cast<size_t>(kestruvan::CompressFastWith(
                                      o.data(), i.data(), static_cast<uint32_t>(i.size()), f, work.data()));
                              },
                              KestruvanDecode);
        }
        auto lz4Decode = [](const Bytes& p, size_t size, Bytes& o) {
            return static_cast<size_t>(LZ4_decompress_safe(reinterpret_cast<const char*>(p.data()),
                                                           reinterpret_cast<char*>(o.data()), static_cast<int>(size),
                                                           static_cast<int>(o.size())));
        };
        codecs.emplace_back("lz4 -1",
                          [](const Bytes& i, Bytes& o) {
                              o.resize(LZ4_compressBound(static_cast<int>(i.size())));
                              return static_cast<size_t>(LZ4_compress_default(
                                  reinterpret_cast<const char*>(i.data()), reinterpret_cast<char*>(o.data()),
                                  static_cast<int>(i.size()), static_cast<int>(o.size())));
                          },
                          lz4Decode);
        if (hc)
            for (int hcLevel : {9, 12})
                codecs.emplace_back("lz4 -" + std::to_string(hcLevel),
                                  [hcLevel](const Bytes& i, Bytes& o) {
                                      o.resize(LZ4_compressBound(static_cast<int>(i.size())));
                                      return static_cast<size_t>(LZ4_compress_HC(
                                          reinterpret_cast<const char*>(i.data()), reinterpret_cast<char*>(o.data()),
                                          static_cast<int>(i.size()), static_cast<int>(o.size()), hcLevel));
                                  },
                                  lz4Decode);
        if (zstd)
            for (int zl : {1, 3})
                codecs.emplace_back("zstd -" + std::to_string(zl),
                                  [zl](const Bytes& i, Bytes& o) {
                                      o.resize(ZSTD_compressBound(i.size()));
                                      return ZSTD_compress(o.data(), o.size(), i.data(), i.size(), zl);
                                  },
                                  [](const Bytes& p, size_t size, Bytes& o) {
                                      return ZSTD_decompress(o.data(), o.size(), p.data(), size);
                                  });
        Bytes decoded(in.size() + kSlack);
        for (int r = 0; r < rounds; r++) {
            for (Codec& c : codecs) {
                const auto t0 = Clock::now();
                c.size = c.compress(in, c.packed);
                c.cTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
            for (Codec& c : codecs) {
                if (c.packed.size() < c.size + kSlack)
                    c.packed.resize(c.size + kSlack);
                if (c.name.rfind("kst", 0) == 0 && r == 0) {
                    uint64_t dsize = 0, offset = 0;
                    if (kestruvan::CheckStream(c.packed.data(), c.size, in.size(), &dsize, &offset) != KESTRUVAN_OK ||
                        dsize != in.size()) {
                        std::fprintf(stderr, "%s %s: the stream check refuses the stream\n", path.c_str(),
                                     c.name.c_str());
                        return 1;
                    }
                }
                const auto t0 = Clock::now();
                const size_t got = c.decompress(c.packed, c.size, decoded);
                c.dTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
                if (got != in.size() || std::memcmp(decoded.data(), in.data(), in.size()) != 0) {
                    std::fprintf(stderr, "%s %s: round trip failed\n", path.c_str(), c.name.c_str());
                    return 1;
                }
            }
        }
        const double mb = static_cast<double>(in.size()) / 1e6;
        for (const Codec& c : codecs)
            std::printf("%-22s %-10s %12zu %8.3f %10.1f %10.1f\n", bench::BaseName(path).c_str(), c.name.c_str(),
                        c.size, static_cast<double>(in.size()) / static_cast<double>(std::max<size_t>(c.size, 1)),
                        mb / Median(c.cTimes), mb / Median(c.dTimes));
        std::fflush(stdout);
    }
    return 0;
}
