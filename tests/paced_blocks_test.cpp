// Blocks sized by the threads' paces: every cut covers the items once, in
// order; a cut needs a pace from every thread; a steadily slower thread's
// block shrinks until the threads take about as long; paces are published
// once a period.
#include "model/paced_blocks.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// The blocks of all threads from the same slots.
std::vector<Share> Cut(const PaceSlots& slots, int count, int threads) {
  std::vector<Share> blocks(threads);
  for (int t = 0; t < threads; ++t) EXPECT_TRUE(PacedBlock(slots, count, t, threads, blocks[t])) << "thread " << t;
  return blocks;
}

void ExpectCover(const std::vector<Share>& blocks, int count) {
  int next = 0;
  for (size_t t = 0; t < blocks.size(); ++t) {
    EXPECT_EQ(blocks[t].begin, next) << "thread " << t;
    EXPECT_LE(blocks[t].begin, blocks[t].end) << "thread " << t;
    next = blocks[t].end;
  }
  EXPECT_EQ(next, count);
}

TEST(PacedBlocks, EveryCutCoversTheItemsOnceInOrder) {
  struct Case {
    int count;
    std::vector<double> items, ticks;
  } cases[] = {
      {4356, {290, 290, 290, 290}, {1, 1, 1, 1}},           // one pace
      {4356, {290, 290, 290, 290}, {1, 2, 1, 1}},           // one thread at half pace
      {4356, {1, 1000, 1, 1000}, {1000, 1, 1000, 1}},       // paces far apart
      {3, {5, 5, 5, 5, 5}, {1, 1, 1, 1, 1}},                // fewer items than threads
      {0, {5, 5}, {1, 1}},                                  // no items
      {57, {7}, {3}},                                       // one thread
      {1000, {1e300, 1e-300, 1, 1}, {1e-300, 1e300, 1, 1}}, // extreme values
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.count << " items, " << k.items.size() << " threads");
    PaceSlots slots;
    for (size_t t = 0; t < k.items.size(); ++t) slots.slot[t] = PaceSlot{k.ticks[t], k.items[t]};
    ExpectCover(Cut(slots, k.count, (int)k.items.size()), k.count);
  }
}

TEST(PacedBlocks, NoCutUntilEveryThreadOfTheTeamHasAPace) {
  PaceSlots slots;
  for (int t = 0; t < 4; ++t) slots.slot[t] = PaceSlot{1.0, 100.0};
  Share block{-1, -1};
  EXPECT_TRUE(PacedBlock(slots, 400, 0, 4, block));
  EXPECT_FALSE(PacedBlock(slots, 400, 0, 5, block));  // thread 4 has none
  slots.slot[2].ticks = 0.0;
  EXPECT_FALSE(PacedBlock(slots, 400, 0, 4, block));
  slots.slot[2] = PaceSlot{1.0, std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(PacedBlock(slots, 400, 3, 4, block));
}

// Periods of a team whose thread 2 takes twice as long a row: each period
// every thread publishes its block and the time it took, and the next cut
// follows. Equal paces keep equal blocks; the slow thread ends with about
// half the rows of the others, and no thread takes much longer than another.
TEST(PacedBlocks, ASteadilySlowerThreadGetsFewerItemsUntilTheThreadsTakeAsLong) {
  const int threads = 6, count = 6000;
  for (const double slowCost : {1.0, 2.0}) {
    SCOPED_TRACE(::testing::Message() << "thread 2 at cost " << slowCost);
    std::vector<Share> blocks(threads);
    for (int t = 0; t < threads; ++t) blocks[t] = ShareOf(count, t, threads);
    PaceSlots slots;
    for (int period = 0; period < 12; ++period) {
      for (int t = 0; t < threads; ++t) {
        const double rows = blocks[t].end - blocks[t].begin;
        slots.slot[t] = PaceSlot{rows * (t == 2 ? slowCost : 1.0), rows};
      }
      blocks = Cut(slots, count, threads);
      ExpectCover(blocks, count);
    }
    double longest = 0, shortest = 1e300;
    for (int t = 0; t < threads; ++t) {
      const double time = (blocks[t].end - blocks[t].begin) * (t == 2 ? slowCost : 1.0);
      longest = std::max(longest, time);
      shortest = std::min(shortest, time);
    }
    EXPECT_LT(longest / shortest, 1.02);
    if (slowCost == 1.0) {
      for (int t = 0; t < threads; ++t) EXPECT_NEAR(blocks[t].end - blocks[t].begin, count / threads, 1);
    } else {
      EXPECT_NEAR(blocks[2].end - blocks[2].begin, (blocks[1].end - blocks[1].begin) / 2.0, 10);
    }
  }
}

TEST(PacedBlocks, AThreadPublishesWhatItCountedOnceAPeriod) {
  PaceSlots slots;
  PaceCount count;
  for (int loop = 1; loop <= 2 * kPacePeriod; ++loop) {
    CountPace(count, 10, 0.5);
    EndPacedLoop(slots, count, 3);
    if (loop < kPacePeriod) {
      EXPECT_EQ(slots.slot[3].items, 0.0) << "loop " << loop;
    }
    if (loop == kPacePeriod || loop == 2 * kPacePeriod) {
      EXPECT_EQ(slots.slot[3].items, 10.0 * kPacePeriod) << "loop " << loop;
      EXPECT_EQ(slots.slot[3].ticks, 0.5 * kPacePeriod) << "loop " << loop;
    }
  }
  EXPECT_EQ(slots.slot[2].items, 0.0);
}

}  // namespace
