// Grid spacing of one axis: the steps h[i] from node i to node i+1 (the last
// step closes the axis), either an explicit list from the configuration or a
// bell of step sizes, fine next to walls and coarse between them.
#pragma once

#include <cstdint>

#include "model/model_state.h"

// Fills steps[0..inner-1]. explicitList (or nullptr) is used only when none of
// its first `inner` entries is 0.0 and the axis has at most kMaxAxisNodes
// nodes; otherwise the wall positions are found from the run ends of `runs`
// (built with the same counts and strides) and the domain codes as read in
// codeCopy: a run end bounded by any cell but an '8' (code 8) makes a wall
// position, the last run end visited at a position deciding. Between two wall
// positions the steps rise from hmin to hmax and fall back; positions outside
// every stretch keep hmin.
void BuildGridAxis(const uint8_t* codeCopy, float* steps, float hmin, float hmax, int outer, int middle,
                   int inner, long outerStride, long middleStride, long innerStride,
                   const LineRunIndex& runs, const double* explicitList);
