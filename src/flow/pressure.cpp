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

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "flow/field_table.h"
#include "geometry/boundary_values.h"
#include "geometry/run_ends.h"
#include "model/paced_blocks.h"
#include "model/support.h"
#include "model/work_sharing.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxPressureThreads = kMaxTeamThreads;  // entries of the per-thread maximum arrays
constexpr double kNormalTolerance = 1e-4;  // converged: largest change <= this * largest value
constexpr double kTrialTolerance = 0.01;   // the same for the tuning trials
constexpr double kTinyMagnitude = 1e-8;    // a largest value below this is taken as 1
constexpr long kNoCount = 100000;          // best trial count before any trial, and after a reversal
constexpr double kFirstSearchStep = 0.1;   // factor step of the rising search
constexpr double kLastSearchStep = 0.01;   // smaller steps end the search
constexpr double kLargestFactor = 1.99;    // tuned factors are limited to [1, kLargestFactor]
constexpr double kTrialSinkFactor = 0.01;  // trial sink coefficient per unit of the wave

// The iteration limit of one solve and of one tuning trial. Relaxation
// without over-relaxation needs of the order of L^2 iterations on an axis of
// L cells (the slowest mode falls by about pi^2/L^2 per iteration), the tuned
// factor far fewer (about 15*L on a box of metre cells). The limit is
//   max(50000, 20 * (NX^2 + NY^2 + NZ^2)),
// so only a solve that cannot converge (a non-fluid cell solved as '0', for
// example) reaches it.
long IterationLimit(const ModelState& m) {
  const long squares = (long)m.NX * m.NX + (long)m.NY * m.NY + (long)m.NZ * m.NZ;
  return std::max(50000L, 20 * squares);
}

// The threads that run one iteration: a team of an enclosing region (each
// thread takes its block of rows, barriers between the phases) or one thread.
struct Team {
  int thread;   // this thread's number in the team
  int threads;  // threads of the team
  bool shared;  // several threads: barriers between phases
  int sharing;  // the WorkSharing of the refreshes and of the clearing
};

inline void Barrier(const Team& team) {
  if (team.shared) TeamBarrier();
}

// One red-black iteration: what is solved and how.
struct Iteration {
  float* values;          // the field solved for
  const uint8_t* codes;   // p's code map; '0' cells are updated
  const float* source;    // normal mode: Sc or nullptr
  const float* sink;      // normal mode: Sp or nullptr
  bool trial;             // trial mode: synthetic wave source instead of Sc
  bool trialSink;         // trial mode: the real problem has an Sp
  const double* waveCos;  // trial mode: cos(12*pi*x/NX) per x
  const double* twoOverPx;  // 2/(hm*h0) of the x axis, the x part of the diagonal, by parity (DiagonalX)
  const double* twoOverPy;  // 2/(hm*h0) of the y axis by y, the y part of the diagonal
  double omega;
  double tolerance;
  bool xPowersOfTwo;      // every step and step sum of the x axis is a power of two
  bool xEqualSteps;       // besides, all x steps are equal (so are the sums and the diagonal parts)
  double wx;              // then the weight of either x neighbour: (1/hx)*2*(1/sx), a power of two
  bool yEqualSteps;       // all y steps are equal, so are their sums, and all are powers of two
  double hy, sy, wy;      // then the step, the sum and the weight (1/hy)*2*(1/sy) of every y
  int signConstraint;     // of the field, for the clamp test of the stored values
  bool foldRefresh;       // each relaxed row refreshes the boundary cells its cells feed (RefreshFollowsRows)
};

// The largest values of one thread, and whether it stored a value the clamp would change.
struct Found {
  double value = 0.0, change = 0.0;
  bool clampable = false;
  // The AVX-512 rows' largest values lane by lane, carried from row to row
  // and taken into value and change at the end of the iteration (LanesInto).
  alignas(64) double laneValue[8] = {}, laneChange[8] = {};
};

// The path of the passes: eight cells in the lanes of AVX-512 registers, four
// in AVX2 lanes, two in SSE2 lanes, or every cell alone. All give the same bytes.
int InitialPath() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2"))
    return kPressureAvx512;
  return __builtin_cpu_supports("avx2") ? kPressureAvx2 : kPressureSse2;
}
int g_path = InitialPath();

inline int Path() { return g_path; }

inline double Neighbour(float* const* special, int d, float* cell) {
  return LoadValue(LookupSpecialValue(special, d, cell));
}

// NaN never raises a maximum, so non-finite cells cannot keep a solve from ending.
inline void Raise(double& maximum, double v) {
  if (v > maximum) maximum = v;
}

// A divisor whose reciprocal is exact: division by it and multiplication by
// its reciprocal give the same correctly rounded result.
inline bool PowerOfTwo(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  const uint64_t exponent = bits >> 52;  // with the sign bit: positive numbers only
  return (bits & 0x000FFFFFFFFFFFFFULL) == 0 && exponent > 0 && exponent < 0x7FF;
}

// 1/d of a power of two d (a normal double): its exponent negated, exactly.
inline double ExactReciprocal(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  bits = 0x7FE0000000000000ULL - bits;
  std::memcpy(&d, &bits, 8);
  return d;
}

// The bounds of the clamp's test as FloatBitsAtLeast gives them.
const uint32_t kTinyFloatBits = FloatBitsAtLeast(1e-20), kHugeFloatBits = FloatBitsAtLeast(1e25);

// The clamp of ClampField would change the stored value v of a '0' cell.
inline bool Clampable(float stored, int signConstraint) {
  const double v = stored;
  if (std::fabs(v) < 1e-20) return !(v == 0 && !std::signbit(v));  // +0 stays +0
  if (signConstraint == 1) return v > -1e25 && v < 0;
  if (signConstraint == 2) return v > 0 && v < 1e25;
  return false;
}

// Position of x in the x tables stored by parity (even x first, then odd x),
// so that the four cells of one colour in a vector block read adjacent entries.
inline int ByParity(int NX, int x) { return (x & 1) * ((NX + 1) / 2) + (x >> 1); }

// The divisors of a row, which choose the arithmetic of its vector blocks:
//   kAnyDivisors    divisions where a divisor is not a power of two;
//   kExactDivisors  every divisor a power of two: multiplications by the exact reciprocals;
//   kExactEqualSteps  besides, the x axis has equal steps and so have the row's
//                   two y and two z steps: each axis's term (a*r + c*r)*2*rs is
//                   formed as (a + c)*(r*2*rs), and the diagonal is one number of
//                   the row. Every factor is a power of two, so the products are
//                   exact and the one rounding, of the sum, gives the same bytes
//                   (no double here comes near the limits of the exponent: the
//                   values are floats).
enum Divisors { kAnyDivisors, kExactDivisors, kExactEqualSteps };

// What every cell of row = z*NY + y shares.
struct Row {
  int NX = 0, y = 0, z = -1, ym = 0, zm = 0;  // z = -1: the parts of z not set yet
  long base, yMinus, yPlus, zMinus, zPlus;  // storage index of x = 0 of the row and of its neighbour rows
  long zMinusOffset, zPlusOffset;           // zMinus - base and zPlus - base
  double wave;                              // trial mode: sin(12*pi*row/(NZ*NY))
  double twoOverPy, twoOverHz;              // the row parts of the diagonal
  double hym, hy, sy, hzm, hz, sz;          // the y and z divisors
  bool yExact, zExact;                      // all three y (z) divisors are powers of two
  bool zEqual;                              // the z part allows kExactEqualSteps: x equal, z exact and equal
  bool equalSteps;                          // the row is one of kExactEqualSteps; then
  double wy, wz, diagonal;                  // the weight of the y and z neighbours, (1/h)*2*(1/s), and the diagonal
};

// Sets r to row = z*NY + y. The parts of z stay when r holds a row of the same
// z already: a pass takes its rows in order, NY of them a layer.
void SetRow(const ModelState& m, const Iteration& it, int row, int y, int z, Row& r) {
  const int NY = m.NY, NZ = m.NZ;
  const AxisTables& ay = m.axis[kAxisY];
  const AxisTables& az = m.axis[kAxisZ];
  if (r.z != z) {
    r.z = z;
    r.zm = z == 0 ? NZ - 1 : z - 1;
    r.twoOverHz = 2 / ((double)az.step[z] * az.step[r.zm]);
    r.hzm = az.step[r.zm];
    r.hz = az.step[z];
    r.sz = az.stepSum[z];
    r.zExact = PowerOfTwo(r.hzm) && PowerOfTwo(r.hz) && PowerOfTwo(r.sz);
    const long layer = (long)NY * m.NX;
    r.zMinusOffset = z == 0 ? (NZ - 1) * layer : -layer;
    r.zPlusOffset = z + 1 == NZ ? -(NZ - 1) * layer : layer;
    r.zEqual = it.xEqualSteps && r.zExact && r.hzm == r.hz;
    r.wz = r.zEqual ? ExactReciprocal(r.hz) * 2 * ExactReciprocal(r.sz) : 0.0;  // every factor exact
  }
  r.NX = m.NX;
  r.y = y;
  r.ym = y == 0 ? NY - 1 : y - 1;
  // The neighbour rows across the periodic wrap of y and z lie at the other end.
  r.base = (long)row * r.NX;
  r.yMinus = r.base + (y == 0 ? (long)(NY - 1) * r.NX : -(long)r.NX);
  r.yPlus = r.base + (y + 1 == NY ? -(long)(NY - 1) * r.NX : (long)r.NX);
  r.zMinus = r.base + r.zMinusOffset;
  r.zPlus = r.base + r.zPlusOffset;
  r.wave = it.trial ? std::sin(12 * kPi * row / ((double)NZ * NY)) : 0.0;
  r.twoOverPy = it.twoOverPy[y];
  r.wy = r.diagonal = 0.0;
  if (it.yEqualSteps) {  // the same y divisors for every row, found once an iteration
    r.hym = r.hy = it.hy;
    r.sy = it.sy;
    r.yExact = true;
    r.equalSteps = r.zEqual;
    if (r.equalSteps) r.wy = it.wy;
  } else {
    r.hym = ay.step[r.ym];
    r.hy = ay.step[y];
    r.sy = ay.stepSum[y];
    r.yExact = PowerOfTwo(r.hym) && PowerOfTwo(r.hy) && PowerOfTwo(r.sy);
    r.equalSteps = r.zEqual && r.yExact && r.hym == r.hy;
    if (r.equalSteps) r.wy = ExactReciprocal(r.hy) * 2 * ExactReciprocal(r.sy);  // every factor exact
  }
  if (r.equalSteps) r.diagonal = (r.twoOverPy + it.twoOverPx[0]) + r.twoOverHz;
}

// Source and sink of cell x.
inline void SourceAndSink(const Iteration& it, const Row& r, int x, long i, double& H, double& Y) {
  if (it.trial) {
    const double w = r.wave * it.waveCos[x];
    H = -w;
    Y = it.trialSink ? kTrialSinkFactor * w : 0.0;
  } else {
    H = it.source ? (double)it.source[i] : 0.0;
    Y = it.sink ? (double)it.sink[i] : 0.0;
  }
}

