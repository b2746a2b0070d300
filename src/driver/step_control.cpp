// Step doubling: e = max |u(tau) / u(tau/2, tau/2) - 1|, g = (Eps/e)^EpsP
// (2 when e is negligible), tau <- g*tau; the accepted step is retaken from the
// saved start state. See step_control.h for the rules in full.
#include "driver/step_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/support.h"
#include "driver/time_step.h"

namespace {

constexpr double kNegligibleValue = 1e-5;  // |u_half| below this: the cell is left out of e
constexpr double kNegligibleError = 1e-8;  // e below this (and below Eps): the step may double
constexpr double kGrowthOnNoError = 2.0;   // g when the estimate shows no error

void CopyBytes(void* dst, const void* src, size_t bytes) {
  if (bytes != 0) std::memcpy(dst, src, bytes);
}

}  // namespace

void CopyFieldSet(ModelState& m, StateSet& dst, const StateSet& src) {
  const size_t fieldBytes = (size_t)m.N * sizeof(float);
  for (int r = 0; r < kFieldCount; ++r) CopyBytes(dst.field[r], src.field[r], fieldBytes);
  for (int s = 0; s < m.NSubst; ++s) CopyBytes(dst.subst[s], src.subst[s], fieldBytes);
  for (int d = 0; d < 6; ++d) CopyBytes(dst.special[d], src.special[d], src.specialBytes);
  if (&dst == &m.live) MarkFieldsWritten(m);
}

double MaxRelativeChange(const ModelState& m, int layers, double error, const float* a, const float* b) {
  const long layerCells = (long)m.NY * m.NX;
  double e = error;
  // A max reduction: the result does not depend on how the layers are shared.
#pragma omp parallel for schedule(static) reduction(max : e) num_threads(std::max(1, m.ProcessorCount))
  for (int z = 0; z < layers; ++z) {
    const long begin = (long)z * layerCells;
    for (long i = begin; i < begin + layerCells; ++i) {
      const double half = b[i];
      if (std::fabs(half) < kNegligibleValue) continue;
      const double change = std::fabs((double)a[i] / half - 1.0);
      if (change > e) e = change;
    }
  }
  return e;
}

double StepFactor(double error, double eps, double epsP) {
  if (error < kNegligibleError && error < eps) return kGrowthOnNoError;
  return std::pow(eps / error, epsP);
}

StepChoice ChooseStep(double factor, int decreaseOnly, int reactions) {
  if (factor < 1.0 || (factor > 1.0 && decreaseOnly == 0)) return kResizeStep;
  // g = 1, growth refused by DecreaseOnly, or g not a number: tau stays.
  return reactions == 0 ? kKeepHalfSteps : kRepeatStep;
}

void AdvanceWithStepControlBy(ModelState& m, StepFunction advance) {
  StateSet& start = m.snapshot[0];
  StateSet& full = m.snapshot[1];
  const double tau0 = m.TAU;

  // Trial steps without chemistry: one full step, then two halves from the same start.
  CopyFieldSet(m, start, m.live);
  const double fullTau = advance(m, tau0, false);
  CopyFieldSet(m, full, m.live);
  CopyFieldSet(m, m.live, start);
  const double halfTau = advance(m, fullTau * 0.5, false);
  advance(m, halfTau, false);

  double e = 0.0;
  for (int r = 0; r < kFieldCount; ++r) e = MaxRelativeChange(m, m.NZ, e, full.field[r], m.live.field[r]);
  for (int s = 0; s < m.NSubst; ++s) e = MaxRelativeChange(m, m.NZ, e, full.subst[s], m.live.subst[s]);
  const double g = StepFactor(e, m.Eps, m.EpsP);

  switch (ChooseStep(g, m.DecreaseOnly, m.NReact)) {
    case kResizeStep:
      m.TAU = g * tau0;
      LogLine("ATTENTION : New TAU = %lf\n", m.TAU);
      CopyFieldSet(m, m.live, start);
      m.TAU = advance(m, m.TAU, true);
      break;
    case kKeepHalfSteps:
      m.TAU = tau0;
      break;
    case kRepeatStep:
      CopyFieldSet(m, m.live, start);
      m.TAU = advance(m, tau0, true);
      break;
  }
}

void AdvanceWithStepControl(ModelState& m) { AdvanceWithStepControlBy(m, AdvanceTimeStep); }
