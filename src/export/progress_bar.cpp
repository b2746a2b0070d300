/*
 * Keeps a byte count between start and finish and redraws a single standard-error line from it,
 * throttled by a monotonic clock.
 */
#include "export/progress_bar.h"

#include <cstdio>

#include "model/support.h"

namespace {

constexpr int kBarWidth = 40;          // characters of the bar itself
constexpr double kRedrawSeconds = 0.1;  // shortest time between two redraws

void Draw(const ProgressBar& bar, double now) {
  // An empty input counts as complete: total 0 gives 1.0, hence 40 marks and 100%.
  const double fraction = bar.total > 0 ? (double)bar.done / (double)bar.total : 1.0;
  // Truncated, so 255 of 256 MB shows 39 marks and 99%.
  const int filled = (int)(fraction * kBarWidth);
  char line[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) line[i] = i < filled ? '#' : '.';
  line[kBarWidth] = '\0';
  const double elapsed = now - bar.startTime;
  const double rate = elapsed > 0 ? (double)bar.done / elapsed / 1e6 : 0.0;
  std::fprintf(stderr, "\r[%s] %3d%%  %.0f of %.0f MB  %.0f MB/s ", line, (int)(fraction * 100),
               (double)bar.done / 1e6, (double)bar.total / 1e6, rate);
  std::fflush(stderr);
}

}  // namespace

void StartProgress(ProgressBar& bar, int64_t totalBytes, bool enabled) {
  bar.enabled = enabled;
  bar.total = totalBytes;
  bar.done = 0;
  bar.startTime = SteadySeconds();
  bar.lastDrawn = -1;
  if (enabled) Draw(bar, bar.startTime);
}

void AdvanceProgress(ProgressBar& bar, int64_t bytes) {
  // Counted before either early return, so a skipped redraw loses no bytes.
  bar.done += bytes;
  if (!bar.enabled) return;
  const double now = SteadySeconds();
  if (now - bar.lastDrawn < kRedrawSeconds) return;
  bar.lastDrawn = now;
  Draw(bar, now);
}

void FinishProgress(ProgressBar& bar) {
  if (!bar.enabled) return;
  // Drawn regardless of kRedrawSeconds, since the last advance may have been skipped.
  Draw(bar, SteadySeconds());
  std::fputc('\n', stderr);
}
