// Line-run builder. One pass per line:
//   lead := fluid cells at the start of the line;
//   lead == n: the whole line is one run without ends, (-1, -1);
//   otherwise the runs are found from the first non-fluid cell on, and a run
//   that reaches the end of the line absorbs the leading cells (first > last),
//   so runs are stored in ascending order of their first position.
#include "geometry/line_runs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "model/support.h"

namespace {

// Direction code of a direction bit 2 << code; 0 for no bit.
uint8_t DirectionCode(int bit) {
  int code = 0;
  while (bit > 2) {
    bit >>= 1;
    ++code;
  }
  return (uint8_t)code;
}

// The runs of one line of n cells, cell p at line[p*stride], into `scratch`
// (room for n runs); returns their count.
int FindRuns(const uint8_t* line, int n, long stride, LineRun* scratch) {
  auto fluid = [&](int p) { return line[(long)p * stride] == 0; };
  int lead = 0;
  while (lead < n && fluid(lead)) ++lead;
  if (lead == n) {
    scratch[0] = {-1, -1};
    return 1;
  }
  int count = 0;
  int i = lead;
  for (;;) {
    while (i < n && !fluid(i)) ++i;
    if (i == n) {
      if (lead > 0) scratch[count++] = {0, lead - 1};
      return count;
    }
    int j = i + 1;
    while (j < n && fluid(j)) ++j;
    if (j < n) {
      scratch[count++] = {i, j - 1};
      i = j;
      continue;
    }
    scratch[count++] = {i, lead == 0 ? n - 1 : lead - 1};
    return count;
  }
}

// What sweeping line `e` of `length` cells costs, in units of a quarter
// cell: its fluid cells, its runs, and a little for the line itself.
long LineCost(const LineRunEntry& e, int length) {
  long cells = 0;
  for (int r = 0; r < e.runCount; ++r) {
    const LineRun run = e.runs[r];
    if (run.first < 0 || run.last < 0) return (long)length * 4 + 1;
    cells += run.last >= run.first ? run.last - run.first + 1 : run.last - run.first + 1 + length;
  }
  return cells * 4 + e.runCount + 1;
}

}  // namespace

LineRunIndex BuildLineRuns(uint8_t* domainMap, int outer, int middle, int inner, long outerStride,
                           long middleStride, long innerStride, int minusBit, int plusBit) {
  LineRunIndex index;
  index.lineCount = outer * middle;
  index.entries = CheckedArray<LineRunEntry>((size_t)index.lineCount);
  const int n = inner;
  // A line of n cells has at most n runs (n/2 + 1 in fact); one scratch list for all lines.
  LineRun* scratch = CheckedArray<LineRun>((size_t)(n > 0 ? n : 1));
  const uint8_t minusCode = DirectionCode(minusBit);
  const uint8_t plusCode = DirectionCode(plusBit);

  for (int o = 0; o < outer; ++o) {
    for (int mid = 0; mid < middle; ++mid) {
      uint8_t* line = domainMap + o * outerStride + mid * middleStride;
      const int count = n > 0 ? FindRuns(line, n, innerStride, scratch) : 0;
      if (count > kMaxRunsPerLine) {
        std::printf("Line (%i,%i) of %i cells has %i fluid runs, more than %i\n", o, mid, n, count,
                    kMaxRunsPerLine);
        Terminate(1);
      }
      LineRunEntry& entry = index.entries[(long)o * middle + mid];
      entry.runCount = (uint8_t)count;
      entry.minusCode = minusCode;
      entry.plusCode = plusCode;
      entry.runs = nullptr;
      if (count > 0) {
        entry.runs = CheckedArray<LineRun>((size_t)count);
        for (int r = 0; r < count; ++r) entry.runs[r] = scratch[r];
      }
      // The cells bounding a run are non-fluid, so the bits never make a
      // fluid cell look solid to the next axis.
      for (int r = 0; r < count; ++r) {
        const LineRun run = scratch[r];
        if (run.first < 0 || run.last < 0) continue;
        const int before = (run.first - 1 + n) % n;
        const int after = (run.last + 1) % n;
        line[(long)before * innerStride] |= (uint8_t)minusBit;
        line[(long)after * innerStride] |= (uint8_t)plusBit;
      }
    }
  }
  std::free(scratch);
  index.costPrefix = CheckedArray<long>((size_t)index.lineCount + 1);
  for (int l = 0; l < index.lineCount; ++l)
    index.costPrefix[l + 1] = index.costPrefix[l] + LineCost(index.entries[l], n);
  return index;
}

int FirstUnitOfThread(const LineRunIndex& index, int unitLines, int units, int t, int threads) {
  if (t <= 0) return 0;
  if (t >= threads) return units;
  const long* cost = index.costPrefix;
  const int lines = index.lineCount;
  const long target = cost[lines] * t / threads;
  // The first unit whose lines before it cost the target or more.
  int lo = 0, hi = units;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (cost[std::min<long>(lines, (long)mid * unitLines)] < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void FreeLineRuns(LineRunIndex& index) {
  if (index.entries != nullptr) {
    for (int k = 0; k < index.lineCount; ++k) std::free(index.entries[k].runs);
    std::free(index.entries);
  }
  std::free(index.costPrefix);
  index.entries = nullptr;
  index.lineCount = 0;
  index.costPrefix = nullptr;
}
