// Per-step kernels that prepare what the transport solver and the coefficient
// assembly read: the face velocities of the carrier phase (x and y together,
// z on its own because settling substances shift it by their fall velocity)
// and the divergence of the velocity field. Only fluid cells (DomainMap 0)
// are written by the face-velocity kernels; other cells keep their values.
#pragma once

#include "model/model_state.h"

// Plus-x, minus-x, plus-y and minus-y face velocities (m.face[0], [3], [1], [4])
// from vx and vy, divided by the local step of each axis.
void ComputeFaceVelocitiesXY(ModelState& m, const float* vx, const float* vy);

// Plus-z and minus-z face velocities (m.face[2], [5]) from wSrc - wOff.
// parallel 0 runs the loop on the calling thread alone.
void ComputeFaceVelocitiesZ(ModelState& m, const float* wSrc, double wOff, int parallel);

// The same, unless the face arrays already hold what they would compute: the
// velocities of field generation `from` (m.generations.fields for the live
// fields; wSrc may be a copy of vz made from an earlier one), the same offset
// and the same sink value. Records what the arrays now hold.
void UpdateFaceVelocitiesXY(ModelState& m, const float* vx, const float* vy);
void UpdateFaceVelocitiesZ(ModelState& m, const float* wSrc, uint64_t from, double wOff);

// m.divergence := D_z(vz) + D_x(vx) + D_y(vy) on fluid cells of the layers
// 1 .. NZ-2; 0 everywhere else. With the flow frozen (BaseFlowOn 0) only the
// assembly of the rows' sources would read it: it is left as it is.
void ComputeDivergence(ModelState& m, const float* vx, const float* vy, const float* vz);

// The paths of the face velocities and the divergence, both giving the same
// bytes: eight cells of a line at a time in AVX-512 lanes (chosen when the
// processor has AVX-512), or every cell alone. For tests and timings;
// KernelPathOf the processor is the default.
enum KernelPath { kKernelOneCell, kKernelAvx512 };
void SelectKernelPath(int path);
int KernelPathOf();
