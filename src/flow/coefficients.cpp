// RNG k-e model (C_mu = 0.0845) and momentum coefficients, per cell, with the
// velocity gradients Dab = d(v_a)/d(b), Q = Dxx^2 + Dyy^2 + Dzz^2 and
//   S^2 = 2Q + (Dyz + Dzy)^2 + (Dxy + Dyx)^2 + (Dxz + Dzx)^2,  P = nu S^2,
//   eta = sqrt(S^2) k / e:
//   Sc_p  = -RO [2 (Dxz Dzx + Dyx Dxy + Dzy Dyz) + Q - 0.1 div / TAU
//                - D2x(nu div) - D2y(nu div) - D2z(nu div)] + BT RO g dt/dz
//   Sc_v  = -(1/RO) grad p,  Sc_vz += BT g (t - T0)
//   Sc_k  = P - e
//   Sc_e  = (1.42 P - (0.0845 eta^3 (1 - eta/4.38) / (0.012 eta^3 + 1) + 1.68) e) e / k
//   Sc_nu = 0.0845 k^2 / e
// In a fast sub-step (FirstSubstep 0) only the buoyancy of vz and Sc_nu are
// formed. Boundary cells then get their 'A' wall functions (one value per
// side that touches fluid, through the special-value lookup) and 'B' values
// of a boundary-layer profile in the height zc:
//   a = 0.1 zc - 0.00588 + 0.00875,  u* = 0.1 ((0.671 - 1.377 a) a + 0.301).
//
// The cells are visited in two red-black passes (x + y + z even, then odd):
// a cell reads only neighbours of the other colour, so a pass does not depend
// on the order of its cells. The exception is the wrap-around of an axis
// with an odd number of nodes, whose end cells share a colour. Along x both
// ends lie on one line and are treated in x order by one thread. Along y and
// z the lines at y = NY-1 and z = NZ-1 are held back and treated after the
// parallel part, in line order on one thread; the result is the same as
// treating every line of the pass in line order on one thread, whatever the
// number of threads. The black pass of a line reads only the lines beside it,
// so it may run as soon as their red passes are done (AssembleInOneRegion).
#include "flow/coefficients.h"

#include <immintrin.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "flow/derivatives.h"
#include "flow/field_table.h"
#include "flow/lanes8.h"
#include "geometry/boundary_values.h"
#include "model/paced_blocks.h"
#include "model/support.h"
#include "model/work_sharing.h"

