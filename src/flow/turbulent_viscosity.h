// Turbulent viscosity: nu is not transported; the coefficient assembly writes
// 0.0845*k^2/e into the source of row nu, and this hook copies it into the
// field on the cells whose nu code is '0'.
#pragma once

#include "flow/transport.h"

// The solver hook of row nu; always returns 1.
int CopyTurbulentViscosity(ModelState& m, const TransportArgs& args, int iteration);
