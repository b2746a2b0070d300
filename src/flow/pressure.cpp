// Pressure: the elliptic equation
//
//   lap(p) - Sp*p = Sc
//
// on the cells whose p code is '0', with the seven-point stencil of the
// non-uniform grid (per axis the neighbour weights 2/((hm+h0)*hm) and
// 2/((hm+h0)*h0), diagonal 2/(hm*h0)), periodic in every axis, boundary
// neighbours read through the special-value lookup. Red-black successive
// over-relaxation: one call is one iteration, a red pass (x+y+z even) then a
// black pass. The factor of iteration I follows the Chebyshev-type sequence
//   omega_1 = 1, omega_2 = 2(P-2)/(3P-4), omega_I = (omega*P-4)/(omega*P+P-4),
// which tends to 2/(1+sqrt(1-P)); P, an estimate of the squared spectral
// radius, is found once per ring slot by counting the iterations that trial
// solves of a synthetic problem need with different fixed factors.
#include "flow/pressure.h"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "flow/field_table.h"
#include "geometry/boundary_values.h"
#include "geometry/run_ends.h"
#include "model/parallel.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxPressureThreads = 256;   // entries of the per-thread maximum arrays
constexpr double kNormalTolerance = 1e-4;  // converged: largest change <= this * largest value
constexpr double kTrialTolerance = 0.01;   // the same for the tuning trials
constexpr double kTinyMagnitude = 1e-8;    // a largest value below this is taken as 1
constexpr long kNoCount = 100000;          // best trial count before any trial, and after a reversal
constexpr double kFirstSearchStep = 0.1;   // factor step of the rising search
constexpr double kLastSearchStep = 0.01;   // smaller steps end the search
constexpr double kLargestFactor = 1.99;    // tuned factors are limited to [1, kLargestFactor]
constexpr double kTrialSinkFactor = 0.01;  // trial sink coefficient per unit of the wave

// One red-black iteration: what is solved and how.
struct Iteration {
  float* values;          // the field solved for
  const uint8_t* codes;   // p's code map; '0' cells are updated
  const float* source;    // normal mode: Sc or nullptr
  const float* sink;      // normal mode: Sp or nullptr
  bool trial;             // trial mode: synthetic wave source instead of Sc
  bool trialSink;         // trial mode: the real problem has an Sp
  const double* waveCos;  // trial mode: cos(12*pi*x/NX) per x
  const double* twoOverPx;  // 2/(hm*h0) of the x axis per x, the x part of the diagonal
  double omega;
  double tolerance;
};

// Largest |old value| and |change| met by each thread in one iteration.
struct Maxima {
  double value[kMaxPressureThreads];
  double change[kMaxPressureThreads];
};

inline double Neighbour(float* const* special, int d, float* cell) {
  return LoadValue(LookupSpecialValue(special, d, cell));
}

// NaN never raises a maximum, so non-finite cells cannot keep a solve from ending.
inline void Raise(double& maximum, double v) {
  if (v > maximum) maximum = v;
}

// A plain neighbour value: no special-value reference and not the marker, so
// that the lookup would return the cell itself.
inline bool Plain(float v) { return std::fabs(v) < 1e25f && v != kMarkerValue; }

