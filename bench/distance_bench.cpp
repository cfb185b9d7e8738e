/*
 * distance_bench.cpp - what a copy costs the decoder by how far back its
 * source lies: the curve behind the parse's distance prices
 * (KESTRUVAN_PRICES_BALANCED, optimal_parse.h).
 *
 * Usage: distance_bench [--rounds=N] [--tokens=MIB] [--mix]
 *
 * For each band of distances [d, 2d), d = 32 bytes to 64 MiB, a stream of
 * 24-byte matches whose distances are drawn at random from the band (with
 * --mix, each match followed by a literal run of 1 to 15 bytes, as real
 * streams go) is decoded by the library's trusting decoder into a buffer of
 * large pages, as the programs decode. Every source was written d to 2d
 * bytes before it is read, as in a real stream: the timed part follows an
 * untimed lead-in of 4d bytes of the same kind, decoded just before it
 * into the same buffer, over a prefix of noise. The bands run in an order
 * shuffled anew each round; the table gives the median (thread CPU time)
 * per match, and the excess over the nearest band: what a match from that
 * far costs the loop beyond a match from near.
 */
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/pages.h"
#include "internals.h"

using namespace kestruvan;

namespace {

double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

/* A stream of `count` matches of 24 bytes at distances in [d, 2d), each
 * followed by a literal run when `mix`; its decoded size into *decoded. */
std::vector<uint8_t> MakeStream(uint64_t count, uint32_t d, bool mix, std::mt19937_64& rng, uint64_t* decoded)
{
    std::vector<uint8_t> s;
    s.reserve(count * (mix ? 20 : 4));
    std::uniform_int_distribution<uint32_t> distance(d, 2 * d - 1);
    std::uniform_int_distribution<uint32_t> run(1, KESTRUVAN_LITERAL_RUN_MAX);
    uint64_t size = 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t at = distance(rng);
        const uint32_t tokenSize = SizeForDistance(at);
        const uint32_t value = at << 4 | (tokenSize - 1) * 4;
        for (uint32_t b = 0; b < tokenSize; b++)
            s.push_back(static_cast<uint8_t>(value >> (8 * b)));
        size += KESTRUVAN_MAX_MATCH_LENGTH;
        if (mix) {
            const uint32_t k = run(rng);
            s.push_back(static_cast<uint8_t>(RunByte(k)));
            for (uint32_t b = 0; b < k; b++)
                s.push_back(static_cast<uint8_t>(rng()));
            size += k;
        }
    }
    *decoded = size;
    return s;
}

struct Band {
    uint32_t d;
    std::vector<uint8_t> lead, timed;
    uint64_t leadSize = 0, timedSize = 0;
    uint64_t matches = 0;
    std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    uint64_t timedMiB = 64;
    bool mix = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--tokens=", 0) == 0)
            timedMiB = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--mix")
            mix = true;
        else {
            std::fprintf(stderr, "usage: distance_bench [--rounds=N] [--tokens=MIB] [--mix]\n");
            return 2;
        }
    }
    std::mt19937_64 rng(1);
    std::vector<Band> bands;
    for (uint32_t d = 32; d <= (uint32_t{64} << 20); d *= 2)
        {
        Band b;
        b.d = d;
        bands.push_back(std::move(b));
    }
    const uint64_t perMatch = mix ? 24 + 8 : 24;
    const uint64_t timedMatches = (timedMiB << 20) / perMatch;
    uint64_t largest = 0;
    for (Band& b : bands) {
        b.lead = MakeStream((uint64_t{4} * b.d + perMatch - 1) / perMatch, b.d, mix, rng, &b.leadSize);
        b.timed = MakeStream(timedMatches, b.d, mix, rng, &b.timedSize);
        b.matches = timedMatches;
        largest = std::max(largest, b.leadSize + b.timedSize + 16);
    }
    const uint64_t prefix = uint64_t{2} * bands.back().d;
    uint8_t* const out = static_cast<uint8_t*>(AllocateLarge(prefix + largest));
    if (out == nullptr) {
        std::fprintf(stderr, "distance_bench: out of memory\n");
        return 1;
    }
    for (uint64_t i = 0; i < prefix + largest; i++)
        out[i] = static_cast<uint8_t>(rng());

    std::vector<size_t> order(bands.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    for (int r = 0; r < rounds; r++) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            Band& b = bands[i];
            uint8_t* const at = out + prefix;
            if (Decompress(at, b.lead.data(), b.lead.size()) != b.leadSize)
                return 1;
            const double t0 = ThreadSeconds();
            const uint64_t got = Decompress(at + b.leadSize, b.timed.data(), b.timed.size());
            b.seconds.push_back(ThreadSeconds() - t0);
            if (got != b.timedSize)
                return 1;
        }
    }
    std::printf("# 24-byte matches%s, %llu MiB timed per band, median of %d rounds\n",
                mix ? " each with a literal run of 1 to 15" : "", static_cast<unsigned long long>(timedMiB), rounds);
    std::printf("%-22s %10s %12s\n", "distances", "ns/match", "excess ns");
    double nearest = 0;
    for (Band& b : bands) {
        std::sort(b.seconds.begin(), b.seconds.end());
        const double ns = 1e9 * b.seconds[b.seconds.size() / 2] / static_cast<double>(b.matches);
        if (&b == &bands.front())
            nearest = ns;
        char name[64];
        if (b.d >= (1u << 20))
            std::snprintf(name, sizeof name, "%u-%u MiB", b.d >> 20, b.d >> 19);
        else if (b.d >= 1024)
            std::snprintf(name, sizeof name, "%u-%u KiB", b.d >> 10, b.d >> 9);
        else
            std::snprintf(name, sizeof name, "%u-%u B", b.d, 2 * b.d);
        std::printf("%-22s %10.2f %12.2f\n", name, ns, ns - nearest);
    }
    std::free(out);
    return 0;
}
