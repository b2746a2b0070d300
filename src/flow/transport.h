// Implicit transport of one field through one time step: unsteady term,
// upwind advection by the phase's face velocities, diffusion D + sigma*nu,
// explicit source Sc and implicit source Sp*phi, split into three implicit
// line sweeps (y,x,z or z,x,y alternating) with tridiagonal solves per fluid
// run and cyclic solves on whole-fluid lines. Fields with a solver hook are
// advanced by the hook inside the same driver (clamp and boundary refresh
// follow every hook call; the loop of the built-in hooks runs in one parallel
// region).
#pragma once

#include <cstdint>

#include "geometry/run_ends.h"
#include "model/model_state.h"

// The inputs of one transport call that vary per field or substance; the
// geometry (runs, metrics, steps, DomainMap, special planes) and the pass
// flags (FirstSubstep, SubstepMode) come from the model state.
struct TransportArgs {
  float* values;             // field values, read and overwritten
  SolverHook hook;           // nullptr: transported
  float* source;             // Sc or nullptr
  float* implicitSource;     // Sp or nullptr
  float diffusivity;         // D
  float turbulentFactor;     // sigma
  const float* nu;           // turbulent viscosity snapshot
  const uint8_t* codes;      // field code map
  uint8_t signConstraint;    // 0 none, 1 no negatives, 2 no positives
  int8_t component;          // passed to a hook
  int innerParallel;         // a WorkSharing: 0 every loop runs on the calling thread,
                             // 1 each loop opens its own region, 2 (inside a hook
                             // loop's region) every thread calls, loops are shared
  uint8_t sweepOrderFlag;    // 0: y,x,z; otherwise z,x,y (the caller flips it)
  float* buffer;             // field-size float buffer of the calling thread's SweepWorkspace; with
                             // innerParallel set, the first of ProcessorCount such buffers
                             // (thread t uses the one t*N floats in)
  double* line[3];           // the three double arrays; with innerParallel 0 the
                             // caller's own slice, otherwise the full arrays
                             // (slice t starts at t*LineSliceDoubles(maxAxis))
  double tau;                // length of the pass [s]: the step, or a fast sub-step of it
  bool mayKeepElimination;   // a substance: in a frozen flow its sweeps may keep their
                             // elimination coefficients (m.elimination)
};

// The arrays of the kept elimination coefficients, when the model has
// substances, its schedule freezes the flow and the memory is there (the run
// goes on without them otherwise); and their release.
void AllocateKeptElimination(ModelState& m);
void FreeKeptElimination(ModelState& m);

// Advances one field by one step, in place.
void SolveTransport(ModelState& m, const TransportArgs& args);

// How neighbouring lines of a sweep are solved side by side, all giving the
// same bytes: eight in the lanes of one AVX-512 register and four in AVX2
// lanes (chosen when the processor has AVX-512), four or eight in the lanes
// of AVX2 registers (chosen when it has AVX2), or two at a time in SSE2
// lanes. For tests and timings; SweepLanesOf the processor is the default.
enum SweepLanes { kSweepLanesSse2, kSweepLanesAvx2, kSweepLanesAvx512 };
void SelectSweepLanes(int lanes);
int SweepLanesOf();  // the widest this processor runs

// One implicit sweep along `axis` over all lines, each line solved and written back in turn.
void SweepLines(ModelState& m, const TransportArgs& args, int axis);

// The same sweep followed by ClampField (args.values, args.codes,
// args.signConstraint), the clamp done line by line as the sweep goes.
void SweepAndClampLines(ModelState& m, const TransportArgs& args, int axis);

// Sign constraint and tiny values on '0' cells.
void ClampField(ModelState& m, float* values, const uint8_t* codes, uint8_t signConstraint, int parallel);

// '0' cells holding the marker 1e24 become 0.
void ClearMarkers(ModelState& m, float* values, const uint8_t* codes, int parallel);

// The default hook of a fast sub-step: phi := (Sc*tau + phi)/(1 - Sp*tau) on '0' cells. Returns 1.
int PointImplicitUpdate(ModelState& m, const TransportArgs& args, int iteration);
