// Face velocities of one axis at a fluid cell on node i, with u0 the cell's
// velocity and u+, u- those of the next and previous node (cyclic):
//   V+ = 0.5 (u0 + P_next u+ + P_self u0 + P_prev u-) / hloc
//   V- = 0.5 (u0 + M_next u+ + M_self u0 + M_prev u-) / hloc
// with the LineMetric weights of the node; for a linear velocity this is the
// value at the cell faces hloc/2 either side of the node, over hloc.
// Divergence: div = D_z(vz) + D_x(vx) + D_y(vy) with the first derivative of
// flow/derivatives.h.
#include "flow/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "flow/derivatives.h"
#include "flow/lanes8.h"
#include "geometry/boundary_values.h"
#include "model/parallel.h"

namespace {

struct FaceValues {
  double plus, minus;
};

// The two face velocities of one node, metric = the node's seven LineMetric floats.
inline FaceValues FaceVelocity(const float* metric, double u0, double up, double um) {
  const double hloc = metric[kHLoc];
  const double vp = 0.5 * (u0 + metric[kPNext] * up + metric[kPSelf] * u0 + metric[kPPrev] * um) / hloc;
  const double vm = 0.5 * (u0 + metric[kMNext] * up + metric[kMSelf] * u0 + metric[kMPrev] * um) / hloc;
  return {vp, vm};
}

// Two doubles side by side, one lane per cell of a pair of neighbouring
// cells; every operation acts on each lane as the scalar one does.
typedef double Lanes __attribute__((vector_size(16)));

struct FaceLanes {
  Lanes plus, minus;
};

// FaceVelocity() of two cells with the metric floats m0 and m1.
inline FaceLanes FaceVelocityPair(const float* m0, const float* m1, Lanes u0, Lanes up, Lanes um) {
  const Lanes hloc = {m0[kHLoc], m1[kHLoc]};
  const Lanes pNext = {m0[kPNext], m1[kPNext]}, pSelf = {m0[kPSelf], m1[kPSelf]}, pPrev = {m0[kPPrev], m1[kPPrev]};
  const Lanes mNext = {m0[kMNext], m1[kMNext]}, mSelf = {m0[kMSelf], m1[kMSelf]}, mPrev = {m0[kMPrev], m1[kMPrev]};
  const Lanes vp = 0.5 * (u0 + pNext * up + pSelf * u0 + pPrev * um) / hloc;
  const Lanes vm = 0.5 * (u0 + mNext * up + mSelf * u0 + mPrev * um) / hloc;
  return {vp, vm};
}

// The path of the face velocities and the divergence: eight neighbouring
// cells of a line at a time in the lanes of AVX-512 registers where the
// processor has them, or every cell alone (two where two fluid cells lie side
// by side). All give the same bytes.
int InitialKernelPath() { return ProcessorHasAvx512() ? kKernelAvx512 : kKernelOneCell; }
int g_kernelPath = InitialKernelPath();

// The compiler's own conversion intrinsics leave lanes undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// f[at .. at+7] as doubles, the lanes whose value the special-value lookup
// leaves in place (no reference, not the marker) kept in `plain`.
AIRBOX_AVX512_FN inline __m512d Plain8(const float* at, __mmask8& plain) {
  const __m256 v = _mm256_loadu_ps(at);
  plain &= PlainLanes8(v);
  return _mm512_cvtps_pd(v);
}
AIRBOX_AVX512_FN inline __m512d Wide8(const float* at) { return _mm512_cvtps_pd(_mm256_loadu_ps(at)); }
// The lanes of the eight cells from map whose DomainMap byte is 0 (fluid).
AIRBOX_AVX512_FN inline __mmask8 FluidLanes(const uint8_t* map) {
  return _mm_cmpeq_epi8_mask(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(map)), _mm_setzero_si128());
}

