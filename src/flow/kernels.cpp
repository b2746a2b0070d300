// Face velocities of one axis at a fluid cell on node i, with u0 the cell's
// velocity and u+, u- those of the next and previous node (cyclic):
//   V+ = 0.5 (u0 + P_next u+ + P_self u0 + P_prev u-) / hloc
//   V- = 0.5 (u0 + M_next u+ + M_self u0 + M_prev u-) / hloc
// with the LineMetric weights of the node; for a linear velocity this is the
// value at the cell faces hloc/2 either side of the node, over hloc.
// Divergence: div = D_z(vz) + D_x(vx) + D_y(vy) with the first derivative of
// flow/derivatives.h.
#include "flow/kernels.h"

#include <algorithm>
#include <cstring>

#include "flow/derivatives.h"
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

}  // namespace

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
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
  for (int line = 0; line < lines; ++line) {
    const int y = line % ny;
    const long base = (long)line * nx;
    // Offsets of the y neighbours, wrapping at the ends of the axis.
    const long toNextY = (y + 1 < ny) ? nx : -(long)(ny - 1) * nx;
    const long toPrevY = (y > 0) ? -nx : (long)(ny - 1) * nx;
    const float* my = metricY + kMetricSize * y;
    for (int x = 0; x < nx; ++x) {
      const long i = base + x;
      if (map[i] != 0) continue;
      if (x + 1 < nx && map[i + 1] == 0) {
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
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (parallel)
  for (int line = 0; line < lines; ++line) {
    const int z = line / ny;
    const long base = (long)line * nx;
    const long toNextZ = (z + 1 < nz) ? layer : -(long)(nz - 1) * layer;
    const long toPrevZ = (z > 0) ? -layer : (long)(nz - 1) * layer;
    const float* mz = metricZ + kMetricSize * z;
    for (int x = 0; x < nx; ++x) {
      const long i = base + x;
      if (map[i] != 0) continue;
      if (x + 1 < nx && map[i + 1] == 0) {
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
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
  for (int line = 0; line < lines; ++line) {
    const int z = 1 + line / ny;
    const int y = line % ny;
    const long base = ((long)z * ny + y) * nx;
    const long toNextY = (y + 1 < ny) ? nx : -(long)(ny - 1) * nx;
    const long toPrevY = (y > 0) ? -nx : (long)(ny - 1) * nx;
    const NodeWeights wy = WeightsAt(ay, y, y > 0 ? y - 1 : ny - 1);
    const NodeWeights wz = WeightsAt(az, z, z - 1);  // 1 <= z <= NZ-2: no wrap along z
    for (int x = 0; x < nx; ++x) {
      const long i = base + x;
      if (map[i] != 0) {
        div[i] = 0.0f;
        continue;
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
    }
  }
}