// The one-cell update of cell x of a '0' cell: every neighbour through the
// special-value lookup. The reference of every other path.
void RelaxCell(const ModelState& m, const Iteration& it, const Row& r, int x, Found& found) {
  const int NX = r.NX;
  const float* hx = m.axis[kAxisX].step;
  const float* sx = m.axis[kAxisX].stepSum;
  float* const* special = m.live.special;
  float* p = it.values;
  const long i = r.base + x;
  double F = p[i], G;
  if (p[i] == kMarkerValue) {
    F = 0.0;
    G = 0.0;
  } else {
    const int xm = x == 0 ? NX - 1 : x - 1, xp = x + 1 == NX ? 0 : x + 1;
    const double pxPlus = Neighbour(special, kXPlus, p + r.base + xp);
    const double pxMinus = Neighbour(special, kXMinus, p + r.base + xm);
    const double pyPlus = Neighbour(special, kYPlus, p + r.yPlus + x);
    const double pyMinus = Neighbour(special, kYMinus, p + r.yMinus + x);
    const double pzPlus = Neighbour(special, kZPlus, p + r.zPlus + x);
    const double pzMinus = Neighbour(special, kZMinus, p + r.zMinus + x);
    double H, Y;
    SourceAndSink(it, r, x, i, H, Y);
    const double T = (pyMinus / r.hym + pyPlus / r.hy) * 2 / r.sy +
                     (pxMinus / hx[xm] + pxPlus / hx[x]) * 2 / sx[x] +
                     (pzMinus / r.hzm + pzPlus / r.hz) * 2 / r.sz;
    const double Dg = (r.twoOverPy + it.twoOverPx[ByParity(NX, x)]) + r.twoOverHz;
    G = it.omega * (T - H) / (Dg + Y) + (1 - it.omega) * F;
  }
  Raise(found.value, std::fabs(F));
  Raise(found.change, std::fabs(G - F));
  p[i] = (float)G;
  if (Clampable(p[i], it.signConstraint)) found.clampable = true;
}

// Row of the SSE2 path: cells are taken two at a time (x and x+2, which never
// read each other) when both are solved and all twelve neighbours are plain
// values; the two updates then run side by side in the two lanes of an SSE2
// register with exactly the operations, in the same order, of the one-cell
// update, so the results are the same bytes. Everything else takes the
// one-cell path.
void RelaxRowSse2(const ModelState& m, const Iteration& it, const Row& r, int colour, bool pairs, Found& found) {
  const int NX = r.NX;
  const float* hx = m.axis[kAxisX].step;
  const float* sx = m.axis[kAxisX].stepSum;
  float* p = it.values;
  const long rowBase = r.base, rowYm = r.yMinus, rowYp = r.yPlus, rowZm = r.zMinus, rowZp = r.zPlus;

  auto pairIsPlain = [&](int x) {
    const long a = rowBase + x, b = a + 2;
    if (it.codes[a] != '0' || it.codes[b] != '0') return false;
    if (!IsPlainValue(p[a]) || !IsPlainValue(p[b])) return false;
    const int xm = x == 0 ? NX - 1 : x - 1;
    return IsPlainValue(p[rowBase + xm]) && IsPlainValue(p[a + 1]) &&
           IsPlainValue(p[b + 1 == rowBase + NX ? rowBase : b + 1]) && IsPlainValue(p[rowYp + x]) &&
           IsPlainValue(p[rowYp + x + 2]) && IsPlainValue(p[rowYm + x]) && IsPlainValue(p[rowYm + x + 2]) &&
           IsPlainValue(p[rowZp + x]) && IsPlainValue(p[rowZp + x + 2]) && IsPlainValue(p[rowZm + x]) &&
           IsPlainValue(p[rowZm + x + 2]);
  };

  const __m128d two = _mm_set1_pd(2.0);
  const __m128d hyM = _mm_set1_pd(r.hym), hyP = _mm_set1_pd(r.hy), syR = _mm_set1_pd(r.sy);
  const __m128d hzM = _mm_set1_pd(r.hzm), hzP = _mm_set1_pd(r.hz), szR = _mm_set1_pd(r.sz);
  const __m128d rowDiag = _mm_set1_pd(r.twoOverPy), hzDiag = _mm_set1_pd(r.twoOverHz);
  const __m128d om = _mm_set1_pd(it.omega), oneMinusOm = _mm_set1_pd(1 - it.omega);

  int x = (r.z + r.y + colour) % 2;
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
      const __m128d colDiag = _mm_set_pd(it.twoOverPx[ByParity(NX, x + 2)], it.twoOverPx[ByParity(NX, x)]);
      double Ha, Ya, Hb, Yb;
      SourceAndSink(it, r, x, a, Ha, Ya);
      SourceAndSink(it, r, x + 2, b, Hb, Yb);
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
        Raise(found.value, std::fabs(f[lane]));
        Raise(found.change, std::fabs(g[lane] - f[lane]));
      }
      p[a] = (float)g[0];
      p[b] = (float)g[1];
      if (Clampable(p[a], it.signConstraint) || Clampable(p[b], it.signConstraint)) found.clampable = true;
      x += 4;
      continue;
    }
    if (it.codes[rowBase + x] == '0') RelaxCell(m, it, r, x, found);
    x += 2;
  }
}

// The AVX2 path: blocks of eight cells x .. x+7 (x of the pass's colour,
// x >= 1), their solved cells of the colour updated in masked lanes;
// neighbours that are not plain values are first replaced by what the lookup
// gives (the boundary rows and the cells next to walls stay on this path).
// The four updates run in the four lanes of 256-bit registers with the
// operations of the one-cell update in the same order (no contraction: these
// functions are compiled for AVX2 without FMA). A division by a power of two
// is done as the multiplication by its exact reciprocal, which gives the same
// correctly rounded result.
#define AVX2_FN __attribute__((target("avx2")))

AVX2_FN inline __m128 EvenLanes(__m256 v) {
  return _mm_shuffle_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1), _MM_SHUFFLE(2, 0, 2, 0));
}
AVX2_FN inline __m128 OddLanes(__m256 v) {
  return _mm_shuffle_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1), _MM_SHUFFLE(3, 1, 3, 1));
}
AVX2_FN inline __m256d Widen(__m128 v) { return _mm256_cvtps_pd(v); }
AVX2_FN inline __m256i EvenLanesOf(int two) {  // the lanes 0 and 2 of four, by two bits
  return _mm256_setr_epi64x(two & 1 ? -1 : 0, 0, two & 2 ? -1 : 0, 0);
}
// Lane k: from[2k] where bit k of `cells` is set, else 0 (nothing read beyond those).
AVX2_FN inline __m256d EveryOther4(const double* from, int cells) {
  const __m256d a = _mm256_maskload_pd(from, EvenLanesOf(cells & 3));
  const __m256d b = _mm256_maskload_pd(from + 4, EvenLanesOf(cells >> 2 & 3));
  return _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}
// Lanes without a special-value reference and not the marker.
AVX2_FN inline int PlainMask(__m256 v) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  const __m256 small = _mm256_cmp_ps(magnitude, _mm256_set1_ps(1e25f), _CMP_LT_OQ);
  const __m256 notMarker = _mm256_cmp_ps(v, _mm256_set1_ps(kMarkerValue), _CMP_NEQ_UQ);
  return _mm256_movemask_ps(_mm256_and_ps(small, notMarker));
}
// Lanes holding the marker.
AVX2_FN inline int MarkerMask(__m256 v) {
  return _mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_set1_ps(kMarkerValue), _CMP_EQ_OQ));
}
// v with its `lanes` that are not plain values replaced by the value the
// lookup from side d gives, as the one-cell update reads them (the lookups
// read the special-value planes and the sink value, which no pass writes).
AVX2_FN inline __m256 Resolved(__m256 v, int lanes, float* const* special, int d, float* cells) {
  const int missing = lanes & ~PlainMask(v);
  if (missing == 0) return v;
  alignas(32) float values[8];
  _mm256_store_ps(values, v);
  for (int lane = 0; lane < 8; ++lane)
    if (missing & (1 << lane)) values[lane] = LoadValue(LookupSpecialValue(special, d, cells + lane));
  return _mm256_load_ps(values);
}
// The exact reciprocal of powers of two (normal doubles): the exponent negated.
AVX2_FN inline __m256d ReciprocalOfPowerOfTwo(__m256d d) {
  return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_set1_epi64x(0x7FE0000000000000LL), _mm256_castpd_si256(d)));
}
// a/b + c/e, or with reciprocals a*rb + c*re when `exact`.
AVX2_FN inline __m256d Quotients(__m256d a, __m256d b, __m256d c, __m256d e, bool exact) {
  if (exact) return _mm256_add_pd(_mm256_mul_pd(a, ReciprocalOfPowerOfTwo(b)), _mm256_mul_pd(c, ReciprocalOfPowerOfTwo(e)));
  return _mm256_add_pd(_mm256_div_pd(a, b), _mm256_div_pd(c, e));
}
AVX2_FN inline __m256d Over(__m256d a, __m256d b, bool exact) {
  return exact ? _mm256_mul_pd(a, ReciprocalOfPowerOfTwo(b)) : _mm256_div_pd(a, b);
}

// What a vector row carries from block to block: the largest values and
// changes met so far, lane by lane (a run of plain blocks keeps them in
// registers meanwhile; the largest of a set does not depend on the order it
// is met in), whether a stored value is one the clamp would change, and the
// value at x-1 of the next block, kept from this block's load (loading
// x-1 .. x+6 from memory would overlap the masked store just made to the
// cells before it, and such a load waits until that store is written). The
// cell x-1 is of the other colour, which no thread writes in this pass.
struct VectorRow {
  alignas(64) double largestValue[8] = {}, largestChange[8] = {};  // four lanes used on the AVX2 path
  bool clampable = false;
  int carriedAt = -1;
  float carried = 0.0f;
};

// The cell value at x-1 of a block at x.
inline float Before(const VectorRow& v, const float* row, int x) { return v.carriedAt == x ? v.carried : row[x - 1]; }

// Lanes of a vector of eight floats, and of four doubles, whose bits are set in `bits`.
AVX2_FN inline __m256i FloatLanes(int bits) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), bit), bit);
}
AVX2_FN inline __m256i DoubleLanes(int bits) {
  const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
  return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), bit), bit);
}
// The largest of four lanes, none NaN.
AVX2_FN inline double LargestLane(__m256d v) {
  const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
}
// Every value in the lanes `cellLanes` of `cells` and `lanes` of the other
// five is smaller in magnitude than the marker: none is a special-value
// reference or the marker, so the lookups would return the cells themselves.
// (A plain value at or above the marker's magnitude fails the test and takes
// the lookups, which keep it.) The magnitudes' bits compared as integers:
// NaN compares above every number.
AVX2_FN inline bool BelowMarker(__m256 cells, int cellLanes, __m256 a, __m256 b, __m256 c, __m256 d, __m256 e,
                                int lanes) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i in = _mm256_and_si256(FloatLanes(lanes), magnitude);
  __m256i worst = _mm256_and_si256(_mm256_castps_si256(cells), _mm256_and_si256(FloatLanes(cellLanes), magnitude));
  worst = _mm256_max_epi32(worst, _mm256_and_si256(_mm256_castps_si256(a), in));
  worst = _mm256_max_epi32(worst, _mm256_and_si256(_mm256_castps_si256(b), in));
  worst = _mm256_max_epi32(worst, _mm256_and_si256(_mm256_castps_si256(c), in));
  worst = _mm256_max_epi32(worst, _mm256_and_si256(_mm256_castps_si256(d), in));
  worst = _mm256_max_epi32(worst, _mm256_and_si256(_mm256_castps_si256(e), in));
  const __m256i marker = _mm256_castps_si256(_mm256_set1_ps(kMarkerValue));
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(marker, worst))) == 0xFF;
}
// Every lane of the five is smaller in magnitude than the marker, as
// AllBelowMarker16 tests it (stricter than BelowMarker, for carried blocks).
AVX2_FN inline bool AllBelowMarker8(__m256 a, __m256 b, __m256 c, __m256 d, __m256 e) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i ma = _mm256_and_si256(_mm256_castps_si256(a), magnitude);
  const __m256i mb = _mm256_and_si256(_mm256_castps_si256(b), magnitude);
  const __m256i mc = _mm256_and_si256(_mm256_castps_si256(c), magnitude);
  const __m256i md = _mm256_and_si256(_mm256_castps_si256(d), magnitude);
  const __m256i me = _mm256_and_si256(_mm256_castps_si256(e), magnitude);
  const __m256i worst = _mm256_max_epi32(_mm256_max_epi32(_mm256_max_epi32(ma, mb), _mm256_max_epi32(mc, md)), me);
  const __m256i marker = _mm256_castps_si256(_mm256_set1_ps(kMarkerValue));
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(marker, worst))) == 0xFF;
}
// The four cells (bits 0, 2, 4, 6 of an eight-lane mask) as four bits.
inline int CellsOf(int lanes) { return (lanes & 1) | (lanes >> 1 & 2) | (lanes >> 2 & 4) | (lanes >> 3 & 8); }

