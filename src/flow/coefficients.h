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

// The paths of the full passes, both giving the same bytes: eight cells of a
// line at a time in AVX-512 lanes (chosen when the processor has AVX-512), or
// every cell alone. For tests and timings; AssemblyPathOf the processor is
// the default.
enum AssemblyPath { kAssemblyOneCell, kAssemblyAvx512 };
void SelectAssemblyPath(int path);
int AssemblyPathOf();

// The orders of the two passes, both giving the same bytes: the red pass of
// every line and then the black pass, or both in one region with each black
// pass right behind the red passes it reads (the default). For tests and
// timings.
enum AssemblyOrder { kAssemblyInOneRegion, kAssemblyInTwoPasses };
void SelectAssemblyOrder(int order);
