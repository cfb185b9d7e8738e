/*
 * decode_bench.cpp - Kestruvan's decoders side by side with LZ4 and zstd.
 *
 * Usage: decode_bench [--benchmark_* flags] FILE...
 *
 * Each file is compressed once the way the program does it (the match index,
 * then the one encoding loop with the indexed finder), and once each with
 * LZ4_compress_HC at levels 12 and 9 and with zstd at level 19. Then every
 * decoder runs on it in the same process, repetitions interleaved at random so
 * that a noisy neighbour hurts all of them alike, and every decoded byte is
 * compared with the original after each measurement. The table at the end
 * gives the median decoding speed in MB/s (10^6 bytes of decoded data per
 * second of CPU time), the ratio to LZ4_decompress_safe on the level-12
 * stream, each format's compression ratio and its tokens (LZ4: sequences) per
 * decoded byte, the figure that bounds a decoder that walks tokens one by one.
 */
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "internals.h"

using namespace kestruvan;

namespace {

using Bytes = std::vector<uint8_t>;

/* A compressed form of one file: the bytes, followed by slack that some
 * decoders may read. */
struct Stream {
    Bytes bytes;
    size_t size = 0;
    uint64_t tokens = 0;
};

struct Corpus {
    std::string name;
    Bytes original;
    Stream kestruvan;
    Stream lz4hc12;
    Stream lz4hc9;
    Stream zstd19;
};

constexpr size_t kSlack = 512; /* behind every buffer, as the program leaves */

bool g_failed = false;

bool CompressKestruvan(Corpus* c)
{
    const uint32_t n = static_cast<uint32_t>(c->original.size());
    Bytes& dst = c->kestruvan.bytes;
    dst.assign(Kestruvan_CompressBound(n) + kSlack, 0);
    MatchIndex* index = BuildMatchIndex(c->original.data(), n, 0, nullptr, nullptr);
    if (!index)
        return false;
    c->kestruvan.size = CompressWithFinder(dst.data(), c->original.data(), n, IndexedMatchFinder, index,
                                           nullptr);
    FreeMatchIndex(index);
    dst.resize(c->kestruvan.size + kSlack);
    std::fill(dst.begin() + static_cast<ptrdiff_t>(c->kestruvan.size), dst.end(), 0);
    c->kestruvan.tokens = bench::CountKestruvanTokens(dst.data(), c->kestruvan.size);
    return true;
}

bool CompressLz4(const Bytes& src, int level, Stream* s)
{
    const int n = static_cast<int>(src.size());
    s->bytes.assign(static_cast<size_t>(LZ4_compressBound(n)) + kSlack, 0);
    const int size = LZ4_compress_HC(reinterpret_cast<const char*>(src.data()),
                                     reinterpret_cast<char*>(s->bytes.data()), n,
                                     LZ4_compressBound(n), level);
    if (size <= 0 && n > 0)
        return false;
    s->size = static_cast<size_t>(size);
    s->bytes.resize(s->size + kSlack);
    s->tokens = bench::CountLz4Sequences(s->bytes.data(), s->size);
    return true;
}

bool CompressZstd(const Bytes& src, int level, Stream* s)
{
    s->bytes.assign(ZSTD_compressBound(src.size()) + kSlack, 0);
    const size_t size = ZSTD_compress(s->bytes.data(), ZSTD_compressBound(src.size()), src.data(),
                                      src.size(), level);
    if (ZSTD_isError(size))
        return false;
    s->size = size;
    s->bytes.resize(s->size + kSlack);
    return true;
}

/* One decoder: decodes `s` into dst[0..capacity) and returns the decoded size,
 * or a value other than the original size on failure. */
using DecodeFn = size_t (*)(const Corpus& c, uint8_t* dst, size_t capacity);

size_t RunMemcpy(const Corpus& c, uint8_t* dst, size_t)
{
    std::memcpy(dst, c.original.data(), c.original.size());
    return c.original.size();
}

size_t RunDecompress(const Corpus& c, uint8_t* dst, size_t)
{
    return Decompress(dst, c.kestruvan.bytes.data(), c.kestruvan.size);
}

size_t RunCheckStream(const Corpus& c, uint8_t*, size_t)
{
    uint64_t size = 0, offset = 0;
    if (CheckStream(c.kestruvan.bytes.data(), c.kestruvan.size, KESTRUVAN_MAX_DECODED_SIZE, &size,
                    &offset) != KESTRUVAN_OK)
        return SIZE_MAX;
    return size;
}

size_t RunCheckThenDecompress(const Corpus& c, uint8_t* dst, size_t)
{
    uint64_t size = 0, offset = 0;
    if (CheckStream(c.kestruvan.bytes.data(), c.kestruvan.size, KESTRUVAN_MAX_DECODED_SIZE, &size,
                    &offset) != KESTRUVAN_OK)
        return SIZE_MAX;
    return Decompress(dst, c.kestruvan.bytes.data(), c.kestruvan.size);
}

size_t RunDecompressChecked(const Corpus& c, uint8_t* dst, size_t capacity)
{
    uint64_t size = 0, offset = 0;
    if (DecompressChecked(dst, capacity, c.kestruvan.bytes.data(), c.kestruvan.size, &size, &offset) !=
        KESTRUVAN_OK)
        return SIZE_MAX;
    return size;
}

size_t RunDecompressSafe(const Corpus& c, uint8_t* dst, size_t capacity)
{
    size_t size = 0, offset = 0;
    if (Kestruvan_DecompressSafe(dst, capacity, c.kestruvan.bytes.data(), c.kestruvan.size, &size,
                                 &offset) != KESTRUVAN_OK)
        return SIZE_MAX;
    return size;
}

size_t RunLz4(const Stream& s, uint8_t* dst, size_t capacity)
{
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(s.bytes.data()),
                                      reinterpret_cast<char*>(dst), static_cast<int>(s.size),
                                      static_cast<int>(capacity));
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
}