// The lanes `present` of a block from `from` (zero in the others), or all eight.
template <bool kMasked>
AVX2_FN inline __m256 LoadLanes8(int present, const float* from) {
  if constexpr (kMasked)
    return _mm256_maskload_ps(from, FloatLanes(present));
  else
    return _mm256_loadu_ps(from);
}

// The block of eight cells x .. x+7 (four of the colour) in the lanes `take`
// (even lanes: the cells of the colour to update, each solved, with its x-1
// and x+1 neighbours in the row, x >= 1) of the `present` lanes (the cells of
// the block that lie in the row). Cells holding the marker are left out.
// Returns the lanes updated. kDivisors: what the divisors of the row allow
// (known at compile time, so the loop carries no choice between division
// and multiplication). kResolve: neighbours that are not plain values are
// replaced by what the lookup gives; the block without it hands such blocks to
// the one with it, which is kept out of line so that the common block needs no
// call and keeps its values in registers. Without kMasked the block is whole
// (every lane present, every cell of the colour taken). kBail: a whole block
// that would need masks or lookups returns -1 instead, having changed nothing.
//
// kCarry (a whole block of a run of plain blocks, with kBail): as in the
// AVX-512 path (see CarriedRun); here run->plus holds the x+1 neighbours of
// the block before turned one lane up, the last of them in lane 0.
struct CarriedRunAvx2 {
  __m256d plus;
  __m256d omega, keep;  // omega and 1 - omega
  __m256d wy, wx, wz;   // the weights of a kExactEqualSteps row
  __m256d divisor;      // its Dg + Y, when neither a sink nor the trial's gives Y (fixedDivisor)
  bool fixedDivisor = false;
  int sign;             // the sign constraint
  float* row;           // x = 0 of the row and of its neighbour rows, of the source and the sink
  const float *yPlus, *yMinus, *zPlus, *zMinus, *source, *sink;
};

// The value is smaller in magnitude than the marker (BelowMarker's test of one value).
inline bool BelowMarkerBits(float value) {
  uint32_t bits, marker;
  std::memcpy(&bits, &value, 4);
  std::memcpy(&marker, &kMarkerValue, 4);
  return (bits & 0x7FFFFFFFu) < marker;
}

// The addresses and the sign constraint of a run (either path's record).
template <class Run>
inline void SetRunRows(const Iteration& it, const Row& r, Run& run) {
  run.sign = it.signConstraint;
  run.row = it.values + r.base;
  run.yPlus = it.values + r.yPlus, run.yMinus = it.values + r.yMinus;
  run.zPlus = it.values + r.zPlus, run.zMinus = it.values + r.zMinus;
  run.source = it.source ? it.source + r.base : nullptr;
  run.sink = it.sink ? it.sink + r.base : nullptr;
}

// What the blocks of a run on a row of equal steps share.
AVX2_FN inline void FormRun(const Iteration& it, const Row& r, CarriedRunAvx2& run) {
  run.omega = _mm256_set1_pd(it.omega);
  run.keep = _mm256_set1_pd(1 - it.omega);
  run.wy = _mm256_set1_pd(r.wy);
  run.wx = _mm256_set1_pd(it.wx);
  run.wz = _mm256_set1_pd(r.wz);
  run.fixedDivisor = !it.trial && it.sink == nullptr;
  // Dg + Y with Y = 0, as a block forms it.
  run.divisor = _mm256_add_pd(_mm256_set1_pd(r.diagonal), _mm256_setzero_pd());
  SetRunRows(it, r, run);
}

template <int kDivisors, bool kMasked, bool kResolve = false, bool kBail = false, bool kCarry = false>
AVX2_FN inline int RelaxBlockAvx2(const ModelState& m, const Iteration& it, const Row& r, int x, int present,
                                  int take, VectorRow& v, __m256d& largestValue, __m256d& largestChange,
                                  CarriedRunAvx2* run = nullptr);

// A block out of line, its maxima raised in v. Without kResolve the block
// may call the one with it, which raises them in v itself.
template <int kDivisors, bool kMasked, bool kResolve>
__attribute__((noinline)) AVX2_FN int RelaxBlockOutOfLineAvx2(const ModelState& m, const Iteration& it, const Row& r,
                                                             int x, int present, int take, VectorRow& v) {
  __m256d value = _mm256_setzero_pd(), change = _mm256_setzero_pd();
  const int done = RelaxBlockAvx2<kDivisors, kMasked, kResolve>(m, it, r, x, present, take, v, value, change);
  _mm256_store_pd(v.largestValue, _mm256_max_pd(value, _mm256_load_pd(v.largestValue)));
  _mm256_store_pd(v.largestChange, _mm256_max_pd(change, _mm256_load_pd(v.largestChange)));
  return done;
}

template <int kDivisors, bool kMasked, bool kResolve, bool kBail, bool kCarry>
AVX2_FN inline int RelaxBlockAvx2(const ModelState& m, const Iteration& it, const Row& r, int x, int present,
                                  int take, VectorRow& v, __m256d& largestValue, __m256d& largestChange,
                                  CarriedRunAvx2* run) {
  static_assert(!kCarry || (!kMasked && !kResolve && kBail), "a carried block is a whole plain one");
  constexpr bool kRun = kCarry && kDivisors == kExactEqualSteps;  // as in the AVX-512 path
  const float* row = kRun ? run->row : it.values + r.base;
  // x .. x+7: the cells (even lanes) and their x+1 neighbours (odd lanes);
  // the y and z neighbours in the even lanes of theirs.
  const __m256 cells = LoadLanes8<kMasked>(present, row + x);
  const int markers = kCarry ? 0 : MarkerMask(cells) & take;  // a carried block tests with its neighbours
  if constexpr (!kMasked) {
    if (markers != 0) {
      if constexpr (kBail) return -1;
      return RelaxBlockAvx2<kDivisors, true, kResolve>(m, it, r, x, present, take, v, largestValue, largestChange);
    }
  }
  take &= ~markers;
  if (take == 0) return 0;
  const int n = std::min(8, r.NX - x);
  const int take4 = CellsOf(take), next = take << 1;  // the cells, and their x+1 neighbours
  const bool xExact = kDivisors != kAnyDivisors || it.xPowersOfTwo;
  const bool yExact = kDivisors != kAnyDivisors || r.yExact, zExact = kDivisors != kAnyDivisors || r.zExact;
  const float* hx = m.axis[kAxisX].step;
  const float* sx = m.axis[kAxisX].stepSum;
  float* p = it.values;
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d signBit = _mm256_set1_pd(-0.0);
  float* const* special = m.live.special;
  float* at = kRun ? run->row + x : p + r.base + x;
  // x-1, x+1, x+3, x+5 in the even lanes (the odd lanes are not read); a
  // carried block reads them from run->plus instead.
  __m256 shifted = cells;
  if constexpr (!kCarry)
    shifted = _mm256_blend_ps(_mm256_permutevar8x32_ps(cells, _mm256_setr_epi32(0, 0, 1, 1, 3, 3, 5, 5)),
                              _mm256_set1_ps(Before(v, row, x)), 0x01);
  __m256 yp, ym, zp, zm;
  if constexpr (kRun) {
    yp = _mm256_loadu_ps(run->yPlus + x), ym = _mm256_loadu_ps(run->yMinus + x);
    zp = _mm256_loadu_ps(run->zPlus + x), zm = _mm256_loadu_ps(run->zMinus + x);
  } else {
    yp = LoadLanes8<kMasked>(present, p + r.yPlus + x), ym = LoadLanes8<kMasked>(present, p + r.yMinus + x);
    zp = LoadLanes8<kMasked>(present, p + r.zPlus + x), zm = LoadLanes8<kMasked>(present, p + r.zMinus + x);
  }
  __m256 self = cells, left = shifted;
  if constexpr (kResolve) {
    self = Resolved(cells, next, special, kXPlus, at);
    left = Resolved(shifted, take, special, kXMinus, at - 1);
    yp = Resolved(yp, take, special, kYPlus, p + r.yPlus + x);
    ym = Resolved(ym, take, special, kYMinus, p + r.yMinus + x);
    zp = Resolved(zp, take, special, kZPlus, p + r.zPlus + x);
    zm = Resolved(zm, take, special, kZMinus, p + r.zMinus + x);
  } else if constexpr (kCarry) {
    if (!AllBelowMarker8(cells, yp, ym, zp, zm)) return -1;
  } else {
    if (!BelowMarker(cells, next, shifted, yp, ym, zp, zm, take)) {
      if constexpr (kBail) return -1;
      return RelaxBlockOutOfLineAvx2<kDivisors, kMasked, true>(m, it, r, x, present, take, v);
    }
  }
  if constexpr (!kCarry) {
    v.carried = _mm_cvtss_f32(_mm_permute_ps(_mm256_extractf128_ps(cells, 1), _MM_SHUFFLE(3, 3, 3, 3)));
    v.carriedAt = n == 8 ? x + 8 : -1;
  }
  const __m256d F = Widen(EvenLanes(self));
  const __m256d pxPlus = Widen(OddLanes(self));
  __m256d pxMinus;
  if constexpr (kCarry) {  // x-1 from the block before, then x+1 .. x+5
    const __m256d turned = _mm256_permute4x64_pd(pxPlus, _MM_SHUFFLE(2, 1, 0, 3));
    pxMinus = _mm256_blend_pd(turned, run->plus, 0x1);
    run->plus = turned;
  } else {
    pxMinus = Widen(EvenLanes(left));
  }
  const __m256d pyPlus = Widen(EvenLanes(yp)), pyMinus = Widen(EvenLanes(ym));
  const __m256d pzPlus = Widen(EvenLanes(zp)), pzMinus = Widen(EvenLanes(zm));
  const int cells4 = (1 << ((n + 1) / 2)) - 1;  // the cells of the colour in the row
  __m256d H, Y;
  if (it.trial) {
    const __m256d w = _mm256_mul_pd(_mm256_set1_pd(r.wave), EveryOther4(it.waveCos + x, cells4));
    H = _mm256_xor_pd(w, signBit);
    Y = it.trialSink ? _mm256_mul_pd(_mm256_set1_pd(kTrialSinkFactor), w) : _mm256_setzero_pd();
  } else if constexpr (kRun) {
    H = run->source ? Widen(EvenLanes(_mm256_loadu_ps(run->source + x))) : _mm256_setzero_pd();
    Y = run->sink ? Widen(EvenLanes(_mm256_loadu_ps(run->sink + x))) : _mm256_setzero_pd();
  } else {
    H = it.source ? Widen(EvenLanes(LoadLanes8<kMasked>(present, it.source + r.base + x))) : _mm256_setzero_pd();
    Y = it.sink ? Widen(EvenLanes(LoadLanes8<kMasked>(present, it.sink + r.base + x))) : _mm256_setzero_pd();
  }
  __m256d ty, tx, tz, Dg;
  if constexpr (kRun) {
    ty = _mm256_mul_pd(_mm256_add_pd(pyMinus, pyPlus), run->wy);
    tx = _mm256_mul_pd(_mm256_add_pd(pxMinus, pxPlus), run->wx);
    tz = _mm256_mul_pd(_mm256_add_pd(pzMinus, pzPlus), run->wz);
    Dg = _mm256_set1_pd(r.diagonal);
  } else if constexpr (kDivisors == kExactEqualSteps) {
    ty = _mm256_mul_pd(_mm256_add_pd(pyMinus, pyPlus), _mm256_set1_pd(r.wy));
    tx = _mm256_mul_pd(_mm256_add_pd(pxMinus, pxPlus), _mm256_set1_pd(it.wx));
    tz = _mm256_mul_pd(_mm256_add_pd(pzMinus, pzPlus), _mm256_set1_pd(r.wz));
    Dg = _mm256_set1_pd(r.diagonal);
  } else {
    const __m256d hxM = Widen(EvenLanes(LoadLanes8<kMasked>((present << 1 | 1) & 0xFF, hx + x - 1)));  // x-1 .. x+6
    const __m256d hxP = Widen(EvenLanes(LoadLanes8<kMasked>(present, hx + x)));
    const __m256d sxR = Widen(EvenLanes(LoadLanes8<kMasked>(present, sx + x)));
    const double* diagonal = it.twoOverPx + (x & 1) * ((r.NX + 1) / 2) + (x >> 1);
    const __m256d colDiag = kMasked ? _mm256_maskload_pd(diagonal, DoubleLanes(cells4)) : _mm256_loadu_pd(diagonal);
    ty = Over(_mm256_mul_pd(Quotients(pyMinus, _mm256_set1_pd(r.hym), pyPlus, _mm256_set1_pd(r.hy), yExact), two),
              _mm256_set1_pd(r.sy), yExact);
    tx = Over(_mm256_mul_pd(Quotients(pxMinus, hxM, pxPlus, hxP, xExact), two), sxR, xExact);
    tz = Over(_mm256_mul_pd(Quotients(pzMinus, _mm256_set1_pd(r.hzm), pzPlus, _mm256_set1_pd(r.hz), zExact), two),
              _mm256_set1_pd(r.sz), zExact);
    Dg = _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(r.twoOverPy), colDiag), _mm256_set1_pd(r.twoOverHz));
  }
  const __m256d T = _mm256_add_pd(_mm256_add_pd(ty, tx), tz);
  __m256d G;
  if constexpr (kRun) {
    const __m256d divisor = run->fixedDivisor ? run->divisor : _mm256_add_pd(Dg, Y);
    G = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(run->omega, _mm256_sub_pd(T, H)), divisor),
                      _mm256_mul_pd(run->keep, F));
  } else {
    G = _mm256_add_pd(
        _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(it.omega), _mm256_sub_pd(T, H)), _mm256_add_pd(Dg, Y)),
        _mm256_mul_pd(_mm256_set1_pd(1 - it.omega), F));
  }
  // max(v, largest) keeps `largest` when v is NaN, as Raise does; lanes not taken keep it too.
  const __m256d value = _mm256_max_pd(_mm256_andnot_pd(signBit, F), largestValue);
  const __m256d change = _mm256_max_pd(_mm256_andnot_pd(signBit, _mm256_sub_pd(G, F)), largestChange);
  if constexpr (kMasked) {
    const __m256d taken = _mm256_castsi256_pd(DoubleLanes(take4));
    largestValue = _mm256_blendv_pd(largestValue, value, taken);
    largestChange = _mm256_blendv_pd(largestChange, change, taken);
  } else {
    largestValue = value;
    largestChange = change;
  }
  const __m128 g = _mm256_cvtpd_ps(G);
  // Stored values the clamp would change, by their bits as in the AVX-512
  // block (magnitudes lie below 2^31, so the signed comparisons order them).
  const __m128i bits = _mm_castps_si128(g), zero = _mm_setzero_si128();
  const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i huge = _mm_set1_epi32((int)kHugeFloatBits);
  const __m128i tiny = _mm_set1_epi32((int)kTinyFloatBits);
  __m128i changes = _mm_andnot_si128(_mm_cmpeq_epi32(bits, zero), _mm_cmpgt_epi32(tiny, magnitude));
  const int sign = kRun ? run->sign : it.signConstraint;
  if (sign == 1) {
    const __m128i negative = _mm_andnot_si128(_mm_cmpeq_epi32(magnitude, zero), _mm_cmpgt_epi32(zero, bits));
    changes = _mm_or_si128(changes, _mm_and_si128(negative, _mm_cmpgt_epi32(huge, magnitude)));
  } else if (sign == 2) {
    changes = _mm_or_si128(changes, _mm_and_si128(_mm_cmpgt_epi32(bits, zero), _mm_cmpgt_epi32(huge, magnitude)));
  }
  if ((_mm_movemask_ps(_mm_castsi128_ps(changes)) & take4) != 0) v.clampable = true;
  const __m256 spread = _mm256_set_m128(_mm_unpackhi_ps(g, g), _mm_unpacklo_ps(g, g));
  _mm256_maskstore_ps(at, FloatLanes(take), spread);
  return take;
}

