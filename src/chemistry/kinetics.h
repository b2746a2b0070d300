// Kinetics of one node: rate constants at the node's temperature, the rates of
// change of the active substances, their analytic Jacobian, the split of the
// rates into production and a part linear in each substance's own
// concentration, and the dense LU factorisation with row pivoting (rows stay in
// place, the diagonal keeps reciprocals of the pivots) with its solve.
// Every function works on one ThreadWorkspace and the read-only reaction data
// reached through ws.mechanism; nothing allocates.
#pragma once

#include <cstdint>

#include "model/model_state.h"

// The comparison helpers of the chemistry: max(a, b) is a when a > b, else b;
// min(a, b) is a when a < b, else b. A NaN in the first place yields the second
// argument, a NaN in the second place is passed on; the integrators rely on a
// NaN rate estimate reaching the convergence and error tests.
inline double ChemMax(double a, double b) { return a > b ? a : b; }
inline double ChemMin(double a, double b) { return a < b ? a : b; }

// Stride of a Gear / Adams-Moulton history row: 7 columns per active substance.
constexpr int kHistoryStride = 7;

// ws.rateConstant[j] for every reaction, in scaled concentration units
// (ws.temperature, ws.rt and ws.scaleExponent must be set).
void ComputeRateConstants(ThreadWorkspace& ws);

// out[i] = rate of change of active substance i at the concentrations
// y[i * stride]. Negative entries of y are set to 0 in the caller's vector.
void ComputeRates(ThreadWorkspace& ws, double* y, int stride, double* out);

// ws.matrix(i, j) = d rate_i / d y_j at history column 0 (not clipped).
void ComputeJacobian(ThreadWorkspace& ws);

// At the concentrations of history column `column`: production P_i into
// ws.work and linear coefficient L_i into ws.rates, so that rate_i = P_i + L_i y_i.
// ws.weight is scratch.
void SplitProductionLoss(ThreadWorkspace& ws, int column);

// LU factors of ws.matrix in place; pivot[i] is the physical row used at
// position i. The diagonal of the factors holds reciprocals of the pivots.
void FactorMatrix(ThreadWorkspace& ws, int32_t* pivot);

// x = matrix^-1 b with the factors of FactorMatrix; b and x are distinct.
void SolveFactored(ThreadWorkspace& ws, const int32_t* pivot, const double* b, double* x);
