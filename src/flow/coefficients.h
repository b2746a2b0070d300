// Coefficient assembly of the flow model, run at the start of every pass of a
// time step: clears every source and implicit source, then fills the sources
// of e, k, nu, p, vx, vy, vz (RNG k-e turbulence, pressure right-hand side,
// pressure gradient and buoyancy) and writes the wall-function ('A') and
// inflow-profile ('B') boundary values of vx, k, e and nu. With the flow
// frozen (BaseFlowOn 0) nothing reads the sources of the rows: only the
// substance sources are cleared and the boundary values written.
#pragma once

#include "model/model_state.h"

// tau: length of the pass [s] (the step, or a fast sub-step of it).
void AssembleCoefficients(ModelState& m, double tau);
