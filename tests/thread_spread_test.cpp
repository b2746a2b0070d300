// The threads of a team spread over the processors once: each ran on the
// processor chosen for it (distinct ones while there are enough), and each
// has its own processors back afterwards.
#include "model/thread_spread.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <set>
#include <vector>

namespace {

// Each thread's processors, as a count and a comparison with the caller's.
std::vector<int> SameMaskAsCaller(int threads) {
  cpu_set_t caller;
  EXPECT_EQ(sched_getaffinity(0, sizeof caller, &caller), 0);
  std::vector<int> same(threads, -1);
#pragma omp parallel num_threads(threads)
  {
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) == 0) same[omp_get_thread_num()] = CPU_EQUAL(&own, &caller) ? 1 : 0;
  }
  return same;
}

TEST(ThreadSpread, EachThreadRanOnAProcessorOfItsOwnAndGotItsProcessorsBack) {
  cpu_set_t caller;
  ASSERT_EQ(sched_getaffinity(0, sizeof caller, &caller), 0);
  const int processors = CPU_COUNT(&caller);
  for (const int threads : {2, processors, processors + 1}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads on " << processors << " processors");
    std::vector<int> ranOn(threads, -2);
    EXPECT_EQ(SpreadThreads(threads, ranOn.data()), threads);
    std::set<int> distinct;
    for (int t = 0; t < threads; ++t) {
      EXPECT_GE(ranOn[t], 0) << "thread " << t;
      if (ranOn[t] >= 0) {
        EXPECT_TRUE(CPU_ISSET(ranOn[t], &caller)) << "thread " << t << " on " << ranOn[t];
      }
      distinct.insert(ranOn[t]);
    }
    EXPECT_EQ((int)distinct.size(), std::min(threads, processors));
    for (int same : SameMaskAsCaller(threads)) EXPECT_EQ(same, 1);
  }
}

}  // namespace