// The end of a row: what its blocks met raises what the thread met. No lane
// holds NaN (the maxima keep the larger of the others), so the largest of
// the lanes, taken in any order, is the value the lanes one by one would give.
inline void EndRow(const VectorRow& v, double value, double change, Found& found) {
  Raise(found.value, value);
  Raise(found.change, change);
  if (v.clampable) found.clampable = true;
}

// The lanes' largest values taken into the thread's: no lane holds NaN, so
// the largest of them, in any order, is what the cells one by one give.
inline void LanesInto(Found& found) {
  for (int k = 0; k < 8; ++k) {
    Raise(found.value, found.laneValue[k]);
    Raise(found.change, found.laneChange[k]);
  }
}

// The even-lane cells (bits 0, 2, 4, 6) of the n <= 8 codes at `codes` that are '0'.
inline int SolvedOf8(const uint8_t* codes, int n) {
  uint64_t c = 0;
  std::memcpy(&c, codes, (size_t)n);
  const uint64_t zeroBytes = (c & 0x00FF00FF00FF00FFULL) ^ 0x0030003000300030ULL;
  int solved = 0;
  for (int k = 0; k < n; k += 2)
    if (((zeroBytes >> (8 * k)) & 0xFF) == 0) solved |= 1 << k;
  return solved;
}

// The whole blocks from x on that need no masks and no lookups: every cell of
// the colour solved, none the marker, x+7 in the row (the row's last cell,
// which goes alone, then lies in an odd lane). Nothing here calls out, so
// their maxima stay in registers. Returns the x of the first block that needs
// more (NX or beyond at the row's end). (GCC cannot see that a run is formed
// before its first block reads it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int kDivisors>
AVX2_FN inline int RelaxPlainBlocksAvx2(const ModelState& m, const Iteration& it, const Row& r, int x, VectorRow& v) {
  const int NX = r.NX;
  const uint8_t* codes = it.codes + r.base;
  __m256d value = _mm256_load_pd(v.largestValue), change = _mm256_load_pd(v.largestChange);
  CarriedRunAvx2 run;  // as in RelaxPlainBlocksAvx512
  bool formed = false;
  int carriedAt = -1;
  for (; x <= NX - 8; x += 8) {
    const int solved = SolvedOf8(codes + x, 8);
    if (solved == 0) continue;
    if (solved != 0x55) break;
    if (carriedAt != x) {  // the run starts here, or again after blocks without solved cells
      carriedAt = -1;
      const float before = Before(v, it.values + r.base, x);
      if (!BelowMarkerBits(before)) break;  // the block needs the lookups
      if (kDivisors == kExactEqualSteps && !formed) {
        FormRun(it, r, run);
        formed = true;
      }
      run.plus = _mm256_set1_pd((double)before);
    }
    if (RelaxBlockAvx2<kDivisors, false, false, true, true>(m, it, r, x, 0xFF, 0x55, v, value, change, &run) < 0)
      break;
    carriedAt = x + 8;
  }
  if (carriedAt >= 0) {  // the x+7 value of the last block done, for the block after it
    v.carried = (float)_mm256_cvtsd_f64(run.plus);
    v.carriedAt = carriedAt;
  }
  _mm256_store_pd(v.largestValue, value);
  _mm256_store_pd(v.largestChange, change);
  return x;
}
#pragma GCC diagnostic pop

// The AVX2 row: x = 0 alone, then blocks of eight cells from the first cell
// of the colour at x >= 1 on, each taking its solved cells that have both x
// neighbours in the row and hold no marker; the other solved cells of a block
// (x = NX-1 across the wrap, markers) go alone after it. Cells of one colour
// do not read each other within a row except across the wrap, where x = 0
// goes first. Runs of plain blocks go without calls; the blocks between them
// go out of line.
template <int kDivisors>
AVX2_FN void RelaxRowAvx2(const ModelState& m, const Iteration& it, const Row& r, int colour, Found& found) {
  const int NX = r.NX;
  const uint8_t* codes = it.codes + r.base;
  VectorRow v;
  int x = (r.z + r.y + colour) % 2;
  if (x == 0) {  // its x-1 neighbour lies across the wrap
    if (codes[0] == '0') RelaxCell(m, it, r, 0, found);
    x = 2;
  }
  for (; x < NX; x += 8) {
    x = RelaxPlainBlocksAvx2<kDivisors>(m, it, r, x, v);
    if (x >= NX) break;
    const int n = std::min(8, NX - x);
    const int present = (1 << n) - 1;
    const int solved = SolvedOf8(codes + x, n);
    if (solved == 0) continue;
    int take = solved;
    if (NX - 1 - x < 8) take &= ~(1 << (NX - 1 - x));
    int done = 0;
    if (take == 0x55 && present == 0xFF)  // whole, so it needs the lookups or holds the marker
      done = RelaxBlockOutOfLineAvx2<kDivisors, false, true>(m, it, r, x, present, take, v);
    else if (take != 0)
      done = RelaxBlockOutOfLineAvx2<kDivisors, true, false>(m, it, r, x, present, take, v);
    for (int rest = solved & ~done; rest != 0; rest &= rest - 1) RelaxCell(m, it, r, x + __builtin_ctz(rest), found);
  }
  const double value = LargestLane(_mm256_load_pd(v.largestValue));
  const double change = LargestLane(_mm256_load_pd(v.largestChange));
  EndRow(v, value, change, found);
}

// The AVX-512 path: blocks of sixteen cells x .. x+15 (eight of the colour),
// the same operations in the same order in eight lanes of 512-bit registers;
// lanes are masked where a block holds cells that are not solved or ends past
// the row, so walls and row ends stay on this path.
#define AVX512_FN __attribute__((target("avx2,bmi2,avx512f,avx512dq,avx512bw,avx512vl")))
// GCC 12's AVX-512 headers start some intrinsics from an undefined register
// and warn about it in every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

