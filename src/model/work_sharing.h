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

#include <algorithm>
#include <cstring>

#include "model/team_barrier.h"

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

// to[0, count) = from[0, count), or zeros when `from` is null, in contiguous
// blocks of `threads` threads (the calling thread alone when threads <= 1).
inline void CopyFloats(float* to, const float* from, long count, int threads) {
  const long block = 16384;  // floats per piece: whole pages, a few pieces per thread
  const long pieces = (count + block - 1) / block;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && pieces > 1)
  for (long k = 0; k < pieces; ++k) {
    const long begin = k * block, n = std::min(count, begin + block) - begin;
    if (from != nullptr)
      std::memcpy(to + begin, from + begin, sizeof(float) * (size_t)n);
    else
      std::memset(to + begin, 0, sizeof(float) * (size_t)n);
  }
}
