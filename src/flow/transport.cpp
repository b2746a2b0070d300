// Implicit transport of a scalar phi through one time step tau:
//
//   (phi - phi_old)/tau + div(F phi) = div((D + sigma*nu) grad phi) + Sc + Sp*phi
//
// split into three one-dimensional implicit sweeps (y,x,z or z,x,y). Along a
// line every cell k gives the equation
//
//   d*phi_k - a_prev*phi_(k-1) - a_next*phi_(k+1) = b
//
// with diffusion weighted by the LineMetric of the non-uniform axis, first-order
// upwind advection by the face velocities (already divided by the local step),
// and a third of the sources per sweep. Bounded runs of fluid cells are solved
// by the Thomas algorithm with the boundary relation of the cells at both ends
// (zero gradient '2', half value '3', fixed value '9' and letters); lines that
// are fluid throughout are closed on themselves and solved as cyclic systems.
//
// A line reads only its own cells, so each line is written back as soon as it
// is solved. Neighbouring lines with the same run are eliminated side by side
// in the lanes of vectors, four or two lines at a time; lines whose cells lie
// pages apart are first copied in blocks of neighbouring lines. None of this
// changes the arithmetic of a cell, so the bytes do not depend on the schedule.
#include "flow/transport.h"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "flow/field_table.h"
#include "geometry/boundary_values.h"
#include "flow/pressure.h"
#include "flow/solved_cells.h"
#include "flow/turbulent_viscosity.h"
#include "geometry/line_runs.h"
#include "geometry/run_ends.h"
#include "model/hand_over.h"
#include "model/support.h"
#include "model/work_sharing.h"

