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
#include "flow/transport.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "geometry/boundary_values.h"
#include "flow/pressure.h"
#include "flow/solved_cells.h"
#include "flow/turbulent_viscosity.h"
#include "geometry/run_ends.h"
#include "model/parallel.h"
#include "model/work_sharing.h"

namespace {


// Everything one sweep along one axis reads, gathered once per sweep.
struct Sweep {
  int axis;
  int length;   // cells per line L
  long stride;  // storage distance of neighbouring cells of a line
  uint8_t minusCode, plusCode;
  const float* metric;     // LineMetric of the axis
  const float* facePlus;   // plus-face velocity / hloc
  const float* faceMinus;  // minus-face velocity / hloc
  double tau, tauThird, diffusivity, halfSigma;
  const float* nu;
  const float* values;  // field before the sweep
  float* out;           // field-size buffer receiving the solution
  const float* source;
  const float* implicitSource;
  float* const* special;
};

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
  const double r = s.tau / hloc / hloc;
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
// before the run and is closed by the code of the cell after it.
void SolveBoundedRun(const ModelState& m, const Sweep& s, const uint8_t* codes, long base, LineRun run,
                     double* alpha, double* beta) {
  const int L = s.length;
  const int n = run.last >= run.first ? run.last - run.first + 1 : run.last - run.first + 1 + L;
  const long before = base + (long)((run.first - 1 + L) % L) * s.stride;
  const long after = base + (long)((run.last + 1) % L) * s.stride;
  const EndKind kindBefore = KindOf(EndCode(m, codes, s.minusCode, before));
  const EndKind kindAfter = KindOf(EndCode(m, codes, s.plusCode, after));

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
    beta[1] = LoadValue(LookupSpecialValue(s.special, s.minusCode, const_cast<float*>(s.values + before)));
  }

  int pos = run.first;
  long prev = before;
  for (int j = 1; j <= n; ++j) {
    const int nextPos = pos + 1 == L ? 0 : pos + 1;
    const long i = base + (long)pos * s.stride;
    const long next = base + (long)nextPos * s.stride;
    const CellEquation e = Equation(s, pos, i, prev, next);
    const double q = e.d - alpha[j] * e.aPrev;
    alpha[j + 1] = e.aNext / q;
    beta[j + 1] = (beta[j] * e.aPrev + e.b) / q;
    prev = i;
    pos = nextPos;
  }

  float* afterRef = LookupSpecialValue(s.special, s.plusCode, s.out + after);
  float phi;
  if (kindAfter == kZeroGradient) {
    phi = (float)(beta[n + 1] / (1 - alpha[n + 1]));
    StoreValue(afterRef, phi);
  } else if (kindAfter == kHalfValue) {
    // Straight line through the last two cells of the run.
    phi = (float)(((2 - alpha[n]) * beta[n + 1] - beta[n]) / ((alpha[n] - 2) * alpha[n + 1] + 1));
    StoreValue(afterRef, phi);
  } else {
    // Fixed and unlisted codes keep the stored value; the buffer already holds it.
    phi = LoadValue(afterRef);
  }
  // The value just written is used directly rather than read back, so that a
  // cell tied to the shared sink value does not see another line's write.
  // Cell j sits at line position (first - 1 + j) mod L; cell n at `last`.
  int p = run.last;
  for (int j = n; j >= 1; --j) {
    phi = (float)(alpha[j + 1] * phi + beta[j + 1]);
    s.out[base + (long)p * s.stride] = phi;
    p = p == 0 ? L - 1 : p - 1;
  }
  StoreValue(LookupSpecialValue(s.special, s.minusCode, s.out + before), (float)(alpha[1] * phi + beta[1]));
}

// A line fluid throughout, closed on itself: the cyclic tridiagonal system is
// eliminated towards the last cell, phi_k = alpha_(k+1)*phi_(k+1) +
// beta_(k+1) + gamma_(k+1)*phi_(L-1), and the last row closes it.
void SolveWholeLine(const Sweep& s, long base, double* alpha, double* beta, double* gamma) {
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
  s.out[last] = phiLast;
  float phi = phiLast;
  for (int k = L - 2; k >= 0; --k) {
    phi = (float)(beta[k + 1] + alpha[k + 1] * phi + gamma[k + 1] * phiLast);
    s.out[base + (long)k * s.stride] = phi;
  }
}

// Copies a field row by row inside an enclosing parallel region.
void CopyRows(const ModelState& m, const float* from, float* to) {
  const int rows = m.NZ * m.NY;
  const size_t rowBytes = (size_t)m.NX * sizeof(float);
#pragma omp for schedule(static)
  for (int row = 0; row < rows; ++row) std::memcpy(to + (long)row * m.NX, from + (long)row * m.NX, rowBytes);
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
};
constexpr TeamHook kTeamHooks[] = {
    {SolvePressure, SolvePressureAndClamp},
    {CopyTurbulentViscosity, nullptr},
    {PointImplicitUpdate, nullptr},
};

const TeamHook* FindTeamHook(SolverHook hook) {
  for (const TeamHook& t : kTeamHooks)
    if (t.hook == hook) return &t;
  return nullptr;
}