// The divergence of cells x .. x+7 of the line at storage index base (1 <= x,
// x + 8 < NX: no neighbour across the wrap of x); false, with nothing stored,
// when a fluid cell reads a value that is not plain. Other cells get 0.
AIRBOX_AVX512_FN bool Divergence8(const ModelState& m, const float* vx, const float* vy, const float* vz, long base, int x,
                           long toPrevY, long toNextY, long layer, const NodeWeights& wy, const NodeWeights& wz,
                           float* div) {
  const long i = base + x;
  const __mmask8 fluid = FluidLanes(m.domainMap + i);
  if (fluid == 0) {
    _mm256_storeu_ps(div + i, _mm256_setzero_ps());
    return true;
  }
  __mmask8 plain = 0xFF;
  const __m512d zm = Plain8(vz + i - layer, plain), zp = Plain8(vz + i + layer, plain);
  const __m512d xm = Plain8(vx + i - 1, plain), xp = Plain8(vx + i + 1, plain);
  const __m512d ym = Plain8(vy + i + toPrevY, plain), yp = Plain8(vy + i + toNextY, plain);
  if ((plain & fluid) != fluid) return false;
  const AxisTables& ax = m.axis[kAxisX];
  const __m512d dz = FirstDerivative8(_mm512_set1_pd(wz.hm2), _mm512_set1_pd(wz.h02), _mm512_set1_pd(wz.den), zm,
                                      Wide8(vz + i), zp);
  const __m512d dx = FirstDerivative8(Wide8(ax.stepSquare + x - 1), Wide8(ax.stepSquare + x),
                                      Wide8(ax.sumProduct + x), xm, Wide8(vx + i), xp);
  const __m512d dy = FirstDerivative8(_mm512_set1_pd(wy.hm2), _mm512_set1_pd(wy.h02), _mm512_set1_pd(wy.den), ym,
                                      Wide8(vy + i), yp);
  const __m256 d = _mm512_cvtpd_ps(_mm512_add_pd(_mm512_add_pd(dz, dx), dy));
  _mm256_storeu_ps(div + i, _mm256_maskz_mov_ps(fluid, d));
  return true;
}

// The seven metric floats of eight nodes, as doubles.
struct Metric8 {
  __m512d hloc, pNext, pSelf, pPrev, mNext, mSelf, mPrev;
};
AIRBOX_AVX512_FN inline Metric8 OneMetric8(const float* w) {
  return {_mm512_set1_pd(w[kHLoc]),  _mm512_set1_pd(w[kPNext]), _mm512_set1_pd(w[kPSelf]), _mm512_set1_pd(w[kPPrev]),
          _mm512_set1_pd(w[kMNext]), _mm512_set1_pd(w[kMSelf]), _mm512_set1_pd(w[kMPrev])};
}
AIRBOX_AVX512_FN inline __m512d Gathered8(const float* w, __m256i nodes) {
  return _mm512_cvtps_pd(_mm256_i32gather_ps(w, nodes, 4));
}
// Those of nodes x .. x+7 of an axis's metric table.
AIRBOX_AVX512_FN inline Metric8 Metrics8(const float* metric, int x) {
  const __m256i nodes = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(kMetricSize));
  const float* w = metric + (long)kMetricSize * x;
  return {Gathered8(w + kHLoc, nodes),  Gathered8(w + kPNext, nodes), Gathered8(w + kPSelf, nodes),
          Gathered8(w + kPPrev, nodes), Gathered8(w + kMNext, nodes), Gathered8(w + kMSelf, nodes),
          Gathered8(w + kMPrev, nodes)};
}

// FaceVelocity() in eight lanes: the same operations in the same order.
AIRBOX_AVX512_FN inline void FaceVelocity8(const Metric8& w, __m512d u0, __m512d up, __m512d um, __m512d& vp,
                                    __m512d& vm) {
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d sp = _mm512_add_pd(
      _mm512_add_pd(_mm512_add_pd(u0, _mm512_mul_pd(w.pNext, up)), _mm512_mul_pd(w.pSelf, u0)),
      _mm512_mul_pd(w.pPrev, um));
  const __m512d sm = _mm512_add_pd(
      _mm512_add_pd(_mm512_add_pd(u0, _mm512_mul_pd(w.mNext, up)), _mm512_mul_pd(w.mSelf, u0)),
      _mm512_mul_pd(w.mPrev, um));
  vp = _mm512_div_pd(_mm512_mul_pd(half, sp), w.hloc);
  vm = _mm512_div_pd(_mm512_mul_pd(half, sm), w.hloc);
}

// Stores the fluid lanes' values as floats.
AIRBOX_AVX512_FN inline void StoreFluid8(float* to, __mmask8 fluid, __m512d v) {
  _mm256_mask_storeu_ps(to, fluid, _mm512_cvtpd_ps(v));
}

