// The pressure solver: the relaxation factor sequence, the tuning search,
// single iterations on hand-checked cells, convergence against a dense solve
// and independence of the thread count.
#include "flow/pressure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "geometry/boundary_values.h"
#include "geometry/run_ends.h"
#include "test_support.h"

namespace {

// A pressure field laid out from a string of cells ('0' solved).
struct Pressure : CodedField {
  std::vector<float>& p = values;
  using CodedField::CodedField;

  TransportArgs Args() {
    TransportArgs a = BaseArgs();
    a.hook = SolvePressure;
    return a;
  }

  // Skips the tuning: slot 0 already holds the estimate P.
  void PresetEstimate(double P) {
    f.m.ringSlots = 1;
    f.m.ringSlot = 0;
    f.m.ringP[0] = P;
    f.m.ringOmega[0] = 1.0;
  }
};

TEST(PressureFactors, SequenceForNinetyPercentApproachesTheOptimalFactor) {
  const double expected[5] = {1.0, 1.6923, 1.5707, 1.5337, 1.5234};
  double omega = -1.0;
  for (int i = 1; i <= 5; ++i) {
    omega = RelaxationFactor(0.9, i, omega);
    EXPECT_NEAR(omega, expected[i - 1], 1e-4) << i;
  }
  for (int i = 6; i <= 60; ++i) omega = RelaxationFactor(0.9, i, omega);
  EXPECT_NEAR(omega, 2 / (1 + std::sqrt(0.1)), 1e-9);
}

// A scripted trial: counts from a function of omega, and the factors tried.
struct Script {
  long (*count)(double omega);
  std::vector<double> tried;
};

long ScriptedTrial(void* context, double omega) {
  Script& s = *static_cast<Script*>(context);
  s.tried.push_back(omega);
  return s.count(omega);
}

TEST(PressureTuning, CountsFallingToTheEndKeepTheLastFactorBelowTwo) {
  Script s{[](double omega) { return 1000 - std::lround(100 * omega); }, {}};
  const double W = SearchRelaxationFactor(ScriptedTrial, &s);
  ASSERT_EQ(s.tried.size(), 10u);  // 1.0, 1.1, ..., 1.9; 2.0 is not tried
  EXPECT_NEAR(s.tried.back(), 1.9, 1e-12);
  EXPECT_NEAR(W, 1.9, 1e-12);
  EXPECT_NEAR(SpectralEstimate(W), 1 - std::pow(2 / 1.9 - 1, 2), 1e-12);
}

TEST(PressureTuning, EqualCountsAlsoAdvanceTheBestFactor) {
  Script s{[](double) { return 40L; }, {}};
  EXPECT_NEAR(SearchRelaxationFactor(ScriptedTrial, &s), 1.9, 1e-12);
}

TEST(PressureTuning, GrowthTurnsTheSearchBackInHundredthsUntilItGrowsAgain) {
  // Fewest iterations at 1.43: growth is first seen at 1.5, then at 1.42.
  Script s{[](double omega) { return 10 + std::lround(1000 * std::fabs(omega - 1.43)); }, {}};
  const double W = SearchRelaxationFactor(ScriptedTrial, &s);
  const double expected[] = {1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.49, 1.48, 1.47, 1.46, 1.45, 1.44, 1.43, 1.42};
  ASSERT_EQ(s.tried.size(), std::size(expected));
  for (size_t k = 0; k < s.tried.size(); ++k) EXPECT_NEAR(s.tried[k], expected[k], 1e-9) << k;
  EXPECT_NEAR(W, 1.43, 1e-9);
}

TEST(PressureTuning, GrowthAtTheFirstStepSearchesDownToOne) {
  Script s{[](double omega) { return 10 + std::lround(100 * omega); }, {}};
  const double W = SearchRelaxationFactor(ScriptedTrial, &s);
  EXPECT_NEAR(s.tried.back(), 1.0, 1e-9);  // 1.09 ... 1.01, 1.00; then 0.99 < 1 stops
  EXPECT_EQ(s.tried.size(), 12u);
  EXPECT_NEAR(W, 1.0, 1e-9);
  EXPECT_NEAR(SpectralEstimate(W), 0.0, 1e-12);
}

// The vector passes decide whether a stored value is one the clamp changes
// by comparing the bits of its magnitude with FloatBitsAtLeast of the bounds:
// for the floats of both signs around each bound (and the values that must
// never pass: infinities, NaN), the bits are below exactly when the value is.
TEST(PressureClampBounds, MagnitudeBitsBelowTheBoundAreTheValuesBelowIt) {
  for (double bound : {1e-20, 1e25, 1.0, 0.1, 3.0e-39}) {
    const uint32_t limit = FloatBitsAtLeast(bound);
    const float nearest = (float)bound;
    uint32_t middle;
    std::memcpy(&middle, &nearest, 4);
    for (int k = -64; k <= 64; ++k)
      for (uint32_t sign : {0u, 0x80000000u}) {
        const uint32_t bits = (middle + k) | sign;
        float f;
        std::memcpy(&f, &bits, 4);
        EXPECT_EQ((bits & 0x7FFFFFFFu) < limit, std::fabs((double)f) < bound) << bound << " " << f;
      }
    for (float never : {HUGE_VALF, -HUGE_VALF, std::nanf(""), -std::nanf("")}) {
      uint32_t bits;
      std::memcpy(&bits, &never, 4);
      EXPECT_GE(bits & 0x7FFFFFFFu, limit);
    }
  }
}

TEST(PressureIteration, ZeroFieldWithZeroSourceConvergesAtOnce) {
  Pressure t(4, 3, 2, std::string(24, '0'));
  t.PresetEstimate(0.5);
  EXPECT_EQ(SolvePressure(t.f.m, t.Args(), 1), 1);
  for (float v : t.p) EXPECT_EQ(v, 0.0f);
}

TEST(PressureIteration, MarkerCellBecomesZero) {
  Pressure t(4, 3, 2, std::string(24, '0'));
  t.PresetEstimate(0.5);
  t.p[5] = kMarkerValue;
  SolvePressure(t.f.m, t.Args(), 1);
  for (float v : t.p) EXPECT_EQ(v, 0.0f);
}

// One red-black iteration written out cell by cell from the stencil, in the
// update order of the passes (red x+y+z even, then black; rows in order).
std::vector<float> ReferenceIteration(const ModelState& m, const std::vector<uint8_t>& codes, std::vector<float> p,
                                      const std::vector<float>& sc, double omega) {
  const int NX = m.NX, NY = m.NY, NZ = m.NZ;
  const float *hx = m.axis[0].step, *hy = m.axis[1].step, *hz = m.axis[2].step;
  const float *sx = m.axis[0].stepSum, *sy = m.axis[1].stepSum, *sz = m.axis[2].stepSum;
  const float *px = m.axis[0].stepProduct, *py = m.axis[1].stepProduct;
  auto at = [&](int x, int y, int z) { return ((long)((z + NZ) % NZ) * NY + (y + NY) % NY) * NX + (x + NX) % NX; };
  for (int colour = 0; colour < 2; ++colour)
    for (int z = 0; z < NZ; ++z)
      for (int y = 0; y < NY; ++y)
        for (int x = (z + y + colour) % 2; x < NX; x += 2) {
          const long i = at(x, y, z);
          if (codes[i] != '0') continue;
          const int xm = (x + NX - 1) % NX, ym = (y + NY - 1) % NY, zm = (z + NZ - 1) % NZ;
          const double T = ((double)p[at(x, y - 1, z)] / hy[ym] + (double)p[at(x, y + 1, z)] / hy[y]) * 2 / sy[y] +
                           ((double)p[at(x - 1, y, z)] / hx[xm] + (double)p[at(x + 1, y, z)] / hx[x]) * 2 / sx[x] +
                           ((double)p[at(x, y, z - 1)] / hz[zm] + (double)p[at(x, y, z + 1)] / hz[z]) * 2 / sz[z];
          const double Dg = 2 / (double)py[y] + 2 / (double)px[x] + 2 / ((double)hz[z] * hz[zm]);
          p[i] = (float)(omega * (T - sc[i]) / Dg + (1 - omega) * (double)p[i]);
        }
  return p;
}

TEST(PressureIteration, OneIterationOnAStretchedGridMatchesTheStencilCellByCell) {
  // Odd sizes (same-colour neighbours across the wraps), stretched steps,
  // boundary cells among the solved ones, random values: the same bytes as
  // the stencil applied cell by cell, with one thread and with four.
  const int nx = 11, ny = 5, nz = 7;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 3.0f), step(0.5f, 2.0f);
  std::string cells((size_t)nx * ny * nz, '0');
  for (size_t i = 0; i < cells.size(); i += 13) cells[i] = '2';
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Pressure t(nx, ny, nz, cells, threads);
    std::mt19937 steps(3);
    for (int a = 0; a < 3; ++a) {
      std::vector<float> h((size_t)t.f.m.axis[a].n);
      for (float& v : h) v = step(steps);
      t.f.SetSteps(a, h);
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      t.p[i] = value(random);
      t.sc[i] = value(random);
    }
    t.PresetEstimate(0.9);
    // Iteration 1 relaxes with the factor 1, iteration 2 with 2(P-2)/(3P-4).
    const double factors[2] = {1.0, 2 * (0.9 - 2) / (3 * 0.9 - 4)};
    for (int iteration = 1; iteration <= 2; ++iteration) {
      const std::vector<float> expected = ReferenceIteration(t.f.m, t.codes, t.p, t.sc, factors[iteration - 1]);
      SolvePressure(t.f.m, t.Args(), iteration);
      for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(t.p[i], expected[i]) << "iteration " << iteration << " cell " << i;
    }
  }
}

