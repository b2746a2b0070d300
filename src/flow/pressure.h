// Pressure: lap(p) - Sp*p = Sc on the cells whose p code is '0', red-black
// over-relaxation on the non-uniform 7-point stencil, periodic in every axis,
// boundary neighbours read through the special-value lookup. One call is one
// iteration (red pass, black pass); the relaxation factor follows a
// Chebyshev-type sequence from a spectral-radius estimate tuned once per run.
#pragma once

#include "flow/transport.h"

// The solver hook of row p: one iteration; 1 when converged, 0 otherwise.
int SolvePressure(ModelState& m, const TransportArgs& args, int iteration);
