#include "geometry/run_ends.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "geometry/boundary_values.h"
#include "model/support.h"
#include "model/work_sharing.h"

int EndCode(const ModelState& m, const uint8_t* codes, int d, long cell) {
  if ((m.domainMap[cell] & 0x7E & ~(2 << d)) != 0)
    return BoundaryNeighbourCode(d, m.domainMap, codes, cell, m.NX, m.NY, m.NZ);
  return codes[cell];
}

namespace {

// The kind of each end of `run` on a line from `base` (false: no end to write).
struct RunEnds {
  long before, after, first, last;
  EndKind kindBefore, kindAfter;
};

RunEnds EndsOf(const ModelState& m, const uint8_t* codes, int axis, long base, LineRun run) {
  const int L = LineLength(m, axis);
  const long stride = LineStride(m, axis);
  RunEnds e;
  e.before = base + (long)((run.first - 1 + L) % L) * stride;
  e.after = base + (long)((run.last + 1) % L) * stride;
  e.first = base + (long)run.first * stride;
  e.last = base + (long)run.last * stride;
  e.kindBefore = KindOf(EndCode(m, codes, kMinusCode[axis], e.before));
  e.kindAfter = KindOf(EndCode(m, codes, kPlusCode[axis], e.after));
  return e;
}

inline bool Written(EndKind k) { return k == kZeroGradient || k == kHalfValue; }

// fn(end) for each '2' and '3' end of the runs of `line` along `axis`, in the
// order of the refresh: run by run, the end before the run, then the one after.
template <class Fn>
void ForEachWrittenEnd(const ModelState& m, const uint8_t* codes, int axis, int line, Fn fn) {
  const LineRunEntry& entry = m.runs[axis].entries[line];
  const long base = LineBase(m, axis, line);
  for (int r = 0; r < entry.runCount; ++r) {
    const LineRun run = entry.runs[r];
    if (run.first < 0 || run.last < 0) continue;
    const RunEnds e = EndsOf(m, codes, axis, base, run);
    if (Written(e.kindBefore)) fn(RefreshEnd{e.first, e.before, kMinusCode[axis], e.kindBefore == kHalfValue});
    if (Written(e.kindAfter)) fn(RefreshEnd{e.last, e.after, kPlusCode[axis], e.kindAfter == kHalfValue});
  }
}

// The ends of a plan along `axis`.
inline int EndCount(const ModelState& m, const RefreshPlan& plan, int axis) {
  return plan.lineEnds[axis][LineCount(m, axis)];
}

// The plan made for the code map `codes`, or nullptr.
const RefreshPlan* PlanOf(const ModelState& m, const uint8_t* codes) {
  if (codes == nullptr) return nullptr;
  if (m.refreshPlan.codes == codes) return &m.refreshPlan;
  if (m.substancePlan.codes == codes) return &m.substancePlan;
  return nullptr;
}

inline void Store(float* const* special, int d, float* values, long to, float v, bool half) {
  StoreValue(LookupSpecialValue(special, d, values + to), half ? (float)(0.5 * v) : v);
}

// The planned ends of lines [begin, end) of `axis`.
void StorePlannedEnds(ModelState& m, const RefreshPlan& plan, int axis, float* values, int begin, int end) {
  float* const* special = m.live.special;
  const RefreshEnd* ends = plan.ends[axis];
  const int* lineEnds = plan.lineEnds[axis];
  for (int k = lineEnds[begin]; k < lineEnds[end]; ++k) {
    const RefreshEnd& e = ends[k];
    Store(special, e.d, values, e.to, values[e.from], e.half != 0);
  }
}

}  // namespace

bool RefreshFollowsRows(const ModelState& m, const uint8_t* codes) {
  const RefreshPlan& plan = m.refreshPlan;
  return plan.codes != nullptr && plan.codes == codes && plan.allPrivate;
}