TEST(PressureIteration, WrappedBoundaryNeighbourIsReadThroughItsPlane) {
  // x = 0 solved, x = 1 fixed at 0, x = 2 a special cell whose x-minus side holds 4.
  Pressure t(3, 1, 1, "09A");
  t.f.UseSpecialPlanes(1);
  for (int d = 0; d < 6; ++d) t.f.m.live.special[d][0] = 100.0f;
  t.f.m.live.special[kXMinus][0] = 4.0f;
  t.p = {0.0f, 0.0f, EncodeSpecialValue(1)};
  const std::vector<float> old = t.p;
  t.PresetEstimate(0.5);
  SolvePressure(t.f.m, t.Args(), 1);  // omega 1
  // Unit steps: T = p_x- + p_x+ + four self-neighbours (0), diagonal 6.
  EXPECT_FLOAT_EQ(t.p[0], 4.0f / 6.0f);
  EXPECT_EQ(t.p[1], old[1]);
  EXPECT_EQ(t.p[2], old[2]);
}

// The largest change of an iteration decides whether the solve goes on, also
// where it lies beside a neighbour read through the special-value lookup
// (the vector paths take such cells in blocks of their own). A zero field,
// a source only in the cell beside a special cell: that cell changes by
// 3e-4, its neighbours by 5e-5, the tolerance is 1e-4 (of 1, the largest
// value being 0). Every path reports "not converged".
TEST(PressureIteration, ChangeBesideALookedUpNeighbourKeepsTheSolveGoing) {
  const int nx = 40, ny = 6, nz = 6;
  auto at = [&](int x, int y, int z) { return ((size_t)z * ny + y) * nx + x; };
  std::string cells((size_t)nx * ny * nz, '0');
  cells[at(20, 2, 3)] = '2';
  const size_t target = at(21, 2, 3);
  const bool wide = PressurePathOf() == kPressureAvx512;
  const bool avx2 = wide || PressurePathOf() == kPressureAvx2;
  for (int path : {kPressureOneCell, kPressureSse2, kPressureAvx2, kPressureAvx512}) {
    if ((path == kPressureAvx2 && !avx2) || (path == kPressureAvx512 && !wide)) continue;
    SCOPED_TRACE(path);
    Pressure t(nx, ny, nz, cells);
    t.f.UseSpecialPlanes(1);
    for (int d = 0; d < 6; ++d) t.f.m.live.special[d][0] = 0.0f;
    t.p[at(20, 2, 3)] = EncodeSpecialValue(1);
    t.sc[target] = -1.8e-3f;
    t.PresetEstimate(0.9);
    SelectPressurePath(path);
    const int converged = SolvePressure(t.f.m, t.Args(), 1);
    SelectPressurePath(PressurePathOf());
    EXPECT_EQ(converged, 0);
    EXPECT_FLOAT_EQ(t.p[target], 3e-4f);
    EXPECT_FLOAT_EQ(t.p[at(22, 2, 3)], 5e-5f);
  }
}