AVX512_FN inline __m256 EvenLanes16(__m512 v) {
  return _mm512_castps512_ps256(
      _mm512_permutexvar_ps(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14), v));
}
AVX512_FN inline __m256 OddLanes16(__m512 v) {
  return _mm512_castps512_ps256(
      _mm512_permutexvar_ps(_mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 1, 3, 5, 7, 9, 11, 13, 15), v));
}
AVX512_FN inline __m512d Widen8(__m256 v) { return _mm512_cvtps_pd(v); }
// Lane k: from[2k] where bit k of `cells` is set, else 0 (nothing read beyond those).
AVX512_FN inline __m512d EveryOther8(const double* from, __mmask8 cells) {
  const __m512d a = _mm512_maskz_loadu_pd((__mmask8)_pdep_u32(cells & 0xFu, 0x55u), from);
  const __m512d b = _mm512_maskz_loadu_pd((__mmask8)_pdep_u32((cells >> 4) & 0xFu, 0x55u), from + 8);
  return _mm512_permutex2var_pd(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
}
AVX512_FN inline __mmask16 PlainMask16(__m512 v) {
  return _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(1e25f), _CMP_LT_OQ) &
         _mm512_cmp_ps_mask(v, _mm512_set1_ps(kMarkerValue), _CMP_NEQ_UQ);
}
// BelowMarker for sixteen lanes.
AVX512_FN inline bool BelowMarker16(__m512 cells, __mmask16 cellLanes, __m512 a, __m512 b, __m512 c, __m512 d,
                                    __m512 e, __mmask16 lanes) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i worst = _mm512_maskz_and_epi32(cellLanes, _mm512_castps_si512(cells), magnitude);
  worst = _mm512_max_epu32(worst, _mm512_maskz_and_epi32(lanes, _mm512_castps_si512(a), magnitude));
  worst = _mm512_max_epu32(worst, _mm512_maskz_and_epi32(lanes, _mm512_castps_si512(b), magnitude));
  worst = _mm512_max_epu32(worst, _mm512_maskz_and_epi32(lanes, _mm512_castps_si512(c), magnitude));
  worst = _mm512_max_epu32(worst, _mm512_maskz_and_epi32(lanes, _mm512_castps_si512(d), magnitude));
  worst = _mm512_max_epu32(worst, _mm512_maskz_and_epi32(lanes, _mm512_castps_si512(e), magnitude));
  const __m512i marker = _mm512_castps_si512(_mm512_set1_ps(kMarkerValue));
  return _mm512_cmp_epu32_mask(worst, marker, _MM_CMPINT_LT) == 0xFFFF;
}
// Every lane of the five is smaller in magnitude than the marker: neither a
// special-value reference nor the marker (NaN fails). A stricter test than
// BelowMarker16's (it also takes the lanes no update reads), for whole
// blocks whose x-1 value is tested apart: a block it fails goes on a path
// with the lookups, which gives the same bytes.
AVX512_FN inline bool AllBelowMarker16(__m512 a, __m512 b, __m512 c, __m512 d, __m512 e) {
  // vrangeps 0x0B: the larger magnitude of each pair, sign cleared.
  const __m512 largest = _mm512_range_ps(
      _mm512_range_ps(_mm512_range_ps(a, b, 0x0B), _mm512_range_ps(c, d, 0x0B), 0x0B), e, 0x0B);
  return _mm512_cmp_ps_mask(largest, _mm512_set1_ps(kMarkerValue), _CMP_LT_OQ) == 0xFFFF;
}
AVX512_FN inline __m512 Resolved16(__m512 v, __mmask16 lanes, float* const* special, int d, float* cells) {
  const unsigned missing = lanes & ~PlainMask16(v) & 0xFFFFu;
  if (missing == 0) return v;
  alignas(64) float values[16];
  _mm512_store_ps(values, v);
  for (int lane = 0; lane < 16; ++lane)
    if (missing & (1u << lane)) values[lane] = LoadValue(LookupSpecialValue(special, d, cells + lane));
  return _mm512_load_ps(values);
}
AVX512_FN inline __m512d ReciprocalOfPowerOfTwo8(__m512d d) {
  return _mm512_castsi512_pd(_mm512_sub_epi64(_mm512_set1_epi64(0x7FE0000000000000LL), _mm512_castpd_si512(d)));
}
AVX512_FN inline __m512d Quotients8(__m512d a, __m512d b, __m512d c, __m512d e, bool exact) {
  if (exact)
    return _mm512_add_pd(_mm512_mul_pd(a, ReciprocalOfPowerOfTwo8(b)), _mm512_mul_pd(c, ReciprocalOfPowerOfTwo8(e)));
  return _mm512_add_pd(_mm512_div_pd(a, b), _mm512_div_pd(c, e));
}
AVX512_FN inline __m512d Over8(__m512d a, __m512d b, bool exact) {
  return exact ? _mm512_mul_pd(a, ReciprocalOfPowerOfTwo8(b)) : _mm512_div_pd(a, b);
}

// The lanes `present` of a block from `from` (zero in the others), or all sixteen.
template <bool kMasked>
AVX512_FN inline __m512 LoadLanes(__mmask16 present, const float* from) {
  if constexpr (kMasked)
    return _mm512_maskz_loadu_ps(present, from);
  else
    return _mm512_loadu_ps(from);
}

// The block of sixteen cells x .. x+15 (eight of the colour) in the lanes
// `take` (even lanes: the cells of the colour to update, each solved, with
// its x-1 and x+1 neighbours in the row) of the `present` lanes (the cells of
// the block that lie in the row). Cells holding the marker are left out.
// Returns the lanes updated. kResolve and kBail as in the AVX2 block; without
// kMasked the block is whole (every lane present, every cell of the colour
// taken), and its loads and stores need no masks.
//
// kCarry (a whole block of a run of plain blocks, with kBail): what every
// block of the run shares comes from `run` (formed once before the run, so
// that it stays in registers: the fields of the records are loaded again
// after every store, which might alias them), the x-1 neighbours from
// run->plus, the x+1 neighbours of the block before (the x-1 value of the
// first block of a run, tested by the caller, in its last lane), and the
// block leaves its own there; v's carried value is not kept (the caller sets
// it when the run ends).
struct CarriedRun {
  __m512d plus;
  __m512d omega, keep;    // omega and 1 - omega
  __m512d wy, wx, wz;     // the weights of a kExactEqualSteps row
  __m512d divisor;        // its Dg + Y, when neither a sink nor the trial's gives Y (fixedDivisor)
  bool fixedDivisor = false;
  int sign;               // the sign constraint
  float* row;             // x = 0 of the row and of its neighbour rows, of the source and the sink
  const float *yPlus, *yMinus, *zPlus, *zMinus, *source, *sink;
};

// What the blocks of a run on a row of equal steps share.
AVX512_FN inline void FormRun(const Iteration& it, const Row& r, CarriedRun& run) {
  run.omega = _mm512_set1_pd(it.omega);
  run.keep = _mm512_set1_pd(1 - it.omega);
  run.wy = _mm512_set1_pd(r.wy);
  run.wx = _mm512_set1_pd(it.wx);
  run.wz = _mm512_set1_pd(r.wz);
  run.fixedDivisor = !it.trial && it.sink == nullptr;
  // Dg + Y with Y = 0, as a block forms it.
  run.divisor = _mm512_add_pd(_mm512_set1_pd(r.diagonal), _mm512_setzero_pd());
  SetRunRows(it, r, run);
}

template <int kDivisors, bool kMasked, bool kResolve = false, bool kBail = false, bool kCarry = false>
AVX512_FN inline int RelaxBlockAvx512(const ModelState& m, const Iteration& it, const Row& r, int x,
                                      __mmask16 present, __mmask16 take, VectorRow& v, __m512d& largestValue,
                                      __m512d& largestChange, CarriedRun* run = nullptr);

// A block out of line, its maxima raised in v, as in the AVX2 path.
template <int kDivisors, bool kMasked, bool kResolve>
__attribute__((noinline)) AVX512_FN __mmask16 RelaxBlockOutOfLineAvx512(const ModelState& m, const Iteration& it,
                                                                       const Row& r, int x, __mmask16 present,
                                                                       __mmask16 take, VectorRow& v) {
  __m512d value = _mm512_setzero_pd(), change = _mm512_setzero_pd();
  const __mmask16 done = RelaxBlockAvx512<kDivisors, kMasked, kResolve>(m, it, r, x, present, take, v, value, change);
  value = _mm512_max_pd(value, _mm512_load_pd(v.largestValue));
  change = _mm512_max_pd(change, _mm512_load_pd(v.largestChange));
  _mm512_store_pd(v.largestValue, value);
  _mm512_store_pd(v.largestChange, change);
  return done;
}

