#include "model/hand_over.h"

#include <algorithm>

namespace {

inline uint64_t PackRange(int front, int back) { return (uint64_t)(uint32_t)front | ((uint64_t)(uint32_t)back << 32); }
inline int Front(uint64_t r) { return (int)(uint32_t)r; }
inline int Back(uint64_t r) { return (int)(uint32_t)(r >> 32); }

// Takes [begin, end) from block b: from the front half of what is left but
// at least `piece` items (the owner), or from the back `piece` items. False
// when it is empty. Front and back share one word, so one compare-and-swap
// takes a piece.
bool Take(HandOverBlock& b, bool fromFront, int piece, int& begin, int& end) {
  uint64_t r = b.range.load(std::memory_order_relaxed);
  for (;;) {
    const int front = Front(r), back = Back(r);
    if (front >= back) return false;
    const uint64_t taken = fromFront ? PackRange(std::min(back, front + std::max(piece, (back - front) / 2)), back)
                                     : PackRange(front, std::max(front, back - piece));
    if (b.range.compare_exchange_weak(r, taken, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      begin = fromFront ? front : Back(taken);
      end = fromFront ? Front(taken) : back;
      return true;
    }
  }
}

}  // namespace

void HandOverLoop(HandOverBlocks& blocks, int thread, int threads, int ownBegin, int ownEnd, HandOverPieces pieces,
                  void (*body)(void* context, int begin, int end, bool own), void* context) {
  HandOverBlock& own = blocks.block[thread];
  own.range.store(PackRange(ownBegin, ownEnd), std::memory_order_release);
  int begin, end;
  while (Take(own, true, std::max(1, pieces.fewestOwn), begin, end)) body(context, begin, end, true);
  for (;;) {
    // The block with the most items left; every look at the blocks takes
    // their words away from their owners, so a few large takes beat many.
    int victim = -1, most = 0;
    for (int t = 0; t < threads; ++t) {
      const uint64_t r = blocks.block[t].range.load(std::memory_order_relaxed);
      if (Back(r) - Front(r) > most) most = Back(r) - Front(r), victim = t;
    }
    if (victim < 0 || most < std::max(1, pieces.worthTaking)) return;
    if (Take(blocks.block[victim], false, std::max(1, most / 2), begin, end)) body(context, begin, end, false);
  }
}
