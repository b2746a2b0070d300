// The barrier between the phases of a region: no thread leaves it before
// every thread has arrived, and each then sees what the others wrote before
// it, round after round, for teams of different sizes one after another, with
// spinning and with sleeping waits.
#include "model/team_barrier.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {


// Rounds in which some thread, after the barrier, saw another thread's slot
// not yet at the round (it left before everyone arrived), or already past it
// (a thread ran through the next barrier).
long MissedRounds(int threads, int rounds) {
  std::vector<std::atomic<int>> slot(threads);
  for (auto& s : slot) s.store(-1);
  std::atomic<long> missed{0};
#pragma omp parallel num_threads(threads)
  {
    const int me = omp_get_thread_num();
    const int team = omp_get_num_threads();
    for (int round = 0; round < rounds; ++round) {
      slot[me].store(round, std::memory_order_relaxed);
      TeamBarrier();
      for (int t = 0; t < team; ++t)
        if (slot[t].load(std::memory_order_relaxed) != round) missed.fetch_add(1);
      TeamBarrier();  // nobody writes the next round before all have read this one
    }
  }
  return missed.load();
}

class BarrierThreads : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { SelectBarrierWaits(kSpinningWaits); }
};

TEST_P(BarrierThreads, EveryThreadSeesWhatTheOthersWroteBeforeIt) {
  SelectBarrierWaits(GetParam());
  const int most = std::max(2, std::min(4, omp_get_num_procs()));
  // Sleeping waits cost tens of microseconds each.
  const int rounds = GetParam() == kSpinningWaits ? 20000 : 1000;
  // Teams of changing sizes in turn: what one team leaves in the barrier must not upset the next.
  for (int threads : {2, most, 2, most - 1, most}) {
    if (threads < 2) continue;
    EXPECT_EQ(MissedRounds(threads, rounds), 0) << threads << " threads";
  }
}

// The maxima barrier gives every thread the team's maxima of the round, each
// raised in thread order from zero, round after round: the largest value
// moves from thread to thread, a NaN or a negative value never raises a
// maximum, the flag is set in the rounds where one thread sets it. Plain
// barriers come between some rounds (they must not upset what it carries).
TEST_P(BarrierThreads, EveryThreadGetsTheTeamsMaximaOfTheRound) {
  SelectBarrierWaits(GetParam());
  const int most = std::max(2, std::min(4, omp_get_num_procs()));
  const int rounds = GetParam() == kSpinningWaits ? 20000 : 1000;
  for (int threads : {1, 2, most}) {
    std::atomic<long> wrong{0};
#pragma omp parallel num_threads(threads)
    {
      const int me = omp_get_thread_num();
      const int team = omp_get_num_threads();
      for (int round = 0; round < rounds; ++round) {
        const int top = round % team;  // the thread with the largest first value
        const double first = me == top ? 1000.0 + round : me == (top + 1) % team ? std::nan("") : me;
        const double second = round % 3 == 0 ? -1.0 - me : 0.5 * round + me;
        const bool flag = round % 5 == 0 && me == team - 1;
        const TeamMaxima got = TeamBarrierMaxima(first, second, flag);
        const double wantSecond = round % 3 == 0 ? 0.0 : 0.5 * round + (team - 1);
        if (got.first != 1000.0 + round || got.second != wantSecond || got.any != (round % 5 == 0))
          wrong.fetch_add(1);
        if (round % 7 == 0) TeamBarrier();
      }
    }
    EXPECT_EQ(wrong.load(), 0) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, BarrierThreads, ::testing::Values(kSpinningWaits, kSleepingWaits));

}  // namespace