namespace {

// Ends j0 <= j < j1 of `run`, one by one.
inline void StoreRunEnds(float* const* special, float* values, const RefreshRun& run, int j0, int j1) {
  for (int j = j0; j < j1; ++j)
    Store(special, run.d, values, run.to + 2L * j, values[run.from + 2L * j], run.half != 0);
}

#define AVX512_FN __attribute__((target("avx512f")))

// The upper lanes of a cast from 256 to 512 bits are left undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The ends of `run` eight at a time in the even lanes of sixteen floats
// (from and to, two cells apart, lie in the same lanes): loaded, halved in
// doubles as one by one, stored under the mask of the ends. A block whose
// stored values are not all plain goes one by one, which keeps their order.
AVX512_FN void StoreRunAvx512(float* const* special, float* values, const RefreshRun& run) {
  const __m512 bound = _mm512_set1_ps(1e25f), marker = _mm512_set1_ps(kMarkerValue);
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512i evenLanes = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i backToLanes = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  for (int j = 0; j < run.count; j += 8) {
    const int n = std::min(8, run.count - j);
    const __mmask16 ends = (__mmask16)(0x5555u & ((1u << (2 * n - 1)) - 1));
    float* to = values + run.to + 2L * j;
    const float* from = values + run.from + 2L * j;
    const __m512 stored = _mm512_maskz_loadu_ps(ends, to);
    const __m512 size = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(stored), magnitude));
    const __mmask16 plain = _mm512_mask_cmp_ps_mask(ends, size, bound, _CMP_LT_OQ) &
                            _mm512_mask_cmp_ps_mask(ends, stored, marker, _CMP_NEQ_UQ);
    if (plain != ends) {
      StoreRunEnds(special, values, run, j, j + n);
      continue;
    }
    __m512 v = _mm512_maskz_loadu_ps(ends, from);
    if (run.half) {  // the ends' values side by side, halved as doubles, back in their lanes
      const __m256 ofEnds = _mm512_castps512_ps256(_mm512_permutexvar_ps(evenLanes, v));
      const __m256 halved = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(ofEnds), half));
      v = _mm512_permutexvar_ps(backToLanes, _mm512_castps256_ps512(halved));
    }
    _mm512_mask_storeu_ps(to, ends, v);
  }
}

#pragma GCC diagnostic pop

bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
const bool g_hasAvx512 = HasAvx512();

}  // namespace

void RefreshEndsOfRow(const ModelState& m, float* values, int row, int colour, bool wide) {
  const RefreshPlan& plan = m.refreshPlan;
  float* const* special = m.live.special;
  const RefreshRun* runs = plan.rowRun[colour];
  const bool vector = wide && g_hasAvx512;
  for (int k = plan.rowRuns[colour][row]; k < plan.rowRuns[colour][row + 1]; ++k) {
    const RefreshRun& run = runs[k];
    if (vector && run.count >= 4)
      StoreRunAvx512(special, values, run);
    else
      StoreRunEnds(special, values, run, 0, run.count);
  }
}

void RefreshBoundaryCellsOfAllAxes(ModelState& m, float* values, const uint8_t* codes, int parallel) {
  const RefreshPlan* plan = PlanOf(m, codes);
  if (plan == nullptr || !plan->axesApart) {
    constexpr int kAxes[3] = {kAxisY, kAxisZ, kAxisX};
    RefreshBoundaryCellsAlong(m, kAxes, 3, values, codes, parallel);
    return;
  }
  auto share = [&](int thread, int threads) {
    for (int axis : {kAxisY, kAxisZ, kAxisX}) {
      const Share s = ShareOf(LineCount(m, axis), thread, threads);
      StorePlannedEnds(m, *plan, axis, values, s.begin, s.end);
    }
  };
  if (parallel == kWholeTeam) {
    share(omp_get_thread_num(), omp_get_num_threads());
    TeamBarrier();
  } else if (parallel == kOwnRegion && m.ProcessorCount > 1) {
#pragma omp parallel num_threads(m.ProcessorCount)
    share(omp_get_thread_num(), omp_get_num_threads());
  } else {
    share(0, 1);
  }
}