namespace {

constexpr double kCmu = 0.0845;        // C_mu of the RNG k-e model
constexpr double kCe1 = 1.42;          // production factor of e
constexpr double kCe2 = 1.68;          // destruction factor of e
constexpr double kEta0 = 4.38;         // RNG strain parameter eta_0
constexpr double kBeta = 0.012;        // RNG beta
constexpr double kKarman = 0.41;       // von Karman constant of the wall function
constexpr double kGravity = 9.81;      // [m/s^2]
constexpr double kDivergenceRelax = 0.1;  // share of div/TAU fed back into the pressure equation
constexpr uint8_t kSolid = 1;          // DomainMap byte of a cell without fluid neighbours
constexpr uint8_t kHighBit = 0x80;     // DomainMap bytes from here on are not boundary cells

// One side of a boundary cell that touches fluid: its DomainMap bit, the
// direction code of the lookup, and the step between the cell and its fluid
// neighbour: step[axis][node + stepOffset] (cyclic). Order of the wall functions.
struct WallSide {
  uint8_t bit;
  int8_t direction;
  int8_t axis;
  int8_t stepOffset;
};
constexpr WallSide kWallSides[6] = {
    {4, kYPlus, kAxisY, -1},     // fluid at y-1
    {2, kYMinus, kAxisY, 0},     // fluid at y+1
    {0x20, kZMinus, kAxisZ, 0},  // fluid at z+1
    {0x40, kZPlus, kAxisZ, -1},  // fluid at z-1
    {0x10, kXMinus, kAxisX, 0},  // fluid at x+1
    {8, kXPlus, kAxisX, -1},     // fluid at x-1
};

// Everything one pass reads, gathered once per call.
struct Assembly {
  int nx, ny, nz;
  long layer;
  bool fullPass;  // FirstSubstep: derivatives and (F) terms are formed
  double tau, ro, bt, t0;
  double wallE;   // C_mu^0.75
  double sqrtCmu;
  const uint8_t* map;
  float* const* special;
  float *vx, *vy, *vz, *t, *p, *nu, *k, *e;
  const float* div;
  float *srcE, *srcK, *srcNu, *srcP, *srcVx, *srcVy, *srcVz;
  const uint8_t *codesVx, *codesK, *codesE, *codesNu;
  const AxisTables* axis;  // x, y, z
};

// Neighbour cell indices of one cell, wrapping around every axis.
struct Neighbours {
  long xp, xm, yp, ym, zp, zm;
};

// Accumulates like a float source array: every addition is rounded on store.
inline void AddTo(float& s, double term) { s = (float)(s + term); }

// First derivatives of f along x, y and z at cell i.
struct Gradient {
  double x, y, z;
};
inline Gradient GradientAt(const Assembly& a, const float* f, long i, const Neighbours& n, const NodeWeights& wx,
                           const NodeWeights& wy, const NodeWeights& wz) {
  float* const* sp = a.special;
  const double f0 = f[i];
  return {FirstDerivative(wx, NeighbourValue(sp, kXMinus, f, n.xm), f0, NeighbourValue(sp, kXPlus, f, n.xp)),
          FirstDerivative(wy, NeighbourValue(sp, kYMinus, f, n.ym), f0, NeighbourValue(sp, kYPlus, f, n.yp)),
          FirstDerivative(wz, NeighbourValue(sp, kZMinus, f, n.zm), f0, NeighbourValue(sp, kZPlus, f, n.zp))};
}

// nu * div at a neighbour seen from side d.
inline double NuDiv(const Assembly& a, int d, long j) {
  return NeighbourValue(a.special, d, a.nu, j) * (double)a.div[j];
}

// Sources of one treated cell (DomainMap byte other than 1).
void CellSources(const Assembly& a, long i, int x, int y, int z, const Neighbours& n) {
  float sE = 0.0f, sK = 0.0f, sNu = 0.0f, sP = 0.0f, sVx = 0.0f, sVy = 0.0f, sVz = 0.0f;
  const double k = a.k[i];
  const double e = a.e[i];
  if (a.fullPass) {
    const NodeWeights wx = WeightsAt(a.axis[kAxisX], x, x > 0 ? x - 1 : a.nx - 1);
    const NodeWeights wy = WeightsAt(a.axis[kAxisY], y, y > 0 ? y - 1 : a.ny - 1);
    const NodeWeights wz = WeightsAt(a.axis[kAxisZ], z, z > 0 ? z - 1 : a.nz - 1);
    // gu.b = d(u)/d(b): gu.x = Dxx, gu.y = Dxy, gv.x = Dyx, ...
    const Gradient gu = GradientAt(a, a.vx, i, n, wx, wy, wz);
    const Gradient gv = GradientAt(a, a.vy, i, n, wx, wy, wz);
    const Gradient gw = GradientAt(a, a.vz, i, n, wx, wy, wz);
    const Gradient gp = GradientAt(a, a.p, i, n, wx, wy, wz);
    const double dtdz = FirstDerivative(wz, NeighbourValue(a.special, kZMinus, a.t, n.zm), a.t[i],
                                        NeighbourValue(a.special, kZPlus, a.t, n.zp));
    const double q = gu.x * gu.x + gv.y * gv.y + gw.z * gw.z;
    const double s2 = 2.0 * q + (gv.z + gw.y) * (gv.z + gw.y) + (gu.y + gv.x) * (gu.y + gv.x) +
                      (gu.z + gw.x) * (gu.z + gw.x);
    const double production = a.nu[i] * s2;
    const double eta = std::sqrt(s2) * k / e;

    const double div = a.div[i];
    const double nuDiv = a.nu[i] * div;
    const double d2x = SecondDerivative(wx, NuDiv(a, kXMinus, n.xm), nuDiv, NuDiv(a, kXPlus, n.xp));
    const double d2y = SecondDerivative(wy, NuDiv(a, kYMinus, n.ym), nuDiv, NuDiv(a, kYPlus, n.yp));
    const double d2z = SecondDerivative(wz, NuDiv(a, kZMinus, n.zm), nuDiv, NuDiv(a, kZPlus, n.zp));
    AddTo(sP, -a.ro * ((2.0 * (gu.z * gw.x + gv.x * gu.y + gw.y * gv.z) + q - kDivergenceRelax * div / a.tau) -
                       d2x - d2y - d2z));
    AddTo(sP, a.bt * a.ro * kGravity * dtdz);

    AddTo(sVx, (-1.0 / a.ro) * gp.x);
    AddTo(sVy, (-1.0 / a.ro) * gp.y);
    AddTo(sVz, (-1.0 / a.ro) * gp.z);

    AddTo(sK, production - e);
    const double eta3 = eta * eta * eta;
    AddTo(sE, (production * kCe1 - (kCmu * eta3 * (1.0 - eta / kEta0) / (eta3 * kBeta + 1.0) + kCe2) * e) * e / k);
  }
  sVz = (float)(a.bt * kGravity * (a.t[i] - a.t0) + sVz);
  sNu = (float)(k * kCmu * k / e + sNu);

  a.srcE[i] = sE;
  a.srcK[i] = sK;
  a.srcNu[i] = sNu;
  a.srcP[i] = sP;
  a.srcVx[i] = sVx;
  a.srcVy[i] = sVy;
  a.srcVz[i] = sVz;
}

// Stores v at p (a cell, or a looked-up reference); true when that changed its bits.
inline bool Put(float* p, float v) {
  const float old = LoadValue(p);
  StoreValue(p, v);
  return !SameBits(old, v);
}

// The 'A' and 'B' values of one boundary cell (DomainMap byte 2..127); true
// when a stored value differs from the one it replaced.
bool BoundaryValues(const Assembly& a, long i, int x, int y, int z, uint8_t bits) {
  bool changed = false;
  const double zc = a.axis[kAxisZ].coord[z];
  const double pa = zc * 0.1 - 0.00588 + 0.00875;  // the profile parameter a
  const double uStar = ((0.671 - 1.377 * pa) * pa + 0.301) * 0.1;

  const uint8_t cvx = a.codesVx[i];
  if (cvx == 'A' || cvx == 'B')
    changed |= Put(a.vx + i, (z == 0) ? 0.0f : (float)(0.1 * std::log(2.221 * (pa * pa) + 647.118 * pa + 3.453)));

  if (a.codesK[i] == 'B') changed |= Put(a.k + i, (float)(uStar * uStar / a.sqrtCmu));

  const int node[3] = {x, y, z};
  const int count[3] = {a.nx, a.ny, a.nz};
  const uint8_t ce = a.codesE[i];
  if (ce == 'A') {
    for (const WallSide& side : kWallSides) {
      if (!(bits & side.bit)) continue;
      const int n = count[side.axis];
      const int s = (node[side.axis] + side.stepOffset + n) % n;
      const double hd = a.axis[side.axis].step[s];
      const double kd = LoadValue(LookupSpecialValue(a.special, side.direction, a.k + i));
      changed |= Put(LookupSpecialValue(a.special, side.direction, a.e + i),
                     (float)(a.wallE * std::pow(kd, 1.5) / kKarman / hd));
    }
  } else if (ce == 'B') {
    changed |= Put(a.e + i, (float)(uStar * uStar * uStar / kKarman / pa * 0.1));
  }

  const uint8_t cnu = a.codesNu[i];
  if (cnu == 'A') {
    for (const WallSide& side : kWallSides) {
      if (!(bits & side.bit)) continue;
      const double kd = LoadValue(LookupSpecialValue(a.special, side.direction, a.k + i));
      const double ed = LoadValue(LookupSpecialValue(a.special, side.direction, a.e + i));
      changed |= Put(LookupSpecialValue(a.special, side.direction, a.nu + i), (float)(kd * kd * kCmu / ed));
    }
  } else if (cnu == 'B') {
    const double k = a.k[i];
    changed |= Put(a.nu + i, (float)(k * kCmu * k / a.e[i]));
  }
  return changed;
}

// The offsets from a cell of line (z, y) to its neighbours in the lines
// beside it, wrapping around y and z.
struct LineOffsets {
  long base, toNextY, toPrevY, toNextZ, toPrevZ;
};
LineOffsets OffsetsOf(const Assembly& a, int z, int y) {
  return {((long)z * a.ny + y) * a.nx, (y + 1 < a.ny) ? a.nx : -(long)(a.ny - 1) * a.nx,
          (y > 0) ? -a.nx : (long)(a.ny - 1) * a.nx, (z + 1 < a.nz) ? a.layer : -(long)(a.nz - 1) * a.layer,
          (z > 0) ? -a.layer : (long)(a.nz - 1) * a.layer};
}

// Cell x of line (z, y): its sources (zero for a solid cell), then the
// boundary values of a boundary cell.
void AssembleCell(const Assembly& a, const LineOffsets& o, int x, int y, int z) {
  const long i = o.base + x;
  const uint8_t g = a.map[i];
  if (g == kSolid) {
    // Cleared sources of a skipped cell.
    a.srcE[i] = a.srcK[i] = a.srcNu[i] = a.srcP[i] = a.srcVx[i] = a.srcVy[i] = a.srcVz[i] = 0.0f;
    return;
  }
  const Neighbours n = {(x + 1 < a.nx) ? i + 1 : o.base, (x > 0) ? i - 1 : o.base + a.nx - 1, i + o.toNextY,
                        i + o.toPrevY, i + o.toNextZ, i + o.toPrevZ};
  CellSources(a, i, x, y, z, n);
  if (g > kSolid && g < kHighBit) BoundaryValues(a, i, x, y, z, g);
}

// The path of the full passes: eight cells of a line at a time in the lanes
// of AVX-512 registers where the processor has them, or every cell alone.
// Both give the same bytes.
int InitialAssemblyPath() { return ProcessorHasAvx512() ? kAssemblyAvx512 : kAssemblyOneCell; }
int g_assemblyPath = InitialAssemblyPath();

// The upper lanes of a cast from 256 to 512 bits are left undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight cells of one colour, x, x+2, ..., x+14, go with their doubles in the
// lanes of one register. Every value a cell reads through the special-value
// lookup is loaded as it stands and checked to be a plain value (which the
// lookup leaves where it is); the arithmetic is that of CellSources,
// operation by operation, so every lane rounds as the one-cell step does.

// The load mask of the first n of the eight cells (every other float).
inline __mmask16 CellsMask(int n) { return (__mmask16)(0x5555u & ((1u << (2 * n)) - 1)); }

// f[at], f[at+2], ..., f[at+14] as floats in the lower half, those of the
// cells of `cells` (a masked load reads nothing else; the others are zero).
AIRBOX_AVX512_FN inline __m256 EveryOther(const float* at, __mmask16 cells) {
  const __m512 v = _mm512_maskz_loadu_ps(cells, at);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14);
  return _mm512_castps512_ps256(_mm512_permutexvar_ps(even, v));
}
AIRBOX_AVX512_FN inline __m512d Wide(__m256 v) { return _mm512_cvtps_pd(v); }
AIRBOX_AVX512_FN inline __m512d WideAt(const float* at, __mmask16 cells) { return Wide(EveryOther(at, cells)); }

