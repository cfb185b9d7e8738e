// The library's functions report a shortage of memory by their status and
// never let an exception out: a C caller has no way to catch one, and the
// process would end in std::terminate. This binary replaces the global
// operator new so that, while refusing is set, every C++ allocation throws
// std::bad_alloc; the library's own buffers come from malloc and still work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "Kestruvan_Lumbrel.h"
#include "common/threads.h"
#include "generators.h"

// ThreadSanitizer's runtime defines operator new itself, in the same link.
#if defined(__SANITIZE_THREAD__)
#define KESTRUVAN_OWN_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUVAN_OWN_OPERATOR_NEW 0
#endif
#endif
#ifndef KESTRUVAN_OWN_OPERATOR_NEW
#define KESTRUVAN_OWN_OPERATOR_NEW 1
#endif

namespace {
std::atomic<bool> gRefusing{false};
}  // namespace

#if KESTRUVAN_OWN_OPERATOR_NEW
// g++ takes the free() of what this operator new took from malloc for a
// mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n)
{
    if (gRefusing.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// Sets refusing for its lifetime.
struct Refusing {
    Refusing() { gRefusing = true; }
    ~Refusing() { gRefusing = false; }
};

TEST(LibraryNoThrow, NoFunctionThrowsWhenOperatorNewFails)
{
    if (!KESTRUVAN_OWN_OPERATOR_NEW)
        GTEST_SKIP() << "operator new is the sanitizer's";
    // 5 MiB: a frame large enough for the checksum helper's thread, and the
    // default thread count, which reads the process's CPU quota.
    const std::vector<uint8_t> data = testgen::TextLike(5 << 20, 41);
    std::vector<uint8_t> frame(Kestruvan_FrameBound(data.size()));
    std::vector<uint8_t> back(data.size());
    std::vector<uint8_t> stream(Kestruvan_CompressBound(data.size()));
    for (int level : {1, 4}) {
        SCOPED_TRACE(level);
        Kestruvan_CompressOptions o{};
        o.level = level;
        size_t size = 0, decoded = 0, offset = 0;
        Kestruvan_Status compressed, decompressed, raw;
        unsigned threads;
        {
            Refusing refusing;
            threads = kestruvan::AvailableThreads();
            compressed = Kestruvan_CompressFrame(frame.data(), frame.size(), data.data(), data.size(), &o, &size);
            decompressed = compressed == KESTRUVAN_OK ? Kestruvan_DecompressFrame(back.data(), back.size(), frame.data(),
                                                                                  size, &decoded, &offset)
                                                      : KESTRUVAN_OK;
            size_t rawSize = 0;
            raw = Kestruvan_CompressWithOptions(stream.data(), stream.size(), data.data(), data.size(), &o, &rawSize);
        }
        EXPECT_GE(threads, 1u);
        EXPECT_TRUE(compressed == KESTRUVAN_OK || compressed == KESTRUVAN_ERROR_OUT_OF_MEMORY) << compressed;
        EXPECT_TRUE(decompressed == KESTRUVAN_OK || decompressed == KESTRUVAN_ERROR_OUT_OF_MEMORY) << decompressed;
        EXPECT_TRUE(raw == KESTRUVAN_OK || raw == KESTRUVAN_ERROR_OUT_OF_MEMORY) << raw;
        if (compressed == KESTRUVAN_OK && decompressed == KESTRUVAN_OK) {
            EXPECT_EQ(decoded, data.size());
            EXPECT_TRUE(back == data);
        }
    }
}

}  // namespace
