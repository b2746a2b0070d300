// A progress bar on standard error for long exports: one line redrawn in
// place, at most ten times a second, ended by a newline when done.
#pragma once

#include <cstdint>

struct ProgressBar {
  bool enabled = false;
  int64_t total = 0;      // bytes to read
  int64_t done = 0;       // bytes read so far
  double startTime = 0;   // seconds (monotonic clock)
  double lastDrawn = -1;  // seconds of the last redraw
};

// Inputs smaller than this finish too fast to need a bar.
constexpr int64_t kProgressMinBytes = 256LL << 20;

void StartProgress(ProgressBar& bar, int64_t totalBytes, bool enabled);
void AdvanceProgress(ProgressBar& bar, int64_t bytes);
void FinishProgress(ProgressBar& bar);