void RefreshBoundaryCells(ModelState& m, int axis, float* values, const uint8_t* codes, int parallel) {
  const int lines = LineCount(m, axis);
  const int threads = m.ProcessorCount;
  float* const* special = m.live.special;
  if (const RefreshPlan* plan = PlanOf(m, codes)) {
    ShareLoop(lines, parallel, threads,
              [&](int begin, int end) { StorePlannedEnds(m, *plan, axis, values, begin, end); });
    return;
  }
  // A fluid cell a run end copies is never a boundary cell another end writes.
  ShareLoop(lines, parallel, threads, [&](int begin, int end) {
    for (int line = begin; line < end; ++line)
      ForEachWrittenEnd(m, codes, axis, line, [&](const RefreshEnd& e) {
        Store(special, e.d, values, e.to, values[e.from], e.half != 0);
      });
  });
}

namespace {

void BuildPlan(ModelState& m, RefreshPlan& plan, const uint8_t* codes) {
  FreeRefreshPlan(plan);
  if (codes == nullptr) return;
  for (int axis = 0; axis < 3; ++axis) {
    const int lines = LineCount(m, axis);
    // First the count of written ends per line, then the ends themselves.
    int* lineEnds = CheckedArray<int>((size_t)lines + 1);
    int count = 0;
    for (int line = 0; line < lines; ++line) {
      lineEnds[line] = count;
      ForEachWrittenEnd(m, codes, axis, line, [&](const RefreshEnd&) { ++count; });
    }
    lineEnds[lines] = count;
    plan.lineEnds[axis] = lineEnds;
    RefreshEnd* ends = plan.ends[axis] = CheckedArray<RefreshEnd>((size_t)count + 1);
    for (int line = 0; line < lines; ++line)
      ForEachWrittenEnd(m, codes, axis, line, [&](const RefreshEnd& e) { *ends++ = e; });
  }
  // The axes along which each boundary cell is written (bits 1, 2, 4).
  uint8_t* axesOf = CheckedArray<uint8_t>((size_t)m.N);
  plan.axesApart = true;
  for (int axis = 0; axis < 3; ++axis)
    for (int k = 0; k < EndCount(m, plan, axis); ++k) {
      uint8_t& a = axesOf[plan.ends[axis][k].to];
      a |= (uint8_t)(1 << axis);
      if (a != (1 << axis)) plan.axesApart = false;
    }
  // Private ends: each boundary cell written once, with one solved
  // neighbour (over the six sides, across the wraps), the cell it copies,
  // itself solved. The written counts reuse axesOf.
  std::memset(axesOf, 0, (size_t)m.N);
  plan.allPrivate = true;
  const long NX = m.NX, NY = m.NY, NZ = m.NZ, layer = NX * NY;
  long privateCount = 0;
  for (int axis = 0; axis < 3 && plan.allPrivate; ++axis)
    for (int k = 0; k < EndCount(m, plan, axis) && plan.allPrivate; ++k) {
      const RefreshEnd& e = plan.ends[axis][k];
      if (axesOf[e.to]++ != 0 || codes[e.from] != '0') {
        plan.allPrivate = false;
        break;
      }
      const long x = e.to % NX, y = e.to / NX % NY, z = e.to / layer;
      const long sides[6] = {z * layer + y * NX + (x + 1) % NX, z * layer + y * NX + (x + NX - 1) % NX,
                             z * layer + (y + 1) % NY * NX + x,  z * layer + (y + NY - 1) % NY * NX + x,
                             (z + 1) % NZ * layer + y * NX + x,  (z + NZ - 1) % NZ * layer + y * NX + x};
      for (long c : sides)
        if (codes[c] == '0' && c != e.from) plan.allPrivate = false;
      ++privateCount;
    }
  std::free(axesOf);
  if (plan.allPrivate) {
    // The ends by the row and colour of their fluid cell, each row's in the
    // order of the refresh (kept while the runs are made from them).
    const int rows = m.NZ * m.NY;
    int* rowEnds[2];
    RefreshEnd* rowEnd[2];
    for (int c = 0; c < 2; ++c) {
      rowEnds[c] = CheckedArray<int>((size_t)rows + 1);
      rowEnd[c] = CheckedArray<RefreshEnd>((size_t)privateCount + 1);
    }
    auto colourOf = [&](long i) { return (int)((i % NX + i / NX % NY + i / layer) % 2); };
    for (int axis = 0; axis < 3; ++axis)
      for (int k = 0; k < EndCount(m, plan, axis); ++k) {
        const RefreshEnd& e = plan.ends[axis][k];
        ++rowEnds[colourOf(e.from)][e.from / NX + 1];
      }
    for (int c = 0; c < 2; ++c)
      for (int r = 0; r < rows; ++r) rowEnds[c][r + 1] += rowEnds[c][r];
    int* fill[2] = {CheckedArray<int>((size_t)rows), CheckedArray<int>((size_t)rows)};
    for (int axis : {kAxisY, kAxisZ, kAxisX})
      for (int k = 0; k < EndCount(m, plan, axis); ++k) {
        const RefreshEnd& e = plan.ends[axis][k];
        const int c = colourOf(e.from), r = (int)(e.from / NX);
        rowEnd[c][rowEnds[c][r] + fill[c][r]++] = e;
      }
    std::free(fill[0]);
    std::free(fill[1]);
    // The runs of each row's ends, in their order.
    for (int c = 0; c < 2; ++c) {
      plan.rowRuns[c] = CheckedArray<int>((size_t)rows + 1);
      plan.rowRun[c] = CheckedArray<RefreshRun>((size_t)privateCount + 1);
      int count = 0;
      for (int r = 0; r < rows; ++r) {
        plan.rowRuns[c][r] = count;
        for (int k = rowEnds[c][r]; k < rowEnds[c][r + 1]; ++k) {
          const RefreshEnd& e = rowEnd[c][k];
          RefreshRun* last = count > plan.rowRuns[c][r] ? &plan.rowRun[c][count - 1] : nullptr;
          if (last != nullptr && e.from == last->from + 2L * last->count && e.to == last->to + 2L * last->count &&
              e.d == last->d && e.half == last->half)
            ++last->count;
          else
            plan.rowRun[c][count++] = RefreshRun{e.from, e.to, 1, e.d, e.half};
        }
      }
      plan.rowRuns[c][rows] = count;
      std::free(rowEnd[c]);
      std::free(rowEnds[c]);
    }
  }
  plan.codes = codes;
}

}  // namespace