// Updates the cells of one colour (0 red, 1 black) in row = z*NY + y.
//
// Cells are taken two at a time (x and x+2, which never read each other)
// when both are solved and all twelve neighbours are plain values; the two
// updates then run side by side in the two lanes of an SSE2 register with
// exactly the operations, in the same order, of the one-cell update, so the
// results are the same bytes. Everything else takes the one-cell path.
void RelaxRow(const ModelState& m, const Iteration& it, int row, int colour, double& maxValue,
              double& maxChange) {
  const int NX = m.NX, NY = m.NY, NZ = m.NZ;
  const int z = row / NY, y = row % NY;
  const int ym = y == 0 ? NY - 1 : y - 1, yp = y + 1 == NY ? 0 : y + 1;
  const int zm = z == 0 ? NZ - 1 : z - 1, zp = z + 1 == NZ ? 0 : z + 1;
  const float* hx = m.axis[kAxisX].step;
  const float* hy = m.axis[kAxisY].step;
  const float* hz = m.axis[kAxisZ].step;
  const float* sx = m.axis[kAxisX].stepSum;
  const float* sy = m.axis[kAxisY].stepSum;
  const float* sz = m.axis[kAxisZ].stepSum;
  const float* py = m.axis[kAxisY].stepProduct;
  float* const* special = m.live.special;
  float* p = it.values;
  const long rowBase = (long)row * NX;
  const long rowYm = ((long)z * NY + ym) * NX, rowYp = ((long)z * NY + yp) * NX;
  const long rowZm = ((long)zm * NY + y) * NX, rowZp = ((long)zp * NY + y) * NX;
  const double omega = it.omega;
  const double wave = it.trial ? std::sin(12 * kPi * row / ((double)NZ * NY)) : 0.0;
  // The diagonal 2/Py[y] + 2/Px[x] + 2/(hz[z]*hz[z-1]), its row parts taken once per row.
  const double twoOverPy = 2 / (double)py[y];
  const double twoOverHz = 2 / ((double)hz[z] * hz[zm]);

  // Source and sink of cell x.
  auto sourceAndSink = [&](int x, long i, double& H, double& Y) {
    if (it.trial) {
      const double w = wave * it.waveCos[x];
      H = -w;
      Y = it.trialSink ? kTrialSinkFactor * w : 0.0;
    } else {
      H = it.source ? (double)it.source[i] : 0.0;
      Y = it.sink ? (double)it.sink[i] : 0.0;
    }
  };

  // The one-cell update.
  auto relaxCell = [&](int x) {
    const long i = rowBase + x;
    double F = p[i], G;
    if (p[i] == kMarkerValue) {
      F = 0.0;
      G = 0.0;
    } else {
      const int xm = x == 0 ? NX - 1 : x - 1, xp = x + 1 == NX ? 0 : x + 1;
      const double pxPlus = Neighbour(special, kXPlus, p + rowBase + xp);
      const double pxMinus = Neighbour(special, kXMinus, p + rowBase + xm);
      const double pyPlus = Neighbour(special, kYPlus, p + rowYp + x);
      const double pyMinus = Neighbour(special, kYMinus, p + rowYm + x);
      const double pzPlus = Neighbour(special, kZPlus, p + rowZp + x);
      const double pzMinus = Neighbour(special, kZMinus, p + rowZm + x);
      double H, Y;
      sourceAndSink(x, i, H, Y);
      const double T = (pyMinus / hy[ym] + pyPlus / hy[y]) * 2 / sy[y] +
                       (pxMinus / hx[xm] + pxPlus / hx[x]) * 2 / sx[x] +
                       (pzMinus / hz[zm] + pzPlus / hz[z]) * 2 / sz[z];
      const double Dg = (twoOverPy + it.twoOverPx[x]) + twoOverHz;
      G = omega * (T - H) / (Dg + Y) + (1 - omega) * F;
    }
    Raise(maxValue, std::fabs(F));
    Raise(maxChange, std::fabs(G - F));
    p[i] = (float)G;
  };

  // Both cells of a pair can take the two-lane update.
  auto pairIsPlain = [&](int x) {
    const long a = rowBase + x, b = a + 2;
    if (it.codes[a] != '0' || it.codes[b] != '0') return false;
    if (!Plain(p[a]) || !Plain(p[b])) return false;
    const int xm = x == 0 ? NX - 1 : x - 1;
    return Plain(p[rowBase + xm]) && Plain(p[a + 1]) && Plain(p[b + 1 == rowBase + NX ? rowBase : b + 1]) &&
           Plain(p[rowYp + x]) && Plain(p[rowYp + x + 2]) && Plain(p[rowYm + x]) && Plain(p[rowYm + x + 2]) &&
           Plain(p[rowZp + x]) && Plain(p[rowZp + x + 2]) && Plain(p[rowZm + x]) && Plain(p[rowZm + x + 2]);
  };

  const __m128d two = _mm_set1_pd(2.0);
  const __m128d hyM = _mm_set1_pd((double)hy[ym]), hyP = _mm_set1_pd((double)hy[y]), syR = _mm_set1_pd((double)sy[y]);
  const __m128d hzM = _mm_set1_pd((double)hz[zm]), hzP = _mm_set1_pd((double)hz[z]), szR = _mm_set1_pd((double)sz[z]);
  const __m128d rowDiag = _mm_set1_pd(twoOverPy), hzDiag = _mm_set1_pd(twoOverHz);
  const __m128d om = _mm_set1_pd(omega), oneMinusOm = _mm_set1_pd(1 - omega);
  // On very short rows a pair could read itself across the x wrap.
  const bool pairs = NX >= 6;

  int x = (z + y + colour) % 2;
  while (x < NX) {
    if (pairs && x + 2 < NX && pairIsPlain(x)) {
      const long a = rowBase + x, b = a + 2;
      const int xm = x == 0 ? NX - 1 : x - 1;
      const int xp2 = x + 3 == NX ? 0 : x + 3;
      const __m128d F = _mm_set_pd((double)p[b], (double)p[a]);
      const __m128d pxPlus = _mm_set_pd((double)p[rowBase + xp2], (double)p[a + 1]);
      const __m128d pxMinus = _mm_set_pd((double)p[a + 1], (double)p[rowBase + xm]);
      const __m128d pyPlus = _mm_set_pd((double)p[rowYp + x + 2], (double)p[rowYp + x]);
      const __m128d pyMinus = _mm_set_pd((double)p[rowYm + x + 2], (double)p[rowYm + x]);
      const __m128d pzPlus = _mm_set_pd((double)p[rowZp + x + 2], (double)p[rowZp + x]);
      const __m128d pzMinus = _mm_set_pd((double)p[rowZm + x + 2], (double)p[rowZm + x]);
      const __m128d hxM = _mm_set_pd((double)hx[x + 1], (double)hx[xm]);
      const __m128d hxP = _mm_set_pd((double)hx[x + 2], (double)hx[x]);
      const __m128d sxR = _mm_set_pd((double)sx[x + 2], (double)sx[x]);
      const __m128d colDiag = _mm_set_pd(it.twoOverPx[x + 2], it.twoOverPx[x]);
      double Ha, Ya, Hb, Yb;
      sourceAndSink(x, a, Ha, Ya);
      sourceAndSink(x + 2, b, Hb, Yb);
      const __m128d H = _mm_set_pd(Hb, Ha), Y = _mm_set_pd(Yb, Ya);
      const __m128d ty = _mm_div_pd(_mm_mul_pd(_mm_add_pd(_mm_div_pd(pyMinus, hyM), _mm_div_pd(pyPlus, hyP)), two), syR);
      const __m128d tx = _mm_div_pd(_mm_mul_pd(_mm_add_pd(_mm_div_pd(pxMinus, hxM), _mm_div_pd(pxPlus, hxP)), two), sxR);
      const __m128d tz = _mm_div_pd(_mm_mul_pd(_mm_add_pd(_mm_div_pd(pzMinus, hzM), _mm_div_pd(pzPlus, hzP)), two), szR);
      const __m128d T = _mm_add_pd(_mm_add_pd(ty, tx), tz);
      const __m128d Dg = _mm_add_pd(_mm_add_pd(rowDiag, colDiag), hzDiag);
      const __m128d G = _mm_add_pd(_mm_div_pd(_mm_mul_pd(om, _mm_sub_pd(T, H)), _mm_add_pd(Dg, Y)),
                                   _mm_mul_pd(oneMinusOm, F));
      double f[2], g[2];
      _mm_storeu_pd(f, F);
      _mm_storeu_pd(g, G);
      for (int lane = 0; lane < 2; ++lane) {
        Raise(maxValue, std::fabs(f[lane]));
        Raise(maxChange, std::fabs(g[lane] - f[lane]));
      }
      p[a] = (float)g[0];
      p[b] = (float)g[1];
      x += 4;
      continue;
    }
    if (it.codes[rowBase + x] == '0') relaxCell(x);
    x += 2;
  }
}

