/*
 * threads.cpp - the cores the process may use, and the task runner.
 *
 * The core count is what `taskset` and containers allow, not what the
 * machine has: the affinity mask (sched_getaffinity), then a CPU quota of the
 * process's cgroup and of its ancestors, the smallest of them, as quota /
 * period rounded up. A container limited to 2.5 CPUs on a 15-core machine
 * gets 3 threads; more would only take turns on the same share.
 */
#include "common/threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kestruvan {
namespace {

constexpr unsigned kNoLimit = ~0u;

/* Threads a quota of `quota` per `period` microseconds allows, rounded up. */
unsigned ThreadsOfQuota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return kNoLimit;
    const long long threads = (quota + period - 1) / period;
    return threads >= kMaxThreads ? kNoLimit : static_cast<unsigned>(std::max(threads, 1LL));
}

/* Room for the path of a cgroup's file: a line of /proc/self/cgroup and a
 * root. A longer path is not looked at (no quota). Paths are built in
 * buffers of this size, so that nothing here allocates. */
constexpr size_t kPathRoom = 4096 + 64;

/* Reads the first line of a small file; false if it cannot be read. */
bool ReadLine(const char* path, char* line, int size)
{
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    const bool ok = std::fgets(line, size, f) != nullptr;
    std::fclose(f);
    return ok;
}

/* dir + "/" + name into file; false if it does not fit. */
bool FileOf(char (&file)[kPathRoom], const char* dir, const char* name)
{
    const int n = std::snprintf(file, sizeof file, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < sizeof file;
}

/* cgroup v2: "max 100000" or "250000 100000" in cpu.max. */
unsigned QuotaV2(const char* dir)
{
    char file[kPathRoom];
    char line[128];
    if (!FileOf(file, dir, "cpu.max") || !ReadLine(file, line, sizeof line))
        return kNoLimit;
    if (std::strncmp(line, "max", 3) == 0)
        return kNoLimit;
    long long quota = 0;
    long long period = 0;
    if (std::sscanf(line, "%lld %lld", &quota, &period) != 2)
        return kNoLimit;
    return ThreadsOfQuota(quota, period);
}

/* cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us. */
unsigned QuotaV1(const char* dir)
{
    char file[kPathRoom];
    char quota[64];
    char period[64];
    if (!FileOf(file, dir, "cpu.cfs_quota_us") || !ReadLine(file, quota, sizeof quota) ||
        !FileOf(file, dir, "cpu.cfs_period_us") || !ReadLine(file, period, sizeof period))
        return kNoLimit;
    return ThreadsOfQuota(std::atoll(quota), std::atoll(period));
}

/* The smallest quota of the cgroup at `path` ("" or "/a/b") under `root`
 * and its ancestors. */
unsigned QuotaOfHierarchy(const char* root, const char* path, unsigned (*quotaOf)(const char*))
{
    char dir[kPathRoom];
    const int n = std::snprintf(dir, sizeof dir, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir)
        return kNoLimit;
    char* const below = dir + std::strlen(root);
    unsigned limit = kNoLimit;
    for (;;) {
        limit = std::min(limit, quotaOf(dir));
        char* const slash = std::strrchr(below, '/');
        if (*below == '\0' || slash == nullptr)
            return limit;
        *slash = '\0';
    }
}

/* Whether the comma-separated list [from, to) names the cpu controller. */
bool NamesCpu(const char* from, const char* to)
{
    while (from < to) {
        const char* comma = static_cast<const char*>(std::memchr(from, ',', static_cast<size_t>(to - from)));
        const char* const end = comma != nullptr ? comma : to;
        if (end - from == 3 && std::memcmp(from, "cpu", 3) == 0)
            return true;
        from = end + 1;
    }
    return false;
}

/* The cgroup CPU quota of this process in threads, or kNoLimit. */
unsigned CgroupThreads()
{
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr)
        return kNoLimit;
    unsigned limit = kNoLimit;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        /* "hierarchy-id:controllers:path" */
        char* firstColon = std::strchr(line, ':');
        char* secondColon = firstColon != nullptr ? std::strchr(firstColon + 1, ':') : nullptr;
        if (secondColon == nullptr)
            continue;
        const char* path = secondColon + 1;
        if (std::strcmp(path, "/") == 0)
            path = "";
        if (secondColon == firstColon + 1) {
            limit = std::min(limit, QuotaOfHierarchy("/sys/fs/cgroup", path, QuotaV2));
            continue;
        }
        if (!NamesCpu(firstColon + 1, secondColon))
            continue;
        *secondColon = '\0';
        char root[kPathRoom];
        const int n = std::snprintf(root, sizeof root, "/sys/fs/cgroup/%s", firstColon + 1);
        if (n >= 0 && static_cast<size_t>(n) < sizeof root)
            limit = std::min(limit, QuotaOfHierarchy(root, path, QuotaV1));
        limit = std::min(limit, QuotaOfHierarchy("/sys/fs/cgroup/cpu", path, QuotaV1));
    }
    std::fclose(f);
    return limit;
}

