// The ends of the fluid runs along a grid line: how the lines of an axis are
// numbered and laid out in storage, what the boundary cell before and after a
// run means for the solution (zero gradient, half value, fixed, kept), and the
// refresh that re-derives the '2' and '3' boundary cells from the field.
// Shared by the transport solver, the pressure solve and the chemistry phase.
#pragma once

#include <cstdint>

#include "model/model_state.h"

// Direction codes of the cell before and after a run, per axis x, y, z.
constexpr uint8_t kMinusCode[3] = {kXMinus, kYMinus, kZMinus};
constexpr uint8_t kPlusCode[3] = {kXPlus, kYPlus, kZPlus};

// How a run end relates the boundary cell to the fluid next to it.
enum EndKind {
  kZeroGradient,  // '2': the boundary cell takes the value of its fluid neighbour
  kHalfValue,     // '3': half of it, or the straight-line extrapolation in the sweep
  kFixedValue,    // '9', letters and bytes of 0x80 and above: the stored value
  kKeptValue,     // any other code: the stored value is kept as it is
};

inline EndKind KindOf(int code) {
  if (code == '2') return kZeroGradient;
  if (code == '3') return kHalfValue;
  if (code == '9' || code >= 'A') return kFixedValue;
  return kKeptValue;
}

// The boundary code of the cell `cell` at a run end with direction code d: a
// cell touching fluid on another side too takes its code from the cell one
// step away from the fluid across the run's axis.
int EndCode(const ModelState& m, const uint8_t* codes, int d, long cell);

// Lines of an axis: x lines are numbered z*NY+y, y lines z*NX+x, z lines y*NX+x.
inline int LineCount(const ModelState& m, int axis) {
  if (axis == kAxisX) return m.NZ * m.NY;
  if (axis == kAxisY) return m.NZ * m.NX;
  return m.NY * m.NX;
}

inline int LineLength(const ModelState& m, int axis) { return axis == kAxisX ? m.NX : axis == kAxisY ? m.NY : m.NZ; }

// Storage distance of neighbouring cells of a line.
inline long LineStride(const ModelState& m, int axis) {
  return axis == kAxisX ? 1L : axis == kAxisY ? (long)m.NX : (long)m.NX * m.NY;
}

// Storage index of position 0 of a line.
inline long LineBase(const ModelState& m, int axis, int line) {
  if (axis == kAxisX) return (long)line * m.NX;
  if (axis == kAxisY) return (long)(line / m.NX) * m.NX * m.NY + line % m.NX;
  return line;
}

// Re-derives the '2' (zero gradient) and '3' (half value) boundary cells at
// both ends of every bounded run along `axis` from the current field values.
// `parallel` is a WorkSharing (0 runs on the calling thread).
// With `codes` the code map of m.refreshPlan or m.substancePlan, the ends come
// from that plan: the same stores in the same order, without working the ends
// out again.
void RefreshBoundaryCells(ModelState& m, int axis, float* values, const uint8_t* codes, int parallel);

// The refreshes along `count` axes, in the order given, in one parallel region
// when `parallel` would open one for each (kOwnRegion): one fork instead of
// `count`, the axes still one after another.
void RefreshBoundaryCellsAlong(ModelState& m, const int* axes, int count, float* values, const uint8_t* codes,
                               int parallel);

// The refreshes along y, z and x, in this order. With the plan of `codes`
// and no boundary cell written along two axes, the three write disjoint
// cells from fluid cells none of them writes, so they run as one phase.
void RefreshBoundaryCellsOfAllAxes(ModelState& m, float* values, const uint8_t* codes, int parallel);

// Whether the plan of `codes` lets a refresh follow each row: every boundary
// cell it writes is read by its own fluid cell only, so it may be written as
// soon as that cell has its new value, by the thread that relaxed the row.
bool RefreshFollowsRows(const ModelState& m, const uint8_t* codes);

// The planned ends whose fluid cell lies in `row` and has colour `colour`, in
// the order of the refresh (after RefreshFollowsRows); `wide`: the runs of
// ends beside a wall go eight at a time where the processor has AVX-512 (the
// same bytes either way).
void RefreshEndsOfRow(const ModelState& m, float* values, int row, int colour, bool wide);

// Makes m.refreshPlan for the code map `codes` (allocates; after the line
// runs are built), m.substancePlan for the substances' code map (with
// substances), and releases a plan.
void BuildRefreshPlan(ModelState& m, const uint8_t* codes);
void BuildSubstanceRefreshPlan(ModelState& m);
void FreeRefreshPlan(RefreshPlan& plan);