void BuildRefreshPlan(ModelState& m, const uint8_t* codes) { BuildPlan(m, m.refreshPlan, codes); }

void RefreshBoundaryCellsAlong(ModelState& m, const int* axes, int count, float* values, const uint8_t* codes,
                               int parallel) {
  if (parallel == kOwnRegion && m.ProcessorCount > 1) {
    // Each refresh of the team ends with a barrier, so the next axis sees the cells the last one wrote.
#pragma omp parallel num_threads(m.ProcessorCount)
    for (int k = 0; k < count; ++k) RefreshBoundaryCells(m, axes[k], values, codes, kWholeTeam);
    return;
  }
  for (int k = 0; k < count; ++k) RefreshBoundaryCells(m, axes[k], values, codes, parallel);
}

void BuildSubstanceRefreshPlan(ModelState& m) {
  if (m.NSubst > 0) BuildPlan(m, m.substancePlan, m.substCodes);
}

void FreeRefreshPlan(RefreshPlan& plan) {
  for (int axis = 0; axis < 3; ++axis) {
    std::free(plan.ends[axis]);
    std::free(plan.lineEnds[axis]);
  }
  for (int c = 0; c < 2; ++c) {
    std::free(plan.rowRun[c]);
    std::free(plan.rowRuns[c]);
  }
  plan = RefreshPlan{};
}