// Within a pass a cell reads only cells of the other colour, except across
// the periodic wrap of an axis with an odd number of cells: there the rows
// y = 0 and y = NY-1 (or z = 0 and z = NZ-1) hold cells of the same colour
// that read each other. Those last rows are left out of the parallel part and
// updated afterwards on one thread in row order, so every cell sees the same
// neighbour values whatever the number of threads. The x wrap lies inside a
// row, which one thread updates in x order.
inline bool DeferredRow(const ModelState& m, int row) {
  const int y = row % m.NY, z = row / m.NY;
  return (m.NY % 2 == 1 && m.NY > 1 && y == m.NY - 1) || (m.NZ % 2 == 1 && m.NZ > 1 && z == m.NZ - 1);
}

void RelaxPass(const ModelState& m, const Iteration& it, int colour, Maxima& maxima, int threads,
               bool parallel) {
  const int rows = m.NZ * m.NY;
  const int chunk = LoopChunk(rows, threads);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (parallel)
  for (int row = 0; row < rows; ++row) {
    if (DeferredRow(m, row)) continue;
    const int t = parallel ? omp_get_thread_num() : 0;
    RelaxRow(m, it, row, colour, maxima.value[t], maxima.change[t]);
  }
  for (int row = 0; row < rows; ++row)
    if (DeferredRow(m, row)) RelaxRow(m, it, row, colour, maxima.value[0], maxima.change[0]);
}