// The seven-point operator of a uniform grid of step h with fixed zero walls,
// solved densely: (sum of neighbours - 6p)/h^2 - Sp*p = Sc.
std::vector<double> DenseReference(int nx, int ny, int nz, double h, const std::vector<float>& sc, double sp,
                                   const std::vector<uint8_t>& codes) {
  std::vector<int> unknown(codes.size(), -1);
  int n = 0;
  for (size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == '0') unknown[i] = n++;
  std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
  std::vector<double> b(n);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const long i = ((long)z * ny + y) * nx + x;
        if (unknown[i] < 0) continue;
        const int r = unknown[i];
        A[r][r] = -6 / (h * h) - sp;
        b[r] = sc[i];
        const long nb[6] = {i + 1, i - 1, i + nx, i - nx, i + (long)nx * ny, i - (long)nx * ny};
        for (long j : nb)
          if (unknown[j] >= 0) A[r][unknown[j]] += 1 / (h * h);
      }
  const std::vector<double> x = DenseSolve(A, b);
  std::vector<double> out(codes.size(), 0.0);
  for (size_t i = 0; i < codes.size(); ++i)
    if (unknown[i] >= 0) out[i] = x[unknown[i]];
  return out;
}

std::string Box(int nx, int ny, int nz, char wall) {
  std::string cells;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        cells += (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1) ? wall : '0';
  return cells;
}

