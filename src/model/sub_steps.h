// The number of fast sub-steps of a step, shared by the time step and the
// exporter's replay of model times: TAU/FastTAU (truncated) when a positive
// FastTAU is shorter than TAU, otherwise 1.
#pragma once

inline int ComputeSubStepCount(double tau, double fastTau) {
  if (fastTau > 0 && fastTau < tau) return (int)(tau / fastTau);
  return 1;
}