namespace {


// Everything one sweep along one axis reads, gathered once per sweep.
struct Sweep {
  int axis;
  int length;   // cells per line L
  long stride;  // distance of neighbouring cells of a line in the arrays below
  long codeStride;  // ... and in the code and domain maps (storage)
  uint8_t minusCode, plusCode;
  const float* metric;     // LineMetric of the axis
  const float* facePlus;   // plus-face velocity / hloc
  const float* faceMinus;  // minus-face velocity / hloc
  double tau, tauThird, diffusivity, halfSigma;
  const float* nu;
  // The arrays a line reads: the field's own or copies of a block of lines.
  const float* values;  // field before the sweep (a line is written back only once it is solved)
  const float* source;
  const float* implicitSource;
  float* const* special;
  const double* ratio;  // tau/hloc/hloc per line position, or nullptr: formed per cell
  // Kept elimination coefficients (3 per cell) and their groups' flags, or
  // nullptr: a substance's sweep in a frozen flow keeps them (KeepsElimination).
  double* kept;
  uint8_t* groupsKept;
};

// Longest line whose tau/hloc/hloc values are formed once per sweep.
constexpr int kRatioTableSize = 4096;

struct CellEquation {
  double aPrev, aNext, d, b;
};

// Neighbour value of nu across a run end or a whole-line wrap.
inline double NeighbourNu(const Sweep& s, int d, long i) {
  return LoadValue(LookupSpecialValue(s.special, d, const_cast<float*>(s.nu + i)));
}

// Coefficients of the cell at line position pos (storage index i, neighbours iPrev, iNext).
// Inlined into the elimination loops: it runs once per cell of every sweep.
[[gnu::always_inline]] inline CellEquation Equation(const Sweep& s, int pos, long i, long iPrev, long iNext) {
  const float* w = s.metric + (long)kMetricSize * pos;
  const double pNext = w[kPNext], pSelf = w[kPSelf], pPrev = w[kPPrev];
  const double mNext = w[kMNext], mSelf = w[kMSelf], mPrev = w[kMPrev];
  const double hloc = w[kHLoc];
  const double nu0 = s.nu[i];
  const double nuMinus = NeighbourNu(s, s.minusCode, iPrev);
  const double nuPlus = NeighbourNu(s, s.plusCode, iNext);
  const double gPlus = s.diffusivity + s.halfSigma * (nu0 + pNext * nuPlus + pSelf * nu0 + pPrev * nuMinus);
  const double gMinus = s.diffusivity + s.halfSigma * (nu0 + mNext * nuPlus + mSelf * nu0 + mPrev * nuMinus);
  const double r = s.ratio ? s.ratio[pos] : s.tau / hloc / hloc;
  CellEquation e;
  e.aPrev = r * (pPrev * gPlus + mPrev * gMinus);
  e.aNext = r * (pNext * gPlus + mNext * gMinus);
  e.d = 1 + r * (gPlus + gMinus - mSelf * gMinus - pSelf * gPlus);
  // Upwind: outflow through a face stays on the diagonal, inflow comes from
  // the face value interpolated with the metric weights.
  const double fPlus = s.facePlus[i], fMinus = s.faceMinus[i];
  if (fPlus > 0) {
    e.d += s.tau * fPlus;
  } else {
    e.aPrev -= s.tau * fPlus * pPrev;
    e.aNext -= s.tau * fPlus * pNext;
    e.d += s.tau * fPlus * pSelf;
  }
  if (fMinus > 0) {
    e.aPrev += s.tau * fMinus * mPrev;
    e.aNext += s.tau * fMinus * mNext;
    e.d -= s.tau * fMinus * mSelf;
  } else {
    e.d -= s.tau * fMinus;
  }
  if (s.implicitSource) e.d -= s.tauThird * s.implicitSource[i];
  e.b = s.source ? s.values[i] + s.tauThird * s.source[i] : (double)s.values[i];
  return e;
}

// A run of fluid cells bounded by non-fluid cells; alpha and beta hold n+2
// entries. The relation phi_(j-1) = alpha_j*phi_j + beta_j starts at the cell
// before the run and is closed by the code of the cell after it. The solution
// goes to `line` (position p of the line at line[p], holding the values before
// the sweep where nothing was solved yet); the caller writes it back.
struct BoundedRun {
  int n, beforePos, afterPos;
  long base, before, after;
  EndKind kindAfter;
  double *alpha, *beta;
  float* line;
  long lineStride;  // between positions in `line`: 1 in a line buffer, the axis's stride on the field
};

// The run's ends and the start of its elimination.
inline BoundedRun StartRun(const ModelState& m, const Sweep& s, const uint8_t* codes, long base, long codeBase,
                           LineRun run, double* alpha, double* beta, float* line, long lineStride = 1) {
  const int L = s.length;
  BoundedRun r;
  r.n = run.last >= run.first ? run.last - run.first + 1 : run.last - run.first + 1 + L;
  r.beforePos = (run.first - 1 + L) % L;
  r.afterPos = (run.last + 1) % L;
  r.base = base;
  r.before = base + (long)r.beforePos * s.stride;
  r.after = base + (long)r.afterPos * s.stride;
  r.alpha = alpha;
  r.beta = beta;
  r.line = line;
  r.lineStride = lineStride;
  const EndKind kindBefore = KindOf(EndCode(m, codes, s.minusCode, codeBase + (long)r.beforePos * s.codeStride));
  r.kindAfter = KindOf(EndCode(m, codes, s.plusCode, codeBase + (long)r.afterPos * s.codeStride));
  if (kindBefore == kZeroGradient) {
    alpha[1] = 1.0;
    beta[1] = 0.0;
  } else if (kindBefore == kHalfValue) {
    alpha[1] = 0.5;
    beta[1] = 0.0;
  } else {
    // Fixed codes, and (by choice) every unlisted code: the stored value, so
    // that such a cell acts as a fixed value at both ends of a run.
    alpha[1] = 0.0;
    beta[1] = LoadValue(LookupSpecialValue(s.special, s.minusCode, const_cast<float*>(s.values + r.before)));
  }
  return r;
}

// The value of the end cell after the run, stored where the end rule says.
inline float FinishAfterEnd(const Sweep& s, const BoundedRun& r) {
  const int n = r.n;
  const double* alpha = r.alpha;
  const double* beta = r.beta;
  float* afterRef = LookupSpecialValue(s.special, s.plusCode, r.line + r.afterPos * r.lineStride);
  float phi;
  if (r.kindAfter == kZeroGradient) {
    phi = (float)(beta[n + 1] / (1 - alpha[n + 1]));
    StoreValue(afterRef, phi);
  } else if (r.kindAfter == kHalfValue) {
    // Straight line through the last two cells of the run.
    phi = (float)(((2 - alpha[n]) * beta[n + 1] - beta[n]) / ((alpha[n] - 2) * alpha[n + 1] + 1));
    StoreValue(afterRef, phi);
  } else {
    // Fixed and unlisted codes keep the stored value; the line already holds it.
    phi = LoadValue(afterRef);
  }
  return phi;
}

// The end cell before the run, from the first cell's value phi.
inline void FinishBeforeEnd(const Sweep& s, const BoundedRun& r, float phi) {
  StoreValue(LookupSpecialValue(s.special, s.minusCode, r.line + r.beforePos * r.lineStride),
             (float)(r.alpha[1] * phi + r.beta[1]));
}

// The end after the run, the back substitution and the end before it.
inline void FinishRun(const Sweep& s, const BoundedRun& r, int last) {
  const int L = s.length;
  const double* alpha = r.alpha;
  const double* beta = r.beta;
  float phi = FinishAfterEnd(s, r);
  // The value just written is used directly rather than read back, so that a
  // cell tied to the shared sink value does not see another line's write.
  // Cell j sits at line position (first - 1 + j) mod L; cell n at `last`.
  int p = last;
  for (int j = r.n; j >= 1; --j) {
    phi = (float)(alpha[j + 1] * phi + beta[j + 1]);
    r.line[p * r.lineStride] = phi;
    p = p == 0 ? L - 1 : p - 1;
  }
  FinishBeforeEnd(s, r, phi);
}

// How a line solve treats kept elimination coefficients (Sweep::kept): it
// has none, it stores them (kKeep), or it uses them (kKept).
enum KeptMode { kNotKept, kKeep, kKept };

template <KeptMode kMode = kNotKept>
void SolveBoundedRun(const ModelState& m, const Sweep& s, const uint8_t* codes, long base, long codeBase,
                     LineRun run, double* alpha, double* beta, float* line) {
  const BoundedRun r = StartRun(m, s, codes, base, codeBase, run, alpha, beta, line);
  const int L = s.length;
  int pos = run.first;
  long prev = r.before;
  for (int j = 1; j <= r.n; ++j) {
    const int nextPos = pos + 1 == L ? 0 : pos + 1;
    const long i = base + (long)pos * s.stride;
    if constexpr (kMode == kKept) {
      // The coefficients of a frozen flow, as they were stored: only the right-hand side is new.
      const double* kept = s.kept + 3 * i;
      r.alpha[j + 1] = kept[2];
      r.beta[j + 1] = (r.beta[j] * kept[0] + (double)s.values[i]) / kept[1];
    } else {
      const CellEquation e = Equation(s, pos, i, prev, base + (long)nextPos * s.stride);
      const double q = e.d - r.alpha[j] * e.aPrev;
      r.alpha[j + 1] = e.aNext / q;
      r.beta[j + 1] = (r.beta[j] * e.aPrev + e.b) / q;
      if constexpr (kMode == kKeep) {
        double* kept = s.kept + 3 * i;
        kept[0] = e.aPrev;
        kept[1] = q;
        kept[2] = r.alpha[j + 1];
      }
    }
    prev = i;
    pos = nextPos;
  }
  FinishRun(s, r, run.last);
}

// A line fluid throughout, closed on itself: the cyclic tridiagonal system is
// eliminated towards the last cell, phi_k = alpha_(k+1)*phi_(k+1) +
// beta_(k+1) + gamma_(k+1)*phi_(L-1), and the last row closes it. Every old
// value is read before the first is overwritten, so the solution goes
// straight to `out` (the field, at the line's storage positions).
void SolveWholeLine(const Sweep& s, long base, double* alpha, double* beta, double* gamma, float* out) {
  const int L = s.length;
  const long last = base + (long)(L - 1) * s.stride;
  alpha[0] = 0.0;
  beta[0] = 0.0;
  gamma[0] = 1.0;
  long prev = last;
  for (int k = 0; k + 1 < L; ++k) {
    const long i = base + (long)k * s.stride;
    const CellEquation e = Equation(s, k, i, prev, i + s.stride);
    const double q = e.d - e.aPrev * alpha[k];
    alpha[k + 1] = e.aNext / q;
    beta[k + 1] = (e.aPrev * beta[k] + e.b) / q;
    gamma[k + 1] = e.aPrev * gamma[k] / q;
    prev = i;
  }
  const CellEquation e = Equation(s, L - 1, last, prev, base);
  // Substitute phi_0, phi_1, ... into the wrap term -a_next*phi_0 of the last row.
  double K = e.d, J = e.b, lambda = -e.aNext;
  for (int i = 1; i < L; ++i) {
    K = K + lambda * gamma[i];
    J = J - lambda * beta[i];
    lambda = lambda * alpha[i];
  }
  const float phiLast =
      (float)((beta[L - 1] * e.aPrev + J) / (K + lambda - (gamma[L - 1] + alpha[L - 1]) * e.aPrev));
  out[last] = phiLast;
  float phi = phiLast;
  for (int k = L - 2; k >= 0; --k) {
    phi = (float)(beta[k + 1] + alpha[k + 1] * phi + gamma[k + 1] * phiLast);
    out[base + (long)k * s.stride] = phi;
  }
}

// Copies the L values of a line between the field and a line buffer.
void CopyRows(const float* from, long fromStride, float* to, long toStride, int length) {
  if (fromStride == 1 && toStride == 1) {
    std::memcpy(to, from, sizeof(float) * (size_t)length);
    return;
  }
  for (int p = 0; p < length; ++p) to[(long)p * toStride] = from[(long)p * fromStride];
}

// Longest line whose runs are solved several lines at a time (the other
// lines' elimination arrays live on the stack).
constexpr int kGroupLength = 1024;
// Lines of a group solved side by side at most.
constexpr int kGroupLines = 4;

// Where a line's data are: base of its cells in the sweep's arrays, base of
// its cells in storage (code maps), and where its solution goes: `out`
// indexed like the sweep's arrays (whole lines) and `line`, the L values of
// the line before the sweep, overwritten by the solution of its runs (a line
// buffer, or, for lines solved eight or four side by side, the line on the field).
struct LinePlace {
  long base, codeBase;
  float* out;
  float* line;
  long lineStride = 1;  // between positions in `line` (the axis's stride where `line` is the field)
};

// Whether `count` lines can be solved side by side: one bounded run each, at
// the same positions, and no end cell tied to the shared sink value.
inline bool Groupable(const Sweep& s, const LineRunEntry* entries, const LinePlace* at, int count) {
  if (s.length > kGroupLength) return false;
  for (int k = 0; k < count; ++k)
    if (entries[k].runCount != 1) return false;
  const LineRun r0 = entries[0].runs[0];
  for (int k = 0; k < count; ++k) {
    const LineRun r = entries[k].runs[0];
    if (r.first < 0 || r.last < 0 || r.first != r0.first || r.last != r0.last) return false;
  }
  const int L = s.length;
  const long before = (long)((r0.first - 1 + L) % L) * s.stride;
  const long after = (long)((r0.last + 1) % L) * s.stride;
  for (int k = 0; k < count; ++k)
    if (s.values[at[k].base + before] == kMarkerValue || s.values[at[k].base + after] == kMarkerValue) return false;
  return true;
}

// One line: a whole line straight into `out`, bounded runs into `line`.
template <KeptMode kMode = kNotKept>
inline void SolveLine(const ModelState& m, const Sweep& s, const uint8_t* codes, const LineRunEntry& entry,
                      const LinePlace& at, double* alpha, double* beta, double* gamma) {
  const LineRun first = entry.runs[0];
  if (first.first < 0 || first.last < 0) {
    SolveWholeLine(s, at.base, alpha, beta, gamma, at.out);
    return;
  }
  for (int r = 0; r < entry.runCount; ++r)
    SolveBoundedRun<kMode>(m, s, codes, at.base, at.codeBase, entry.runs[r], alpha, beta, at.line);
}

// The lines side by side: in pairs as the rest is built, four and eight at a
// time for processors with AVX2, and eight in one register for those with
// AVX-512. (Their vectors pass only between functions built for the same
// processors, so the warning that the ABIs for them differ stays off to the
// end of the file, where the templates are built.) The pragmas that build
// the wider lanes for AVX2 and AVX-512 are GCC's; other compilers build them
// as the rest, where they are slower than pairs and are not chosen.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__GNUC__) && !defined(__clang__)
#define AIRBOX_QUADS_FOR_AVX2 1
#else
#define AIRBOX_QUADS_FOR_AVX2 0
#endif
namespace pairs {
constexpr int kLaneWidth = 2;
#include "flow/line_lanes.inc"
}  // namespace pairs
#if AIRBOX_QUADS_FOR_AVX2
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace quads {
constexpr int kLaneWidth = 4;
#include "flow/line_lanes.inc"
}  // namespace quads
#if AIRBOX_QUADS_FOR_AVX2
#pragma GCC pop_options
#endif

#if AIRBOX_QUADS_FOR_AVX2
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512dq,avx512vl")
#endif
namespace octs {
constexpr int kLaneWidth = 8;
#include "flow/line_lanes.inc"
}  // namespace octs
#if AIRBOX_QUADS_FOR_AVX2
#pragma GCC pop_options
#endif
int InitialSweepLanes() {
  __builtin_cpu_init();
  if (!AIRBOX_QUADS_FOR_AVX2) return kSweepLanesSse2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return kSweepLanesAvx512;
  return __builtin_cpu_supports("avx2") ? kSweepLanesAvx2 : kSweepLanesSse2;
}
int g_sweepLanes = InitialSweepLanes();

// The bits of a group's flag of kept coefficients: the four lines side by
// side, one pair of them, or one line alone (the whole cyclic lines keep none).
constexpr uint8_t kKeptFour = 1;
inline uint8_t KeptPair(int h) { return (uint8_t)(1u << (1 + h / 2)); }  // h = 0 or 2
inline uint8_t KeptLine(int k) { return (uint8_t)(1u << (3 + k)); }      // k = 0 .. 3

// Calls solve(mode) for the lines `bit` of the group's flag `kept` stands for,
// with mode a std::integral_constant of KeptMode: kNotKept without a flag,
// kKept when their coefficients are kept, otherwise kKeep, and then sets the bit.
template <class Solve>
inline void SolveKept(uint8_t* kept, uint8_t bit, Solve solve) {
  if (kept == nullptr) {
    solve(std::integral_constant<KeptMode, kNotKept>());
  } else if ((*kept & bit) != 0) {
    solve(std::integral_constant<KeptMode, kKept>());
  } else {
    solve(std::integral_constant<KeptMode, kKeep>());
    *kept |= bit;
  }
}

// Up to four neighbouring lines (entries[k], places at[k]): all four side by
// side where they can be, otherwise the first two and the last two as pairs,
// side by side where they can be, and otherwise one by one. With `kept`
// (the group's flag of the kept elimination coefficients) bounded runs use
// the coefficients kept for them, or keep them.
inline void SolveLineGroup(const ModelState& m, const Sweep& s, const uint8_t* codes, const LineRunEntry* entries,
                           const LinePlace* at, int count, double* alpha, double* beta, double* gamma,
                           uint8_t* kept = nullptr) {
  if (count == 4 && Groupable(s, entries, at, 4)) {
    SolveKept(kept, kKeptFour, [&](auto mode) {
      // The kept coefficients leave little but a chain of divisions, which
      // four lanes in one register do not shorten (measured slower).
      if (g_sweepLanes >= kSweepLanesAvx2 && decltype(mode)::value != kKept)
        quads::SolveLanesWithStackArrays<4, decltype(mode)::value>(m, s, codes, entries, at, alpha, beta);
      else
        pairs::SolveLanesWithStackArrays<4, decltype(mode)::value>(m, s, codes, entries, at, alpha, beta);
    });
    return;
  }
  for (int h = 0; h < count; h += 2) {
    if (h + 1 < count && Groupable(s, entries + h, at + h, 2)) {
      SolveKept(kept, KeptPair(h), [&](auto mode) {
        pairs::SolveLanesWithStackArrays<2, decltype(mode)::value>(m, s, codes, entries + h, at + h, alpha, beta);
      });
      continue;
    }
    for (int k = h; k < std::min(h + 2, count); ++k) {
      if (entries[k].runCount <= 0) continue;
      SolveKept(kept, KeptLine(k), [&](auto mode) {
        SolveLine<decltype(mode)::value>(m, s, codes, entries[k], at[k], alpha, beta, gamma);
      });
    }
  }
}

// Eight neighbouring lines, two groups of four, all eight side by side where
// they can be, in one AVX-512 register or two AVX2 registers (the two
// groups' chains of divisions then overlap); false when they cannot, and
// nothing is solved. Coefficients are stored for both groups when neither
// has them yet, and used eight at a time with AVX-512 when both have them.
inline bool OctetGoes(const Sweep& s, const LineRunEntry* entries, const LinePlace* at, const uint8_t* kept0,
                      const uint8_t* kept1) {
  if (g_sweepLanes < kSweepLanesAvx2) return false;
  // Kept coefficients of both groups (stored by position, as by the groups of
  // four) go eight in one AVX-512 register, their chain of divisions then
  // twice as wide as in the pairs of two lines; in two AVX2 registers they
  // were no faster than pairs.
  if (kept0 != nullptr && (((*kept0 | *kept1) & kKeptFour) != 0) &&
      !(g_sweepLanes == kSweepLanesAvx512 && (*kept0 & *kept1 & kKeptFour) != 0))
    return false;
  return Groupable(s, entries, at, 2 * kGroupLines);
}
// The eight lines as one octet, where OctetGoes.
inline void SolveOctet(const ModelState& m, const Sweep& s, const uint8_t* codes, const LineRunEntry* entries,
                       const LinePlace* at, double* alpha, double* beta, uint8_t* kept0, uint8_t* kept1) {
  const bool wide = g_sweepLanes == kSweepLanesAvx512;
  const bool keep = kept0 != nullptr;
  if (keep && (*kept0 & *kept1 & kKeptFour) != 0) {
    octs::SolveLanesWithStackArrays<2 * kGroupLines, kKept>(m, s, codes, entries, at, alpha, beta);
  } else if (keep) {
    if (wide)
      octs::SolveLanesWithStackArrays<2 * kGroupLines, kKeep>(m, s, codes, entries, at, alpha, beta);
    else
      quads::SolveLanesWithStackArrays<2 * kGroupLines, kKeep>(m, s, codes, entries, at, alpha, beta);
    *kept0 |= kKeptFour;
    *kept1 |= kKeptFour;
  } else {
    if (wide)
      octs::SolveLanesWithStackArrays<2 * kGroupLines, kNotKept>(m, s, codes, entries, at, alpha, beta);
    else
      quads::SolveLanesWithStackArrays<2 * kGroupLines, kNotKept>(m, s, codes, entries, at, alpha, beta);
  }
}
inline bool SolveLineOctet(const ModelState& m, const Sweep& s, const uint8_t* codes, const LineRunEntry* entries,
                           const LinePlace* at, double* alpha, double* beta, uint8_t* kept0, uint8_t* kept1) {
  if (!OctetGoes(s, entries, at, kept0, kept1)) return false;
  SolveOctet(m, s, codes, entries, at, alpha, beta, kept0, kept1);
  return true;
}

// The kept-coefficient flag of group k of a sweep, or nullptr.
inline uint8_t* GroupKept(const Sweep& s, int k) { return s.groupsKept != nullptr ? s.groupsKept + k : nullptr; }

// Lines 4k to 4k+3 of a sweep (those that exist), on the field itself. The
// cells a line reads (its own cells, the nu values and special-value entries
// of its run ends) are never written by another line of the same sweep, so a
// line may be written back as soon as it is solved. Runs of one line all
// read the values from before the sweep: bounded runs are solved into a line
// buffer (L floats) and copied back together, except where eight or four
// lines are solved side by side, which takes lines of a single run each:
// those go straight onto the field.
// With `pair`, lines 8k to 8k+7: the two groups as one octet where they
// can be, otherwise one after the other.
inline void SweepLineGroup(const ModelState& m, const Sweep& s, const uint8_t* codes, float* values,
                           const LineRunEntry* entries, int lines, int axis, int k, double* alpha, double* beta,
                           double* gamma, float* buffer, bool pair = false) {
  const int L = s.length;
  const int unit = pair ? 2 * kGroupLines : kGroupLines;
  const int first = unit * k;
  const int count = std::min(unit, lines - first);
  LinePlace at[2 * kGroupLines] = {};
  bool bounded[2 * kGroupLines] = {};
  for (int n = 0; n < count; ++n) {
    const LineRunEntry& e = entries[first + n];
    const long base = LineBase(m, axis, first + n);
    at[n] = {base, base, values, buffer + n * L};
    bounded[n] = e.runCount > 0 && e.runs[0].first >= 0 && e.runs[0].last >= 0;
  }
  const int group = first / kGroupLines;
  // Lines solved side by side, eight or four, have a single run each:
  // nothing reads a value of theirs once its run is eliminated, so they are
  // solved on the field.
  const bool octet =
      pair && count == unit && OctetGoes(s, entries + first, at, GroupKept(s, group), GroupKept(s, group + 1));
  bool quads = !octet && count % kGroupLines == 0;
  for (int g = 0; quads && g < count; g += kGroupLines) quads = Groupable(s, entries + first + g, at + g, kGroupLines);
  if (octet || quads) {
    for (int n = 0; n < count; ++n) {
      at[n].line = values + at[n].base;
      at[n].lineStride = s.stride;
    }
    if (octet)
      SolveOctet(m, s, codes, entries + first, at, alpha, beta, GroupKept(s, group), GroupKept(s, group + 1));
    else
      for (int g = 0; g < count; g += kGroupLines)
        SolveLineGroup(m, s, codes, entries + first + g, at + g, kGroupLines, alpha, beta, gamma,
                       GroupKept(s, group + g / kGroupLines));
    return;
  }
  // Otherwise (no octet, as found above) group by group, through the line buffers.
  for (int n = 0; n < count; ++n)
    if (bounded[n]) CopyRows(values + at[n].base, s.stride, at[n].line, 1, L);
  for (int g = 0; g < count; g += kGroupLines)
    SolveLineGroup(m, s, codes, entries + first + g, at + g, std::min(kGroupLines, count - g), alpha, beta, gamma,
                   GroupKept(s, group + g / kGroupLines));
  for (int n = 0; n < count; ++n)
    if (bounded[n]) CopyRows(at[n].line, 1, values + at[n].base, s.stride, L);
}

// Lines per block of a strided sweep (one cache line of floats).
constexpr int kBlockLines = 16;
// Least storage distance of the cells of a line (a page of floats) from which
// lines are copied in blocks: below it a line's cells share pages and cache
// sets well enough.
constexpr long kBlockStride = 1024;
// Arrays a block copies: values, nu, both faces, source, implicit source, solution.
constexpr int kBlockArrays = 7;

// Copies `count` lines (storage bases base[k], cells `stride` apart) of a
// field into a block of L floats per line, layer by layer: neighbouring lines
// share cache lines, which are then read once.
void GatherBlock(const float* field, const long* base, int count, long stride, int L, float* block) {
  // Each layer is on a page of its own: fetched a few layers ahead.
  constexpr int kAhead = 8;
  for (int p = 0; p < L; ++p) {
    if (p + kAhead < L) {
      __builtin_prefetch(field + base[0] + (long)(p + kAhead) * stride);
      __builtin_prefetch(field + base[count - 1] + (long)(p + kAhead) * stride);
    }
    for (int k = 0; k < count; ++k) block[(long)k * L + p] = field[base[k] + (long)p * stride];
  }
}

void ScatterBlock(const float* block, const long* base, int count, long stride, int L, float* field) {
  for (int p = 0; p < L; ++p)
    for (int k = 0; k < count; ++k) field[base[k] + (long)p * stride] = block[(long)k * L + p];
}

// Block b of a sweep along a strided axis: its lines' values, nu, faces and
// sources are copied side by side, solved from the copies, and the solution
// copied back. Every line reads and writes only its own copies (and its run
// ends' special-value entries), as on the field itself.
void SweepBlock(const ModelState& m, const Sweep& s, const uint8_t* codes, float* values,
                const LineRunEntry* entries, int lines, int axis, int b, double* alpha, double* beta,
                double* gamma, float* buffer) {
  const int L = s.length;
  const int first = b * kBlockLines;
  const int count = std::min(kBlockLines, lines - first);
  long base[kBlockLines];
  for (int k = 0; k < count; ++k) base[k] = LineBase(m, axis, first + k);
  const long size = (long)kBlockLines * L;
  float* blockValues = buffer;
  float* blockNu = buffer + size;
  float* blockPlus = buffer + 2 * size;
  float* blockMinus = buffer + 3 * size;
  float* blockSource = buffer + 4 * size;
  float* blockImplicit = buffer + 5 * size;
  float* out = buffer + 6 * size;
  GatherBlock(s.values, base, count, s.stride, L, blockValues);
  std::memcpy(out, blockValues, sizeof(float) * (size_t)count * (size_t)L);
  Sweep bs = s;
  bs.stride = 1;
  bs.values = blockValues;
  bs.nu = blockNu;
  bs.facePlus = blockPlus;
  bs.faceMinus = blockMinus;
  bs.source = s.source ? blockSource : nullptr;
  bs.implicitSource = s.implicitSource ? blockImplicit : nullptr;
  // Kept coefficients go by line*L + position: the block's cell k*L + p is line first+k.
  bs.kept = s.kept != nullptr ? s.kept + 3 * (long)first * L : nullptr;
  bs.groupsKept = nullptr;
  constexpr int kGroups = kBlockLines / kGroupLines;
  LinePlace at[kBlockLines] = {};  // group g's places from at + g * kGroupLines
  uint8_t* kept[kGroups] = {};
  // nu, the faces and the sources are copied unless every group uses kept coefficients.
  bool allKept = s.kept != nullptr;
  for (int k = 0; k < count; k += kGroupLines) {
    const int group = std::min(kGroupLines, count - k);
    LinePlace* places = at + k;
    for (int n = 0; n < group; ++n) places[n] = {(long)(k + n) * L, base[k + n], out, out + (long)(k + n) * L};
    if (s.groupsKept != nullptr) kept[k / kGroupLines] = s.groupsKept + (first + k) / kGroupLines;
    allKept = allKept && group == kGroupLines && (*kept[k / kGroupLines] & kKeptFour) != 0 &&
              Groupable(bs, entries + first + k, places, kGroupLines);
  }
  if (!allKept) {
    GatherBlock(s.nu, base, count, s.stride, L, blockNu);
    GatherBlock(s.facePlus, base, count, s.stride, L, blockPlus);
    GatherBlock(s.faceMinus, base, count, s.stride, L, blockMinus);
    if (s.source) GatherBlock(s.source, base, count, s.stride, L, blockSource);
    if (s.implicitSource) GatherBlock(s.implicitSource, base, count, s.stride, L, blockImplicit);
  }
  for (int k = 0; k < count; k += kGroupLines) {
    const int group = std::min(kGroupLines, count - k);
    const int g = k / kGroupLines;
    // Two whole groups as one octet where they can be.
    if (g % 2 == 0 && k + 2 * kGroupLines <= count &&
        SolveLineOctet(m, bs, codes, entries + first + k, at + k, alpha, beta, kept[g], kept[g + 1])) {
      k += kGroupLines;
      continue;
    }
    SolveLineGroup(m, bs, codes, entries + first + k, at + k, group, alpha, beta, gamma, kept[g]);
  }
  ScatterBlock(out, base, count, s.stride, L, values);
}


// The clamp of one stored value of a '0' cell: tiny magnitudes to +0, the
// sign the field's constraint removes to 0. Magnitudes of 1e25 and more are
// special-value references and stay as they are.
inline void ClampValue(float& value, uint8_t signConstraint) {
  const double v = value;
  if (std::fabs(v) < 1e-20)
    value = 0.0f;
  else if (signConstraint == 1 && v > -1e25 && v < 0)
    value = 0.0f;
  else if (signConstraint == 2 && v > 0 && v < 1e25)
    value = 0.0f;
}

void ClampRange(float* values, const uint8_t* codes, long begin, long end, uint8_t signConstraint);

// The clamp of ClampField on the '0' cells of lines [first, end) of a sweep:
// a line of neighbouring cells at once, and lines whose cells lie side by
// side (the lines of neighbouring x along y or z) position by position.
void ClampLines(const ModelState& m, int axis, int first, int end, int L, long stride, float* values,
                const uint8_t* codes, uint8_t signConstraint) {
  for (int line = first; line < end;) {
    const long base = LineBase(m, axis, line);
    if (stride == 1) {
      ClampRange(values, codes, base, base + L, signConstraint);
      ++line;
      continue;
    }
    int count = 1;
    while (line + count < end && LineBase(m, axis, line + count) == base + count) ++count;
    for (int p = 0; p < L; ++p) {
      const long at = base + (long)p * stride;
      ClampRange(values, codes, at, at + count, signConstraint);
    }
    line += count;
  }
}

// The refreshes that follow a sweep along an axis: the two other axes in this order.
constexpr int kRefreshAfter[3][2] = {
    {kAxisZ, kAxisY},  // after x
    {kAxisZ, kAxisX},  // after y
    {kAxisX, kAxisY},  // after z
};
// Sweep orders selected by sweepOrderFlag: 0 y,x,z; otherwise z,x,y.
constexpr int kSweepOrder[2][3] = {{kAxisY, kAxisX, kAxisZ}, {kAxisZ, kAxisX, kAxisY}};

// Hooks whose loop runs in one parallel region: every thread of the region
// calls them at once (their loops are shared out as kWholeTeam says, and every
// thread gets the same result). `withClamp`, where there is one, makes the
// hook's call and the clamp after it in one step.
struct TeamHook {
  SolverHook hook;
  SolverHook withClamp;
  bool withClampRefreshes;  // withClamp also refreshes the boundary cells
};
constexpr TeamHook kTeamHooks[] = {
    {SolvePressure, SolvePressureAndClamp, true},
    {CopyTurbulentViscosity, nullptr, false},
    {PointImplicitUpdate, nullptr, false},
};

const TeamHook* FindTeamHook(SolverHook hook) {
  for (const TeamHook& t : kTeamHooks)
    if (t.hook == hook) return &t;
  return nullptr;
}

// Calls the hook with iterations 1, 2, ... until it reports completion;
// every call is followed by the clamp and the boundary refresh.
void HookLoop(ModelState& m, const TransportArgs& args, SolverHook hook, const TeamHook* team) {
  SolverHook withClamp = team != nullptr ? team->withClamp : nullptr;
  int result = 0;
  for (int n = 1; result == 0; ++n) {
    if (withClamp != nullptr) {
      result = withClamp(m, args, n);
      if (team->withClampRefreshes) continue;
    } else {
      result = hook(m, args, n);
      ClampField(m, args.values, args.codes, args.signConstraint, args.innerParallel);
    }
    RefreshBoundaryCellsOfAllAxes(m, args.values, args.codes, args.innerParallel);
  }
  ClearMarkers(m, args.values, args.codes, args.innerParallel);
}

// The hook loop of a team hook runs in one parallel region, with barriers
// between its phases instead of a region per phase.
void RunHookLoop(ModelState& m, const TransportArgs& args, SolverHook hook) {
  const TeamHook* team = FindTeamHook(hook);
  if (team != nullptr && args.innerParallel == kOwnRegion && m.ProcessorCount > 1) {
    TransportArgs shared = args;
    shared.innerParallel = kWholeTeam;
#pragma omp parallel num_threads(std::min(m.ProcessorCount, kMaxTeamThreads))
    HookLoop(m, shared, hook, team);
    return;
  }
  HookLoop(m, args, hook, team);
}

}  // namespace

