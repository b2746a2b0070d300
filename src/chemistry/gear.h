// Gear's method for the chemistry of one node: variable-order (1..5),
// variable-step backward differentiation formulas in Nordsieck form with a
// modified Newton corrector on the analytic Jacobian, local error control and
// automatic choice of step and order. GearStep takes one accepted step; the
// other functions are its building blocks, public so they can be checked alone.
// All state lives in the ThreadWorkspace.
#pragma once

#include "model/model_state.h"

// Results of GearStep.
constexpr int kGearAccepted = 0;
constexpr int kGearErrorTestFailed = -1;   // error test keeps failing at the smallest step
constexpr int kGearNoConvergence = -2;     // corrector does not converge at the smallest step

constexpr double kChemEps = 0.01;    // relative tolerance of all error and convergence bounds
constexpr double kChemHmin = 1e-18;  // smallest step; lower bound of the rescale ratio

// Advances ws.time by one accepted step (0) or gives up at the smallest step
// (-1 error test, -2 corrector); the history is then back at the last accepted
// point. On every return lastStep = step and startMode = order.
int GearStep(ThreadWorkspace& ws);

// Loads el[0..q], tq and convConstant of order q; el[1] = 1, maxOrder <= 5.
void SetOrderCoefficients(ThreadWorkspace& ws, int q);
// oldL0, maxColumns and the squared error and convergence bounds of the order now loaded.
void SetBounds(ThreadWorkspace& ws);
// Switches to order q (coefficients and bounds) and carries jacobianRatio over
// the change of l0; the history is not rescaled.
void ChangeOrder(ThreadWorkspace& ws, int q);
// Limits ws.ratio, scales history column j by ratio^j and the step by ratio.
void RescaleHistory(ThreadWorkspace& ws);
// Nordsieck prediction of order q (Pascal triangle) and its exact undoing.
void PredictHistory(ThreadWorkspace& ws, int q);
void RetractHistory(ThreadWorkspace& ws, int q);