TEST(PressureSolve, TunedSolveInAWalledBoxMatchesADenseSolve) {
  const int nx = 9, ny = 8, nz = 7;
  Pressure t(nx, ny, nz, Box(nx, ny, nz, '9'));
  for (int a = 0; a < 3; ++a) t.f.SetSteps(a, std::vector<float>(a == 0 ? nx : a == 1 ? ny : nz, 0.5f));
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) t.sc[t.f.Index(x, y, z)] = (float)(std::sin(0.9 * x) + std::cos(0.7 * y * z));
  ASSERT_EQ(t.f.m.ringSlot, -1);
  SolveTransport(t.f.m, t.Args());
  // The first solve tuned slot 0 to a meaningful estimate.
  EXPECT_GT(t.f.m.ringP[0], 0.0);
  EXPECT_LT(t.f.m.ringP[0], 1.0);
  const std::vector<double> ref = DenseReference(nx, ny, nz, 0.5, t.sc, 0.0, t.codes);
  double largest = 0;
  for (double v : ref) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(largest, 0.05);
  for (size_t i = 0; i < ref.size(); ++i) {
    if (t.codes[i] == '0') {
      EXPECT_NEAR(t.p[i], ref[i], 3e-3 * largest) << i;
    } else {
      EXPECT_EQ(t.p[i], 0.0f) << i;  // fixed cells are never changed
    }
  }
}

// Cells that are not '0' keep their values, zero-gradient ones follow their neighbours.
TEST(PressureSolve, OnlySolvedCellsChangeAndBoundaryCellsAreRefreshed) {
  const int nx = 6, ny = 5, nz = 5;
  std::string cells = Box(nx, ny, nz, '9');
  const long zeroGradient = ((long)2 * ny + 2) * nx + 0;  // x-minus wall at (0, 2, 2)
  cells[zeroGradient] = '2';
  Pressure t(nx, ny, nz, cells);
  for (size_t i = 0; i < t.p.size(); ++i) t.p[i] = t.codes[i] == '9' ? 1.5f : 0.0f;
  for (float& v : t.sc) v = -1.0f;
  SolveTransport(t.f.m, t.Args());
  for (size_t i = 0; i < t.p.size(); ++i) {
    if (t.codes[i] == '9') {
      EXPECT_EQ(t.p[i], 1.5f);
    }
  }
  EXPECT_EQ(t.p[zeroGradient], t.p[zeroGradient + 1]);
  EXPECT_NE(t.p[zeroGradient + 1], 0.0f);
}

