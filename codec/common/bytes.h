/*
 * bytes.h - the codec's loads and stores of unaligned bytes, all through
 * memcpy (which compilers turn into single moves). Values of the format are
 * little-endian; keys of the match index are compared as big-endian words, so
 * that comparing words orders keys as comparing their bytes does.
 */
#ifndef KESTRUVAN_COMMON_BYTES_H
#define KESTRUVAN_COMMON_BYTES_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestruvan {

/* Native-order loads: the machine's order, for bytes that are only compared
 * or masked in the same order they were loaded. */
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/* Little-endian values of the format. */
inline uint64_t Load64LE(const uint8_t* p)
{
    uint64_t v = Load64(p);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}
/* The little-endian value of the `bytes` (1..8) bytes at p. */
inline uint64_t LoadLE(const uint8_t* p, uint32_t bytes)
{
    uint64_t v = 0;
    std::memcpy(&v, p, bytes);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v) >> (64 - 8 * bytes);
    return v;
}
inline uint32_t Load32LE(const uint8_t* p) { return static_cast<uint32_t>(LoadLE(p, 4)); }
/* The `bytes` low bytes of value at p, least significant first. */
inline void StoreLE(uint8_t* p, uint64_t value, uint32_t bytes)
{
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    std::memcpy(p, &value, bytes);
}
inline void Store64LE(uint8_t* p, uint64_t value) { StoreLE(p, value, 8); }

/* Big-endian keys of the match index. */
inline uint32_t LoadBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t LoadBE32(const uint8_t* p)
{
    uint32_t v = Load32(p);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}
inline uint64_t LoadBE64(const uint8_t* p)
{
    uint64_t v = Load64(p);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

/* Fixed-width moves of the decoders: each loads before it stores. */
inline void Move8(uint8_t* dst, const uint8_t* src)
{
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}
inline void Move16(uint8_t* dst, const uint8_t* src)
{
    Move8(dst, src);
    Move8(dst + 8, src + 8);
}

}  // namespace kestruvan

#endif /* KESTRUVAN_COMMON_BYTES_H */