// The x and y face velocities of cells x .. x+7 of the line at storage index
// base (1 <= x, x + 8 < NX); false, with nothing stored, when a fluid cell
// reads a value that is not plain. Only fluid cells are written.
AIRBOX_AVX512_FN bool FacesXY8(const ModelState& m, const float* vx, const float* vy, long base, int x, long toPrevY,
                        long toNextY, const float* metricY) {
  const long i = base + x;
  const __mmask8 fluid = FluidLanes(m.domainMap + i);
  if (fluid == 0) return true;
  __mmask8 plain = 0xFF;
  const __m512d upx = Plain8(vx + i + 1, plain), umx = Plain8(vx + i - 1, plain);
  const __m512d upy = Plain8(vy + i + toNextY, plain), umy = Plain8(vy + i + toPrevY, plain);
  if ((plain & fluid) != fluid) return false;
  __m512d px, mx, py, my;
  FaceVelocity8(Metrics8(m.axis[kAxisX].metric, x), Wide8(vx + i), upx, umx, px, mx);
  FaceVelocity8(OneMetric8(metricY), Wide8(vy + i), upy, umy, py, my);
  StoreFluid8(m.face[0] + i, fluid, px);
  StoreFluid8(m.face[3] + i, fluid, mx);
  StoreFluid8(m.face[1] + i, fluid, py);
  StoreFluid8(m.face[4] + i, fluid, my);
  return true;
}

// The z face velocities of cells x .. x+7 of the line at storage index base
// from wSrc - wOff, as FacesXY8 does.
AIRBOX_AVX512_FN bool FacesZ8(const ModelState& m, const float* wSrc, double wOff, long base, int x, long toPrevZ,
                       long toNextZ, const float* metricZ) {
  const long i = base + x;
  const __mmask8 fluid = FluidLanes(m.domainMap + i);
  if (fluid == 0) return true;
  __mmask8 plain = 0xFF;
  const __m512d off = _mm512_set1_pd(wOff);
  const __m512d up = _mm512_sub_pd(Plain8(wSrc + i + toNextZ, plain), off);
  const __m512d um = _mm512_sub_pd(Plain8(wSrc + i + toPrevZ, plain), off);
  if ((plain & fluid) != fluid) return false;
  __m512d pz, mz;
  FaceVelocity8(OneMetric8(metricZ), _mm512_sub_pd(Wide8(wSrc + i), off), up, um, pz, mz);
  StoreFluid8(m.face[2] + i, fluid, pz);
  StoreFluid8(m.face[5] + i, fluid, mz);
  return true;
}

#pragma GCC diagnostic pop

}  // namespace

void SelectKernelPath(int path) { g_kernelPath = path; }

int KernelPathOf() { return InitialKernelPath(); }