// All-periodic grid of odd sizes: across every wrap, cells of one colour are
// neighbours; the result must not depend on the number of threads.
TEST(PressureThreads, OddPeriodicGridGivesTheSameBytesWithOneAndEightThreads) {
  const int nx = 7, ny = 5, nz = 9;
  std::vector<float> results[2];
  int iterations[2];
  for (int run = 0; run < 2; ++run) {
    Pressure t(nx, ny, nz, std::string(nx * ny * nz, '0'), run == 0 ? 1 : 8);
    t.f.SetSteps(kAxisY, {0.5f, 0.8f, 1.0f, 0.8f, 0.6f});
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < t.p.size(); ++i) {
      t.sc[i] = u(rng);
      t.sp[i] = 1.0f + 0.5f * u(rng);  // a sink keeps the periodic problem regular
    }
    TransportArgs a = t.Args();
    a.implicitSource = t.sp.data();
    t.PresetEstimate(0.8);  // the tuning trials run through the same passes
    int i = 1;
    while (!SolvePressure(t.f.m, a, i)) ++i;
    results[run] = t.p;
    iterations[run] = i;
  }
  EXPECT_GT(iterations[0], 3);
  EXPECT_EQ(iterations[0], iterations[1]);
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

TEST(PressureRing, FirstCallTunesEverySlotInTurnAndLaterCallsReuseIt) {
  const int nx = 6, ny = 5, nz = 5;
  Pressure t(nx, ny, nz, Box(nx, ny, nz, '9'));
  for (float& v : t.sc) v = -1.0f;
  t.f.m.ringSlots = 2;
  TransportArgs a = t.Args();
  SolveTransport(t.f.m, a);
  EXPECT_EQ(t.f.m.ringSlot, 0);
  EXPECT_GE(t.f.m.ringP[0], 0.0);
  EXPECT_EQ(t.f.m.ringP[1], -1.0);  // not tuned yet
  SolveTransport(t.f.m, a);
  EXPECT_EQ(t.f.m.ringSlot, 1);
  EXPECT_GE(t.f.m.ringP[1], 0.0);
  const double p0 = t.f.m.ringP[0];
  SolveTransport(t.f.m, a);
  EXPECT_EQ(t.f.m.ringSlot, 0);
  EXPECT_EQ(t.f.m.ringP[0], p0);
}