size_t RunLz4Hc12(const Corpus& c, uint8_t* dst, size_t capacity) { return RunLz4(c.lz4hc12, dst, capacity); }
size_t RunLz4Hc9(const Corpus& c, uint8_t* dst, size_t capacity) { return RunLz4(c.lz4hc9, dst, capacity); }

size_t RunZstd(const Corpus& c, uint8_t* dst, size_t capacity)
{
    const size_t n = ZSTD_decompress(dst, capacity, c.zstd19.bytes.data(), c.zstd19.size);
    return ZSTD_isError(n) ? SIZE_MAX : n;
}

enum class Check { AllBytes, SizeOnly };

struct Decoder {
    const char* name;
    DecodeFn fn;
    Check check;
    const Stream* (*stream)(const Corpus&); /* for the ratio columns; null: none */
};

const Stream* KestruvanStream(const Corpus& c) { return &c.kestruvan; }
const Stream* Lz4Hc12Stream(const Corpus& c) { return &c.lz4hc12; }
const Stream* Lz4Hc9Stream(const Corpus& c) { return &c.lz4hc9; }
const Stream* Zstd19Stream(const Corpus& c) { return &c.zstd19; }

const Decoder kDecoders[] = {
    {"memcpy", RunMemcpy, Check::AllBytes, nullptr},
    {"Decompress", RunDecompress, Check::AllBytes, KestruvanStream},
    {"CheckStream", RunCheckStream, Check::SizeOnly, KestruvanStream},
    {"CheckStream+Decompress", RunCheckThenDecompress, Check::AllBytes, KestruvanStream},
    {"DecompressChecked", RunDecompressChecked, Check::AllBytes, KestruvanStream},
    {"Kestruvan_DecompressSafe", RunDecompressSafe, Check::AllBytes, KestruvanStream},
    {"LZ4_decompress_safe hc12", RunLz4Hc12, Check::AllBytes, Lz4Hc12Stream},
    {"LZ4_decompress_safe hc9", RunLz4Hc9, Check::AllBytes, Lz4Hc9Stream},
    {"ZSTD_decompress 19", RunZstd, Check::AllBytes, Zstd19Stream},
};
constexpr const char* kReference = "LZ4_decompress_safe hc12";

/* Decodes once into a freshly scrambled buffer and compares every byte. */
bool Verify(const Corpus& c, const Decoder& d, uint8_t* dst, size_t capacity)
{
    const size_t n = c.original.size();
    if (d.check == Check::AllBytes)
        std::memset(dst, 0x5A, capacity);
    const size_t got = d.fn(c, dst, capacity);
    if (got != n)
        return false;
    return d.check == Check::SizeOnly || n == 0 || std::memcmp(dst, c.original.data(), n) == 0;
}

void Measure(benchmark::State& state, const Corpus* c, const Decoder* d, uint8_t* dst, size_t capacity)
{
    if (!Verify(*c, *d, dst, capacity)) {
        state.SkipWithError("decoded data differs from the original");
        g_failed = true;
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(d->fn(*c, dst, capacity));
        benchmark::ClobberMemory();
    }
    /* The last measured run's output must be the original too. */
    if (d->check == Check::AllBytes && std::memcmp(dst, c->original.data(), c->original.size()) != 0) {
        state.SkipWithError("decoded data differs from the original after the measurement");
        g_failed = true;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->original.size()));
}

/* Collects every repetition; the table is printed from their medians. */
class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override
    {
        cores_ = context.cpu_info.num_cpus;
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            if (r.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
                continue;
            }
            seconds_[r.run_name.function_name].push_back(r.cpu_accumulated_time /
                                                         static_cast<double>(r.iterations));
        }
        std::fputc('.', stderr);
        std::fflush(stderr);
    }
    /* Median seconds per decode, and the spread (max/min - 1) of the runs. */
    bool Median(const std::string& name, double* median, double* spread) const
    {
        auto it = seconds_.find(name);
        if (it == seconds_.end() || it->second.empty())
            return false;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t m = v.size() / 2;
        *median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
        *spread = v.front() > 0 ? v.back() / v.front() - 1 : 0;
        return true;
    }
    int cores() const { return cores_; }