// A neighbour's values: widened, their lanes checked into `plain`.
AIRBOX_AVX512_FN inline __m512d Neighbour8(const float* at, __mmask16 cells, __mmask8& plain) {
  const __m256 v = EveryOther(at, cells);
  plain &= PlainLanes8(v);
  return Wide(v);
}

AIRBOX_AVX512_FN inline __m512d add(__m512d p, __m512d q) { return _mm512_add_pd(p, q); }
AIRBOX_AVX512_FN inline __m512d sub(__m512d p, __m512d q) { return _mm512_sub_pd(p, q); }
AIRBOX_AVX512_FN inline __m512d mul(__m512d p, __m512d q) { return _mm512_mul_pd(p, q); }
AIRBOX_AVX512_FN inline __m512d dvd(__m512d p, __m512d q) { return _mm512_div_pd(p, q); }
AIRBOX_AVX512_FN inline __m512d c(double v) { return _mm512_set1_pd(v); }

struct Weights8 {
  __m512d hm, h0, hm2, h02, sum, den;
};
AIRBOX_AVX512_FN inline Weights8 Broadcast(const NodeWeights& w) {
  return {_mm512_set1_pd(w.hm),  _mm512_set1_pd(w.h0),  _mm512_set1_pd(w.hm2),
          _mm512_set1_pd(w.h02), _mm512_set1_pd(w.sum), _mm512_set1_pd(w.den)};
}
// The x weights of nodes x, x+2, ..., x+14 (x >= 1: the previous node is x-1).
AIRBOX_AVX512_FN inline Weights8 XWeights(const AxisTables& t, int x, __mmask16 cells) {
  return {WideAt(t.step + x - 1, cells),   WideAt(t.step + x, cells),    WideAt(t.stepSquare + x - 1, cells),
          WideAt(t.stepSquare + x, cells), WideAt(t.stepSum + x, cells), WideAt(t.sumProduct + x, cells)};
}