template <int kDivisors, bool kMasked, bool kResolve, bool kBail, bool kCarry>
AVX512_FN inline int RelaxBlockAvx512(const ModelState& m, const Iteration& it, const Row& r, int x,
                                      __mmask16 present, __mmask16 take, VectorRow& v, __m512d& largestValue,
                                      __m512d& largestChange, CarriedRun* run) {
  static_assert(!kCarry || (!kResolve && kBail), "a carried block is a plain one");
  // The run's shared values serve the rows of equal steps (on rows that divide
  // the loads they spare weigh less than the code they take).
  constexpr bool kRun = kCarry && kDivisors == kExactEqualSteps;
  const float* row = kRun ? run->row : it.values + r.base;
  const __m512 cells = LoadLanes<kMasked>(present, row + x);
  // A carried block tests for the marker with its neighbours (AllBelowMarker16).
  const __mmask16 markers =
      kCarry ? (__mmask16)0 : _mm512_cmp_ps_mask(cells, _mm512_set1_ps(kMarkerValue), _CMP_EQ_OQ) & take;
  if constexpr (!kMasked) {
    if (markers != 0) {
      if constexpr (kBail) return -1;
      return RelaxBlockAvx512<kDivisors, true, kResolve>(m, it, r, x, present, take, v, largestValue, largestChange);
    }
  }
  take &= ~markers;
  if (take == 0) return 0;
  const int n = std::min(16, r.NX - x);
  const __mmask8 cellsOf8 = (__mmask8)((1u << ((n + 1) / 2)) - 1);  // the cells of the colour in the row
  const __mmask8 take8 = kMasked ? (__mmask8)_pext_u32(take, 0x5555) : (__mmask8)0xFF;
  const __mmask16 next = (__mmask16)(take << 1);                       // their x+1 neighbours
  const bool xExact = kDivisors != kAnyDivisors || it.xPowersOfTwo;
  const bool yExact = kDivisors != kAnyDivisors || r.yExact, zExact = kDivisors != kAnyDivisors || r.zExact;
  const float* hx = m.axis[kAxisX].step;
  const float* sx = m.axis[kAxisX].stepSum;
  float* p = it.values;
  const __m512d two = _mm512_set1_pd(2.0);
  float* const* special = m.live.special;
  float* at = kRun ? run->row + x : p + r.base + x;
  // x-1, x+1, ..., x+13 in the even lanes (the odd lanes are not read);
  // a carried block reads them from `plus` instead.
  __m512 shifted = cells;
  if constexpr (!kCarry)
    shifted = _mm512_mask_blend_ps(
        0x0001, _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13), cells),
        _mm512_set1_ps(Before(v, row, x)));
  __m512 yp, ym, zp, zm;
  if constexpr (kRun) {
    yp = LoadLanes<kMasked>(present, run->yPlus + x), ym = LoadLanes<kMasked>(present, run->yMinus + x);
    zp = LoadLanes<kMasked>(present, run->zPlus + x), zm = LoadLanes<kMasked>(present, run->zMinus + x);
  } else {
    yp = LoadLanes<kMasked>(present, p + r.yPlus + x), ym = LoadLanes<kMasked>(present, p + r.yMinus + x);
    zp = LoadLanes<kMasked>(present, p + r.zPlus + x), zm = LoadLanes<kMasked>(present, p + r.zMinus + x);
  }
  __m512 self = cells, left = shifted;
  if constexpr (kResolve) {
    self = Resolved16(cells, next, special, kXPlus, at);
    left = Resolved16(shifted, take, special, kXMinus, at - 1);
    yp = Resolved16(yp, take, special, kYPlus, p + r.yPlus + x);
    ym = Resolved16(ym, take, special, kYMinus, p + r.yMinus + x);
    zp = Resolved16(zp, take, special, kZPlus, p + r.zPlus + x);
    zm = Resolved16(zm, take, special, kZMinus, p + r.zMinus + x);
  } else if constexpr (kCarry) {
    if (!AllBelowMarker16(cells, yp, ym, zp, zm)) return -1;
  } else {
    if (!BelowMarker16(cells, next, shifted, yp, ym, zp, zm, take)) {
      if constexpr (kBail) return -1;
      return RelaxBlockOutOfLineAvx512<kDivisors, kMasked, true>(m, it, r, x, present, take, v);
    }
  }
  if constexpr (!kCarry) {
    v.carried = _mm_cvtss_f32(_mm_permute_ps(_mm512_extractf32x4_ps(cells, 3), _MM_SHUFFLE(3, 3, 3, 3)));
    v.carriedAt = n == 16 ? x + 16 : -1;
  }
  const __m512d F = Widen8(EvenLanes16(self));
  const __m512d pxPlus = Widen8(OddLanes16(self));
  __m512d pxMinus;
  if constexpr (kCarry) {  // x-1 from the last lane of the block before, then x+1 .. x+13
    pxMinus =
        _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(pxPlus), _mm512_castpd_si512(run->plus), 7));
    run->plus = pxPlus;
  } else {
    pxMinus = Widen8(EvenLanes16(left));
  }
  const __m512d pyPlus = Widen8(EvenLanes16(yp)), pyMinus = Widen8(EvenLanes16(ym));
  const __m512d pzPlus = Widen8(EvenLanes16(zp)), pzMinus = Widen8(EvenLanes16(zm));
  __m512d H, Y;
  if (it.trial) {
    const __m512d w = _mm512_mul_pd(_mm512_set1_pd(r.wave), EveryOther8(it.waveCos + x, cellsOf8));
    H = _mm512_xor_pd(w, _mm512_set1_pd(-0.0));
    Y = it.trialSink ? _mm512_mul_pd(_mm512_set1_pd(kTrialSinkFactor), w) : _mm512_setzero_pd();
  } else if constexpr (kRun) {
    H = run->source ? Widen8(EvenLanes16(LoadLanes<kMasked>(present, run->source + x))) : _mm512_setzero_pd();
    Y = run->sink ? Widen8(EvenLanes16(LoadLanes<kMasked>(present, run->sink + x))) : _mm512_setzero_pd();
  } else {
    H = it.source ? Widen8(EvenLanes16(LoadLanes<kMasked>(present, it.source + r.base + x))) : _mm512_setzero_pd();
    Y = it.sink ? Widen8(EvenLanes16(LoadLanes<kMasked>(present, it.sink + r.base + x))) : _mm512_setzero_pd();
  }
  __m512d ty, tx, tz, Dg;
  if constexpr (kRun) {
    ty = _mm512_mul_pd(_mm512_add_pd(pyMinus, pyPlus), run->wy);
    tx = _mm512_mul_pd(_mm512_add_pd(pxMinus, pxPlus), run->wx);
    tz = _mm512_mul_pd(_mm512_add_pd(pzMinus, pzPlus), run->wz);
    Dg = _mm512_set1_pd(r.diagonal);
  } else if constexpr (kDivisors == kExactEqualSteps) {
    ty = _mm512_mul_pd(_mm512_add_pd(pyMinus, pyPlus), _mm512_set1_pd(r.wy));
    tx = _mm512_mul_pd(_mm512_add_pd(pxMinus, pxPlus), _mm512_set1_pd(it.wx));
    tz = _mm512_mul_pd(_mm512_add_pd(pzMinus, pzPlus), _mm512_set1_pd(r.wz));
    Dg = _mm512_set1_pd(r.diagonal);
  } else {
    const __mmask16 before = (__mmask16)((unsigned)present << 1 | 1u);  // x-1 .. x+14 (x >= 1)
    const __m512d hxM =
        Widen8(EvenLanes16(kMasked ? _mm512_maskz_loadu_ps(before, hx + x - 1) : _mm512_loadu_ps(hx + x - 1)));
    const __m512d hxP = Widen8(EvenLanes16(LoadLanes<kMasked>(present, hx + x)));
    const __m512d sxR = Widen8(EvenLanes16(LoadLanes<kMasked>(present, sx + x)));
    const double* diagonal = it.twoOverPx + (x & 1) * ((r.NX + 1) / 2) + (x >> 1);
    const __m512d colDiag = kMasked ? _mm512_maskz_loadu_pd(cellsOf8, diagonal) : _mm512_loadu_pd(diagonal);
    ty = Over8(_mm512_mul_pd(Quotients8(pyMinus, _mm512_set1_pd(r.hym), pyPlus, _mm512_set1_pd(r.hy), yExact), two),
               _mm512_set1_pd(r.sy), yExact);
    tx = Over8(_mm512_mul_pd(Quotients8(pxMinus, hxM, pxPlus, hxP, xExact), two), sxR, xExact);
    tz = Over8(_mm512_mul_pd(Quotients8(pzMinus, _mm512_set1_pd(r.hzm), pzPlus, _mm512_set1_pd(r.hz), zExact), two),
               _mm512_set1_pd(r.sz), zExact);
    Dg = _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(r.twoOverPy), colDiag), _mm512_set1_pd(r.twoOverHz));
  }
  const __m512d T = _mm512_add_pd(_mm512_add_pd(ty, tx), tz);
  __m512d G;
  if constexpr (kRun) {
    const __m512d divisor = run->fixedDivisor ? run->divisor : _mm512_add_pd(Dg, Y);
    G = _mm512_add_pd(_mm512_div_pd(_mm512_mul_pd(run->omega, _mm512_sub_pd(T, H)), divisor),
                      _mm512_mul_pd(run->keep, F));
  } else {
    G = _mm512_add_pd(
        _mm512_div_pd(_mm512_mul_pd(_mm512_set1_pd(it.omega), _mm512_sub_pd(T, H)), _mm512_add_pd(Dg, Y)),
        _mm512_mul_pd(_mm512_set1_pd(1 - it.omega), F));
  }
  // max(v, largest) keeps `largest` when v is NaN, as Raise does; lanes not taken keep it too.
  if constexpr (kMasked) {
    largestValue = _mm512_mask_max_pd(largestValue, take8, _mm512_abs_pd(F), largestValue);
    largestChange = _mm512_mask_max_pd(largestChange, take8, _mm512_abs_pd(_mm512_sub_pd(G, F)), largestChange);
  } else {
    largestValue = _mm512_max_pd(_mm512_abs_pd(F), largestValue);
    largestChange = _mm512_max_pd(_mm512_abs_pd(_mm512_sub_pd(G, F)), largestChange);
  }
  const __m256 g = _mm512_cvtpd_ps(G);
  // Stored values the clamp would change (as Clampable tests them), by
  // their bits: not +0 with a magnitude below 1e-20; with the sign
  // constraints also negative (positive) ones below 1e25 in magnitude. The
  // bits of a float's magnitude order as its values; NaN lies above both bounds.
  const __m256i bits = _mm256_castps_si256(g), zero = _mm256_setzero_si256();
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFFFF));
  __mmask8 changes = _mm256_cmpneq_epi32_mask(bits, zero) &
                     _mm256_cmplt_epu32_mask(magnitude, _mm256_set1_epi32((int)kTinyFloatBits));
  const int sign = kRun ? run->sign : it.signConstraint;
  if (sign == 1)
    changes |= _mm256_cmplt_epi32_mask(bits, zero) & _mm256_cmpneq_epi32_mask(magnitude, zero) &
               _mm256_cmplt_epu32_mask(magnitude, _mm256_set1_epi32((int)kHugeFloatBits));
  else if (sign == 2)
    changes |= _mm256_cmpgt_epi32_mask(bits, zero) &
               _mm256_cmplt_epu32_mask(magnitude, _mm256_set1_epi32((int)kHugeFloatBits));
  if ((changes & take8) != 0) v.clampable = true;
  const __m512 spread = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7),
                                              _mm512_castps256_ps512(g));
  _mm512_mask_storeu_ps(at, take, spread);
  return take;
}

// The whole blocks from x on that need no lookups: every cell of the colour
// solved, none the marker, x+15 in the row (the row's last cell, which goes
// alone, then lies in an odd lane), and then the row's last, partial block
// in masked lanes when it is such a block too. Nothing here calls out, so
// their maxima stay in registers. Returns the x of the first block that needs
// more (NX or beyond at the row's end).
// Starts a run of carried blocks at x: false when the x-1 value its first
// block reads needs the lookups; otherwise that value goes into the last lane
// of run.plus, and on rows of equal steps the run's shared values are formed
// (once a row).
template <int kDivisors>
AVX512_FN inline bool StartCarriedRun(const Iteration& it, const Row& r, const VectorRow& v, int x, CarriedRun& run,
                                      bool& formed) {
  const float before = Before(v, it.values + r.base, x);
  if (!BelowMarkerBits(before)) return false;
  if (kDivisors == kExactEqualSteps && !formed) {
    FormRun(it, r, run);
    formed = true;
  }
  run.plus = _mm512_set1_pd((double)before);
  return true;
}

template <int kDivisors>
AVX512_FN inline int RelaxPlainBlocksAvx512(const ModelState& m, const Iteration& it, const Row& r, int x,
                                            VectorRow& v) {
  const int NX = r.NX;
  const uint8_t* codes = it.codes + r.base;
  __m512d value = _mm512_load_pd(v.largestValue), change = _mm512_load_pd(v.largestChange);
  // Formed at the first block that runs (rows of short runs between walls
  // often have none here); on rows of equal steps only, see kRun.
  CarriedRun run;
  bool formed = false;
  __m512d& plus = run.plus;  // at first the x-1 value of the run's first block in the last lane
  int carriedAt = -1;  // x of the block after the last one done, when it follows on
  for (; x <= NX - 16; x += 16) {
    const __m128i code = _mm_loadu_si128((const __m128i*)(codes + x));
    const __mmask16 solved = _mm_cmpeq_epi8_mask(code, _mm_set1_epi8('0')) & 0x5555;
    if (solved == 0) continue;
    if (solved != 0x5555) break;
    if (carriedAt != x) {  // the run starts here, or again after blocks without solved cells
      carriedAt = -1;
      if (!StartCarriedRun<kDivisors>(it, r, v, x, run, formed)) break;  // the block needs the lookups
    }
    if (RelaxBlockAvx512<kDivisors, false, false, true, true>(m, it, r, x, 0xFFFF, 0x5555, v, value, change, &run) <
        0) {
      break;
    }
    carriedAt = x + 16;
  }
  // The row's last, partial block goes the same way when its cells of the
  // colour are solved but for x = NX-1, which is none to solve (or goes alone
  // across the wrap, after a block out of line) and none of the others' x+1.
  if (x < NX && x > NX - 16) {
    const int n = NX - x;
    const __mmask16 present = (__mmask16)((1u << n) - 1);
    const __mmask16 last = (__mmask16)(1u << (n - 1));
    const __mmask16 solved =
        _mm_mask_cmpeq_epi8_mask(present, _mm_maskz_loadu_epi8(present, codes + x), _mm_set1_epi8('0')) & 0x5555;
    if ((solved & last) == 0 && solved == (present & 0x5555 & ~last)) {
      // A run that does not reach the partial block starts at it.
      const bool plain = solved == 0 || carriedAt == x || StartCarriedRun<kDivisors>(it, r, v, x, run, formed);
      if (plain && (solved == 0 || RelaxBlockAvx512<kDivisors, true, false, true, true>(
                                       m, it, r, x, present, solved, v, value, change, &run) >= 0)) {
        carriedAt = -1;  // nothing follows in the row
        x = NX;
      }
    }
  }
  if (carriedAt >= 0) {  // the x+15 value of the last block done, for the block after it
    const __m128d last = _mm512_extractf64x2_pd(plus, 3);
    v.carried = (float)_mm_cvtsd_f64(_mm_unpackhi_pd(last, last));
    v.carriedAt = carriedAt;
  }
  _mm512_store_pd(v.largestValue, value);
  _mm512_store_pd(v.largestChange, change);
  return x;
}

