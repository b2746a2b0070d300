#include "model/team_barrier.h"

#include <immintrin.h>
#include <omp.h>
#include <sched.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>

namespace {

// Arrivals and the number of barriers passed, on cache lines of their own:
// the arrivals are written by every thread, the count read by every waiter.
struct alignas(64) Arrivals {
  std::atomic<int> count{0};
};
struct alignas(64) Passed {
  std::atomic<unsigned> count{0};
};
Arrivals g_arrivals;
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
  if (g_waits == kSleepingWaits || threads > g_processors || omp_get_active_level() > 1) {
#pragma omp barrier
    return;
  }
  // Read before arriving: the last thread to arrive raises it from this value.
  const unsigned passed = g_passed.count.load(std::memory_order_acquire);
  if (g_arrivals.count.fetch_add(1, std::memory_order_acq_rel) == threads - 1) {
    g_arrivals.count.store(0, std::memory_order_relaxed);
    g_passed.count.store(passed + 1, std::memory_order_release);
    return;
  }
  for (unsigned spins = 1; g_passed.count.load(std::memory_order_acquire) == passed; ++spins) {
    _mm_pause();
    if (spins % kSpinsPerYield == 0) sched_yield();
  }
}
