// Blocks of a loop sized by each thread's measured pace: every thread times
// the items of its own block and now and then publishes its pace; from the
// published paces every thread of the team finds the same cut of the items
// into contiguous blocks, larger for the threads that go faster. Threads of
// one pace keep blocks of about equal size; a thread that is steadily slower
// (its items dearer, or its processor shared) gets fewer. Which thread does
// which item never changes a result.
#pragma once

#include "model/work_sharing.h"

// One thread's published pace: items of its own block done and the ticks
// they took, over its last period. Written by its owner only just before a
// barrier, read by every thread after it.
struct alignas(64) PaceSlot {
  double ticks = 0.0;
  double items = 0.0;
};
struct PaceSlots {
  PaceSlot slot[kMaxTeamThreads];
};

// What a thread has timed since it last published.
struct alignas(64) PaceCount {
  double ticks = 0.0;
  double items = 0.0;
  int loops = 0;
};

// Loops a thread times before it publishes its pace.
constexpr int kPacePeriod = 32;

// Adds a piece of `items` own items that took `ticks`.
inline void CountPace(PaceCount& c, double items, double ticks) {
  c.items += items;
  c.ticks += ticks;
}

// Ends one loop of this thread; every kPacePeriod loops it publishes what it
// counted in its slot. Call just before a barrier of the team.
void EndPacedLoop(PaceSlots& slots, PaceCount& c, int thread);

// The block of `thread` of the `threads` threads over [0, count), from the
// published paces of threads 0 .. threads-1; false (and no block) while some
// thread of the team has published no pace yet. Every thread reading the
// same slots gets blocks that cut [0, count) without gap or overlap.
bool PacedBlock(const PaceSlots& slots, int count, int thread, int threads, Share& block);
