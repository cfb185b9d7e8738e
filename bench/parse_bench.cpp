/*
 * parse_bench.cpp - what each parse buys: size against decoding speed.
 *
 * Usage: parse_bench [--prices=RUN/MATCH/FAR[/PERNS],...] [--repetitions=N] [--tsv=FILE] FILE...
 *
 * Each file is compressed with the default parse (the Kestruvan program's
 * stream), the smallest and the balanced parse, each extra set of prices
 * given (in 1/64 of a byte per literal run, per match and per 4-byte match,
 * and optionally per nanosecond of the decoder's far-copy cost,
 * WithFarCopyCost in optimal_parse.h),
 * and with LZ4_compress_HC at level 12. Each Kestruvan compression runs in a
 * child process, so that its peak memory can be read off alone (the child's
 * peak resident size less what it held before compressing: the input and the
 * output buffer). Then the trusting Decompress runs on every Kestruvan stream
 * and LZ4_decompress_safe on the LZ4 one, in the same process, repetitions
 * interleaved in a shuffled order so that a noisy neighbour hurts all alike;
 * every decoded byte is compared with the original. The table gives, per
 * file and stream: its size against the default parse's and against lz4 -12,
 * the median decoding speed and its ratio to LZ4's, tokens per decoded byte,
 * compression speed (wall clock, all cores) and working memory per input
 * byte. --tsv writes the same figures for bench/plot_frontier.py.
 */
#include <lz4.h>
#include <lz4hc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "common/pages.h"
#include "internals.h"

using namespace kestruvan;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kSlack = 64;

struct Parse {
    std::string name;
    bool greedy; /* the default parse */
    ParsePrices prices;
};

struct Stream {
    std::string name;
    Bytes bytes; /* the stream, then kSlack bytes */
    size_t size = 0;
    uint64_t tokens = 0;
    double compressSeconds = 0;
    double memoryPerByte = 0;
    bool lz4 = false;
    std::vector<double> seconds; /* per decode, one per repetition */
};

long PeakKilobytes()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

