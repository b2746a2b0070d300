#include "model/team_barrier.h"

#include <immintrin.h>
#include <omp.h>
#include <sched.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>

namespace {

// Threads of a team that spins at most (more take the runtime's barrier).
constexpr int kBarrierThreads = 256;

// Each thread announces its arrival on a cache line of its own; thread 0
// gathers the arrivals and then opens the barrier by raising the count of
// barriers passed, which every waiter reads. No line is written by more than
// one thread, so no arrival waits for another's (a counter that every thread
// raised took its line from core to core once per thread and barrier).
// Counts are 64 bits: they never wrap.
struct alignas(64) Arrival {
  std::atomic<unsigned long long> count{0};
  TeamMaxima met;  // written before count, read by thread 0 after it
};
struct alignas(64) Passed {
  std::atomic<unsigned long long> count{0};
  TeamMaxima met;  // the team's, written by thread 0 before count
};
Arrival g_arrival[kBarrierThreads];
Passed g_passed;

// Spins between two yields of the processor: about a hundred microseconds.
constexpr unsigned kSpinsPerYield = 1u << 13;

int InitialWaits() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  return policy != nullptr && strcasecmp(policy, "passive") == 0 ? kSleepingWaits : kSpinningWaits;
}
int g_waits = InitialWaits();
const int g_processors = omp_get_num_procs();

}  // namespace

void SelectBarrierWaits(int waits) { g_waits = waits; }

namespace {

inline void Raise(TeamMaxima& team, const TeamMaxima& thread) {
  if (thread.first > team.first) team.first = thread.first;
  if (thread.second > team.second) team.second = thread.second;
  if (thread.any) team.any = true;
}

// Spins while `count` holds `value`, or until it holds `value`.
inline void WaitWhile(const std::atomic<unsigned long long>& count, unsigned long long value) {
  for (unsigned spins = 1; count.load(std::memory_order_acquire) == value; ++spins) {
    _mm_pause();
    if (spins % kSpinsPerYield == 0) sched_yield();
  }
}
inline void WaitFor(const std::atomic<unsigned long long>& count, unsigned long long value) {
  for (unsigned spins = 1; count.load(std::memory_order_acquire) != value; ++spins) {
    _mm_pause();
    if (spins % kSpinsPerYield == 0) sched_yield();
  }
}

inline bool Sleeping(int threads) {
  return g_waits == kSleepingWaits || threads > g_processors || threads > kBarrierThreads ||
         omp_get_active_level() > 1;
}

// The barrier; with `met` (this thread's, replaced by the team's) the maxima too.
void Pass(int threads, TeamMaxima* met) {
  // Every thread of the team reads the same count here: the last barrier
  // opened at it, and this one cannot open before this thread arrives.
  const unsigned long long passed = g_passed.count.load(std::memory_order_acquire);
  const int me = omp_get_thread_num();
  if (me != 0) {
    if (met != nullptr) g_arrival[me].met = *met;
    g_arrival[me].count.store(passed + 1, std::memory_order_release);
    WaitWhile(g_passed.count, passed);
    if (met != nullptr) *met = g_passed.met;
    return;
  }
  // A thread that was not in the last teams holds an older count, never a later one.
  TeamMaxima team;
  if (met != nullptr) Raise(team, *met);
  for (int t = 1; t < threads; ++t) {
    WaitFor(g_arrival[t].count, passed + 1);
    if (met != nullptr) Raise(team, g_arrival[t].met);
  }
  // The waiters of the barrier before have read its maxima: all have arrived here.
  if (met != nullptr) g_passed.met = *met = team;
  g_passed.count.store(passed + 1, std::memory_order_release);
}

}  // namespace

void TeamBarrier() {
  const int threads = omp_get_num_threads();
  if (threads <= 1) return;
  if (Sleeping(threads)) {
#pragma omp barrier
    return;
  }
  Pass(threads, nullptr);
}

TeamMaxima TeamBarrierMaxima(double first, double second, bool flag) {
  const TeamMaxima mine{first, second, flag};
  TeamMaxima team;
  const int threads = omp_get_num_threads();
  if (threads <= 1) {
    Raise(team, mine);
    return team;
  }
  if (Sleeping(threads)) {
    // Each thread's on its arrival line; a second barrier keeps them until all have read them.
    const int me = omp_get_thread_num();
    g_arrival[me].met = mine;
#pragma omp barrier
    for (int t = 0; t < threads; ++t) Raise(team, g_arrival[t].met);
#pragma omp barrier
    return team;
  }
  team = mine;
  Pass(threads, &team);
  return team;
}