AIRBOX_AVX512_FN inline __m512d First8(const Weights8& w, __m512d prev, __m512d self, __m512d next) {
  return FirstDerivative8(w.hm2, w.h02, w.den, prev, self, next);
}
AIRBOX_AVX512_FN inline __m512d Second8(const Weights8& w, __m512d prev, __m512d self, __m512d next) {
  const __m512d inner =
      _mm512_sub_pd(_mm512_add_pd(_mm512_mul_pd(w.h0, prev), _mm512_mul_pd(w.hm, next)), _mm512_mul_pd(w.sum, self));
  return _mm512_div_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), inner), w.den);
}

struct Gradient8 {
  __m512d x, y, z;
};
// The gradient of f at the eight cells starting at index i.
AIRBOX_AVX512_FN inline Gradient8 Gradient8At(const float* f, long i, const LineOffsets& o, const Weights8& wx,
                                       const Weights8& wy, const Weights8& wz, __mmask16 cells, __mmask8& plain) {
  const __m512d self = WideAt(f + i, cells);
  return {First8(wx, Neighbour8(f + i - 1, cells, plain), self, Neighbour8(f + i + 1, cells, plain)),
          First8(wy, Neighbour8(f + i + o.toPrevY, cells, plain), self, Neighbour8(f + i + o.toNextY, cells, plain)),
          First8(wz, Neighbour8(f + i + o.toPrevZ, cells, plain), self, Neighbour8(f + i + o.toNextZ, cells, plain))};
}
// nu * div at the neighbours starting at index j.
AIRBOX_AVX512_FN inline __m512d NuDiv8(const Assembly& a, long j, __mmask16 cells, __mmask8& plain) {
  return _mm512_mul_pd(Neighbour8(a.nu + j, cells, plain), WideAt(a.div + j, cells));
}

// Stores the doubles of the cells of `cells` as floats at to[0], to[2], ...;
// the lanes of solid cells get zero.
AIRBOX_AVX512_FN inline void Store8(float* to, __m512d v, __mmask8 treated, __mmask16 cells) {
  const __m256 f = _mm256_maskz_mov_ps(treated, _mm512_cvtpd_ps(v));
  const __m512i spread = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  _mm512_mask_storeu_ps(to, cells, _mm512_permutexvar_ps(spread, _mm512_castps256_ps512(f)));
}