private:
    std::map<std::string, std::vector<double>> seconds_;
    int cores_ = 0;
};

std::string BenchName(const Corpus& c, const Decoder& d) { return c.name + "/" + d.name; }

void PrintTable(const std::vector<std::unique_ptr<Corpus>>& corpus, const TableReporter& rep)
{
    std::printf("\n%-14s %-26s %9s %8s %7s %8s %8s\n", "file", "decoder", "MB/s", "x LZ4", "spread",
                "ratio", "tok/B");
    for (const auto& c : corpus) {
        double refMedian = 0, refSpread = 0;
        const bool haveRef = rep.Median(c->name + "/" + kReference, &refMedian, &refSpread);
        const double n = static_cast<double>(c->original.size());
        std::printf("%-14s %-26s %9s %8s %7s %8s %8s   (%zu bytes)\n", c->name.c_str(), "", "", "", "",
                    "", "", c->original.size());
        for (const Decoder& d : kDecoders) {
            double median = 0, spread = 0;
            char speed[32] = "-", ratio[32] = "-", spreadText[32] = "-", cr[32] = "-", tok[32] = "-";
            if (rep.Median(BenchName(*c, d), &median, &spread)) {
                std::snprintf(speed, sizeof speed, "%.0f", n / median / 1e6);
                std::snprintf(spreadText, sizeof spreadText, "%.0f%%", spread * 100);
                if (haveRef)
                    std::snprintf(ratio, sizeof ratio, "%.2f", refMedian / median);
            }
            if (d.stream) {
                const Stream* s = d.stream(*c);
                std::snprintf(cr, sizeof cr, "%.3f", n / static_cast<double>(s->size));
                if (s->tokens)
                    std::snprintf(tok, sizeof tok, "%.4f", static_cast<double>(s->tokens) / n);
            }
            std::printf("%-14s %-26s %9s %8s %7s %8s %8s\n", "", d.name, speed, ratio, spreadText, cr, tok);
        }
    }
    std::printf("\nMB/s: 10^6 decoded bytes per second of CPU time, median of the repetitions; "
                "x LZ4: speed over %s on the same file; spread: slowest over fastest repetition - 1; "
                "ratio: original size over compressed size; tok/B: tokens (LZ4: sequences) per decoded "
                "byte. %d cores.\n",
                kReference, rep.cores());
}

}  // namespace

int main(int argc, char** argv)
{
    /* Defaults first, so that flags given on the command line win. */
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=21", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=0.2"};
    for (std::string& s : defaults)
        args.push_back(s.data());
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    std::vector<std::unique_ptr<Corpus>> corpus;
    size_t largest = 0;
    for (int i = 1; i < n; i++) {
        if (std::strncmp(args[i], "--", 2) == 0) {
            std::fprintf(stderr, "decode_bench: unknown flag %s\n", args[i]);
            return 2;
        }
        auto c = std::make_unique<Corpus>();
        c->name = bench::BaseName(args[i]);
        if (!bench::ReadFile(args[i], &c->original)) {
            std::fprintf(stderr, "decode_bench: can't read %s\n", args[i]);
            return 2;
        }
        if (c->original.size() > KESTRUVAN_MAX_DECODED_SIZE || c->original.size() > INT32_MAX / 2) {
            std::fprintf(stderr, "decode_bench: %s is too large\n", args[i]);
            return 2;
        }
        std::fprintf(stderr, "compressing %s (%zu bytes) ...\n", c->name.c_str(), c->original.size());
        if (!CompressKestruvan(c.get()) || !CompressLz4(c->original, 12, &c->lz4hc12) ||
            !CompressLz4(c->original, 9, &c->lz4hc9) || !CompressZstd(c->original, 19, &c->zstd19)) {
            std::fprintf(stderr, "decode_bench: compressing %s failed\n", args[i]);
            return 1;
        }
        largest = std::max(largest, c->original.size());
        corpus.push_back(std::move(c));
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: decode_bench [--benchmark_* flags] FILE...\n");
        return 2;
    }

    /* One output buffer for all, touched up front so no page is faulted in
     * while a decoder runs. */
    const size_t capacity = largest + kSlack;
    std::vector<uint8_t> dst(capacity, 0);

    for (const auto& c : corpus)
        for (const Decoder& d : kDecoders)
            benchmark::RegisterBenchmark(BenchName(*c, d).c_str(), Measure, c.get(), &d, dst.data(),
                                         c->original.size() + kSlack)
                ->Unit(benchmark::kMillisecond);

    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fputc('\n', stderr);
    PrintTable(corpus, reporter);
    benchmark::Shutdown();
    if (g_failed) {
        std::printf("FAILED: some decoder's output differs from the original\n");
        return 1;
    }
    return 0;
}