namespace {
void SweepAlong(ModelState& m, const TransportArgs& args, int axis, bool clamp, const int* refreshAxes = nullptr,
                int refreshCount = 0);
void SweepThreeAxesInOneRegion(ModelState& m, const TransportArgs& args, const int* order);
}  // namespace

void SolveTransport(ModelState& m, const TransportArgs& args) {
  SolverHook hook = args.hook;
  if (m.SubstepMode && !m.FirstSubstep) {
    // Fast sub-step: only sources act; fields with their own hook wait for the next full pass.
    if (hook == nullptr)
      hook = PointImplicitUpdate;
    else if (hook != PointImplicitUpdate)
      return;
  }
  if (hook != nullptr) {
    RunHookLoop(m, args, hook);
    return;
  }
  if (!m.FirstSubstep) return;
  const int* order = kSweepOrder[args.sweepOrderFlag != 0 ? 1 : 0];
  if (args.innerParallel == kOwnRegion && m.ProcessorCount > 1) {
    SweepThreeAxesInOneRegion(m, args, order);
    return;
  }
  for (int k = 0; k < 3; ++k) {
    const int axis = order[k];
    SweepAlong(m, args, axis, true, kRefreshAfter[axis], 2);
  }
}

namespace {

// True when the substance sweep `args` along `axis` keeps or uses the
// elimination coefficients of m.elimination[axis]: in a frozen flow, the
// sweep in a region of its own (called by one thread), no sources, and a
// snapshot of nu without the marker (whose sink value may change within a
// sweep). A key that differs from the stored one forgets every group's
// coefficients.
bool KeepsElimination(ModelState& m, const TransportArgs& args, int axis) {
  if (!args.mayKeepElimination || m.BaseFlowOn || args.innerParallel != kOwnRegion) return false;
  KeptElimination& kept = m.elimination[axis];
  if (kept.cells == nullptr || args.source != nullptr || args.implicitSource != nullptr || args.nu != m.nuSnapshot)
    return false;
  EliminationKey key;
  key.faces = axis == kAxisZ ? m.generations.faceZ : m.generations.faceXY;
  // Along z only the faces of the step's start (those of the substances that
  // do not settle): a settling one's would replace the others' every step.
  if (axis == kAxisZ && !SameBits(key.faces.offset, *m.phase.fallVelocity)) return false;
  key.nu = m.generations.nuSnapshot;
  key.tau = args.tau;
  key.diffusivity = (double)args.diffusivity;
  key.halfSigma = 0.5 * (double)args.turbulentFactor;
  if (key.faces.fields == 0 || key.nu == 0) return false;
  const EliminationKey& old = kept.key;
  const bool same = SameMaking(old.faces, key.faces) && old.nu == key.nu && SameBits(old.tau, key.tau) &&
                    SameBits(old.diffusivity, key.diffusivity) && SameBits(old.halfSigma, key.halfSigma);
  if (same) return !kept.refused;
  kept.key = key;
  // A snapshot of nu holding the marker (its cells read the sink value) is refused while the key stands.
  const float* nu = m.nuSnapshot;
  kept.refused = false;
  for (long long i = 0; i < m.N && !kept.refused; ++i) kept.refused = nu[i] == kMarkerValue;
  std::memset(kept.groupsKept, 0, (size_t)(LineCount(m, axis) + kGroupLines - 1) / kGroupLines);
  return !kept.refused;
}

// The blocks of units of the sweep running (one runs at a time: the sweeps
// of a team nested in another region do not hand units over), and how units
// are taken. Where a group's lines are cells apart in a row of the field (a
// strided axis swept on the field itself: y, and z on small grids), its four
// lines lie in the cache lines of the groups beside it in every row, so a
// group taken from the back of another block is written beside what its
// owner writes at the same time: such groups are taken only from a block that
// holds eight (measured on 15 threads: the y sweep of a 0.1 M cell box 47 us
// against 60 with the small pieces, of the flow case's box 0.20-0.21 ms
// against 0.21-0.23). Lines along x and blocks copied apart take the small
// pieces, which were the faster there.
HandOverBlocks g_sweepBlocks;
constexpr HandOverPieces kSweepPieces = {1, 2};
constexpr HandOverPieces kSideBySidePieces = {4, 8};

// What one sweep along an axis needs, found before its lines are solved (by
// the calling thread: whether it keeps elimination coefficients may change
// what the model holds).
struct SweepPlan {
  Sweep s;
  double ratio[kRatioTableSize];  // the same divisions as per cell, formed once per line position
  int axis, lines, units, unitLines;
  bool blocked, pairs, byCost, sideBySide, clamp;
  const int* refreshAxes;
  int refreshCount;
};

void PlanSweep(ModelState& m, const TransportArgs& args, int axis, bool clamp, const int* refreshAxes,
               int refreshCount, SweepPlan& p) {
  Sweep& s = p.s;
  s.axis = axis;
  s.length = LineLength(m, axis);
  s.stride = LineStride(m, axis);
  s.codeStride = s.stride;
  s.minusCode = kMinusCode[axis];
  s.plusCode = kPlusCode[axis];
  s.metric = m.axis[axis].metric;
  s.facePlus = m.face[axis];
  s.faceMinus = m.face[3 + axis];
  s.tau = args.tau;
  s.tauThird = args.tau / 3;
  s.diffusivity = args.diffusivity;
  s.halfSigma = 0.5 * (double)args.turbulentFactor;
  s.nu = args.nu;
  s.values = args.values;
  s.source = args.source;
  s.implicitSource = args.implicitSource;
  s.special = m.live.special;
  s.ratio = nullptr;
  if (s.length <= kRatioTableSize) {
    for (int pos = 0; pos < s.length; ++pos) {
      const double hloc = s.metric[(long)kMetricSize * pos + kHLoc];
      p.ratio[pos] = s.tau / hloc / hloc;
    }
    s.ratio = p.ratio;
  }
  p.axis = axis;
  p.lines = LineCount(m, axis);
  s.kept = nullptr;
  s.groupsKept = nullptr;
  if (KeepsElimination(m, args, axis)) {
    KeptElimination& k = m.elimination[axis];
    s.kept = k.cells;
    s.groupsKept = k.groupsKept;
  }
  // Lines go in groups of four neighbours (4k to 4k+3), solved side by side
  // where they can be; along an axis of far-apart cells in blocks of
  // neighbouring lines copied side by side when the thread's field buffer
  // holds a block.
  // With AVX2 a unit of lines is two groups, solved as one octet where they
  // can be, on the field itself: lines side by side along a strided axis
  // then load their cells a vector at a time, which spares more than the
  // copies of a block (measured on 15 threads: the z sweep of the flow
  // case's box 0.26-0.27 against 0.36-0.39 ns a cell, its step 12.5 against
  // 12.7 ms). Kept coefficients, which go two lines a register, still go in
  // blocks; whether a sweep keeps them does not change while it has them, so
  // neither does their layout.
  const bool wide = g_sweepLanes >= kSweepLanesAvx2;
  p.blocked = (!wide || s.kept != nullptr) && s.stride >= kBlockStride &&
              (long)kBlockArrays * kBlockLines * s.length <= m.N;
  p.pairs = !p.blocked && wide;
  p.unitLines = p.blocked ? kBlockLines : p.pairs ? 2 * kGroupLines : kGroupLines;
  p.units = (p.lines + p.unitLines - 1) / p.unitLines;
  // Lines in groups go by their fluid cells, of about equal cost; blocks of
  // lines, which copy every line in and out whatever its runs, in equal
  // numbers (so are lines of an index without their costs).
  const LineRunIndex& index = m.runs[axis];
  p.byCost = !p.blocked && index.costPrefix != nullptr && index.lineCount == p.lines;
  p.sideBySide = !p.blocked && s.stride > 1;
  p.clamp = clamp;
  p.refreshAxes = refreshAxes;
  p.refreshCount = refreshCount;
}

// Unit u of the sweep (and with the plan's clamp the clamp of its lines).
void SweepUnit(const ModelState& m, const TransportArgs& args, const SweepPlan& p, int u, double* alpha,
               double* beta, double* gamma, float* buffer) {
  const LineRunEntry* entries = m.runs[p.axis].entries;
  if (p.blocked)
    SweepBlock(m, p.s, args.codes, args.values, entries, p.lines, p.axis, u, alpha, beta, gamma, buffer);
  else
    SweepLineGroup(m, p.s, args.codes, args.values, entries, p.lines, p.axis, u, alpha, beta, gamma, buffer,
                   p.pairs);
  if (p.clamp)
    ClampLines(m, p.axis, u * p.unitLines, std::min(p.lines, (u + 1) * p.unitLines), p.s.length, p.s.stride,
               args.values, args.codes, args.signConstraint);
}

// Thread t's part of the sweep in a team of `team` threads: each thread
// sweeps a contiguous share of the lines, the same share at every sweep of
// the axis, so that the lines it writes stay in its own cache from one sweep
// to the next (lines handed out as threads come free move from cache to
// cache); what a thread held up by other work leaves is handed over to the
// others. Then, after a barrier (every line is swept before the refreshes
// read them), the refreshes, each ending with a barrier.
void SweepInTeam(ModelState& m, const TransportArgs& args, const SweepPlan& p, int t, int team) {
  // Thread t works in slice t of the line arrays and in field buffer t.
  const long slice = LineSliceDoubles(m.maxAxis);
  double* alpha = args.line[0] + t * slice;
  double* beta = args.line[1] + t * slice;
  double* gamma = args.line[2] + t * slice;
  float* buffer = args.buffer + (size_t)t * (size_t)m.N;
  const LineRunIndex& index = m.runs[p.axis];
  const Share own = p.byCost ? Share{FirstUnitOfThread(index, p.unitLines, p.units, t, team),
                                     FirstUnitOfThread(index, p.unitLines, p.units, t + 1, team)}
                             : ShareOf(p.units, t, team);
  auto body = [&](int begin, int end, bool) {
    for (int u = begin; u < end; ++u) SweepUnit(m, args, p, u, alpha, beta, gamma, buffer);
  };
  if (team > 1 && omp_get_active_level() == 1)  // the only sweep running: the blocks are its own
    HandOverLoop(g_sweepBlocks, t, team, own.begin, own.end, p.sideBySide ? kSideBySidePieces : kSweepPieces, body);
  else
    body(own.begin, own.end, true);
  if (p.refreshCount > 0) TeamBarrier();
  for (int k = 0; k < p.refreshCount; ++k)
    RefreshBoundaryCells(m, p.refreshAxes[k], args.values, args.codes, kWholeTeam);
}

// The sweep, and with `clamp` the clamp of each unit's lines as soon as they
// are written back: a line reads only its own cells (and its nu values, run
// ends and their entries), so no other line of the sweep sees the difference,
// and every cell lies on exactly one line: the field ends as after the sweep
// and a ClampField. Then the refreshes along `refreshAxes`, one after another,
// in the sweep's region.
void SweepAlong(ModelState& m, const TransportArgs& args, int axis, bool clamp, const int* refreshAxes,
                int refreshCount) {
  SweepPlan p;
  PlanSweep(m, args, axis, clamp, refreshAxes, refreshCount, p);
  if (args.innerParallel == 0) {
    for (int u = 0; u < p.units; ++u) SweepUnit(m, args, p, u, args.line[0], args.line[1], args.line[2], args.buffer);
    for (int k = 0; k < refreshCount; ++k)
      RefreshBoundaryCells(m, refreshAxes[k], args.values, args.codes, kAloneThread);
    return;
  }
#pragma omp parallel num_threads(m.ProcessorCount)
  SweepInTeam(m, args, p, omp_get_thread_num(), omp_get_num_threads());
}

// The three sweeps of a transport solve, each with its clamp and refreshes,
// in one parallel region instead of one each: the last refresh of a sweep
// ends with a barrier, so the next sweep finds every line of it done. The
// plans are made first, in the order of the sweeps; a sweep changes nothing
// another's plan reads.
void SweepThreeAxesInOneRegion(ModelState& m, const TransportArgs& args, const int* order) {
  SweepPlan plans[3];
  for (int k = 0; k < 3; ++k) PlanSweep(m, args, order[k], true, kRefreshAfter[order[k]], 2, plans[k]);
#pragma omp parallel num_threads(m.ProcessorCount)
  {
    const int t = omp_get_thread_num(), team = omp_get_num_threads();
    for (int k = 0; k < 3; ++k) SweepInTeam(m, args, plans[k], t, team);
  }
}

}  // namespace

