// Work items handed over between the threads of a team: every thread owns a
// contiguous block of the items and works through it from the front; a
// thread done with its own takes pieces from the back of the block with the
// most items left. So when the threads go at one pace each keeps its own
// items (and their cache lines, from one loop to the next), and a thread
// slowed by other work on its processor hands the rest of its block over.
// Which thread does which item never changes a result.
#pragma once

#include <atomic>
#include <cstdint>

#include "model/work_sharing.h"

// The blocks of one loop, a word a thread: front in the low 32 bits, back in
// the high 32 bits, empty when front >= back. Every block is empty when the
// loop ends, so a block read before its owner has set it for the next loop
// is seen empty; one set of blocks serves loops that never run at once.
struct alignas(64) HandOverBlock {
  std::atomic<uint64_t> range{0};
};
struct HandOverBlocks {
  HandOverBlock block[kMaxTeamThreads];
};

// How the items are taken: the owner half of what is left of its block at a
// time but at least `fewestOwn` items; another thread half of what is left
// of the fullest block, from its back, as long as that block holds
// `worthTaking` items or more.
struct HandOverPieces {
  int fewestOwn;
  int worthTaking;
};

// Runs body(begin, end, own) over pieces of the items [ownBegin, ownEnd) of
// this thread's block (own true) and then over pieces taken from other
// blocks (own false). Called by every thread of a team (thread `thread` of
// `threads`) with its own block; returns when this thread has nothing more to
// take (the others may still be at work).
void HandOverLoop(HandOverBlocks& blocks, int thread, int threads, int ownBegin, int ownEnd, HandOverPieces pieces,
                  void (*body)(void* context, int begin, int end, bool own), void* context);

template <class Body>
void HandOverLoop(HandOverBlocks& blocks, int thread, int threads, int ownBegin, int ownEnd, HandOverPieces pieces,
                  Body& body) {
  HandOverLoop(blocks, thread, threads, ownBegin, ownEnd, pieces,
               [](void* context, int begin, int end, bool own) { (*static_cast<Body*>(context))(begin, end, own); },
               &body);
}