// Calls the hook with iterations 1, 2, ... until it reports completion;
// every call is followed by the clamp and the boundary refresh.
void HookLoop(ModelState& m, const TransportArgs& args, SolverHook hook, SolverHook withClamp) {
  int result = 0;
  for (int n = 1; result == 0; ++n) {
    if (withClamp != nullptr) {
      result = withClamp(m, args, n);
    } else {
      result = hook(m, args, n);
      ClampField(m, args.values, args.codes, args.signConstraint, args.innerParallel);
    }
    RefreshBoundaryCells(m, kAxisY, args.values, args.codes, args.innerParallel);
    RefreshBoundaryCells(m, kAxisZ, args.values, args.codes, args.innerParallel);
    RefreshBoundaryCells(m, kAxisX, args.values, args.codes, args.innerParallel);
  }
  ClearMarkers(m, args.values, args.codes, args.innerParallel);
}

// The hook loop of a team hook runs in one parallel region, with barriers
// between its phases instead of a region per phase.
void RunHookLoop(ModelState& m, const TransportArgs& args, SolverHook hook) {
  const TeamHook* team = FindTeamHook(hook);
  SolverHook withClamp = team != nullptr ? team->withClamp : nullptr;
  if (team != nullptr && args.innerParallel == kOwnRegion && m.ProcessorCount > 1) {
    TransportArgs shared = args;
    shared.innerParallel = kWholeTeam;
#pragma omp parallel num_threads(std::min(m.ProcessorCount, kMaxTeamThreads))
    HookLoop(m, shared, hook, withClamp);
    return;
  }
  HookLoop(m, args, hook, withClamp);
}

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
  for (int k = 0; k < 3; ++k) {
    const int axis = order[k];
    SweepLines(m, args, axis);
    ClampField(m, args.values, args.codes, args.signConstraint, args.innerParallel);
    RefreshBoundaryCells(m, kRefreshAfter[axis][0], args.values, args.codes, args.innerParallel);
    RefreshBoundaryCells(m, kRefreshAfter[axis][1], args.values, args.codes, args.innerParallel);
  }
}

void SweepLines(ModelState& m, const TransportArgs& args, int axis) {
  Sweep s;
  s.axis = axis;
  s.length = LineLength(m, axis);
  s.stride = LineStride(m, axis);
  s.minusCode = kMinusCode[axis];
  s.plusCode = kPlusCode[axis];
  s.metric = m.axis[axis].metric;
  s.facePlus = m.face[axis];
  s.faceMinus = m.face[3 + axis];
  s.tau = m.TAU;
  s.tauThird = m.TAU / 3;
  s.diffusivity = args.diffusivity;
  s.halfSigma = 0.5 * (double)args.turbulentFactor;
  s.nu = args.nu;
  s.values = args.values;
  s.out = args.buffer;
  s.source = args.source;
  s.implicitSource = args.implicitSource;
  s.special = m.live.special;

  const int lines = LineCount(m, axis);
  const int threads = m.ProcessorCount;
  const int chunk = LoopChunk(lines, threads);
  const long slice = m.maxAxis + 2;
  const bool parallel = args.innerParallel != 0;
  const LineRunEntry* entries = m.runs[axis].entries;
#pragma omp parallel num_threads(threads) if (parallel)
  {
    CopyRows(m, args.values, args.buffer);
    // With innerParallel 0 the caller's arrays already are its own slice.
    const long offset = parallel ? omp_get_thread_num() * slice : 0;
    double* alpha = args.line[0] + offset;
    double* beta = args.line[1] + offset;
    double* gamma = args.line[2] + offset;
#pragma omp for schedule(dynamic, chunk)
    for (int line = 0; line < lines; ++line) {
      const LineRunEntry& entry = entries[line];
      const long base = LineBase(m, axis, line);
      for (int r = 0; r < entry.runCount; ++r) {
        const LineRun run = entry.runs[r];
        if (run.first < 0 || run.last < 0)
          SolveWholeLine(s, base, alpha, beta, gamma);
        else
          SolveBoundedRun(m, s, args.codes, base, run, alpha, beta);
      }
    }
    CopyRows(m, args.buffer, args.values);
  }
}

void ClampField(ModelState& m, float* values, const uint8_t* codes, uint8_t signConstraint, int parallel) {
  // Magnitudes of 1e25 and more are special-value references and stay as they are.
  ForEachSolvedCell(m, codes, parallel, [&](long i) {
    const double v = values[i];
    if (std::fabs(v) < 1e-20)
      values[i] = 0.0f;
    else if (signConstraint == 1 && v > -1e25 && v < 0)
      values[i] = 0.0f;
    else if (signConstraint == 2 && v > 0 && v < 1e25)
      values[i] = 0.0f;
  });
}

void ClearMarkers(ModelState& m, float* values, const uint8_t* codes, int parallel) {
  ForEachSolvedCell(m, codes, parallel, [&](long i) {
    if (values[i] == kMarkerValue) values[i] = 0.0f;
  });
}

int PointImplicitUpdate(ModelState& m, const TransportArgs& args, int) {
  const double tau = m.TAU;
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