unsigned AffinityThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

/* What the threads of one RunTasks call share. */
struct Shared {
    void (*run)(void*, size_t, unsigned);
    void* context;
    size_t taskCount;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = 0; /* helper threads still at work, under lock */
};

struct Helper {
    Shared* shared;
    unsigned worker;
};

/*
 * The helpers' stack size. The work keeps its big arrays on the heap and
 * recurses at most once per key byte, so tens of KiB would do; 2 MiB leaves
 * room for the sanitizers' larger frames. It is set because the default
 * (8 MiB) is too big for the C library's cache of freed stacks (40 MiB):
 * with a dozen helpers per call, every call would map fresh stacks, fault
 * them in and unmap them again, and each unmapping stops every core this
 * process runs on to flush its address cache. Stacks this size are kept in
 * the cache and come back already mapped.
 */
constexpr size_t kHelperStack = size_t{2} << 20;

void RunUntilDone(Shared* s, unsigned worker, void (*tick)(void*), void* tickContext)
{
    for (;;) {
        const size_t task = s->next.fetch_add(1, std::memory_order_relaxed);
        if (task >= s->taskCount)
            return;
        s->run(s->context, task, worker);
        if (tick != nullptr)
            tick(tickContext);
    }
}

void* HelperMain(void* argument)
{
    const Helper* h = static_cast<const Helper*>(argument);
    Shared* s = h->shared;
    RunUntilDone(s, h->worker, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(s->lock);
    s->running--;
    s->finished.notify_one();
    return nullptr;
}

}  // namespace

unsigned AvailableThreads()
{
    return std::clamp(std::min(AffinityThreads(), CgroupThreads()), 1u, kMaxThreads);
}

void RunTasks(unsigned threads, size_t taskCount, void (*run)(void*, size_t, unsigned), void* context,
                       void (*tick)(void*), void* tickContext)
{
    if (taskCount == 0)
        return;
    Shared s;
    s.run = run;
    s.context = context;
    s.taskCount = taskCount;

    const size_t wanted = std::min<size_t>(std::min(std::max(threads, 1u), kMaxThreads), taskCount);
    const unsigned helpers = static_cast<unsigned>(wanted) - 1;
    pthread_t ids[kMaxThreads];
    Helper args[kMaxThreads];
    unsigned started = 0;
    pthread_attr_t attributes;
    const bool sized = helpers != 0 && pthread_attr_init(&attributes) == 0;
    if (sized)
        (void)pthread_attr_setstacksize(&attributes, kHelperStack); /* else the default stays */
    for (unsigned k = 0; k < helpers; k++) {
        args[started] = {&s, started + 1};
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.running++;
        }
        if (pthread_create(&ids[started], sized ? &attributes : nullptr, HelperMain, &args[started]) != 0) {
            std::lock_guard<std::mutex> guard(s.lock);
            s.running--;
            break; /* the threads there are do the work */
        }
        started++;
    }
    if (sized)
        pthread_attr_destroy(&attributes);

    RunUntilDone(&s, 0, tick, tickContext);
    std::unique_lock<std::mutex> guard(s.lock);
    while (s.running != 0) {
        s.finished.wait_for(guard, std::chrono::milliseconds(50));
        if (tick != nullptr && s.running != 0) {
            guard.unlock();
            tick(tickContext);
            guard.lock();
        }
    }
    guard.unlock();
    for (unsigned k = 0; k < started; k++)
        pthread_join(ids[k], nullptr);
}

}  // namespace kestruvan
