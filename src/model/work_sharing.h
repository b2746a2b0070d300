// How a loop over rows or lines is shared among threads, as the innerParallel
// argument of the transport, boundary and hook functions says:
//   kAloneThread  the calling thread runs the whole loop (it may itself be one
//                 thread of a region that does other work);
//   kOwnRegion    the loop opens a parallel region of ProcessorCount threads;
//   kWholeTeam    every thread of an enclosing region calls with the same
//                 arguments; the loop is shared out among them and ends with
//                 a barrier, so a whole hook loop runs in one region.
// The shares are contiguous blocks, the same for every loop of a region, so a
// thread keeps its rows in its own cache from one pass to the next. Which
// thread takes which rows never changes a result.
#pragma once

#include <omp.h>

enum WorkSharing { kAloneThread = 0, kOwnRegion = 1, kWholeTeam = 2 };

// Threads of one such region at most (per-thread arrays are fixed arrays).
constexpr int kMaxTeamThreads = 256;

struct Share {
  int begin, end;
};

// Block `thread` of `threads` of the items [0, count).
inline Share ShareOf(int count, int thread, int threads) {
  return {(int)((long)count * thread / threads), (int)((long)count * (thread + 1) / threads)};
}

inline void TeamBarrier() {
#pragma omp barrier
}

// Runs body(begin, end) over [0, count) as `sharing` says, with `threads`
// threads for kOwnRegion. Returns after every share is done.
template <class Body>
void ShareLoop(int count, int sharing, int threads, Body body) {
  if (sharing == kWholeTeam) {
    const Share s = ShareOf(count, omp_get_thread_num(), omp_get_num_threads());
    body(s.begin, s.end);
    TeamBarrier();
  } else if (sharing == kOwnRegion && threads > 1) {
#pragma omp parallel num_threads(threads)
    {
      const Share s = ShareOf(count, omp_get_thread_num(), omp_get_num_threads());
      body(s.begin, s.end);
    }
  } else {
    body(0, count);
  }
}
