// Line-run index: for every grid line of one axis, its maximal runs of
// consecutive fluid cells (map byte 0), each line closed on itself. While
// building, the non-fluid cell before every run gets the minus-end direction
// bit and the cell after it the plus-end bit in the map, so a boundary cell
// knows on which sides it touches fluid.
#pragma once

#include <cstdint>

#include "model/model_state.h"

// Most runs one line can hold: the run count of a LineRunEntry has 8 bits.
constexpr int kMaxRunsPerLine = 255;

// Builds the index of outer*middle lines of `inner` cells; the cell at
// position p of line (o, mid) is map[o*outerStride + mid*middleStride +
// p*innerStride] and the entry of that line is at o*middle + mid. A run
// (first, last) with first > last continues around the end of the line; a
// line that is fluid throughout has the single run (-1, -1) and no ends.
// minusBit/plusBit are ORed into the cells before/after every run (0: none).
// A line with more than kMaxRunsPerLine runs ends the run with Terminate(1).
LineRunIndex BuildLineRuns(uint8_t* domainMap, int outer, int middle, int inner, long outerStride,
                           long middleStride, long innerStride, int minusBit, int plusBit);

// The first of `units` units of `unitLines` consecutive lines (the last may be
// shorter) that thread t of `threads` sweeps when every thread takes a
// contiguous share of about equal summed cost (costPrefix of the index).
int FirstUnitOfThread(const LineRunIndex& index, int unitLines, int units, int t, int threads);

// Releases the run arrays and the entries; leaves an empty index.
void FreeLineRuns(LineRunIndex& index);
