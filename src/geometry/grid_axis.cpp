// Bell profile of the steps over every stretch between two wall positions:
//
//   h[p] = hmin + (hmax - hmin) * (g(xi) - g(15)) / (1 - g(15)),
//   g(xi) = exp(-xi^2 / 30),  xi = 30*l/L - 15,  p = (first - 1 + l) mod n,
//
// for l = 0..L over a stretch (first, last) of L unmarked positions: the step
// leaving the wall before the stretch and the step reaching the wall after it
// are hmin, the middle one (l = L/2) is hmax.
#include "geometry/grid_axis.h"

#include <cmath>
#include <cstdlib>

#include "model/support.h"
#include "geometry/line_runs.h"

namespace {

constexpr uint8_t kPassThroughCode = 8;  // domain code of '8': a boundary that is not a wall
constexpr double kBellWidth = 30.0;      // g(xi) = exp(-xi^2 / kBellWidth), xi in [-15, 15]
constexpr double kBellHalfRange = 15.0;

double Bell(double xi) { return std::exp(-xi * xi / kBellWidth); }

// The explicit list when it gives a non-zero step for every node, else nullptr.
const double* UsableList(const double* list, int n) {
  if (list == nullptr || n > kMaxAxisNodes) return nullptr;
  for (int i = 0; i < n; ++i)
    if (list[i] == 0.0) return nullptr;
  return list;
}

// marks[p] := 1 when the last run end found at position p of any line is
// bounded by a cell whose code is not 8, 0 when it is 8.
void MarkWallPositions(const uint8_t* codeCopy, uint8_t* marks, int outer, int middle, int n, long outerStride,
                       long middleStride, long innerStride, const LineRunIndex& runs) {
  for (int o = 0; o < outer; ++o) {
    for (int mid = 0; mid < middle; ++mid) {
      const uint8_t* line = codeCopy + o * outerStride + mid * middleStride;
      const LineRunEntry& entry = runs.entries[(long)o * middle + mid];
      for (int r = 0; r < entry.runCount; ++r) {
        const LineRun run = entry.runs[r];
        if (run.first < 0 || run.last < 0) continue;
        const int before = (run.first - 1 + n) % n;
        const int after = (run.last + 1) % n;
        marks[before] = line[(long)before * innerStride] != kPassThroughCode ? 1 : 0;
        marks[after] = line[(long)after * innerStride] != kPassThroughCode ? 1 : 0;
      }
    }
  }
}

// Lays the bell over one stretch (first, last) of unmarked positions.
void LayBell(float* steps, int n, LineRun stretch, float hmin, float hmax) {
  const int length = stretch.first <= stretch.last ? stretch.last - stretch.first + 1
                                                   : stretch.last - stretch.first + n + 1;
  const double d = (double)length;
  const double g15 = Bell(kBellHalfRange);
  const double lo = hmin;
  const double hi = hmax;
  for (int l = 0; l <= length; ++l) {
    const double xi = 2.0 * kBellHalfRange * l / d - kBellHalfRange;
    const int p = (stretch.first - 1 + l + n) % n;  // the step before a stretch at 0 is step n-1
    steps[p] = (float)(lo + (hi - lo) * (Bell(xi) - g15) / (1.0 - g15));
  }
}

}  // namespace

void BuildGridAxis(const uint8_t* codeCopy, float* steps, float hmin, float hmax, int outer, int middle,
                   int inner, long outerStride, long middleStride, long innerStride,
                   const LineRunIndex& runs, const double* explicitList) {
  const int n = inner;
  if (n <= 0) return;
  const double* list = UsableList(explicitList, n);
  for (int i = 0; i < n; ++i) steps[i] = list != nullptr ? (float)list[i] : hmin;
  if (list != nullptr) return;

  uint8_t* marks = CheckedArray<uint8_t>((size_t)n);
  MarkWallPositions(codeCopy, marks, outer, middle, n, outerStride, middleStride, innerStride, runs);
  // The stretches are the runs of unmarked positions of the marks as one closed line.
  LineRunIndex stretches = BuildLineRuns(marks, 1, 1, n, 0, 0, 1, 0, 0);
  const LineRunEntry& entry = stretches.entries[0];
  for (int r = 0; r < entry.runCount; ++r) {
    if (entry.runs[r].first < 0 || entry.runs[r].last < 0) continue;
    LayBell(steps, n, entry.runs[r], hmin, hmax);
  }
  FreeLineRuns(stretches);
  std::free(marks);
}