void ComputeFaceVelocitiesXY(ModelState& m, const float* vx, const float* vy) {
  const int nx = m.NX, ny = m.NY, nz = m.NZ;
  const int lines = nz * ny;
  const int threads = m.ProcessorCount;
  const int chunk = LoopChunk(lines, threads);
  const uint8_t* map = m.domainMap;
  float* const* special = m.live.special;
  const float* metricX = m.axis[kAxisX].metric;
  const float* metricY = m.axis[kAxisY].metric;
  float* plusX = m.face[0];
  float* plusY = m.face[1];
  float* minusX = m.face[3];
  float* minusY = m.face[4];
  const bool wide = g_kernelPath == kKernelAvx512;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
  for (int line = 0; line < lines; ++line) {
    const int y = line % ny;
    const long base = (long)line * nx;
    // Offsets of the y neighbours, wrapping at the ends of the axis.
    const long toNextY = (y + 1 < ny) ? nx : -(long)(ny - 1) * nx;
    const long toPrevY = (y > 0) ? -nx : (long)(ny - 1) * nx;
    const float* my = metricY + kMetricSize * y;
    // Cells [from, to), two at a time where both are fluid.
    auto cells = [&](int from, int to) {
      for (int x = from; x < to; ++x) {
        const long i = base + x;
        if (map[i] != 0) continue;
        if (x + 1 < to && map[i + 1] == 0) {
          // Two fluid cells side by side in the two lanes.
          const long nextX = (x + 2 < nx) ? i + 2 : base;
          const long prevX = (x > 0) ? i - 1 : base + nx - 1;
          const Lanes ux = {vx[i], vx[i + 1]};
          const Lanes upx = {NeighbourValue(special, kXPlus, vx, i + 1), NeighbourValue(special, kXPlus, vx, nextX)};
          const Lanes umx = {NeighbourValue(special, kXMinus, vx, prevX), NeighbourValue(special, kXMinus, vx, i)};
          const FaceLanes fx =
              FaceVelocityPair(metricX + kMetricSize * x, metricX + kMetricSize * (x + 1), ux, upx, umx);
          const Lanes uy = {vy[i], vy[i + 1]};
          const Lanes upy = {NeighbourValue(special, kYPlus, vy, i + toNextY),
                             NeighbourValue(special, kYPlus, vy, i + 1 + toNextY)};
          const Lanes umy = {NeighbourValue(special, kYMinus, vy, i + toPrevY),
                             NeighbourValue(special, kYMinus, vy, i + 1 + toPrevY)};
          const FaceLanes fy = FaceVelocityPair(my, my, uy, upy, umy);
          for (int k = 0; k < 2; ++k) {
            plusX[i + k] = (float)fx.plus[k];
            minusX[i + k] = (float)fx.minus[k];
            plusY[i + k] = (float)fy.plus[k];
            minusY[i + k] = (float)fy.minus[k];
          }
          ++x;
          continue;
        }
        const long nextX = (x + 1 < nx) ? i + 1 : base;
        const long prevX = (x > 0) ? i - 1 : base + nx - 1;
        const FaceValues fx = FaceVelocity(metricX + kMetricSize * x, vx[i], NeighbourValue(special, kXPlus, vx, nextX),
                                           NeighbourValue(special, kXMinus, vx, prevX));
        const FaceValues fy = FaceVelocity(my, vy[i], NeighbourValue(special, kYPlus, vy, i + toNextY),
                                           NeighbourValue(special, kYMinus, vy, i + toPrevY));
        plusX[i] = (float)fx.plus;
        minusX[i] = (float)fx.minus;
        plusY[i] = (float)fy.plus;
        minusY[i] = (float)fy.minus;
      }
    };
    int x = 0;
    if (wide) {  // x = 0 alone (its x-1 lies across the wrap), then eight at a time
      cells(0, 1);
      for (x = 1; x + 8 < nx; x += 8)
        if (!FacesXY8(m, vx, vy, base, x, toPrevY, toNextY, my)) cells(x, x + 8);
    }
    cells(x, nx);
  }
}

void ComputeFaceVelocitiesZ(ModelState& m, const float* wSrc, double wOff, int parallel) {
  const int nx = m.NX, ny = m.NY, nz = m.NZ;
  const int lines = nz * ny;
  const int threads = m.ProcessorCount;
  const int chunk = LoopChunk(lines, threads);
  const long layer = (long)nx * ny;
  const uint8_t* map = m.domainMap;
  float* const* special = m.live.special;
  const float* metricZ = m.axis[kAxisZ].metric;
  float* plusZ = m.face[2];
  float* minusZ = m.face[5];
  const bool wide = g_kernelPath == kKernelAvx512;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (parallel)
  for (int line = 0; line < lines; ++line) {
    const int z = line / ny;
    const long base = (long)line * nx;
    const long toNextZ = (z + 1 < nz) ? layer : -(long)(nz - 1) * layer;
    const long toPrevZ = (z > 0) ? -layer : (long)(nz - 1) * layer;
    const float* mz = metricZ + kMetricSize * z;
    // Cells [from, to), two at a time where both are fluid.
    auto cells = [&](int from, int to) {
      for (int x = from; x < to; ++x) {
        const long i = base + x;
        if (map[i] != 0) continue;
        if (x + 1 < to && map[i + 1] == 0) {
          // Two fluid cells side by side in the two lanes.
          const Lanes u0 = {wSrc[i] - wOff, wSrc[i + 1] - wOff};
          const Lanes up = {NeighbourValue(special, kZPlus, wSrc, i + toNextZ) - wOff,
                            NeighbourValue(special, kZPlus, wSrc, i + 1 + toNextZ) - wOff};
          const Lanes um = {NeighbourValue(special, kZMinus, wSrc, i + toPrevZ) - wOff,
                            NeighbourValue(special, kZMinus, wSrc, i + 1 + toPrevZ) - wOff};
          const FaceLanes fz = FaceVelocityPair(mz, mz, u0, up, um);
          for (int k = 0; k < 2; ++k) {
            plusZ[i + k] = (float)fz.plus[k];
            minusZ[i + k] = (float)fz.minus[k];
          }
          ++x;
          continue;
        }
        // The offset (a fall velocity) is taken off all three values.
        const double u0 = wSrc[i] - wOff;
        const double up = NeighbourValue(special, kZPlus, wSrc, i + toNextZ) - wOff;
        const double um = NeighbourValue(special, kZMinus, wSrc, i + toPrevZ) - wOff;
        const FaceValues fz = FaceVelocity(mz, u0, up, um);
        plusZ[i] = (float)fz.plus;
        minusZ[i] = (float)fz.minus;
      }
    };
    int x = 0;
    if (wide)  // eight at a time: no z face reads along x
      for (; x + 8 <= nx; x += 8)
        if (!FacesZ8(m, wSrc, wOff, base, x, toPrevZ, toNextZ, mz)) cells(x, x + 8);
    cells(x, nx);
  }
}

