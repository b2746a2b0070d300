#include "model/paced_blocks.h"

#include <cmath>

namespace {

// A block's share moves half of the way to what the paces ask for at each
// new cut, so that a period's noise moves few items.
constexpr double kKeptShare = 0.5;
// No pace counts for more than twice or less than half of the team's mean.
constexpr double kPaceSpread = 2.0;

}  // namespace

void EndPacedLoop(PaceSlots& slots, PaceCount& c, int thread) {
  if (++c.loops < kPacePeriod) return;
  slots.slot[thread].ticks = c.ticks;
  slots.slot[thread].items = c.items;
  c = PaceCount{};
}

bool PacedBlock(const PaceSlots& slots, int count, int thread, int threads, Share& block) {
  if (threads < 1 || threads > kMaxTeamThreads) return false;
  double pace[kMaxTeamThreads], items = 0.0, mean = 0.0;
  for (int t = 0; t < threads; ++t) {
    const PaceSlot& s = slots.slot[t];
    if (!(s.items > 0.0) || !(s.ticks > 0.0) || !std::isfinite(s.items) || !std::isfinite(s.ticks)) return false;
    pace[t] = s.items / s.ticks;
    items += s.items;
    mean += pace[t];
  }
  mean /= threads;
  double paces = 0.0;
  for (int t = 0; t < threads; ++t) {
    pace[t] = std::fmin(std::fmax(pace[t], mean / kPaceSpread), mean * kPaceSpread);
    paces += pace[t];
  }
  // The share of each thread: mostly the share of the items it did, the
  // rest what its pace asks for; the cuts are the rounded running sums.
  double sum = 0.0;
  int begin = 0;
  for (int t = 0; t < threads; ++t) {
    sum += kKeptShare * (slots.slot[t].items / items) + (1.0 - kKeptShare) * (pace[t] / paces);
    const int end = t + 1 == threads ? count : std::min(count, (int)std::lround(count * sum));
    if (t == thread) {
      block = Share{begin, std::max(begin, end)};
      return true;
    }
    begin = std::max(begin, end);
  }
  return false;
}
