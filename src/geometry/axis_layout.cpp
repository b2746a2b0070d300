/*
 * Derives the strides of each axis from one cell order, x fastest and z slowest, and feeds them to
 * both builds; BuildAllLineRuns must run first, since the spacing build reads m.runs.
 */
#include "geometry/axis_layout.h"

#include "geometry/grid_axis.h"
#include "geometry/line_runs.h"

AxisLayout LayoutOf(const ModelState& m, int axis) {
  const long nxy = (long)m.NX * m.NY;
  switch (axis) {
    case kAxisX: return {m.NZ, m.NY, m.NX, nxy, m.NX, 1, 16, 8};
    case kAxisY: return {m.NZ, m.NX, m.NY, nxy, 1, m.NX, 2, 4};
    // With NX=4 and NY=3, the z line at y=2, x=1 starts at cell 2*4+1=9 and steps by 12.
    default: return {m.NY, m.NX, m.NZ, m.NX, 1, nxy, 32, 64};
  }
}

void BuildAllLineRuns(ModelState& m) {
  for (int a = 0; a < 3; ++a) {
    const AxisLayout L = LayoutOf(m, a);
    m.runs[a] = BuildLineRuns(m.domainMap, L.outer, L.middle, L.inner, L.outerStride, L.middleStride,
                              L.innerStride, L.minusBit, L.plusBit);
  }
}

// codeCopy must lack the direction bits: walls are the codes other than exactly 8, so an 8 that
// gained bit 16 would count as one.
void BuildAllGridAxes(ModelState& m, const uint8_t* codeCopy) {
  const double* lists[3] = {m.HX, m.HY, m.HZ};
  const double mins[3] = {m.HXmin, m.HYmin, m.HZmin};
  const double maxs[3] = {m.HXmax, m.HYmax, m.HZmax};
  for (int a = 0; a < 3; ++a) {
    const AxisLayout L = LayoutOf(m, a);
    // The explicit list is passed only when its first value is positive.
    BuildGridAxis(codeCopy, m.axis[a].step, (float)mins[a], (float)maxs[a], L.outer, L.middle, L.inner,
                  L.outerStride, L.middleStride, L.innerStride, m.runs[a], lists[a][0] > 0 ? lists[a] : nullptr);
  }
}