void UpdateFaceVelocitiesXY(ModelState& m, const float* vx, const float* vy) {
  const MadeFrom now = MadeFromNow(m.generations.fields, 0.0);
  if (SameMaking(m.generations.faceXY, now)) return;
  ComputeFaceVelocitiesXY(m, vx, vy);
  m.generations.faceXY = now;
}

void UpdateFaceVelocitiesZ(ModelState& m, const float* wSrc, uint64_t from, double wOff) {
  const MadeFrom now = MadeFromNow(from, wOff);
  if (SameMaking(m.generations.faceZ, now)) return;
  ComputeFaceVelocitiesZ(m, wSrc, wOff, 1);
  m.generations.faceZ = now;
}

void ComputeDivergence(ModelState& m, const float* vx, const float* vy, const float* vz) {
  if (!m.BaseFlowOn) return;
  const int nx = m.NX, ny = m.NY, nz = m.NZ;
  const long layer = (long)nx * ny;
  float* div = m.divergence;
  if (nz <= 2) {
    std::memset(div, 0, sizeof(float) * (size_t)m.N);
    return;
  }
  // The first and last layers are never computed: they stay 0.
  std::memset(div, 0, sizeof(float) * (size_t)layer);
  std::memset(div + (nz - 1) * layer, 0, sizeof(float) * (size_t)layer);

  const int lines = (nz - 2) * ny;
  const int threads = m.ProcessorCount;
  const int chunk = LoopChunk(lines, threads);
  const uint8_t* map = m.domainMap;
  float* const* special = m.live.special;
  const AxisTables& ax = m.axis[kAxisX];
  const AxisTables& ay = m.axis[kAxisY];
  const AxisTables& az = m.axis[kAxisZ];
  const bool wide = g_kernelPath == kKernelAvx512;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
  for (int line = 0; line < lines; ++line) {
    const int z = 1 + line / ny;
    const int y = line % ny;
    const long base = ((long)z * ny + y) * nx;
    const long toNextY = (y + 1 < ny) ? nx : -(long)(ny - 1) * nx;
    const long toPrevY = (y > 0) ? -nx : (long)(ny - 1) * nx;
    const NodeWeights wy = WeightsAt(ay, y, y > 0 ? y - 1 : ny - 1);
    const NodeWeights wz = WeightsAt(az, z, z - 1);  // 1 <= z <= NZ-2: no wrap along z
    auto cell = [&](int x) {
      const long i = base + x;
      if (map[i] != 0) {
        div[i] = 0.0f;
        return;
      }
      const long nextX = (x + 1 < nx) ? i + 1 : base;
      const long prevX = (x > 0) ? i - 1 : base + nx - 1;
      const NodeWeights wx = WeightsAt(ax, x, x > 0 ? x - 1 : nx - 1);
      const double dz = FirstDerivative(wz, NeighbourValue(special, kZMinus, vz, i - layer), vz[i],
                                        NeighbourValue(special, kZPlus, vz, i + layer));
      const double dx = FirstDerivative(wx, NeighbourValue(special, kXMinus, vx, prevX), vx[i],
                                        NeighbourValue(special, kXPlus, vx, nextX));
      const double dy = FirstDerivative(wy, NeighbourValue(special, kYMinus, vy, i + toPrevY), vy[i],
                                        NeighbourValue(special, kYPlus, vy, i + toNextY));
      div[i] = (float)(dz + dx + dy);
    };
    int x = 0;
    if (wide) {  // x = 0 alone (its x-1 lies across the wrap), then eight at a time
      cell(x++);
      for (; x + 8 < nx; x += 8)
        if (!Divergence8(m, vx, vy, vz, base, x, toPrevY, toNextY, layer, wy, wz, div))
          for (int j = 0; j < 8; ++j) cell(x + j);
    }
    for (; x < nx; ++x) cell(x);
  }
}
