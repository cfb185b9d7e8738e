// sanitizers.h - which sanitizer a test runs under, for the few tests whose
// limits (address space, processes) the sanitizer's own needs would break.
#ifndef KESTRUVAN_TESTS_SANITIZERS_H
#define KESTRUVAN_TESTS_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define KESTRUVAN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUVAN_UNDER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(KESTRUVAN_UNDER_TSAN)
#define KESTRUVAN_UNDER_ASAN_OR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUVAN_UNDER_ASAN_OR_TSAN 1
#endif
#endif

#endif