// The sources of the first n (1..8) of the cells x, x+2, ..., x+14 of line
// (z, y) in a full pass (x >= 1, and the last cell's x+1 in the line: no
// neighbour across the wrap of x); false, with nothing stored, when a cell
// that is not solid reads a value that is not plain.
AIRBOX_AVX512_FN bool CellSources8(const Assembly& a, const LineOffsets& o, int x, int n, const Weights8& wy,
                            const Weights8& wz) {
  const long i = o.base + x;
  const __mmask16 cells = CellsMask(n);
  __mmask8 treated = 0;
  for (int j = 0; j < n; ++j)
    if (a.map[i + 2 * j] != kSolid) treated |= (__mmask8)(1u << j);
  if (treated == 0) {
    const __m512d zero = _mm512_setzero_pd();
    for (float* src : {a.srcE, a.srcK, a.srcNu, a.srcP, a.srcVx, a.srcVy, a.srcVz}) Store8(src + i, zero, 0, cells);
    return true;
  }
  const Weights8 wx = XWeights(a.axis[kAxisX], x, cells);
  __mmask8 plain = 0xFF;
  const Gradient8 gu = Gradient8At(a.vx, i, o, wx, wy, wz, cells, plain);
  const Gradient8 gv = Gradient8At(a.vy, i, o, wx, wy, wz, cells, plain);
  const Gradient8 gw = Gradient8At(a.vz, i, o, wx, wy, wz, cells, plain);
  const Gradient8 gp = Gradient8At(a.p, i, o, wx, wy, wz, cells, plain);
  const __m512d t = WideAt(a.t + i, cells);
  const __m512d dtdz = First8(wz, Neighbour8(a.t + i + o.toPrevZ, cells, plain), t,
                              Neighbour8(a.t + i + o.toNextZ, cells, plain));
  const __m512d d2x = NuDiv8(a, i - 1, cells, plain), d2xp = NuDiv8(a, i + 1, cells, plain);
  const __m512d d2ym = NuDiv8(a, i + o.toPrevY, cells, plain), d2yp = NuDiv8(a, i + o.toNextY, cells, plain);
  const __m512d d2zm = NuDiv8(a, i + o.toPrevZ, cells, plain), d2zp = NuDiv8(a, i + o.toNextZ, cells, plain);
  if ((plain & treated) != treated) return false;

  const __m512d k = WideAt(a.k + i, cells), e = WideAt(a.e + i, cells), nu = WideAt(a.nu + i, cells),
                div = WideAt(a.div + i, cells);
  const __m512d two = _mm512_set1_pd(2.0), zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
  const __m512d q = add(add(mul(gu.x, gu.x), mul(gv.y, gv.y)), mul(gw.z, gw.z));
  const __m512d syz = add(gv.z, gw.y), sxy = add(gu.y, gv.x), sxz = add(gu.z, gw.x);
  const __m512d s2 = add(add(add(mul(two, q), mul(syz, syz)), mul(sxy, sxy)), mul(sxz, sxz));
  const __m512d production = mul(nu, s2);
  const __m512d eta = dvd(mul(_mm512_sqrt_pd(s2), k), e);

  const __m512d nuDiv = mul(nu, div);
  const __m512d dx = Second8(wx, d2x, nuDiv, d2xp);
  const __m512d dy = Second8(wy, d2ym, nuDiv, d2yp);
  const __m512d dz = Second8(wz, d2zm, nuDiv, d2zp);
  const __m512d cross = add(add(mul(gu.z, gw.x), mul(gv.x, gu.y)), mul(gw.y, gv.z));
  const __m512d inner = sub(add(mul(two, cross), q), dvd(mul(c(kDivergenceRelax), div), c(a.tau)));
  const __m512d sP1 = _mm512_cvtps_pd(_mm512_cvtpd_ps(add(zero, mul(c(-a.ro), sub(sub(sub(inner, dx), dy), dz)))));
  const __m512d sP = add(sP1, mul(mul(mul(c(a.bt), c(a.ro)), c(kGravity)), dtdz));

  const __m512d byRo = c(-1.0 / a.ro);
  const __m512d sVx = add(zero, mul(byRo, gp.x)), sVy = add(zero, mul(byRo, gp.y));
  const __m512d sVz0 = _mm512_cvtps_pd(_mm512_cvtpd_ps(add(zero, mul(byRo, gp.z))));
  const __m512d sK = add(zero, sub(production, e));
  const __m512d eta3 = mul(mul(eta, eta), eta);
  const __m512d rng =
      dvd(mul(mul(c(kCmu), eta3), sub(one, dvd(eta, c(kEta0)))), add(mul(eta3, c(kBeta)), one));
  const __m512d sE = add(zero, dvd(mul(sub(mul(production, c(kCe1)), mul(add(rng, c(kCe2)), e)), e), k));
  const __m512d sVz = add(mul(mul(c(a.bt), c(kGravity)), sub(t, c(a.t0))), sVz0);
  const __m512d sNu = add(dvd(mul(mul(k, c(kCmu)), k), e), zero);

  Store8(a.srcE + i, sE, treated, cells);
  Store8(a.srcK + i, sK, treated, cells);
  Store8(a.srcNu + i, sNu, treated, cells);
  Store8(a.srcP + i, sP, treated, cells);
  Store8(a.srcVx + i, sVx, treated, cells);
  Store8(a.srcVy + i, sVy, treated, cells);
  Store8(a.srcVz + i, sVz, treated, cells);
  return true;
}

