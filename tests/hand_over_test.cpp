// Items handed over between the threads of a team: every item of every block
// is worked on exactly once, loop after loop with the same blocks, whatever
// the sizes of the blocks, and the items of a thread held up at work go to
// the others.
#include "model/hand_over.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

HandOverBlocks g_blocks;

struct Loop {
  int count;
  std::vector<std::atomic<int>> hits;
  std::vector<std::atomic<int>> worker;
  explicit Loop(int n) : count(n), hits(n), worker(n) {}
};

// One loop by `threads` threads; block t is own(t, team), worthTaking as
// given; with holdFirstThread thread 0 is held up before its first piece.
template <class Own>
int RunLoop(Loop& loop, int threads, Own own, int worthTaking, bool holdFirstThread = false) {
  int team = 0;
  // With holdFirstThread the others start on their blocks only once thread
  // 0 has set its own (it is in its first piece), and thread 0 goes on only
  // once every other thread is done: what is left of its block then is what
  // the others would not take, whatever the pace of the processors.
  std::atomic<bool> firstStarted{false};
  std::atomic<int> othersDone{0};
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
#pragma omp single
    team = omp_get_num_threads();
    bool first = true;
    auto body = [&](int begin, int end, bool) {
      if (holdFirstThread && first) {
        if (t == 0) {
          firstStarted.store(true);
          while (othersDone.load() < team - 1) std::this_thread::yield();
        } else {
          while (!firstStarted.load()) std::this_thread::yield();
        }
      }
      first = false;
      for (int i = begin; i < end; ++i) {
        loop.hits[i].fetch_add(1);
        loop.worker[i].store(t);
      }
    };
    const Share s = own(t, team);
    HandOverLoop(g_blocks, t, team, s.begin, s.end, HandOverPieces{1, worthTaking}, body);
    if (t != 0) othersDone.fetch_add(1);
  }
  return team;
}

TEST(HandOverThreads, EveryItemIsWorkedOnceLoopAfterLoop) {
  struct Case {
    int threads, count, worthTaking;
    bool allToFirst;  // thread 0 owns every item, the others none
  } cases[] = {{4, 1000, 2, false}, {4, 3, 1, false}, {3, 1000, 8, true}, {4, 0, 2, false}, {1, 57, 2, false},
               {6, 997, 1, true}};
  for (const Case& k : cases) {
    for (int round = 0; round < 50; ++round) {
      Loop loop(k.count);
      RunLoop(
          loop, k.threads,
          [&](int t, int team) {
            if (k.allToFirst) return t == 0 ? Share{0, k.count} : Share{0, 0};
            return ShareOf(k.count, t, team);
          },
          k.worthTaking);
      for (int i = 0; i < k.count; ++i)
        ASSERT_EQ(loop.hits[i].load(), 1) << k.threads << " threads, " << k.count << " items, item " << i
                                           << ", round " << round;
    }
  }
}

TEST(HandOverThreads, ItemsOfAThreadHeldUpGoToTheOthers) {
  Loop loop(4000);
  const int team = RunLoop(loop, 4, [](int t, int n) { return ShareOf(4000, t, n); }, 2, true);
  ASSERT_EQ(team, 4);
  int byFirst = 0;
  for (int i = 0; i < loop.count; ++i) {
    ASSERT_EQ(loop.hits[i].load(), 1) << "item " << i;
    if (loop.worker[i].load() == 0) ++byFirst;
  }
  // Thread 0 takes half of its block first and is held up there; the others
  // take the rest of it meanwhile, but for a last item not worth taking.
  const Share first = ShareOf(4000, 0, team);
  EXPECT_LE(byFirst, (first.end - first.begin) / 2 + 1);
}

}  // namespace