bool WriteAll(int fd, const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, b, n);
        if (w <= 0)
            return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, void* p, size_t n)
{
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

/* Compresses in a child process; the child sends back its time, its peak
 * memory beyond the buffers, and the stream. */
bool CompressInChild(const Bytes& in, const Parse& parse, Stream* s)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        Bytes out(Kestruvan_CompressBound(in.size()) + kSlack, 0);
        const long before = PeakKilobytes();
        const auto t0 = Clock::now();
        size_t size = 0;
        Kestruvan_Status status = KESTRUVAN_OK;
        if (parse.greedy) {
            status = Kestruvan_Compress(out.data(), out.size(), in.data(), in.size(), &size);
        } else {
            uint32_t written = 0;
            status = CompressOptimal(out.data(), in.data(), static_cast<uint32_t>(in.size()), parse.prices, 0,
                                     nullptr, nullptr, &written);
            size = written;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double memory = static_cast<double>(PeakKilobytes() - before) * 1024.0;
        const uint64_t header[3] = {status == KESTRUVAN_OK ? size : UINT64_MAX, 0, 0};
        double figures[2] = {seconds, memory};
        const bool ok = WriteAll(fds[1], header, sizeof header) && WriteAll(fds[1], figures, sizeof figures) &&
                        (status != KESTRUVAN_OK || WriteAll(fds[1], out.data(), size));
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    uint64_t header[3];
    double figures[2];
    bool ok = ReadAll(fds[0], header, sizeof header) && ReadAll(fds[0], figures, sizeof figures) &&
              header[0] != UINT64_MAX;
    if (ok) {
        s->size = header[0];
        s->bytes.assign(s->size + kSlack, 0);
        ok = ReadAll(fds[0], s->bytes.data(), s->size);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    s->compressSeconds = figures[0];
    s->memoryPerByte = in.empty() ? 0 : figures[1] / static_cast<double>(in.size());
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t Decode(const Stream& s, uint8_t* dst, size_t capacity)
{
    if (s.lz4) {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(s.bytes.data()), reinterpret_cast<char*>(dst),
                                          static_cast<int>(s.size), static_cast<int>(capacity));
        return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
    }
    return Decompress(dst, s.bytes.data(), s.size);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool ReadPrices(const std::string& text, std::vector<Parse>* parses)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string one = text.substr(start, end - start);
        unsigned a, b, c, f = 0;
        if (std::sscanf(one.c_str(), "%u/%u/%u/%u", &a, &b, &c, &f) < 3)
            return false;
        parses->push_back({"prices " + one, false, WithFarCopyCost({a, b, c}, f)});
        start = end + 1;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Parse> parses = {
        {"default", true, {}},
        {"smallest", false, KESTRUVAN_PRICES_SMALLEST},
        {"balanced", false, KESTRUVAN_PRICES_BALANCED},
    };
    int repetitions = 15;
    const char* tsvPath = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--prices=", 0) == 0) {
            if (!ReadPrices(a.substr(9), &parses)) {
                std::fprintf(stderr, "parse_bench: bad --prices\n");
                return 2;
            }
        } else if (a.rfind("--repetitions=", 0) == 0) {
            repetitions = std::max(1, std::atoi(a.c_str() + 14));
        } else if (a.rfind("--tsv=", 0) == 0) {
            tsvPath = argv[i] + 6;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "parse_bench: unknown flag %s\n", argv[i]);
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: parse_bench [--prices=RUN/MATCH/FAR[/PERNS],...] [--repetitions=N] [--tsv=FILE] FILE...\n");
        return 2;
    }
    FILE* tsv = tsvPath != nullptr ? std::fopen(tsvPath, "w") : nullptr;
    if (tsv != nullptr)
        std::fprintf(tsv, "file\tstream\tsize\tvs_default\tvs_lz4\tdecode_mbs\tx_lz4\ttokens_per_byte\tcompress_mbs\tmemory_per_byte\n");

    std::printf("%-20s %-22s %11s %8s %8s %8s %6s %7s %8s %6s\n", "file", "stream", "size", "vs def", "vs lz4",
                "MB/s", "x LZ4", "tok/B", "comp MB/s", "mem B/B");
    bool failed = false;
    std::mt19937_64 rng(1);
    for (const char* path : files) {
        Bytes in;
        if (!bench::ReadFile(path, &in) || in.size() > KESTRUVAN_MAX_DECODED_SIZE || in.size() > INT32_MAX / 2) {
            std::fprintf(stderr, "parse_bench: can't use %s\n", path);
            return 2;
        }
        const std::string name = bench::BaseName(path);
        std::vector<Stream> streams;
        for (const Parse& p : parses) {
            std::fprintf(stderr, "%s: %s ...\n", name.c_str(), p.name.c_str());
            Stream s;
            s.name = p.name;
            if (!CompressInChild(in, p, &s)) {
                std::fprintf(stderr, "parse_bench: compressing %s (%s) failed\n", path, p.name.c_str());
                return 1;
            }
            s.tokens = bench::CountKestruvanTokens(s.bytes.data(), s.size);
            streams.push_back(std::move(s));
        }
        {
            Stream s;
            s.name = "lz4 -12";
            s.lz4 = true;
            const int n = static_cast<int>(in.size());
            s.bytes.assign(static_cast<size_t>(LZ4_compressBound(n)) + kSlack, 0);
            const auto t0 = Clock::now();
            const int size = LZ4_compress_HC(reinterpret_cast<const char*>(in.data()),
                                             reinterpret_cast<char*>(s.bytes.data()), n, LZ4_compressBound(n), 12);
            s.compressSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            s.size = static_cast<size_t>(std::max(size, 0));
            s.tokens = bench::CountLz4Sequences(s.bytes.data(), s.size);
            streams.push_back(std::move(s));
        }

        /* Decode, every stream once per repetition in a shuffled order; each
         * measurement repeats the decode for at least 50 ms. */
        /* Large pages, as the programs decode into (LZ4 does not mind). */
        struct Out {
            uint8_t* p;
            size_t n;
            uint8_t* data() { return p; }
            size_t size() const { return n; }
            ~Out() { std::free(p); }
        } out{static_cast<uint8_t*>(AllocateLarge(in.size() + kSlack)), in.size() + kSlack};
        if (out.p == nullptr) {
            std::fprintf(stderr, "parse_bench: out of memory\n");
            return 1;
        }
        std::vector<size_t> order(streams.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::fprintf(stderr, "%s: decoding ", name.c_str());
        for (int r = 0; r < repetitions; r++) {
            std::shuffle(order.begin(), order.end(), rng);
            for (size_t i : order) {
                Stream& s = streams[i];
                std::memset(out.data(), 0x5A, out.size());
                if (Decode(s, out.data(), out.size()) != in.size() ||
                    (!in.empty() && std::memcmp(out.data(), in.data(), in.size()) != 0)) {
                    std::fprintf(stderr, "\nparse_bench: %s (%s) does not decode to the original\n", path,
                                 s.name.c_str());
                    failed = true;
                    continue;
                }
                int calls = 0;
                const auto t0 = Clock::now();
                double elapsed = 0;
                do {
                    Decode(s, out.data(), out.size());
                    calls++;
                    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
                } while (elapsed < 0.05);
                s.seconds.push_back(elapsed / calls);
            }
            std::fputc('.', stderr);
        }
        std::fputc('\n', stderr);

        const double n = static_cast<double>(in.size());
        const Stream& def = streams[0];
        const Stream& lz4 = streams.back();
        const double lz4Median = Median(lz4.seconds);
        std::printf("%-20s (%zu bytes)\n", name.c_str(), in.size());
        for (const Stream& s : streams) {
            const double median = Median(s.seconds);
            const double vsDef = 100.0 * (static_cast<double>(s.size) / static_cast<double>(def.size) - 1);
            const double vsLz4 = 100.0 * (static_cast<double>(s.size) / static_cast<double>(lz4.size) - 1);
            std::printf("%-20s %-22s %11zu %+7.1f%% %+7.1f%% %8.0f %6.2f %7.4f %8.2f %7.2f\n", "", s.name.c_str(), s.size,
                        vsDef, vsLz4, n / median / 1e6, lz4Median / median, static_cast<double>(s.tokens) / n,
                        n / s.compressSeconds / 1e6, s.memoryPerByte);
            if (tsv != nullptr)
                std::fprintf(tsv, "%s\t%s\t%zu\t%.4f\t%.4f\t%.1f\t%.4f\t%.5f\t%.3f\t%.3f\n", name.c_str(), s.name.c_str(),
                             s.size, vsDef, vsLz4, n / median / 1e6, lz4Median / median,
                             static_cast<double>(s.tokens) / n, n / s.compressSeconds / 1e6, s.memoryPerByte);
        }
        std::fflush(stdout);
    }
    std::printf("\nsize: stream bytes; vs def / vs lz4: size against the default parse's stream and against "
                "LZ4_compress_HC level 12; MB/s: 10^6 decoded bytes per second, median of %d interleaved "
                "repetitions (Decompress; LZ4_decompress_safe for lz4); x LZ4: decoding speed over LZ4's on the same "
                "file; tok/B: tokens (LZ4: sequences) per byte; comp MB/s: compression, wall clock, all cores, "
                "every parse; mem B/B: peak working memory per input byte beside "
                "the input and output buffers.\n",
                repetitions);
    if (tsv != nullptr)
        std::fclose(tsv);
    return failed ? 1 : 0;
}
