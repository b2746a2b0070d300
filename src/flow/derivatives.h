// Finite differences on the cyclic, non-uniform axes of the grid, shared by
// the divergence kernel and the coefficient assembly. At node i with
// h0 = h[i] and hm = h[i-1] (cyclic):
//   D(f)  = (hm^2 f[i+1] + (h0^2 - hm^2) f[i] - h0^2 f[i-1]) / ((hm + h0) hm h0)
//   D2(f) = 2 (h0 f[i-1] + hm f[i+1] - (hm + h0) f[i]) / ((hm + h0) hm h0)
// Both are exact for quadratics. The weights come from the per-axis float
// tables (steps, squares, sums, sum-products); the arithmetic is double.
// Neighbour values are read through the special-value lookup.
#pragma once

#include "model/model_state.h"
#include "geometry/boundary_values.h"

// The step weights of one node of an axis.
struct NodeWeights {
  double hm, h0;    // previous and own step
  double hm2, h02;  // their squares
  double sum;       // hm + h0
  double den;       // (hm + h0) hm h0
};

// Weights of node i; im is the previous node (i - 1, cyclic).
inline NodeWeights WeightsAt(const AxisTables& a, int i, int im) {
  return {a.step[im], a.step[i], a.stepSquare[im], a.stepSquare[i], a.stepSum[i], a.sumProduct[i]};
}

inline double FirstDerivative(const NodeWeights& w, double prev, double self, double next) {
  return (w.hm2 * next + (w.h02 - w.hm2) * self - w.h02 * prev) / w.den;
}

inline double SecondDerivative(const NodeWeights& w, double prev, double self, double next) {
  return 2.0 * (w.h0 * prev + w.hm * next - w.sum * self) / w.den;
}

// The value of cell `index` of `values` as seen from side d (read only).
inline double NeighbourValue(float* const special[6], int d, const float* values, long index) {
  return LoadValue(LookupSpecialValue(special, d, const_cast<float*>(values + index)));
}
