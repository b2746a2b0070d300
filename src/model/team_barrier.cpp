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
};
struct alignas(64) Passed {
  std::atomic<unsigned long long> count{0};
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

void TeamBarrier() {
  const int threads = omp_get_num_threads();
  if (threads <= 1) return;
  if (g_waits == kSleepingWaits || threads > g_processors || threads > kBarrierThreads ||
      omp_get_active_level() > 1) {
#pragma omp barrier
    return;
  }
  // Every thread of the team reads the same count here: the last barrier
  // opened at it, and this one cannot open before this thread arrives.
  const unsigned long long passed = g_passed.count.load(std::memory_order_acquire);
  const int me = omp_get_thread_num();
  if (me != 0) {
    g_arrival[me].count.store(passed + 1, std::memory_order_release);
    for (unsigned spins = 1; g_passed.count.load(std::memory_order_acquire) == passed; ++spins) {
      _mm_pause();
      if (spins % kSpinsPerYield == 0) sched_yield();
    }
    return;
  }
  // A thread that was not in the last teams holds an older count, never a later one.
  for (int t = 1; t < threads; ++t)
    for (unsigned spins = 1; g_arrival[t].count.load(std::memory_order_acquire) != passed + 1; ++spins) {
      _mm_pause();
      if (spins % kSpinsPerYield == 0) sched_yield();
    }
  g_passed.count.store(passed + 1, std::memory_order_release);
}