// A line of a full pass: x = 0 alone (its x-1 neighbour lies across the
// wrap), then eight cells at a time and the fewer left before x = NX-1, which
// goes alone (its x+1 neighbour lies across the wrap). A block whose cells
// read a value that is not plain goes cell by cell. Boundary values follow
// the sources of their block in x order: they write only their own cell (or
// its special-value entries), which no other cell of the colour reads.
AIRBOX_AVX512_FN void AssembleLineAvx512(const Assembly& a, int z, int y, int pass) {
  const LineOffsets o = OffsetsOf(a, z, y);
  const Weights8 wy = Broadcast(WeightsAt(a.axis[kAxisY], y, y > 0 ? y - 1 : a.ny - 1));
  const Weights8 wz = Broadcast(WeightsAt(a.axis[kAxisZ], z, z > 0 ? z - 1 : a.nz - 1));
  int x = (z + y + pass) % 2;
  if (x == 0) {
    AssembleCell(a, o, 0, y, z);
    x = 2;
  }
  for (int n; x <= a.nx - 2; x += 2 * n) {
    n = std::min(8, (a.nx - 2 - x) / 2 + 1);  // cells up to x = NX-2
    if (!CellSources8(a, o, x, n, wy, wz)) {
      for (int j = 0; j < 2 * n; j += 2) AssembleCell(a, o, x + j, y, z);
      continue;
    }
    for (int j = 0; j < 2 * n; j += 2) {
      const long i = o.base + x + j;
      const uint8_t g = a.map[i];
      if (g > kSolid && g < kHighBit) BoundaryValues(a, i, x + j, y, z, g);
    }
  }
  for (; x < a.nx; x += 2) AssembleCell(a, o, x, y, z);
}

#pragma GCC diagnostic pop

// One line (z, y) of one pass: the cells x = (z + y + pass) mod 2, 2, ...
void AssembleLine(const Assembly& a, int z, int y, int pass) {
  if (a.fullPass && g_assemblyPath == kAssemblyAvx512) {
    AssembleLineAvx512(a, z, y, pass);
    return;
  }
  const LineOffsets o = OffsetsOf(a, z, y);
  for (int x = (z + y + pass) % 2; x < a.nx; x += 2) AssembleCell(a, o, x, y, z);
}

// Lines whose cells share a colour with a wrap-around neighbour on another
// line: they are treated after the parallel part of the pass.
inline bool IsWrapLine(const Assembly& a, int z, int y) {
  return (a.ny > 1 && a.ny % 2 == 1 && y == a.ny - 1) || (a.nz > 1 && a.nz % 2 == 1 && z == a.nz - 1);
}
inline bool HasWrapLines(const Assembly& a) { return (a.ny > 1 && a.ny % 2 == 1) || (a.nz > 1 && a.nz % 2 == 1); }

// Both source arrays of every substance to zero.
void ClearSubstanceSources(ModelState& m) {
  for (int s = 0; s < m.NSubst; ++s) {
    if (m.substSource[s]) CopyFloats(m.substSource[s], nullptr, m.N, m.ProcessorCount);
    if (m.substImplicitSource[s]) CopyFloats(m.substImplicitSource[s], nullptr, m.N, m.ProcessorCount);
  }
}

// Clears the source arrays that the passes do not rewrite cell by cell: the
// implicit sources of the rows and both arrays of every substance. (The
// sources of e, k, nu, p, vx, vy, vz are stored whole by the passes, zero at
// skipped cells, which is the clear of those arrays; row t has none.)
void ClearOtherSources(ModelState& m) {
  for (int row = 0; row < kFieldCount; ++row)
    if (m.fields[row].implicitSource) CopyFloats(m.fields[row].implicitSource, nullptr, m.N, m.ProcessorCount);
  ClearSubstanceSources(m);
}

// With the flow frozen the rows' sources are never read: only the substance
// sources are cleared and only the boundary values are written. A boundary
// cell's values depend on that cell alone, so the cells may go in any order.
// The lines are dealt out one at a time: whole planes of boundary cells (a
// floor of wall functions) would otherwise fall to one thread. From the
// second frozen pass on the values stored are those already there, and the
// fields keep their generation; a pass over the fields and sink value of a
// pass that changed nothing would change nothing either, and is left out.
void FrozenFlowPass(ModelState& m, const Assembly& a) {
  ClearSubstanceSources(m);
  const MadeFrom now = MadeFromNow(m.generations.fields, 0.0);
  if (SameMaking(m.generations.boundaryValues, now)) return;
  const int lines = a.nz * a.ny;
  bool changed = false;
#pragma omp parallel for schedule(static, 1) num_threads(m.ProcessorCount) reduction(|| : changed)
  for (int line = 0; line < lines; ++line) {
    const int z = line / a.ny, y = line % a.ny;
    const long base = (long)line * a.nx;
    for (int x = 0; x < a.nx; ++x) {
      const uint8_t g = a.map[base + x];
      if (g > kSolid && g < kHighBit) changed = BoundaryValues(a, base + x, x, y, z, g) || changed;
    }
  }
  if (changed)
    MarkFieldsWritten(m);
  else
    m.generations.boundaryValues = now;
}

