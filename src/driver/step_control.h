// Step-size control by step doubling. Every Period-th step (with CheckTau)
// the step of length tau is taken once in full and once as two halves, both
// without chemistry, and compared cell by cell:
//   e   = max |u_full / u_half - 1|   over all fields and substances,
//         cells with |u_half| < 1e-5 left out
//   g   = 2                  when e < 1e-8 and e < Eps
//         (Eps / e)^EpsP     otherwise
//   tau <- g * tau           when g < 1, or g > 1 and not DecreaseOnly
// The real step is then taken from the saved start state with the chosen tau
// (and chemistry as configured), except that an unchanged tau without
// reactions keeps the state the two half steps reached.
#pragma once

#include "model/model_state.h"

// Plain byte copy of a whole state: the eight fields, every substance array
// and the six special-value planes (src.specialBytes bytes each). A copy
// into m.live marks the fields written.
void CopyFieldSet(ModelState& m, StateSet& dst, const StateSet& src);

// max(error, |a/b - 1| over the layers*NY*NX cells of a and b), where a cell
// with |b| < 1e-5 contributes 0.
double MaxRelativeChange(const ModelState& m, int layers, double error, const float* a, const float* b);

// One controlled time step with AdvanceTimeStep from m.TAU; leaves the chosen
// step length in m.TAU. Uses m.snapshot[0] (saved start) and m.snapshot[1]
// (full-step result).
void AdvanceWithStepControl(ModelState& m);

// --- the pieces of the controlled step

// A whole time step of the model of length tau, with or without its chemistry;
// returns the length of the step taken (AdvanceTimeStep in a run).
typedef double (*StepFunction)(ModelState& m, double tau, bool withChemistry);

// The controlled step, taking its time steps with `advance`.
void AdvanceWithStepControlBy(ModelState& m, StepFunction advance);

// The factor g for the step length from the error estimate e.
double StepFactor(double error, double eps, double epsP);

// What the controlled step does after the estimate.
enum StepChoice {
  kResizeStep,     // tau <- g*tau0, logged, step again from the saved start
  kKeepHalfSteps,  // tau unchanged, keep the two-half-step state (no reactions)
  kRepeatStep,     // tau unchanged, step again from the saved start with chemistry
};
StepChoice ChooseStep(double factor, int decreaseOnly, int reactions);