void SelectSweepLanes(int lanes) { g_sweepLanes = lanes; }

int SweepLanesOf() { return InitialSweepLanes(); }

void SweepLines(ModelState& m, const TransportArgs& args, int axis) { SweepAlong(m, args, axis, false); }

void AllocateKeptElimination(ModelState& m) {
  bool freezes = false;
  for (int e = 0; e < std::min(m.TimeN, kScheduleSlots); ++e) freezes = freezes || m.TimeStopBase[e] == 0;
  if (m.NSubst <= 0 || !freezes) return;
  // Without the memory for them the run goes on as it would without a frozen flow's shortcut.
  for (int axis : {kAxisX, kAxisY, kAxisZ}) {
    KeptElimination& k = m.elimination[axis];
    k.cells = static_cast<double*>(std::calloc(3 * (size_t)m.N, sizeof(double)));
    k.groupsKept = static_cast<uint8_t*>(std::calloc((size_t)(LineCount(m, axis) + kGroupLines - 1) / kGroupLines, 1));
    k.key = EliminationKey{};
    if (k.cells == nullptr || k.groupsKept == nullptr) {
      FreeKeptElimination(m);
      return;
    }
  }
}

void FreeKeptElimination(ModelState& m) {
  for (KeptElimination& k : m.elimination) {
    std::free(k.cells);
    std::free(k.groupsKept);
    k = KeptElimination{};
  }
}

