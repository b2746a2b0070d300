/*
 * Redraws one status line on standard error, its rate averaged since StartProgress, which must run
 * first because its terminal check turns the other two calls on.
 */
#include "driver/progress.h"

#include <unistd.h>

#include <cstdio>

#include "model/support.h"

namespace {

constexpr double kRedrawInterval = 0.25;  // seconds between redraws

}  // namespace

void StartProgress(ProgressLine& p, const ModelState& m) {
  p.enabled = isatty(2) != 0;
  p.startWall = p.lastDraw = SteadySeconds();
  // A restarted run begins at a non-zero count, which must stay out of the rate.
  p.startIteration = m.IterationCount;
}

void UpdateProgress(ProgressLine& p, const ModelState& m) {
  if (!p.enabled) return;
  const double now = SteadySeconds();
  if (now - p.lastDraw < kRedrawInterval) return;
  p.lastDraw = now;
  const double elapsed = now - p.startWall;
  const double done = (double)(m.IterationCount - p.startIteration);
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char left[32] = "?";
  // Testing the total first keeps the unsigned subtraction below from wrapping; otherwise "?"
  // stays.
  if (m.IterationTotal > m.IterationCount && rate > 0) {
    const long s = (long)((m.IterationTotal - m.IterationCount) / rate);
    // 3725 s left prints as 1:02:05.
    std::snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  }
  std::fprintf(stderr, "\r\033[Kiteration %u of %u  model time %.3f s  %.2f it/s  left %s", m.IterationCount,
               m.IterationTotal, m.ModelTime, rate, left);
  std::fflush(stderr);
}

void EndProgress(ProgressLine& p) {
  if (!p.enabled) return;
  // Erases the line so later terminal output starts at a blank first column.
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}
