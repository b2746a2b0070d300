#include "geometry/run_ends.h"

#include "geometry/boundary_values.h"
#include "model/work_sharing.h"

int EndCode(const ModelState& m, const uint8_t* codes, int d, long cell) {
  if ((m.domainMap[cell] & 0x7E & ~(2 << d)) != 0)
    return BoundaryNeighbourCode(d, m.domainMap, codes, cell, m.NX, m.NY, m.NZ);
  return codes[cell];
}

void RefreshBoundaryCells(ModelState& m, int axis, float* values, const uint8_t* codes, int parallel) {
  const int lines = LineCount(m, axis);
  const int threads = m.ProcessorCount;
  const int L = LineLength(m, axis);
  const long stride = LineStride(m, axis);
  const int minusCode = kMinusCode[axis], plusCode = kPlusCode[axis];
  const LineRunEntry* entries = m.runs[axis].entries;
  float* const* special = m.live.special;
  ShareLoop(lines, parallel, threads, [&](int begin, int end) {
    for (int line = begin; line < end; ++line) {
      const LineRunEntry& entry = entries[line];
      const long base = LineBase(m, axis, line);
      for (int r = 0; r < entry.runCount; ++r) {
        const LineRun run = entry.runs[r];
        if (run.first < 0 || run.last < 0) continue;
        const long before = base + (long)((run.first - 1 + L) % L) * stride;
        const long after = base + (long)((run.last + 1) % L) * stride;
        const float firstValue = values[base + (long)run.first * stride];
        const float lastValue = values[base + (long)run.last * stride];
        const EndKind kindBefore = KindOf(EndCode(m, codes, minusCode, before));
        if (kindBefore == kZeroGradient)
          StoreValue(LookupSpecialValue(special, minusCode, values + before), firstValue);
        else if (kindBefore == kHalfValue)
          StoreValue(LookupSpecialValue(special, minusCode, values + before), (float)(0.5 * firstValue));
        const EndKind kindAfter = KindOf(EndCode(m, codes, plusCode, after));
        if (kindAfter == kZeroGradient)
          StoreValue(LookupSpecialValue(special, plusCode, values + after), lastValue);
        else if (kindAfter == kHalfValue)
          StoreValue(LookupSpecialValue(special, plusCode, values + after), (float)(0.5 * lastValue));
      }
    }
  });
}