// The AVX-512 row: x = 0 alone, then blocks of sixteen cells from the first
// cell of the colour at x >= 1 on, each taking its solved cells that have both
// x neighbours in the row and hold no marker; the other solved cells of a
// block (x = NX-1 across the wrap, markers) go alone after it. Cells of one
// colour do not read each other within a row except across the wrap, where
// x = 0 goes first. Runs of plain blocks go without calls; the blocks between
// them go out of line.
template <int kDivisors>
AVX512_FN void RelaxRowAvx512(const ModelState& m, const Iteration& it, const Row& r, int colour, Found& found) {
  const int NX = r.NX;
  const uint8_t* codes = it.codes + r.base;
  VectorRow v;
  _mm512_store_pd(v.largestValue, _mm512_load_pd(found.laneValue));
  _mm512_store_pd(v.largestChange, _mm512_load_pd(found.laneChange));
  int x = (r.z + r.y + colour) % 2;
  if (x == 0) {  // its x-1 neighbour lies across the wrap
    if (codes[0] == '0') RelaxCell(m, it, r, 0, found);
    x = 2;
  }
  for (; x < NX; x += 16) {
    x = RelaxPlainBlocksAvx512<kDivisors>(m, it, r, x, v);
    if (x >= NX) break;
    const int n = std::min(16, NX - x);
    const __mmask16 present = (__mmask16)(n == 16 ? 0xFFFFu : (1u << n) - 1);
    const __mmask16 solved =
        _mm_mask_cmpeq_epi8_mask(present, _mm_maskz_loadu_epi8(present, codes + x), _mm_set1_epi8('0')) & 0x5555;
    if (solved == 0) continue;
    __mmask16 take = solved;
    if (NX - 1 - x < 16) take &= (__mmask16) ~(1u << (NX - 1 - x));
    __mmask16 done = 0;
    if (take == 0x5555 && present == 0xFFFF)  // whole, so it needs the lookups or holds the marker
      done = RelaxBlockOutOfLineAvx512<kDivisors, false, true>(m, it, r, x, present, take, v);
    else if (take != 0)
      done = RelaxBlockOutOfLineAvx512<kDivisors, true, false>(m, it, r, x, present, take, v);
    for (unsigned rest = solved & ~done & 0xFFFFu; rest != 0; rest &= rest - 1)
      RelaxCell(m, it, r, x + __builtin_ctz(rest), found);
  }
  _mm512_store_pd(found.laneValue, _mm512_load_pd(v.largestValue));
  _mm512_store_pd(found.laneChange, _mm512_load_pd(v.largestChange));
  if (v.clampable) found.clampable = true;
}
#pragma GCC diagnostic pop

// A row on the AVX-512 or the AVX2 path.
template <int kDivisors>
void RelaxRowVector(const ModelState& m, const Iteration& it, const Row& r, int colour, int path, Found& found) {
  if (path == kPressureAvx512)
    RelaxRowAvx512<kDivisors>(m, it, r, colour, found);
  else
    RelaxRowAvx2<kDivisors>(m, it, r, colour, found);
}

// Updates the cells of one colour (0 red, 1 black) in row = z*NY + y, with
// r the caller's record of the row before (see SetRow).
void RelaxRow(const ModelState& m, const Iteration& it, int row, int y, int z, int colour, Found& found, Row& r) {
  SetRow(m, it, row, y, z, r);
  const int path = Path();
  if (path == kPressureAvx512 || path == kPressureAvx2) {
    if (!(it.xPowersOfTwo && r.yExact && r.zExact))
      RelaxRowVector<kAnyDivisors>(m, it, r, colour, path, found);
    else if (r.equalSteps)
      RelaxRowVector<kExactEqualSteps>(m, it, r, colour, path, found);
    else
      RelaxRowVector<kExactDivisors>(m, it, r, colour, path, found);
  } else {  // on very short rows a pair could read itself across the x wrap
    RelaxRowSse2(m, it, r, colour, path == kPressureSse2 && m.NX >= 6, found);
  }
  // The row's cells of this colour have their values of this iteration; the
  // boundary cells they feed are read by them alone.
  if (it.foldRefresh) RefreshEndsOfRow(m, it.values, row, colour, path == kPressureAvx512);
}

// Within a pass a cell reads only cells of the other colour, except across
// the periodic wrap of an axis with an odd number of cells: there the rows
// y = 0 and y = NY-1 (or z = 0 and z = NZ-1) hold cells of the same colour
// that read each other. Those last rows are left out of the parallel part and
// updated afterwards on one thread in row order, so every cell sees the same
// neighbour values whatever the number of threads. The x wrap lies inside a
// row, which one thread updates in x order.
inline bool DeferredRow(const ModelState& m, int y, int z) {
  return (m.NY % 2 == 1 && m.NY > 1 && y == m.NY - 1) || (m.NZ % 2 == 1 && m.NZ > 1 && z == m.NZ - 1);
}

inline bool HasDeferredRows(const ModelState& m) { return (m.NY % 2 == 1 && m.NY > 1) || (m.NZ % 2 == 1 && m.NZ > 1); }

// A row's lines are asked for this many rows before it is relaxed.
constexpr int kPrefetchRows = 3;

// Whether the processor has PREFETCHW (the prefetch for writing).
bool HasPrefetchForWriting() {
  unsigned a, b, c, d;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 8)) != 0;
}
const bool g_prefetchForWriting = HasPrefetchForWriting();

// Asks for the lines of row `row` for writing, a few rows before the thread
// whose block holds the row relaxes it. A pass writes every line of its rows,
// and the rows at the ends of a block are those the threads of the
// neighbouring blocks read in the pass before: a store to a line another
// core holds waits until that core gives it up, and on demand each row waits
// for that again and again. A hint only: no value depends on it.
inline void PrefetchRowForWriting(const ModelState& m, const float* values, int row) {
  if (!g_prefetchForWriting) return;
  const float* first = values + (long)row * m.NX;
  const uintptr_t end = (uintptr_t)(first + m.NX);
  for (uintptr_t a = (uintptr_t)first & ~(uintptr_t)63; a < end; a += 64)
    asm volatile("prefetchw %0" : : "m"(*(const char*)a));
}

// The order in which a team's threads share the rows of a pass: the y axis
// cut into `bands` bands, the rows of each band layer by layer (y inside z),
// band after band. The threads are shared out among the bands (ShareOf), the
// bands' widths follow their shares of the threads, and each band's rows are
// cut into equal blocks for its threads (BlockOf), so that no block lies in
// two bands (measured with 15 threads: 2.5 % less time than equal bands cut
// into fifteen equal blocks, one of them in both); the blocks sized by the
// threads' paces then move from there. One band is plain row order,
// blocks of whole layers. With two, a block is a
// stack of half layers twice as tall, and fewer of its rows read rows that
// another thread writes: 2*NY for a block of layers (the layers beside its
// first and last), NY + 4*NZ/threads for a block of a band (besides, the rows
// beside the band's edge in each of its layers). Measured on boxes of 0.1 to
// 4 M cells with 15 threads, two bands took 5-10 % less time than one where
// the blocks of layers are at least four layers thick, and more time where
// they are thinner (such a block is hardly more than the rows beside it);
// more bands than two were no faster.
struct RowOrder {
  int bands;
  int threads;
};
RowOrder RowOrderOf(const ModelState& m, int threads) {
  const bool twoBands = threads > 1 && m.NZ >= 4 * threads && m.NY + 4.0 * m.NZ / threads < 2.0 * m.NY;
  return RowOrder{twoBands ? 2 : 1, threads};
}
// The first thread of band `band`.
inline int FirstThreadOfBand(const RowOrder& o, int band) { return ShareOf(o.threads, band, o.bands).begin; }

// A place of the order: its row, y and z, and the band's y range.
struct OrderCursor {
  int row, y, z, band, y0, y1;
};
inline void SetBand(const ModelState& m, const RowOrder& o, int band, OrderCursor& c) {
  c.band = band;
  c.y0 = (int)((long)m.NY * FirstThreadOfBand(o, band) / o.threads);
  c.y1 = band + 1 == o.bands ? m.NY : (int)((long)m.NY * FirstThreadOfBand(o, band + 1) / o.threads);
}
OrderCursor CursorAt(const ModelState& m, const RowOrder& o, int place) {
  OrderCursor c;
  SetBand(m, o, 0, c);
  while (place >= m.NZ * (c.y1 - c.y0) && c.band + 1 < o.bands) {
    place -= m.NZ * (c.y1 - c.y0);
    SetBand(m, o, c.band + 1, c);
  }
  const int w = c.y1 - c.y0;
  c.z = place / w;
  c.y = c.y0 + place % w;
  c.row = c.z * m.NY + c.y;
  return c;
}
inline void Advance(const ModelState& m, const RowOrder& o, OrderCursor& c) {
  if (++c.y == c.y1) {
    c.y = c.y0;
    if (++c.z == m.NZ && c.band + 1 < o.bands) {
      SetBand(m, o, c.band + 1, c);
      c.y = c.y0;
      c.z = 0;
    }
  }
  c.row = c.z * m.NY + c.y;
}

// The block of thread `thread` (of the order's threads): places of the order.
Share BlockOf(const ModelState& m, const RowOrder& o, int thread) {
  int band = 0, start = 0;
  OrderCursor c;
  SetBand(m, o, 0, c);
  while (band + 1 < o.bands && thread >= FirstThreadOfBand(o, band + 1)) {
    start += m.NZ * (c.y1 - c.y0);
    SetBand(m, o, ++band, c);
  }
  const int first = FirstThreadOfBand(o, band);
  const int count = (band + 1 < o.bands ? FirstThreadOfBand(o, band + 1) : o.threads) - first;
  const Share s = ShareOf(m.NZ * (c.y1 - c.y0), thread - first, count);
  return Share{start + s.begin, start + s.end};
}

// Each thread relaxes the rows of its own block of the order, whose size
// follows the threads' paces (PacedBlock) once every thread has published
// one: a thread that is steadily slower than the others (its rows dearer,
// its lines longer in coming, or its processor shared with other work) gets
// fewer rows instead of holding up every barrier. Until then, and whenever
// the paces give no cut, the blocks are those of BlockOf. The paces are read
// at the start of an iteration and published just before its last barrier,
// so every thread of the team reads the same ones. Which thread relaxes a
// row never changes a byte: a pass reads only the other colour. (Rows
// handed over within a pass instead, from the blocks of threads still at
// work, cost every pass the trips of the blocks' shared words and left a
// steadily slower thread's rows to neighbours that fetch them from its cache.)
PaceSlots g_rowPaces;
PaceCount g_rowPaceCounts[kMaxTeamThreads];

Share PassBlock(const ModelState& m, const Team& team) {
  Share block;
  if (!PacedBlock(g_rowPaces, m.NZ * m.NY, team.thread, team.threads, block))
    block = BlockOf(m, RowOrderOf(m, team.threads), team.thread);
  return block;
}

// One pass: this thread's block of rows (the whole order when alone), timed
// for its pace, then (after a barrier) the deferred rows on thread 0.
void RelaxPass(const ModelState& m, const Iteration& it, int colour, const Team& team, Share block, bool deferred,
               Found& found) {
  const int rows = m.NZ * m.NY;
  Row r;
  const RowOrder order = RowOrderOf(m, team.shared ? team.threads : 1);
  // Rows at places [begin, end) of the order; `ahead`: of a block of a team, asked for ahead.
  auto relax = [&](int begin, int end, bool ahead) {
    OrderCursor c = CursorAt(m, order, begin), next = c;
    if (ahead)
      for (int k = begin; k < std::min(end, begin + kPrefetchRows); ++k, Advance(m, order, next))
        PrefetchRowForWriting(m, it.values, next.row);
    for (int k = begin; k < end; ++k, Advance(m, order, c)) {
      if (ahead && k + kPrefetchRows < end) {
        PrefetchRowForWriting(m, it.values, next.row);
        Advance(m, order, next);
      }
      if (!deferred || !DeferredRow(m, c.y, c.z)) RelaxRow(m, it, c.row, c.y, c.z, colour, found, r);
    }
  };
  if (!team.shared) {
    relax(0, rows, false);
  } else {
    const double start = SteadySeconds();
    relax(block.begin, block.end, true);
    CountPace(g_rowPaceCounts[team.thread], block.end - block.begin, SteadySeconds() - start);
  }
  if (!deferred) return;
  Barrier(team);
  if (team.thread == 0)
    for (int z = 0, row = 0; z < m.NZ; ++z)
      for (int y = 0; y < m.NY; ++y, ++row)
        if (DeferredRow(m, y, z)) RelaxRow(m, it, row, y, z, colour, found, r);
}

