/*
 * bench_common.h - what the benchmarks share: reading a file whole, its name
 * for the tables, and counting the tokens of a Kestruvan stream and the
 * sequences of an LZ4 block (tokens per decoded byte bound a decoder that
 * walks tokens one by one). One copy, so that the benchmarks' tables count
 * alike.
 */
#ifndef KESTRUVAN_BENCH_COMMON_H
#define KESTRUVAN_BENCH_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internals.h"

namespace bench {

using namespace kestruvan;

/* Reads the file at `path` into *out, in place of what it held. */
inline bool ReadFile(const char* path, std::vector<uint8_t>* out)
{
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return false;
    out->clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

/* The last component of `path`: the file's name in the tables. */
inline std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Tokens of the well-formed Kestruvan stream p[0..n). */
inline uint64_t CountKestruvanTokens(const uint8_t* p, size_t n)
{
    uint64_t tokens = 0;
    for (size_t pos = 0; pos < n; tokens++)
        pos += TokenBytes(p[pos]);
    return tokens;
}

/* Sequences of the LZ4 block p[0..n): a token, literal length, literals,
 * then (except for the last) an offset and the match length. */
inline uint64_t CountLz4Sequences(const uint8_t* p, size_t n)
{
    uint64_t sequences = 0;
    size_t pos = 0;
    while (pos < n) {
        sequences++;
        const uint32_t token = p[pos++];
        size_t literals = token >> 4;
        if (literals == 15) {
            uint8_t b;
            do {
                b = p[pos++];
                literals += b;
            } while (b == 255);
        }
        pos += literals;
        if (pos >= n)
            break;
        pos += 2;
        if ((token & 15) == 15) {
            while (p[pos++] == 255) {
            }
        }
    }
    return sequences;
}

}  // namespace bench

#endif
