/*
 * threads.h - how many threads the process may use, and a way to run a
 * list of independent tasks on them.
 *
 * The match index is built from many independent pieces of work (sorting one
 * bucket, working out the answers of one group of positions). None of them
 * depends on another, and each writes only memory of its own, so the result
 * cannot depend on how many threads run them or in which order. What is left
 * is to hand the tasks out: one shared counter, each thread taking the next
 * task until none is left. The calling thread works too, and it alone calls
 * the `tick` hook, so that a progress callback always runs on the thread that
 * asked for the work.
 *
 * Threads are POSIX threads, created for one RunTasks call and joined before
 * it returns: a thread that cannot be created is simply not there, and the
 * others (at least the caller) do its share. Nothing is thrown.
 */
#ifndef KESTRUVAN_COMMON_THREADS_H
#define KESTRUVAN_COMMON_THREADS_H

#include <cstddef>

namespace kestruvan {

/* The most threads any part of the codec runs. */
inline constexpr unsigned kMaxThreads = 256;

/* The cores the process may run on: its CPU affinity mask, limited by its
 * cgroup's CPU quota (v2 cpu.max or v1 cpu.cfs_quota_us) rounded up; at
 * least 1, at most kMaxThreads. */
unsigned AvailableThreads();

/* Runs run(context, task, worker) once for every task in [0, taskCount) on up
 * to `threads` threads, the calling thread among them; `worker` is below
 * `threads` and names the thread, so that it can use scratch memory of its
 * own. tick(tickContext), if not null, is called on the calling thread only,
 * after each task it ran and about every 50 ms while it waits for the others.
 * Returns when every task has run. */
void RunTasks(unsigned threads, size_t taskCount, void (*run)(void* context, size_t task, unsigned worker),
                       void* context, void (*tick)(void* tickContext), void* tickContext);

/* The same with callables: task(size_t task, unsigned worker) and tick(). */
template <typename Task, typename Tick>
void RunTasks(unsigned threads, size_t taskCount, Task& task, Tick& tick)
{
    RunTasks(
        threads, taskCount,
        [](void* c, size_t t, unsigned w) { (*static_cast<Task*>(c))(t, w); }, &task,
        [](void* c) { (*static_cast<Tick*>(c))(); }, &tick);
}

}  // namespace kestruvan

#endif /* KESTRUVAN_COMMON_THREADS_H */
