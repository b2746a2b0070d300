// One step of the linearised Adams-Moulton scheme for the chemistry of a node:
// four equal sub-steps of rising order 1..4 (backward Euler, trapezoidal rule,
// third- and fourth-order Adams-Moulton), each implicit only in the part of the
// rate linear in the substance's own concentration, so every sub-step is an
// explicit division per substance. Used when UseGear is 0.
#pragma once

#include "model/model_state.h"

// Advances history column 0 from ws.time to ws.time + ws.step. Reports through
// the workspace: stageFailed = 1 (no progress, step halved) or precisionLost = 1
// (step below the resolution of time). Shortens the step to end at endTime and
// snaps time to endTime when the remainder is below resolution. Adds 3 to
// stepCount (the caller adds one more per call). Columns 1..5 are scratch.
void AdamsMoultonStep(ThreadWorkspace& ws);