// The four lines whose cells a cell of `line` reads besides its own: the
// lines beside it in y and in z, across the wrap at the ends of an axis (the
// line itself along an axis of one node).
struct LineNeighbours {
  int line[4];
};
LineNeighbours NeighbourLines(const Assembly& a, int line) {
  const int z = line / a.ny, y = line % a.ny;
  const int yp = (y + 1) % a.ny, ym = (y + a.ny - 1) % a.ny;
  const int zp = (z + 1) % a.nz, zm = (z + a.nz - 1) % a.nz;
  return {{z * a.ny + yp, z * a.ny + ym, zp * a.ny + y, zm * a.ny + y}};
}

// A thread's block of lines [begin, end) goes in tiles of `tile` lines of
// y, each tile from the block's first layer to its last; Position gives a
// line's place in that order.
struct BlockOrder {
  int begin, end, tile;
};
inline long Position(const Assembly& a, const BlockOrder& o, int line) {
  const int z = line / a.ny, y = line % a.ny;
  return ((long)(y / o.tile) * a.nz + z) * a.ny + y;
}
inline bool InBlock(const BlockOrder& o, int line) { return line >= o.begin && line < o.end; }
inline bool IsWrap(const Assembly& a, int line) { return IsWrapLine(a, line / a.ny, line % a.ny); }

// The black pass of `line` may follow the red passes of the block at once:
// the line and the four it reads lie in the block and none is a wrap line.
// It then follows the red pass of the last of the five in the block's order:
// every line it reads has had its red pass, and no red pass still to come
// reads it (a red pass reads the lines that read it).
bool BlackInBlock(const Assembly& a, const BlockOrder& o, int line) {
  if (!InBlock(o, line) || IsWrap(a, line)) return false;
  for (int n : NeighbourLines(a, line).line)
    if (!InBlock(o, n) || IsWrap(a, n)) return false;
  return true;
}
int LastRead(const Assembly& a, const BlockOrder& o, int line) {
  int last = line;
  for (int n : NeighbourLines(a, line).line)
    if (Position(a, o, n) > Position(a, o, last)) last = n;
  return last;
}

// Lines of y a tile: the fields of about four layers of a tile (those a red
// and a black pass a layer apart read) fit in a core's second-level cache.
int TileLines(const Assembly& a) {
  constexpr long kTileBytes = 512 * 1024;
  constexpr long kBytesPerCell = 8 * 4 + 4 + 1 + 4 + 7 * 4;  // fields, divergence, codes, sources
  return (int)std::clamp(kTileBytes / (4 * kBytesPerCell * a.nx), 4L, (long)std::max(a.ny, 1));
}

// The red pass of every line of the block, each followed by the black passes
// it completes (BlackInBlock, LastRead).
void RedAndFollowingBlack(const Assembly& a, const BlockOrder& o) {
  if (o.begin >= o.end) return;
  const int zFirst = o.begin / a.ny, zLast = (o.end - 1) / a.ny;
  for (int y0 = 0; y0 < a.ny; y0 += o.tile)
    for (int z = zFirst; z <= zLast; ++z)
      for (int y = y0; y < std::min(a.ny, y0 + o.tile); ++y) {
        const int j = z * a.ny + y;
        if (!InBlock(o, j)) continue;
        if (!IsWrap(a, j)) AssembleLine(a, z, y, 0);
        const LineNeighbours n = NeighbourLines(a, j);
        const int candidates[5] = {j, n.line[0], n.line[1], n.line[2], n.line[3]};
        for (int c = 0; c < 5; ++c) {
          const int line = candidates[c];
          bool seen = false;
          for (int d = 0; d < c; ++d) seen = seen || candidates[d] == line;
          if (!seen && BlackInBlock(a, o, line) && LastRead(a, o, line) == j)
            AssembleLine(a, line / a.ny, line % a.ny, 1);
        }
      }
}

// The paces of the threads' blocks of lines (PacedBlock): the lines of the
// floor with its wall functions cost about three times the others.
PaceSlots g_linePaces;
PaceCount g_linePaceCounts[kMaxTeamThreads];

// The wrap lines' pass `pass`, in line order on the calling thread.
void AssembleWrapLines(const Assembly& a, int pass) {
  for (int line = 0; line < a.nz * a.ny; ++line)
    if (IsWrap(a, line)) AssembleLine(a, line / a.ny, line % a.ny, pass);
}