// One iteration (red pass, black pass) by every thread of the team; true,
// on every thread alike, when converged. `clampable` (alike on every
// thread): some stored value is one the clamp of ClampField would change.
// The ring state after a normal iteration, written by thread 0 between the
// passes: every thread has read the state before its red pass, and the next
// call reads it after the iteration's last barrier.
struct RingWrite {
  ModelState* m;
  bool first, tuned;
  int R, slotNumber, slot, iteration;
  double P, omega;
};

void WriteRing(const RingWrite& w) {
  ModelState& m = *w.m;
  if (w.first)
    for (int s = 0; s < w.R; ++s) m.ringP[s] = m.ringOmega[s] = -1.0;
  m.ringSlot = w.slotNumber;
  if (w.tuned) m.ringP[w.slot] = w.P;
  m.ringOmega[w.slot] = w.omega;
  m.pressureIterations = w.iteration;  // after the last call: the iterations of this solve
}

bool Iterate(const ModelState& m, const Iteration& it, const Team& team, bool& clampable,
             const RingWrite* ring = nullptr) {
  const bool deferred = HasDeferredRows(m);
  Found found;
  const Share block = team.shared ? PassBlock(m, team) : Share{0, 0};
  RelaxPass(m, it, 0, team, block, deferred, found);
  Barrier(team);
  if (ring != nullptr && team.thread == 0) WriteRing(*ring);
  RelaxPass(m, it, 1, team, block, deferred, found);
  if (team.shared) EndPacedLoop(g_rowPaces, g_rowPaceCounts[team.thread], team.thread);
  // The team's largest |old value| and |change| of the iteration, and whether
  // any thread stored a value the clamp would change, found at the barrier.
  LanesInto(found);
  const TeamMaxima met = team.shared ? TeamBarrierMaxima(found.value, found.change, found.clampable)
                                     : TeamMaxima{found.value, found.change, found.clampable};
  double A = met.first;
  const double B = met.second;
  clampable = met.any;
  if (A < kTinyMagnitude) A = 1.0;
  return B / A <= it.tolerance;
}

// The tables, written by one thread: the x part 2/Px[x] of the diagonal by
// parity into line[1], the y part 2/Py[y] into line[2], and, for the tuning,
// the wave's x factor into line[0].
void WriteTables(const ModelState& m, const TransportArgs& args, bool wave) {
  const float* px = m.axis[kAxisX].stepProduct;
  for (int x = 0; x < m.NX; ++x) args.line[1][ByParity(m.NX, x)] = 2 / (double)px[x];
  const float* py = m.axis[kAxisY].stepProduct;
  for (int y = 0; y < m.NY; ++y) args.line[2][y] = 2 / (double)py[y];
  if (wave)
    for (int x = 0; x < m.NX; ++x) args.line[0][x] = std::cos(12 * kPi * x / m.NX);
}

// Some slot is not tuned yet.
bool MayTune(const ModelState& m) {
  if (m.ringSlot < 0) return true;
  for (int s = 0; s < std::clamp(m.ringSlots, 1, kMaxRingSlots); ++s)
    if (m.ringP[s] < 0) return true;
  return false;
}

// Sets what an iteration knows of the x axis: whether every step and step
// sum is a power of two, and besides whether steps, sums and products are
// equal along the whole axis, so that one weight stands for every x neighbour
// and one diagonal part for every x; and whether the y divisors are the same
// for every row.
void SetXDivisors(const ModelState& m, Iteration& it) {
  const AxisTables& ax = m.axis[kAxisX];
  it.xPowersOfTwo = it.xEqualSteps = true;
  for (int x = 0; x < m.NX && it.xPowersOfTwo; ++x) {
    it.xPowersOfTwo = PowerOfTwo(ax.step[x]) && PowerOfTwo(ax.stepSum[x]);
    it.xEqualSteps = it.xEqualSteps && ax.step[x] == ax.step[0] && ax.stepSum[x] == ax.stepSum[0] &&
                     ax.stepProduct[x] == ax.stepProduct[0];
  }
  it.xEqualSteps = it.xEqualSteps && it.xPowersOfTwo;
  it.wx = it.xEqualSteps ? ExactReciprocal(ax.step[0]) * 2 * ExactReciprocal(ax.stepSum[0]) : 0.0;
  // The y axis the same way, for the rows' setup (SetRow).
  const AxisTables& ay = m.axis[kAxisY];
  it.yEqualSteps = true;
  for (int y = 0; y < m.NY && it.yEqualSteps; ++y)
    it.yEqualSteps = ay.step[y] == ay.step[0] && ay.stepSum[y] == ay.stepSum[0] && PowerOfTwo(ay.step[y]) &&
                     PowerOfTwo(ay.stepSum[y]);
  it.hy = ay.step[0];
  it.sy = ay.stepSum[0];
  it.wy = it.yEqualSteps ? ExactReciprocal(it.hy) * 2 * ExactReciprocal(it.sy) : 0.0;
}

// A trial solve of the synthetic problem in the cleared scratch buffer.
struct Trial {
  ModelState* m;
  Iteration it;
  Team team;
};

long CountTrialIterations(void* context, double omega) {
  Trial& trial = *static_cast<Trial*>(context);
  ModelState& m = *trial.m;
  const Team& team = trial.team;
  trial.it.omega = omega;
  float* buffer = trial.it.values;
  const long nx = m.NX;
  ShareLoop(m.NZ * m.NY, team.sharing, 1, [&](int begin, int end) {
    std::fill(buffer + begin * nx, buffer + end * nx, 0.0f);
  });
  const long limit = IterationLimit(m);
  long count = 0;
  bool converged;
  do {
    if (count == limit) {
      if (team.thread == 0)
        LogAndTerminate(kExitSolverLimit,
                        "Field p: a tuning trial of the pressure solve (relaxation factor %.2f) did not converge "
                        "within %ld iterations (time-loop iteration %u)\n",
                        omega, limit, m.IterationCount + 1);
      Barrier(team);  // thread 0 ends the process
    }
    bool clampable;
    converged = Iterate(m, trial.it, team, clampable);
    if (!trial.it.foldRefresh) RefreshBoundaryCellsOfAllAxes(m, buffer, trial.it.codes, team.sharing);
    ++count;
  } while (!converged);
  return count;
}

// The estimate P of one ring slot, found by every thread of the team alike.
double TuneSlot(ModelState& m, const TransportArgs& args, const Iteration& normal, const Team& team) {
  Trial trial;
  trial.m = &m;
  trial.it = normal;
  trial.it.values = args.buffer;
  trial.it.source = trial.it.sink = nullptr;
  trial.it.trial = true;
  trial.it.trialSink = args.implicitSource != nullptr;
  trial.it.waveCos = args.line[0];
  trial.it.tolerance = kTrialTolerance;
  trial.team = team;
  return SpectralEstimate(SearchRelaxationFactor(CountTrialIterations, &trial));
}

// One call of the hook by every thread of the team. The ring state is read by
// every thread at the start and written by thread 0 after the iteration's
// last barrier (every thread has read it by then; the next reads follow the
// barriers of the clamp and the refresh, or the end of the region).
int SolveInTeam(ModelState& m, const TransportArgs& args, int iteration, const Team& team, bool clamp) {
  const long limit = IterationLimit(m);
  if (iteration > limit) {
    if (team.thread == 0)
      LogAndTerminate(kExitSolverLimit, "Field p: the pressure solve did not converge within %ld iterations (time-loop iteration %u)\n",
                      limit, m.IterationCount + 1);
    Barrier(team);  // thread 0 ends the process
  }
  const int R = std::clamp(m.ringSlots, 1, kMaxRingSlots);
  const bool first = m.ringSlot < 0;
  int slotNumber = first ? R - 1 : m.ringSlot;
  if (iteration == 1) slotNumber = (slotNumber + 1) % R;
  const int slot = slotNumber % R;
  double P = first ? -1.0 : m.ringP[slot];
  double omega = first ? -1.0 : m.ringOmega[slot];

  // The step of the hook loop (with the clamp) refreshes the boundary cells
  // itself: along the rows when the plan allows it, which needs no phase of
  // its own.
  const bool fold = clamp && RefreshFollowsRows(m, args.codes);
  Iteration it = {args.values, args.codes, args.source, args.implicitSource, false, false, nullptr,
                  args.line[1], args.line[2], 1.0, kNormalTolerance, false, false, 0.0, false, 0.0, 0.0, 0.0,
                  args.signConstraint, fold};
  SetXDivisors(m, it);
  bool tuned = false;
  if (P >= 0) {
    omega = RelaxationFactor(P, iteration, omega);
  } else if (omega < 0) {
    P = TuneSlot(m, args, it, team);
    omega = 1.0;
    tuned = true;
  }
  it.omega = omega;
  const RingWrite ring{&m, first, tuned, R, slotNumber, slot, iteration, P, omega};
  bool clampable;
  const bool converged = Iterate(m, it, team, clampable, &ring);
  // Without a clampable value the clamp would leave every byte as it is.
  if (clamp && clampable) ClampField(m, args.values, args.codes, args.signConstraint, team.sharing);
  // A clamp changes fluid cells after the rows refreshed from them.
  if (clamp && (!fold || clampable)) RefreshBoundaryCellsOfAllAxes(m, args.values, args.codes, team.sharing);
  return converged ? 1 : 0;
}

}  // namespace

uint32_t FloatBitsAtLeast(double d) {
  float f = (float)d;
  if ((double)f < d) f = std::nextafter(f, HUGE_VALF);
  for (float below = std::nextafter(f, 0.0f); below > 0 && (double)below >= d; below = std::nextafter(f, 0.0f))
    f = below;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

void SelectPressurePath(int path) { g_path = path; }

int PressurePathOf() { return InitialPath(); }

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

namespace {

int Solve(ModelState& m, const TransportArgs& args, int iteration, bool clamp) {
  const int threads = std::min(m.ProcessorCount, kMaxPressureThreads);
  if (args.innerParallel == kWholeTeam) {
    // The hook loop's team: the tables once per loop (they hold for the whole loop).
    const Team team{omp_get_thread_num(), omp_get_num_threads(), omp_get_num_threads() > 1, kWholeTeam};
    if (iteration == 1) {
      if (team.thread == 0) WriteTables(m, args, true);
      Barrier(team);
    }
    return SolveInTeam(m, args, iteration, team, clamp);
  }
  // Called alone: the tables first, then a region of its own unless alone.
  WriteTables(m, args, iteration == 1 || MayTune(m));
  if (args.innerParallel == kOwnRegion && threads > 1) {
    int result = 0;
#pragma omp parallel num_threads(threads)
    {
      const Team team{omp_get_thread_num(), omp_get_num_threads(), omp_get_num_threads() > 1, kWholeTeam};
      const int r = SolveInTeam(m, args, iteration, team, clamp);
      if (team.thread == 0) result = r;
    }
    return result;
  }
  return SolveInTeam(m, args, iteration, Team{0, 1, false, kAloneThread}, clamp);
}

}  // namespace

int SolvePressure(ModelState& m, const TransportArgs& args, int iteration) { return Solve(m, args, iteration, false); }

int SolvePressureAndClamp(ModelState& m, const TransportArgs& args, int iteration) {
  return Solve(m, args, iteration, true);
}
