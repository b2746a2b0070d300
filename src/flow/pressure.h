// Pressure: lap(p) - Sp*p = Sc on the cells whose p code is '0', red-black
// over-relaxation on the non-uniform 7-point stencil, periodic in every axis,
// boundary neighbours read through the special-value lookup. One call is one
// iteration (red pass, black pass); the relaxation factor follows a
// Chebyshev-type sequence from a spectral-radius estimate tuned once per run.
#pragma once

#include <cstdint>

#include "flow/transport.h"

// The solver hook of row p: one iteration; 1 when converged, 0 otherwise.
// With innerParallel kWholeTeam every thread of the hook loop's region calls
// it. A solve or a tuning trial that reaches its iteration limit ends the run
// with exit code 4.
int SolvePressure(ModelState& m, const TransportArgs& args, int iteration);

// One step of the hook loop of p: SolvePressure's iteration, then ClampField
// when the iteration stored a value the clamp changes (otherwise the clamp
// would leave every byte as it is, and is skipped), then the boundary refresh
// (made along the rows during the iteration when RefreshFollowsRows allows
// it). The hook loop calls this in place of the hook, the clamp and the
// refresh.
int SolvePressureAndClamp(ModelState& m, const TransportArgs& args, int iteration);

// The paths of the passes, all giving the same bytes: eight cells at a time in
// AVX-512 lanes (chosen when the processor has AVX-512), four in AVX2 lanes
// (chosen when it has AVX2), two in SSE2 lanes (chosen otherwise), every cell
// alone. For tests and timings; PressurePathOf the processor is the default.
enum PressurePath { kPressureAvx2, kPressureSse2, kPressureOneCell, kPressureAvx512 };
void SelectPressurePath(int path);
int PressurePathOf();  // the fastest path this processor runs

// The relaxation factor of iteration `iteration` (1, 2, ...) for a tuned
// estimate P >= 0; `previous` is the factor of the iteration before.
double RelaxationFactor(double P, int iteration, double previous);

// Iterations a trial solve needs with the fixed factor omega.
typedef long (*TrialCountFn)(void* context, double omega);

// The tuning search: the factor rises from 1 in steps of 0.1 while the trial
// count does not grow, then falls in steps of 0.01 until it grows again. Returns
// the last factor whose count was not worse than the best then held, limited
// to [1, 1.99].
double SearchRelaxationFactor(TrialCountFn trial, void* context);

// The squared spectral radius estimate of the best factor W: 1 - (2/W - 1)^2.
double SpectralEstimate(double W);

// The bits of the smallest positive float whose value is at least d (a
// positive normal double): a float's magnitude lies below d exactly when the
// bits of its magnitude lie below these. The vector passes test the values
// they store against the clamp's bounds so.
uint32_t FloatBitsAtLeast(double d);