void SweepAndClampLines(ModelState& m, const TransportArgs& args, int axis) { SweepAlong(m, args, axis, true); }

namespace {

// The largest float at or below d and the smallest at or above it.
float FloatAtOrBelow(double d) {
  float f = (float)d;
  while ((double)f > d) f = std::nextafter(f, -INFINITY);
  while ((double)std::nextafter(f, INFINITY) <= d) f = std::nextafter(f, INFINITY);
  return f;
}
float FloatAtOrAbove(double d) {
  float f = (float)d;
  while ((double)f < d) f = std::nextafter(f, INFINITY);
  while ((double)std::nextafter(f, -INFINITY) >= d) f = std::nextafter(f, -INFINITY);
  return f;
}

// ClampValue's comparisons made in single precision: for a float f,
// fabs(double(f)) < 1e-20 exactly when fabs(f) < kTinyBound, f > -1e25 when
// f > kLowBound, f < 1e25 when f < kHighBound.
const float kTinyBound = FloatAtOrAbove(1e-20);
const float kLowBound = FloatAtOrBelow(-1e25);
const float kHighBound = FloatAtOrAbove(1e25);

// ClampValue on the '0' cells of [begin, end), sixteen and then four cells at
// a time in SSE2 registers (the same comparisons, so the same bytes); a cell
// is stored only when it changes.
void ClampRange(float* values, const uint8_t* codes, long begin, long end, uint8_t signConstraint) {
  const __m128 tiny = _mm_set1_ps(kTinyBound), low = _mm_set1_ps(kLowBound), high = _mm_set1_ps(kHighBound);
  const __m128 zero = _mm_setzero_ps();
  const __m128i magnitudeBits = _mm_set1_epi32(0x7FFFFFFF), solved = _mm_set1_epi8('0');
  // The lanes of four values the clamp changes: tiny other than +0, and the
  // sign the constraint removes.
  auto changes = [&](const float* at) {
    const __m128 v = _mm_loadu_ps(at);
    const __m128i bits = _mm_castps_si128(v);
    const __m128 magnitude = _mm_castsi128_ps(_mm_and_si128(bits, magnitudeBits));
    __m128 change = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(bits, _mm_setzero_si128())),
                                  _mm_cmplt_ps(magnitude, tiny));
    if (signConstraint == 1) change = _mm_or_ps(change, _mm_and_ps(_mm_cmpgt_ps(v, low), _mm_cmplt_ps(v, zero)));
    if (signConstraint == 2) change = _mm_or_ps(change, _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_cmplt_ps(v, high)));
    return _mm_castps_si128(change);
  };
  long i = begin;
  for (; i + 16 <= end; i += 16) {
    const __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)), solved);
    const __m128i lanes = _mm_packs_epi16(_mm_packs_epi32(changes(values + i), changes(values + i + 4)),
                                          _mm_packs_epi32(changes(values + i + 8), changes(values + i + 12)));
    for (unsigned hit = (unsigned)_mm_movemask_epi8(_mm_and_si128(lanes, c)); hit != 0; hit &= hit - 1)
      values[i + __builtin_ctz(hit)] = 0.0f;
  }
  // Four at a time (the cells of four lines side by side at one position).
  for (; i + 4 <= end; i += 4) {
    int code;
    std::memcpy(&code, codes + i, 4);
    const __m128i c = _mm_cmpeq_epi8(_mm_cvtsi32_si128(code), solved);
    const __m128i lanes =
        _mm_packs_epi16(_mm_packs_epi32(changes(values + i), _mm_setzero_si128()), _mm_setzero_si128());
    for (unsigned hit = (unsigned)_mm_movemask_epi8(_mm_and_si128(lanes, c)) & 0xFu; hit != 0; hit &= hit - 1)
      values[i + __builtin_ctz(hit)] = 0.0f;
  }
  for (; i < end; ++i)
    if (codes[i] == '0') ClampValue(values[i], signConstraint);
}

}  // namespace

void ClampField(ModelState& m, float* values, const uint8_t* codes, uint8_t signConstraint, int parallel) {
  const long nx = m.NX;
  ShareLoop(m.NZ * m.NY, parallel, m.ProcessorCount,
            [&](int begin, int end) { ClampRange(values, codes, begin * nx, end * nx, signConstraint); });
}

void ClearMarkers(ModelState& m, float* values, const uint8_t* codes, int parallel) {
  ForEachSolvedCell(m, codes, parallel, [&](long i) {
    if (values[i] == kMarkerValue) values[i] = 0.0f;
  });
}

int PointImplicitUpdate(ModelState& m, const TransportArgs& args, int) {
  const double tau = args.tau;
  float* phi = args.values;
  const float* sc = args.source;
  const float* sp = args.implicitSource;
  ForEachSolvedCell(m, args.codes, args.innerParallel, [&](long i) {
    const double source = sc ? (double)sc[i] : 0.0;
    const double sink = sp ? (double)sp[i] : 0.0;
    phi[i] = (float)((source * tau + phi[i]) / (1 - sink * tau));
  });
  return 1;
}
