// How each axis of the grid is laid out in the cell arrays: the outer, middle
// and inner counts and strides with which its lines are walked, and the
// direction bits of the run ends; and the two start-up builds that use it,
// the line runs of all three axes and the grid spacing of all three axes.
#pragma once

#include "model/model_state.h"

struct AxisLayout {
  int outer, middle, inner;
  long outerStride, middleStride, innerStride;
  int minusBit, plusBit;  // DomainMap bits of the cell before and after a run
};

AxisLayout LayoutOf(const ModelState& m, int axis);

// The LineRunIndex of x, y and z, marking the boundary cells of m.domainMap.
void BuildAllLineRuns(ModelState& m);

// The steps of x, y and z (m.axis[a].step, allocated), from the domain codes
// as read and the configuration's step limits or explicit lists.
void BuildAllGridAxes(ModelState& m, const uint8_t* codeCopy);
