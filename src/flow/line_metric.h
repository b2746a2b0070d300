// Per-axis grid tables derived from the steps of an axis: node coordinates,
// the products and sums of neighbouring steps used by the stencils, and the
// LineMetric, the seven weights per node with which the transport solver and
// the face-velocity kernel interpolate a quantity to the plus and minus face
// of a cell on a non-uniform axis.
#pragma once

#include "model/model_state.h"

// The seven LineMetric coefficients of a node whose previous step is hm and
// whose own step is h0 (P_next, P_self, P_prev, M_next, M_self, M_prev, hloc).
void ComputeLineMetric(float hm, float h0, float out[kMetricSize]);

// Fills coord, stepProduct, stepSum, stepSquare, sumProduct and metric of an
// axis from a.n and a.step (arrays already allocated: a.n floats each, metric
// kMetricSize*a.n). The previous step of node 0 is the last step.
void BuildAxisTables(AxisTables& a);