// One iteration (red pass, black pass); true when converged.
bool Iterate(const ModelState& m, const Iteration& it, bool parallel) {
  const int threads = std::min(m.ProcessorCount, kMaxPressureThreads);
  Maxima maxima;
  for (int t = 0; t < threads; ++t) maxima.value[t] = maxima.change[t] = 0.0;
  RelaxPass(m, it, 0, maxima, threads, parallel);
  RelaxPass(m, it, 1, maxima, threads, parallel);
  double A = 0.0, B = 0.0;
  for (int t = 0; t < threads; ++t) {
    Raise(A, maxima.value[t]);
    Raise(B, maxima.change[t]);
  }
  if (A < kTinyMagnitude) A = 1.0;
  return B / A <= it.tolerance;
}

// The x part 2/Px[x] of the diagonal, once per call, into a scratch line array.
const double* DiagonalX(const ModelState& m, double* scratch) {
  const float* px = m.axis[kAxisX].stepProduct;
  for (int x = 0; x < m.NX; ++x) scratch[x] = 2 / (double)px[x];
  return scratch;
}

// A trial solve of the synthetic problem in the cleared scratch buffer.
struct Trial {
  ModelState* m;
  Iteration it;
  bool parallel;
};

long CountTrialIterations(void* context, double omega) {
  Trial& trial = *static_cast<Trial*>(context);
  ModelState& m = *trial.m;
  trial.it.omega = omega;
  float* buffer = trial.it.values;
  for (long i = 0; i < m.N; ++i) buffer[i] = 0.0f;
  long count = 0;
  bool converged;
  do {
    converged = Iterate(m, trial.it, trial.parallel);
    RefreshBoundaryCells(m, kAxisY, buffer, trial.it.codes, trial.parallel);
    RefreshBoundaryCells(m, kAxisZ, buffer, trial.it.codes, trial.parallel);
    RefreshBoundaryCells(m, kAxisX, buffer, trial.it.codes, trial.parallel);
    ++count;
  } while (!converged);
  return count;
}

// Finds P for one ring slot and leaves the slot's factor at 1.
void TuneSlot(ModelState& m, const TransportArgs& args, int slot) {
  // The wave's x factor once per run, in the first line array (scratch only).
  double* waveCos = args.line[0];
  for (int x = 0; x < m.NX; ++x) waveCos[x] = std::cos(12 * kPi * x / m.NX);
  Trial trial;
  trial.m = &m;
  trial.it = {args.buffer, args.codes, nullptr, nullptr, true, args.implicitSource != nullptr,
              waveCos, DiagonalX(m, args.line[1]), 1.0, kTrialTolerance};
  trial.parallel = args.innerParallel != 0;
  const double W = SearchRelaxationFactor(CountTrialIterations, &trial);
  m.ringP[slot] = SpectralEstimate(W);
  m.ringOmega[slot] = 1.0;
}

}  // namespace

double RelaxationFactor(double P, int iteration, double previous) {
  if (iteration <= 1) return 1.0;
  if (iteration == 2) return 2 * (P - 2) / (3 * P - 4);
  return (previous * P - 4) / (previous * P + P - 4);
}

double SearchRelaxationFactor(TrialCountFn trial, void* context) {
  double best = 1.0, step = kFirstSearchStep, omega = 1.0;
  long bestCount = kNoCount;
  for (;;) {
    const long count = trial(context, omega);
    if (count <= bestCount) {
      bestCount = count;
      best = omega;
    } else {
      // Worse than the best so far: turn back with a ten times smaller step.
      bestCount = kNoCount;
      step = -0.1 * step;
    }
    omega += step;
    if (omega < 1 || omega >= 2 || std::fabs(step) < kLastSearchStep) break;
  }
  return std::clamp(best, 1.0, kLargestFactor);
}

double SpectralEstimate(double W) {
  const double r = 2 / W - 1;
  return 1 - r * r;
}

int SolvePressure(ModelState& m, const TransportArgs& args, int iteration) {
  const int R = std::clamp(m.ringSlots, 1, kMaxRingSlots);
  if (m.ringSlot < 0) {
    for (int s = 0; s < R; ++s) m.ringP[s] = m.ringOmega[s] = -1.0;
    m.ringSlot = R - 1;
  }
  if (iteration == 1) m.ringSlot = (m.ringSlot + 1) % R;
  const int slot = m.ringSlot % R;
  if (m.ringP[slot] >= 0)
    m.ringOmega[slot] = RelaxationFactor(m.ringP[slot], iteration, m.ringOmega[slot]);
  else if (m.ringOmega[slot] < 0)
    TuneSlot(m, args, slot);
  const Iteration it = {args.values, args.codes, args.source, args.implicitSource, false, false, nullptr,
                        DiagonalX(m, args.line[1]), m.ringOmega[slot], kNormalTolerance};
  return Iterate(m, it, args.innerParallel != 0) ? 1 : 0;
}