// The whole hook loop of p (iterations, clamp, refreshes, marker clearing) on
// stretched grids with special cells, '2' and '3' boundary cells, tiny values
// the clamp removes and a marker: every path and thread count gives the bytes
// of the one-cell path on one thread, in the field and in the special-value
// planes, with and without the refresh plan of p's code map. Odd grids with
// one x axis of powers of two (the exact reciprocals of the vector paths) and
// one stretched, an even grid with long rows, and a grid walled on every side
// (each wall cell fed by one fluid cell: the refresh then follows the rows),
// once with the negative values of the first iterations clamped away. Two
// grids with equal x steps, whose rows of power-of-two divisors fold the
// neighbour weights and the diagonal: every row so (steps of 1, 0.5 and 2 m
// on the three axes), and a walled one where only some rows are.
// The tuning trials, too, give the same bytes and estimate with the plan.
TEST(PressurePaths, EveryPathAndThreadCountGivesTheBytesOfTheOneCellPath) {
  struct Grid {
    std::vector<float> x, y, z;  // the steps; their counts are NX, NY, NZ
    bool shell;                  // walls on all six sides instead of two
    uint8_t sign;                // the sign constraint (1: negative values are clamped, 2: positive ones)
  };
  const std::vector<float> y7 = {1, 1, 1, 0.5f, 0.75f, 1, 1};
  const std::vector<float> z9 = {0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 2, 1.5f, 0.5f};
  const Grid grids[] = {
      {{1, 1, 1, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 1, 2, 2, 2, 1}, y7, z9, false, 0},
      {{1, 1.1f, 1.3f, 0.9f, 0.7f, 0.5f, 0.5f, 0.6f, 0.8f, 1, 1.2f, 1.5f, 1, 1, 1, 0.9f, 0.8f, 1, 1}, y7, z9, false, 0},
      // Rows long enough for several sixteen-cell blocks side by side, with
      // a stretch in the middle; even y and z counts.
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.2f, 1.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1},
       {1, 1, 1, 0.5f, 0.75f, 1, 1, 1},
       {0.5f, 0.5f, 0.5f, 0.5f, 1, 1, 2, 1.5f, 0.5f, 0.5f},
       false, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.2f, 1.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 0.5f, 0.75f, 1, 1, 1},
       z9,
       true, 0},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1.2f, 1.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 0.5f, 0.75f, 1, 1, 1},
       z9,
       true, 1},
      {std::vector<float>(37, 1.0f), std::vector<float>(8, 0.5f), std::vector<float>(10, 2.0f), false, 0},
      {std::vector<float>(21, 0.5f), {0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 0.5f}, {2, 2, 2, 1, 1, 1, 1, 0.5f, 0.5f},
       true, 1},
      {std::vector<float>(21, 0.5f), {0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 0.5f}, {2, 2, 2, 1, 1, 1, 1, 0.5f, 0.5f},
       true, 2},
      // Wide in y, flat in z: teams share the rows in two bands of y, two
      // threads a band each (bands of unequal widths; odd y and z counts),
      // and three threads, one in the first band and two in the second.
      {std::vector<float>(21, 1.0f), std::vector<float>(23, 1.0f), std::vector<float>(9, 0.5f), false, 0},
      {std::vector<float>(21, 1.0f), std::vector<float>(23, 1.0f), std::vector<float>(13, 0.5f), true, 0},
  };
  const bool wide = PressurePathOf() == kPressureAvx512;
  const bool avx2 = wide || PressurePathOf() == kPressureAvx2;
  for (const Grid& grid : grids) {
    const int nx = (int)grid.x.size(), ny = (int)grid.y.size(), nz = (int)grid.z.size();
    std::string cells((size_t)nx * ny * nz, '0');
    auto at = [&](int x, int y, int z) { return ((size_t)z * ny + y) * nx + x; };
    std::vector<size_t> special;
    if (!grid.shell) {
      // Walls at z = 0 and y = 0 ('2' and '3'), a block of three special cells
      // ('2') standing in the fluid; periodic along x and across the other walls.
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) cells[at(x, y, 0)] = '2';
      for (int z = 1; z < nz; ++z)
        for (int x = 0; x < nx; ++x) cells[at(x, 0, z)] = '3';
      special = {at(9, 3, 4), at(10, 3, 4), at(9, 4, 4)};
      for (size_t b : special) cells[b] = '2';
    } else {
      // '2' walls across x and z, '3' walls across y; three of the wall cells special.
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x)
            if (x == 0 || x == nx - 1 || z == 0 || z == nz - 1)
              cells[at(x, y, z)] = '2';
            else if (y == 0 || y == ny - 1)
              cells[at(x, y, z)] = '3';
      special = {at(0, 3, 4), at(5, 0, 3), at(6, 4, nz - 1)};
    }
    // The start state of every run: the same random values, tiny values the
    // clamp removes, markers, special cells with their plane entries.
    auto prepare = [&](Pressure& t) {
      t.f.SetSteps(kAxisX, grid.x);
      t.f.SetSteps(kAxisY, grid.y);
      t.f.SetSteps(kAxisZ, grid.z);
      t.f.UseSpecialPlanes(3);
      std::mt19937 random(11);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (size_t i = 0; i < cells.size(); ++i) {
        t.p[i] = u(random);
        // With a sign constraint a source of one sign, so that the solution
        // keeps the allowed sign and only the first iterations store values
        // of the other.
        const float source = 4.0f * u(random);
        t.sc[i] = grid.sign == 1 ? -2.0f - std::fabs(source) : grid.sign == 2 ? 2.0f + std::fabs(source) : source;
        t.sp[i] = 1.0f + 0.5f * u(random);  // a sink keeps the solve short
      }
      for (size_t i = 0; i < cells.size(); i += 17) t.p[i] = 1e-22f;
      t.p[at(5, 2, 6)] = kMarkerValue;
      t.p[at(nx - 6, ny - 2, nz - 2)] = kMarkerValue;  // far along a row: a late lane of a wide block
      t.p[at(nx - 3, ny - 3, nz - 3)] = kMarkerValue;  // in the last, partial block of a row (or read from one)
      for (int k = 0; k < 3; ++k) {
        t.p[special[k]] = EncodeSpecialValue(k + 1);
        for (int d = 0; d < 6; ++d) t.f.m.live.special[d][k] = u(random);
      }
    };
    auto planes = [&](Pressure& t) {
      std::vector<float> all;
      for (int d = 0; d < 6; ++d) all.insert(all.end(), t.f.m.live.special[d], t.f.m.live.special[d] + 3);
      return all;
    };

    std::vector<float> expected, expectedPlanes;
    const int runs[][3] = {{kPressureOneCell, 1, 0}, {kPressureAvx2, 1, 0},    {kPressureAvx2, 4, 0},
                           {kPressureSse2, 3, 0},    {kPressureOneCell, 2, 0}, {kPressureAvx512, 1, 0},
                           {kPressureAvx512, 4, 0},  {kPressureAvx512, 3, 0},  {kPressureOneCell, 1, 1},
                           {kPressureAvx512, 4, 1},  {kPressureAvx2, 3, 1},    {kPressureSse2, 2, 1}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << "grid " << nx << "x" << ny << "x" << nz << " path " << run[0] << " threads "
                                      << run[1] << " plan " << run[2]);
      if ((run[0] == kPressureAvx2 && !avx2) || (run[0] == kPressureAvx512 && !wide)) continue;
      Pressure t(nx, ny, nz, cells, run[1]);
      prepare(t);
      if (run[2]) {
        BuildRefreshPlan(t.f.m, t.codes.data());
        EXPECT_EQ(RefreshFollowsRows(t.f.m, t.codes.data()), grid.shell);
      }
      TransportArgs a = t.Args();
      a.implicitSource = t.sp.data();
      a.signConstraint = grid.sign;
      t.PresetEstimate(0.85);
      SelectPressurePath(run[0]);
      SolveTransport(t.f.m, a);
      SolveTransport(t.f.m, a);  // a second solve from the first one's result
      SelectPressurePath(PressurePathOf());
      FreeRefreshPlan(t.f.m.refreshPlan);
      if (expected.empty()) {
        expected = t.p;
        expectedPlanes = planes(t);
        continue;
      }
      for (size_t i = 0; i < cells.size(); ++i)
        ASSERT_EQ(std::memcmp(&t.p[i], &expected[i], 4), 0) << "cell " << i << ": " << t.p[i] << " " << expected[i];
      ASSERT_EQ(std::memcmp(planes(t).data(), expectedPlanes.data(), expectedPlanes.size() * 4), 0);
    }

    // A first solve that tunes its estimate (its trials relax a synthetic
    // problem): without the plan on one thread and with it on four, on every path.
    std::vector<float> tuned;
    double tunedP = 0.0;
    const int tunings[][2] = {{kPressureOneCell, 0}, {kPressureOneCell, 1}, {kPressureSse2, 1},
                              {kPressureAvx2, 1},    {kPressureAvx512, 0},  {kPressureAvx512, 1}};
    for (const auto& tuning : tunings) {
      const int planned = tuning[1];
      SCOPED_TRACE(testing::Message() << "grid " << nx << "x" << ny << "x" << nz << " tuning, path " << tuning[0]
                                      << " plan " << planned);
      if ((tuning[0] == kPressureAvx2 && !avx2) || (tuning[0] == kPressureAvx512 && !wide)) continue;
      Pressure t(nx, ny, nz, cells, planned ? 4 : 1);
      prepare(t);
      if (planned) BuildRefreshPlan(t.f.m, t.codes.data());
      TransportArgs a = t.Args();
      a.implicitSource = t.sp.data();
      a.signConstraint = grid.sign;
      t.f.m.ringSlots = 1;
      SelectPressurePath(tuning[0]);
      SolveTransport(t.f.m, a);
      SelectPressurePath(PressurePathOf());
      FreeRefreshPlan(t.f.m.refreshPlan);
      ASSERT_GE(t.f.m.ringP[0], 0.0);
      if (tuned.empty()) {
        tuned = t.p;
        tunedP = t.f.m.ringP[0];
        continue;
      }
      EXPECT_EQ(t.f.m.ringP[0], tunedP);
      for (size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(std::memcmp(&t.p[i], &tuned[i], 4), 0) << "cell " << i;
    }
  }
}

}  // namespace