// The passes one after the other, each over every line (in parallel) but
// the wrap lines, which follow.
void AssembleInTwoPasses(ModelState& m, const Assembly& a) {
  const int lines = a.nz * a.ny;
  const int threads = m.ProcessorCount;
  const int chunk = std::max(1, lines / (4 * threads));
  for (int pass = 0; pass < 2; ++pass) {
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
    for (int line = 0; line < lines; ++line)
      if (!IsWrap(a, line)) AssembleLine(a, line / a.ny, line % a.ny, pass);
    AssembleWrapLines(a, pass);
  }
}

// Both passes in one parallel region, each thread over a contiguous block of
// lines sized by its pace: the red pass of each line and, as soon as their
// lines are done, the black passes that need no line of another block, so
// the fields come through the caches once instead of once a pass. After a
// barrier the red passes of the wrap lines (in line order, on thread 0), then
// the black passes each block held back, then those of the wrap lines. Every
// line's black pass thus reads the red passes of its neighbour lines and
// precedes every red pass that reads it: the bytes of AssembleInTwoPasses.
void AssembleInOneRegion(ModelState& m, const Assembly& a) {
  const int lines = a.nz * a.ny;
  const bool wrap = HasWrapLines(a);
  // Thread `thread` of a team (shared) or the calling thread alone.
  const auto block = [&](int thread, Share own, bool shared) {
    const BlockOrder order{own.begin, own.end, TileLines(a)};
    const double start = SteadySeconds();
    RedAndFollowingBlack(a, order);
    double seconds = SteadySeconds() - start;
    if (shared) TeamBarrier();
    if (wrap) {
      if (thread == 0) AssembleWrapLines(a, 0);
      if (shared) TeamBarrier();
    }
    const double heldStart = SteadySeconds();
    // The lines nearest the block's end first: those are still in the caches.
    for (int n = own.end - 1; n >= own.begin; --n)
      if (!IsWrap(a, n) && !BlackInBlock(a, order, n)) AssembleLine(a, n / a.ny, n % a.ny, 1);
    seconds += SteadySeconds() - heldStart;
    if (shared) {
      // Published after a barrier that every thread passed once it had its
      // block; read again only after the region ends.
      CountPace(g_linePaceCounts[thread], own.end - own.begin, seconds);
      EndPacedLoop(g_linePaces, g_linePaceCounts[thread], thread);
    }
    if (wrap) {
      if (shared) TeamBarrier();
      if (thread == 0) AssembleWrapLines(a, 1);
    }
  };
  const int threads = std::min(m.ProcessorCount, kMaxTeamThreads);
  if (threads <= 1) {
    block(0, Share{0, lines}, false);
    return;
  }
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), team = omp_get_num_threads();
    Share own;
    if (!PacedBlock(g_linePaces, lines, t, team, own)) own = ShareOf(lines, t, team);
    block(t, own, team > 1);
  }
}

int g_assemblyOrder = kAssemblyInOneRegion;

}  // namespace

void AssembleCoefficients(ModelState& m, double tau) {

  Assembly a;
  a.nx = m.NX;
  a.ny = m.NY;
  a.nz = m.NZ;
  a.layer = (long)m.NX * m.NY;
  a.fullPass = m.FirstSubstep != 0;
  a.tau = tau;
  a.ro = m.RO;
  a.bt = m.BT;
  a.t0 = m.T0;
  a.wallE = std::pow(kCmu, 0.75);
  a.sqrtCmu = std::sqrt(kCmu);
  a.map = m.domainMap;
  a.special = m.live.special;
  a.vx = m.live.field[kRowVx];
  a.vy = m.live.field[kRowVy];
  a.vz = m.live.field[kRowVz];
  a.t = m.live.field[kRowT];
  a.p = m.live.field[kRowP];
  a.nu = m.live.field[kRowNu];
  a.k = m.live.field[kRowK];
  a.e = m.live.field[kRowE];
  a.div = m.divergence;
  a.srcE = m.fields[kRowE].source;
  a.srcK = m.fields[kRowK].source;
  a.srcNu = m.fields[kRowNu].source;
  a.srcP = m.fields[kRowP].source;
  a.srcVx = m.fields[kRowVx].source;
  a.srcVy = m.fields[kRowVy].source;
  a.srcVz = m.fields[kRowVz].source;
  a.codesVx = m.fields[kRowVx].codes;
  a.codesK = m.fields[kRowK].codes;
  a.codesE = m.fields[kRowE].codes;
  a.codesNu = m.fields[kRowNu].codes;
  a.axis = m.axis;
  if (!m.BaseFlowOn) {
    FrozenFlowPass(m, a);
    return;
  }
  ClearOtherSources(m);
  if (g_assemblyOrder == kAssemblyInTwoPasses)
    AssembleInTwoPasses(m, a);
  else
    AssembleInOneRegion(m, a);
}

void SelectAssemblyPath(int path) { g_assemblyPath = path; }

int AssemblyPathOf() { return InitialAssemblyPath(); }

void SelectAssemblyOrder(int order) { g_assemblyOrder = order; }
