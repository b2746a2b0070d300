/*
 * Each thread of an OpenMP team pins itself to one processor of its affinity mask, then restores
 * the mask; outside Linux no thread moves and the result is 0.
 */
#include "model/thread_spread.h"

#include <omp.h>

#include <algorithm>

#ifdef __linux__
#include <sched.h>
#endif

int SpreadThreads(int threads, int* ranOn) {
  int moved = 0;
#ifdef __linux__
#pragma omp parallel num_threads(std::max(1, threads)) reduction(+ : moved)
  {
    const int t = omp_get_thread_num();
    if (ranOn != nullptr) ranOn[t] = -1;
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) == 0 && CPU_COUNT(&own) > 0) {
      // The t-th of this thread's processors, wrapping around them.
      const int want = t % CPU_COUNT(&own);
      int cpu = -1;
      // `seen` advances only on allowed processors: with {2, 5, 7}, thread 4 wants index 4 % 3 = 1
      // and gets 5.
      for (int c = 0, seen = 0; c < CPU_SETSIZE && cpu < 0; ++c)
        if (CPU_ISSET(c, &own) && seen++ == want) cpu = c;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) {
        // The change takes this thread onto `cpu` before the call returns.
        if (ranOn != nullptr) ranOn[t] = sched_getcpu();
        // Without this the thread would stay bound to `cpu`.
        sched_setaffinity(0, sizeof own, &own);
        moved = 1;
      }
    }
  }
#else
  (void)threads;
  if (ranOn != nullptr)
    for (int t = 0; t < threads; ++t) ranOn[t] = -1;
#endif
  return moved;
}
