// Bytes as the tests build them by hand: concatenation, the bytes of a
// string, repetition, and heap blocks of exactly a given size, so that
// AddressSanitizer reports a single byte read or written outside them (a
// vector's capacity could hide it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace testkit {

using Bytes = std::vector<uint8_t>;

// a, then each of `more` in turn.
template <typename... More>
Bytes Cat(Bytes a, const More&... more)
{
    (a.insert(a.end(), std::begin(more), std::end(more)), ...);
    return a;
}

// a then b, for expectations that read as a sum of pieces (bring it in with
// `using testkit::operator+;`).
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes of a string, without a terminating zero.
inline Bytes Str(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// n letters cycling through the alphabet from `first`: "ABC...".
inline Bytes Letters(size_t n, char first = 'A')
{
    Bytes out;
    for (size_t i = 0; i < n; i++)
        out.push_back(static_cast<uint8_t>(first + i % 26));
    return out;
}

// `b` written `times` times over.
inline Bytes Repeat(const Bytes& b, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; i++)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A heap block of exactly `size` bytes (null when size is 0), filled with
// kFill or holding a copy of some bytes.
class Block {
public:
    static constexpr uint8_t kFill = 0xA5;

    explicit Block(size_t n) : bytes_(n ? new uint8_t[n] : nullptr), size_(n)
    {
        if (n)
            std::memset(bytes_.get(), kFill, n);
    }
    explicit Block(const Bytes& b) : Block(b.size())
    {
        if (!b.empty())
            std::memcpy(bytes_.get(), b.data(), b.size());
    }

    uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    // The first n bytes as a vector.
    Bytes Prefix(size_t n) const { return Bytes(bytes_.get(), bytes_.get() + n); }
    // True when no byte has changed from kFill.
    bool AllFill() const
    {
        for (size_t i = 0; i < size_; i++)
            if (bytes_[i] != kFill)
                return false;
        return true;
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

}  // namespace testkit
