// A progress line for a person watching the run: only when standard error is
// a terminal, redrawn at most a few times a second and cleared at the end.
// Standard output and every file of the run are untouched by it.
#pragma once

#include "model/model_state.h"

struct ProgressLine {
  bool enabled = false;
  double startWall = 0;      // wall clock at the start of the loop [s]
  double lastDraw = 0;       // wall clock of the last redraw [s]
  uint32_t startIteration = 0;
};

void StartProgress(ProgressLine& p, const ModelState& m);
void UpdateProgress(ProgressLine& p, const ModelState& m);
void EndProgress(ProgressLine& p);
