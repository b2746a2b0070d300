// The implicit transport solver on small hand-built grids: run ends, whole
// lines, sweep order, fast sub-steps, the hook loop, clamping, conservation
// and independence of the thread count.
#include "flow/transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "geometry/boundary_values.h"
#include "geometry/run_ends.h"
#include "model/work_sharing.h"
#include "test_support.h"

namespace {

// A transported field laid out from a string of cells ('0' fluid).
struct Line : CodedField {
  std::vector<float>& phi = values;
  using CodedField::CodedField;

  TransportArgs Args(float diffusivity) {
    TransportArgs a = BaseArgs();
    a.diffusivity = diffusivity;
    return a;
  }

  void SetFace(int axis, float plus, float minus) {
    for (long i = 0; i < f.m.N; ++i) {
      f.m.face[axis][i] = plus;
      f.m.face[3 + axis][i] = minus;
    }
  }
};

// Residual of the cell equation on a uniform unit grid with diffusion D,
// a uniform face velocity F >= 0 on both faces and source Sc (tau = 1):
// a_prev = D + F, a_next = D, d = 1 + 2D + F, b = old + Sc/3.
double UniformResidual(double D, double F, double prev, double self, double next, double old, double sc) {
  const double aPrev = D + F, aNext = D, d = 1 + 2 * D + F;
  return d * self - aPrev * prev - aNext * next - (old + sc / 3);
}

TEST(TransportSweep, OneCellRunBetweenZeroGradientCellsTakesBOverNetDiagonal) {
  Line t(3, 1, 1, "202");
  t.phi = {7.0f, 2.0f, 9.0f};
  t.sc[1] = 0.6f;
  t.sp[1] = -0.3f;
  t.f.m.face[kAxisX][1] = 0.5f;      // outflow through the plus face: d += 0.5
  t.f.m.face[3 + kAxisX][1] = 0.2f;  // inflow through the minus face: a_prev += 0.2
  TransportArgs a = t.Args(0.1f);
  a.implicitSource = t.sp.data();
  SweepLines(t.f.m, a, kAxisX);
  // a_prev = 0.3, a_next = 0.1, d = 1 + 0.2 + 0.5 + 0.1 = 1.8, b = 2 + 0.2.
  const float expected = (float)(2.2 / (1.8 - 0.3 - 0.1));
  EXPECT_NEAR(t.phi[1], expected, 1e-6);
  EXPECT_EQ(t.phi[0], t.phi[1]);
  EXPECT_EQ(t.phi[2], t.phi[1]);
}

struct EndCase {
  const char* cells;  // a line of five cells along x
  const char* name;
};

class TransportRunEnds : public ::testing::TestWithParam<EndCase> {};

// The solved run satisfies its cell equations with the boundary values it
// leaves, and every end code leaves the boundary value its rule gives.
TEST_P(TransportRunEnds, RunSatisfiesCellEquationsAndEndRules) {
  const std::string cells = GetParam().cells;
  Line t(5, 1, 1, cells);
  t.phi = {5.0f, 1.0f, 4.0f, 2.0f, -3.0f};
  t.sc = {0.0f, 0.3f, -0.6f, 0.9f, 0.0f};
  const std::vector<float> old = t.phi;
  const double D = 0.4, F = 0.25;
  t.SetFace(kAxisX, (float)F, (float)F);
  SweepLines(t.f.m, t.Args((float)D), kAxisX);
  for (int k = 1; k <= 3; ++k)
    EXPECT_NEAR(UniformResidual(D, F, t.phi[k - 1], t.phi[k], t.phi[k + 1], old[k], t.sc[k]), 0.0, 2e-6) << k;
  const char before = cells[0], after = cells[4];
  if (before == '2')
    EXPECT_EQ(t.phi[0], t.phi[1]);
  else if (before == '3')
    EXPECT_FLOAT_EQ(t.phi[0], 0.5f * t.phi[1]);
  else
    EXPECT_EQ(t.phi[0], old[0]);
  if (after == '2')
    EXPECT_EQ(t.phi[4], t.phi[3]);
  else if (after == '3')
    EXPECT_NEAR(t.phi[4], 2.0 * t.phi[3] - t.phi[2], 2e-6);
  else
    EXPECT_EQ(t.phi[4], old[4]);
}

INSTANTIATE_TEST_SUITE_P(Codes, TransportRunEnds,
                         ::testing::Values(EndCase{"20003", "ZeroGradientThenExtrapolated"},
                                           EndCase{"30002", "HalfThenZeroGradient"},
                                           EndCase{"90009", "FixedBoth"},
                                           EndCase{"A000\xC1", "LettersAndHighBytes"},
                                           EndCase{"50007", "UnlistedCodesActAsFixed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportSweep, WrappingRunIsSolvedAcrossTheLineEnd) {
  // Fluid at 0 and 3..5: one run 3,4,5,0 from the fixed cell at 2 to the '2' cell at 1.
  Line t(6, 1, 1, "029000");
  t.phi = {1.0f, 8.0f, 5.0f, 2.0f, 3.0f, 6.0f};
  t.sc = {0.6f, 0.0f, 0.0f, -0.3f, 0.0f, 1.2f};
  const std::vector<float> old = t.phi;
  const double D = 0.3, F = 0.2;
  t.SetFace(kAxisX, (float)F, (float)F);
  SweepLines(t.f.m, t.Args((float)D), kAxisX);
  const int order[6] = {2, 3, 4, 5, 0, 1};  // before, run cells, after
  for (int j = 1; j <= 4; ++j) {
    const int p = order[j - 1], c = order[j], n = order[j + 1];
    EXPECT_NEAR(UniformResidual(D, F, t.phi[p], t.phi[c], t.phi[n], old[c], t.sc[c]), 0.0, 2e-6) << c;
  }
  EXPECT_EQ(t.phi[2], 5.0f);
  EXPECT_EQ(t.phi[1], t.phi[0]);
}

class TransportWholeLine : public ::testing::TestWithParam<int> {};

// A whole-fluid line against a dense solve of the same cyclic system, with
// velocities of both signs and both sources varying along the line.
TEST_P(TransportWholeLine, CyclicSolveMatchesDenseSolve) {
  const int L = GetParam();
  Line t(L, 1, 1, std::string(L, '0'));
  t.f.m.TAU = 0.7;
  t.f.SetSteps(kAxisX, std::vector<float>(L, 0.5f));
  const double tau = 0.7, h = 0.5, D = 0.2, r = tau / h / h;
  for (int k = 0; k < L; ++k) {
    t.phi[k] = (float)(1.0 + 0.5 * std::sin(1.3 * k));
    t.sc[k] = (float)(0.4 * std::cos(0.7 * k));
    t.sp[k] = (float)(-0.2 - 0.05 * k);
    t.f.m.face[kAxisX][k] = (float)(0.6 * std::sin(2.1 * k + 0.3));
    t.f.m.face[3 + kAxisX][k] = (float)(0.5 * std::cos(1.7 * k));
  }
  std::vector<std::vector<double>> A(L, std::vector<double>(L, 0.0));
  std::vector<double> b(L);
  for (int k = 0; k < L; ++k) {
    // Upwind on a uniform grid: inflow from the minus side comes from k-1,
    // inflow through the plus face from k+1; outflow stays on the diagonal.
    const double fp = t.f.m.face[kAxisX][k], fm = t.f.m.face[3 + kAxisX][k];
    const double aPrev = r * D + (fm > 0 ? tau * fm : 0.0);
    const double aNext = r * D + (fp <= 0 ? -tau * fp : 0.0);
    const double d = 1 + 2 * r * D + (fp > 0 ? tau * fp : 0.0) - (fm <= 0 ? tau * fm : 0.0) - tau / 3 * t.sp[k];
    A[k][k] += d;
    A[k][(k - 1 + L) % L] -= aPrev;
    A[k][(k + 1) % L] -= aNext;
    b[k] = t.phi[k] + tau / 3 * t.sc[k];
  }
  const std::vector<double> x = DenseSolve(A, b);
  TransportArgs a = t.Args((float)D);
  a.implicitSource = t.sp.data();
  SweepLines(t.f.m, a, kAxisX);
  for (int k = 0; k < L; ++k) EXPECT_NEAR(t.phi[k], x[k], 2e-6 * (1 + std::fabs(x[k]))) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, TransportWholeLine, ::testing::Values(1, 2, 3, 7, 12));

struct UniformCase {
  const char* name;
  float facePlus, faceMinus;
  bool stretched;  // non-uniform steps
  double factor;   // expected value / start value
};

class TransportUniformField : public ::testing::TestWithParam<UniformCase> {};

TEST_P(TransportUniformField, ClosedLineKeepsOrScalesAUniformField) {
  const UniformCase c = GetParam();
  Line t(8, 1, 1, std::string(8, '0'));
  if (c.stretched) t.f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f, 0.25f, 0.75f, 3.0f, 1.0f});
  t.SetFace(kAxisX, c.facePlus, c.faceMinus);
  for (float& v : t.phi) v = 3.0f;
  TransportArgs a = t.Args(0.1f);
  a.source = nullptr;
  SweepLines(t.f.m, a, kAxisX);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(t.phi[k], 3.0 * c.factor, 3e-6) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Faces, TransportUniformField,
    ::testing::Values(UniformCase{"EqualPositiveFaces", 0.3f, 0.3f, false, 1.0},
                      UniformCase{"EqualNegativeFaces", -0.4f, -0.4f, false, 1.0},
                      UniformCase{"NoFlowStretchedGrid", 0.0f, 0.0f, true, 1.0},
                      UniformCase{"NetOutflowDilutes", 0.3f, 0.1f, false, 1.0 / 1.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportSweep, SpecialCellsAtRunEndsAreReadAndWrittenThroughTheirPlanes) {
  // Fixed cell before the run and zero-gradient cell after it, both special
  // cells (they also touch fluid on a y side) holding references 1 and 2.
  Line t(5, 1, 1, "90002");
  t.f.UseSpecialPlanes(2);
  t.f.m.domainMap[0] |= 4;
  t.f.m.domainMap[4] |= 2;
  t.phi = {EncodeSpecialValue(1), 1.0f, 2.0f, 3.0f, EncodeSpecialValue(2)};
  for (int d = 0; d < 6; ++d) t.f.m.live.special[d][0] = t.f.m.live.special[d][1] = 50.0f + d;
  t.f.m.live.special[kXMinus][0] = 6.0f;
  const std::vector<float> refs = {t.phi[0], t.phi[4]};
  SweepLines(t.f.m, t.Args(0.5f), kAxisX);
  // The same line with plain boundary values gives the same run.
  Line plain(5, 1, 1, "90002");
  plain.phi = {6.0f, 1.0f, 2.0f, 3.0f, 0.0f};
  SweepLines(plain.f.m, plain.Args(0.5f), kAxisX);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(t.phi[k], plain.phi[k]) << k;
  EXPECT_EQ(t.phi[0], refs[0]);
  EXPECT_EQ(t.phi[4], refs[1]);
  EXPECT_EQ(t.f.m.live.special[kXPlus][1], t.phi[3]);
  EXPECT_EQ(t.f.m.live.special[kXMinus][0], 6.0f);
  for (int d = 0; d < 6; ++d) {
    if (d != kXPlus) {
      EXPECT_EQ(t.f.m.live.special[d][1], 50.0f + d) << d;
    }
    if (d != kXMinus) {
      EXPECT_EQ(t.f.m.live.special[d][0], 50.0f + d) << d;
    }
  }
}

struct OrderCase {
  const char* name;
  int axis;
  uint8_t flag;
  bool extrapolated;  // the '3' cell keeps the extrapolation of its own sweep
};

class TransportSweepOrder : public ::testing::TestWithParam<OrderCase> {};

// Order y,x,z (flag 0) or z,x,y: only a '3' cell along the axis swept last
// keeps the extrapolated value; the others end at half the last fluid value.
TEST_P(TransportSweepOrder, ExtrapolatedEndSurvivesOnlyOnTheLastAxis) {
  const OrderCase c = GetParam();
  const int dims[3] = {c.axis == kAxisX ? 5 : 1, c.axis == kAxisY ? 5 : 1, c.axis == kAxisZ ? 5 : 1};
  Line t(dims[0], dims[1], dims[2], "20003");
  t.phi = {0.0f, 1.0f, 4.0f, 2.0f, 0.0f};
  t.sc = {0.0f, 0.3f, 0.6f, 0.9f, 0.0f};
  TransportArgs a = t.Args(0.4f);
  a.sweepOrderFlag = c.flag;
  SolveTransport(t.f.m, a);
  if (c.extrapolated)
    EXPECT_NEAR(t.phi[4], 2.0 * t.phi[3] - t.phi[2], 2e-6);
  else
    EXPECT_FLOAT_EQ(t.phi[4], 0.5f * t.phi[3]);
  EXPECT_NE(t.phi[4], (float)(c.extrapolated ? 0.5 * t.phi[3] : 2.0 * t.phi[3] - t.phi[2]));
}

INSTANTIATE_TEST_SUITE_P(Orders, TransportSweepOrder,
                         ::testing::Values(OrderCase{"YxzAlongY", kAxisY, 0, false},
                                           OrderCase{"YxzAlongX", kAxisX, 0, false},
                                           OrderCase{"YxzAlongZ", kAxisZ, 0, true},
                                           OrderCase{"ZxyAlongY", kAxisY, 1, true},
                                           OrderCase{"ZxyAlongX", kAxisX, 1, false},
                                           OrderCase{"ZxyAlongZ", kAxisZ, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

int g_hookCalls = 0;
int CountingHook(ModelState&, const TransportArgs& args, int iteration) {
  ++g_hookCalls;
  args.values[1] = (float)iteration;
  return iteration == 3;
}

TEST(TransportFastSubstep, FieldWithoutHookTakesThePointUpdateThenClampAndRefresh) {
  Line t(4, 1, 1, "2002");
  t.f.m.FirstSubstep = 0;
  t.f.m.SubstepMode = 1;
  t.f.m.TAU = 0.5;
  t.phi = {9.0f, 1.0f, 2.0f, 9.0f};
  t.sc = {0.0f, 1.0f, -6.0f, 0.0f};
  t.sp = {0.0f, -1.0f, -2.0f, 0.0f};
  TransportArgs a = t.Args(0.7f);
  a.implicitSource = t.sp.data();
  a.signConstraint = 1;
  SolveTransport(t.f.m, a);
  EXPECT_FLOAT_EQ(t.phi[1], 1.0f);  // (0.5 + 1)/(1 + 0.5)
  EXPECT_EQ(t.phi[2], 0.0f);        // (-3 + 2)/(1 + 1) = -0.5, clamped
  EXPECT_EQ(t.phi[0], t.phi[1]);
  EXPECT_EQ(t.phi[3], t.phi[2]);
}

TEST(TransportFastSubstep, FieldWithOwnHookIsLeftAlone) {
  Line t(4, 1, 1, "2002");
  t.f.m.FirstSubstep = 0;
  t.f.m.SubstepMode = 1;
  t.phi = {9.0f, 1.0f, 2.0f, 9.0f};
  const std::vector<float> old = t.phi;
  TransportArgs a = t.Args(0.7f);
  a.hook = CountingHook;
  g_hookCalls = 0;
  SolveTransport(t.f.m, a);
  EXPECT_EQ(g_hookCalls, 0);
  EXPECT_EQ(t.phi, old);
}

TEST(TransportFastSubstep, NothingHappensOutsideBothModes) {
  Line t(4, 1, 1, "2002");
  t.f.m.FirstSubstep = 0;
  t.f.m.SubstepMode = 0;
  t.phi = {9.0f, 1.0f, 2.0f, 9.0f};
  t.sc = {0.0f, 1.0f, 1.0f, 0.0f};
  const std::vector<float> old = t.phi;
  SolveTransport(t.f.m, t.Args(0.7f));
  EXPECT_EQ(t.phi, old);
}

TEST(TransportHookLoop, RepeatsUntilDoneRefreshingEveryTimeAndClearsMarkers) {
  Line t(4, 1, 1, "2002");
  t.phi = {0.0f, 0.0f, kMarkerValue, 0.0f};
  TransportArgs a = t.Args(0.0f);
  a.hook = CountingHook;
  g_hookCalls = 0;
  SolveTransport(t.f.m, a);
  EXPECT_EQ(g_hookCalls, 3);
  EXPECT_EQ(t.phi[1], 3.0f);
  EXPECT_EQ(t.phi[0], 3.0f);  // refreshed from the hook's last value
  EXPECT_EQ(t.phi[2], 0.0f);  // the marker is cleared after the loop
}

struct ClampCase {
  float value;
  uint8_t sign;
  uint8_t code;
  float expected;
};

TEST(TransportClamp, SignConstraintAndTinyValues) {
  const ClampCase cases[] = {
      {-1e30f, 1, '0', -1e30f},  // a special-value reference is never clamped
      {-2e25f, 1, '0', -2e25f},  // nor anything of magnitude 1e25 or more
      {-5.0f, 1, '0', 0.0f},     {5.0f, 1, '0', 5.0f},      {5.0f, 2, '0', 0.0f},
      {2e25f, 2, '0', 2e25f},    {-5.0f, 2, '0', -5.0f},    {-5.0f, 0, '0', -5.0f},
      {1e-21f, 0, '0', 0.0f},    {-9e-21f, 2, '0', 0.0f},   {2e-20f, 0, '0', 2e-20f},
      {-5.0f, 1, '2', -5.0f},    {1e-21f, 1, '9', 1e-21f},
  };
  for (const ClampCase& c : cases) {
    Line t(1, 1, 1, "0");
    t.phi[0] = c.value;
    t.codes[0] = c.code;
    ClampField(t.f.m, t.phi.data(), t.codes.data(), c.sign, 1);
    EXPECT_EQ(t.phi[0], c.expected) << c.value << " sign " << (int)c.sign << " code " << c.code;
  }
}

// Cells clamped in a long row, where they go sixteen and four at a time, end
// as each cell clamped alone: values on both sides of every bound (1e-20,
// -1e25, 1e25), signed zeros, NaN, infinities, the marker, in every lane
// position and with every count of cells left after the sixteens, solved and
// not, for every sign constraint.
TEST(TransportClamp, CellsOfALongRowClampAsEachCellAlone) {
  std::vector<float> kinds;
  for (double bound : {1e-20, -1e-20, 1e25, -1e25}) {
    float f = (float)bound;
    for (int k = 0; k < 3; ++k) f = std::nextafter(f, 0.0f);
    for (int k = 0; k < 7; ++k, f = std::nextafter(f, bound > 0 ? INFINITY : -INFINITY)) kinds.push_back(f);
  }
  for (float f : {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, -1e-30f, 1e30f, -1e30f, NAN, INFINITY, -INFINITY, kMarkerValue})
    kinds.push_back(f);
  for (uint8_t sign : {0, 1, 2}) {
    for (int shift = 0; shift < 16; ++shift) {
      const int n = (int)kinds.size() * 2 + shift;
      std::string cells(n, '0');
      std::vector<float> start(n, 3.0f);
      for (int i = 0; i < (int)kinds.size() * 2; ++i) {
        start[shift + i] = kinds[i / 2];
        if (i % 2 == 1 && i % 3 == 0) cells[shift + i] = '2';  // some of each kind not solved
      }
      Line row(n, 1, 1, cells);
      row.phi = start;
      for (int i = 0; i < n; ++i) row.codes[i] = cells[i];
      ClampField(row.f.m, row.phi.data(), row.codes.data(), sign, 1);
      for (int i = 0; i < n; ++i) {
        Line one(1, 1, 1, "0");
        one.phi[0] = start[i];
        one.codes[0] = cells[i];
        ClampField(one.f.m, one.phi.data(), one.codes.data(), sign, 1);
        ASSERT_EQ(std::memcmp(&row.phi[i], &one.phi[0], 4), 0)
            << "value " << start[i] << " code " << cells[i] << " sign " << (int)sign << " at " << i;
      }
    }
  }
}

TEST(TransportClamp, MarkersClearedOnlyOnSolvedCells) {
  Line t(3, 1, 1, "020");
  t.phi = {kMarkerValue, kMarkerValue, 1e23f};
  ClearMarkers(t.f.m, t.phi.data(), t.codes.data(), 1);
  EXPECT_EQ(t.phi[0], 0.0f);
  EXPECT_EQ(t.phi[1], kMarkerValue);
  EXPECT_EQ(t.phi[2], 1e23f);
}

// A box of fluid inside a shell of zero-gradient cells: nothing leaves it.
std::string ClosedBox(int nx, int ny, int nz) {
  std::string cells;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const bool wall = x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1;
        cells += wall ? '2' : '0';
      }
  return cells;
}

TEST(TransportConservation, ClosedBoxWithZeroGradientWallsKeepsTheTotal) {
  const int nx = 7, ny = 6, nz = 5;
  Line t(nx, ny, nz, ClosedBox(nx, ny, nz));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 10.0f);
  auto total = [&] {
    double s = 0;
    for (size_t i = 0; i < t.phi.size(); ++i)
      if (t.codes[i] == '0') s += t.phi[i];
    return s;
  };
  for (float& v : t.phi) v = u(rng);
  const double before = total();
  TransportArgs a = t.Args(0.8f);
  a.source = nullptr;
  a.signConstraint = 1;
  for (int step = 0; step < 4; ++step) {
    a.sweepOrderFlag = (uint8_t)(step % 2);
    SolveTransport(t.f.m, a);
  }
  EXPECT_NEAR(total(), before, 2e-6 * before);
  // Diffusion has visibly mixed the field.
  float lo = 1e9f, hi = -1e9f;
  for (size_t i = 0; i < t.phi.size(); ++i)
    if (t.codes[i] == '0') lo = std::min(lo, t.phi[i]), hi = std::max(hi, t.phi[i]);
  EXPECT_LT(hi - lo, 6.0f);
}

// An irregular domain with every kind of run end, stretched steps, flow of
// both signs and turbulent diffusion.
void FillIrregular(Line& t, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t i = 0; i < t.phi.size(); ++i) {
    t.phi[i] = 2.0f + u(rng);
    t.sc[i] = u(rng);
    t.f.m.nuSnapshot[i] = 0.01f * (1.0f + u(rng));
    for (int f = 0; f < 6; ++f) t.f.m.face[f][i] = 0.5f * u(rng);
  }
  t.f.SetSteps(kAxisX, {0.5f, 0.7f, 1.0f, 1.4f, 2.0f, 1.4f, 1.0f, 0.7f, 0.6f, 0.55f, 0.5f});
  t.f.SetSteps(kAxisZ, {0.2f, 0.3f, 0.5f, 0.8f, 0.5f, 0.3f, 0.2f});
}

std::string IrregularCells(int nx, int ny, int nz) {
  const char kinds[] = "2399A5";
  std::string cells;
  std::mt19937 rng(3);
  for (long i = 0; i < (long)nx * ny * nz; ++i) cells += rng() % 4 == 0 ? kinds[rng() % 6] : '0';
  return cells;
}

// Lines whose cells lie more than a page apart (the z lines here) are solved
// from copies of a block of neighbouring lines, up to four lines at a time: the z
// sweep of an irregular domain gives the bytes of the x sweep of the same
// domain with x and z exchanged, whose lines are solved on the field itself.
TEST(TransportSweep, LinesCopiedInBlocksGiveTheBytesOfLinesSolvedInPlace) {
  const int nx = 36, ny = 30, nz = 9;  // z neighbours 1080 floats apart
  std::string cells = IrregularCells(nx, ny, nz);
  auto at = [&](int x, int y, int z) { return ((long)z * ny + y) * nx + x; };
  // Boundary cells stay off the faces of the grid, where the code taken from
  // a cell's neighbour across the run is not symmetric in the axes.
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        if (x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1) cells[at(x, y, z)] = '0';
  auto swapped = [&](int x, int y, int z) { return ((long)x * ny + y) * nz + z; };
  std::string cellsSwapped(cells.size(), '0');
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) cellsSwapped[swapped(x, y, z)] = cells[at(x, y, z)];
  Line a(nx, ny, nz, cells, 2), b(nz, ny, nx, cellsSwapped, 2);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> steps(nz);
  for (float& h : steps) h = 1.1f + u(rng);
  a.f.SetSteps(kAxisZ, steps);
  b.f.SetSteps(kAxisX, steps);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const long i = at(x, y, z), j = swapped(x, y, z);
        a.phi[i] = b.phi[j] = 2.0f + u(rng);
        a.sc[i] = b.sc[j] = u(rng);
        a.f.m.nuSnapshot[i] = b.f.m.nuSnapshot[j] = 0.01f * (1.0f + u(rng));
        a.f.m.face[kAxisZ][i] = b.f.m.face[kAxisX][j] = 0.5f * u(rng);
        a.f.m.face[3 + kAxisZ][i] = b.f.m.face[3 + kAxisX][j] = 0.5f * u(rng);
      }
  for (Line* t : {&a, &b}) {
    TransportArgs args = t->Args(0.05f);
    args.turbulentFactor = 1.4f;
    args.implicitSource = t->sp.data();
    SweepLines(t->f.m, args, t == &a ? kAxisZ : kAxisX);
  }
  int differ = 0;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        if (std::memcmp(&a.phi[at(x, y, z)], &b.phi[swapped(x, y, z)], sizeof(float)) != 0) ++differ;
  EXPECT_EQ(differ, 0);
  // The sweep did change the field.
  EXPECT_NE(std::memcmp(&a.phi[at(5, 5, 4)], &a.sc[at(5, 5, 4)], sizeof(float)), 0);
}

// The clamp done line by line as the sweep writes lines back leaves the
// field as the sweep followed by ClampField does: along every axis (z lines
// go through the block copies), for each sign constraint, with negative,
// tiny and -0 values in the solved cells and irregular boundary codes.
TEST(SweepAndClampThreads, GiveTheBytesOfTheSweepFollowedByTheClamp) {
  const int nx = 36, ny = 30, nz = 9;  // z neighbours 1080 floats apart: copied in blocks
  const std::string cells = IrregularCells(nx, ny, nz);
  for (int axis : {kAxisX, kAxisY, kAxisZ})
    for (uint8_t sign : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "axis " << axis << " sign constraint " << (int)sign);
      Line a(nx, ny, nz, cells, 2), b(nx, ny, nz, cells, 2);
      std::mt19937 rng(17);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      for (long i = 0; i < a.f.m.N; ++i) {
        const long k = i % 13;
        a.phi[i] = b.phi[i] = k == 0 ? 1e-22f : k == 1 ? -0.0f : u(rng);
        a.sc[i] = b.sc[i] = 0.1f * u(rng);
        a.f.m.nuSnapshot[i] = b.f.m.nuSnapshot[i] = 0.01f * (1.0f + u(rng));
        for (int f = 0; f < 6; ++f) a.f.m.face[f][i] = b.f.m.face[f][i] = 0.5f * u(rng);
      }
      // Some boundary cells coded '0' (solved non-fluid cells): on no line's
      // run, so only the clamp touches them.
      for (long i = 0; i < a.f.m.N; i += 13)
        if (cells[i] != '0') a.codes[i] = b.codes[i] = '0';
      TransportArgs argsA = a.Args(0.05f), argsB = b.Args(0.05f);
      argsA.signConstraint = argsB.signConstraint = sign;
      SweepLines(a.f.m, argsA, axis);
      const std::vector<float> swept = a.phi;
      ClampField(a.f.m, a.phi.data(), a.codes.data(), sign, 1);
      SweepAndClampLines(b.f.m, argsB, axis);
      long differ = 0, clamped = 0;
      for (long i = 0; i < a.f.m.N; ++i) {
        if (std::memcmp(&a.phi[i], &b.phi[i], sizeof(float)) != 0) ++differ;
        if (std::memcmp(&a.phi[i], &swept[i], sizeof(float)) != 0) ++clamped;
      }
      EXPECT_EQ(differ, 0);
      EXPECT_GT(clamped, 0);  // the clamp had work to do
    }
}

struct GroupCase {
  const char* name;
  std::vector<std::string> lines;  // neighbouring lines of one sweep, cells along the line
  int markerLine, markerPos;       // a run end holding the marker (-1: none)
  int nuRefLine = -1, nuRefPos = 0;  // a cell whose nu value is a special-value reference (-1: none)
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class TransportLineGroups : public ::testing::TestWithParam<GroupCase> {};

// Neighbouring lines are solved side by side where their runs allow; every
// line gives the bytes of the same line swept on its own, along x (cells
// side by side), y (lines side by side) and z (cells a page apart, copied in
// blocks), with two lanes a register and with four and eight where the
// processor has them.
TEST_P(TransportLineGroups, EveryLineGivesTheBytesOfTheLineSweptAlone) {
  const GroupCase c = GetParam();
  const int L = (int)c.lines[0].size(), count = (int)c.lines.size();
  for (int lanes = kSweepLanesSse2; lanes <= SweepLanesOf(); ++lanes) {
    SelectSweepLanes(lanes);
    for (const int axis : {kAxisX, kAxisY, kAxisZ}) {
      // Along x the lines lie side by side in y; along y in x; along z in x, in
      // a 32 x 32 layer whose other lines are not fluid.
      const int nx = axis == kAxisX ? L : axis == kAxisY ? count : 32;
      const int ny = axis == kAxisX ? count : axis == kAxisY ? L : 32, nz = axis == kAxisZ ? L : 1;
      const long stride = axis == kAxisX ? 1 : axis == kAxisY ? nx : (long)nx * ny;
      auto index = [&](int line, int p) { return axis == kAxisX ? (long)line * nx + p : line + p * stride; };
      std::string cells((size_t)nx * ny * nz, '9');
      for (int k = 0; k < count; ++k)
        for (int p = 0; p < L; ++p) cells[index(k, p)] = c.lines[k][p];
      std::mt19937 rng(17);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<float> steps(L);
      for (float& h : steps) h = 1.0f + 0.5f * u(rng);
      Line all(nx, ny, nz, cells);
      all.f.SetSteps(axis, steps);
      std::vector<Line*> alone;
      for (int k = 0; k < count; ++k) {
        alone.push_back(new Line(axis == kAxisX ? L : 1, axis == kAxisY ? L : 1, axis == kAxisZ ? L : 1, c.lines[k]));
        alone[k]->f.SetSteps(axis, steps);
        for (int p = 0; p < L; ++p) {
          const long i = index(k, p);
          Line& one = *alone[k];
          one.phi[p] = all.phi[i] = 2.0f + u(rng);
          one.sc[p] = all.sc[i] = u(rng);
          one.sp[p] = all.sp[i] = -0.5f * (1.0f + u(rng));
          one.f.m.nuSnapshot[p] = all.f.m.nuSnapshot[i] = 0.01f * (1.0f + u(rng));
          one.f.m.face[axis][p] = all.f.m.face[axis][i] = 0.5f * u(rng);
          one.f.m.face[3 + axis][p] = all.f.m.face[3 + axis][i] = 0.5f * u(rng);
        }
      }
      if (c.markerLine >= 0)
        all.phi[index(c.markerLine, c.markerPos)] = alone[c.markerLine]->phi[c.markerPos] = kMarkerValue;
      if (c.nuRefLine >= 0) {
        for (Line* t : {&all, alone[c.nuRefLine]}) {
          t->f.UseSpecialPlanes(2);
          for (int d = 0; d < 6; ++d) t->f.m.live.special[d][1] = 0.02f * (float)(d + 1);
        }
        all.f.m.nuSnapshot[index(c.nuRefLine, c.nuRefPos)] = alone[c.nuRefLine]->f.m.nuSnapshot[c.nuRefPos] =
            EncodeSpecialValue(1);
      }
      for (int k = -1; k < count; ++k) {
        Line& t = k < 0 ? all : *alone[k];
        TransportArgs a = t.Args(0.05f);
        a.turbulentFactor = 1.4f;
        a.implicitSource = t.sp.data();
        SweepLines(t.f.m, a, axis);
      }
      for (int k = 0; k < count; ++k) {
        for (int p = 0; p < L; ++p)
          EXPECT_EQ(std::memcmp(&all.phi[index(k, p)], &alone[k]->phi[p], sizeof(float)), 0)
              << "lanes " << lanes << " axis " << axis << " line " << k << " cell " << p << ": "
              << all.phi[index(k, p)] << " alone " << alone[k]->phi[p];
        delete alone[k];
      }
    }
  }
  SelectSweepLanes(SweepLanesOf());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TransportLineGroups,
    ::testing::Values(
        GroupCase{"SameRunsDifferentEndCodes",
                  {"2000000003", "9000000002", "3000000009", "A000000003", "2000000002", "3000000003", "9000000009"},
                  -1, 0},
        GroupCase{"OneRunAtOtherPositions",
                  {"2000000003", "2000000003", "2000000093", "2000000003", "2000000003", "2000000003", "2000000003",
                   "2000000003"},
                  -1, 0},
        GroupCase{"TwoRunsInOneLine",
                  {"2000000003", "2000000003", "2000000003", "2000900003", "2000000003", "2000000003"}, -1, 0},
        GroupCase{"MarkerAtARunEnd",
                  {"2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003",
                   "2000000003"},
                  1, 9},
        GroupCase{"NuReferenceAtARunEnd",
                  {"2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003",
                   "2000000003"},
                  -1, 0, 2, 0},
        GroupCase{"NuReferenceInsideARun",
                  {"2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003"}, -1, 0, 5, 4},
        GroupCase{"EighteenLinesOfOneRun",  // octets, then a pair; along z a block's octets
                  {"2000000003", "9000000002", "3000000009", "A000000003", "2000000002", "3000000003", "9000000009",
                   "2000000003", "2000000003", "9000000002", "3000000009", "A000000003", "2000000002", "3000000003",
                   "9000000009", "2000000003", "3000000003", "2000000002"},
                  -1, 0},
        GroupCase{"MarkerInTheSecondGroupOfAnOctet",
                  {"2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003", "2000000003",
                   "2000000003", "2000000003", "2000000003"},
                  6, 0},
        GroupCase{"WrappingRunsAndWholeLines",
                  {"0003000000", "0003000000", "0003000000", "0003000000", "0000000000", "0003000000", "0003000000"},
                  -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportThreads, SameBytesWithOneAndEightThreadsAndOnTheCallingThread) {
  const int nx = 11, ny = 9, nz = 7;
  const std::string cells = IrregularCells(nx, ny, nz);
  std::vector<float> results[3];
  for (int run = 0; run < 3; ++run) {
    Line t(nx, ny, nz, cells, run == 1 ? 8 : 1);
    std::mt19937 rng(11);
    FillIrregular(t, rng);
    TransportArgs a = t.Args(0.05f);
    a.turbulentFactor = 1.4f;
    a.signConstraint = 1;
    a.innerParallel = run == 2 ? 0 : 1;
    for (int step = 0; step < 2; ++step) {
      a.sweepOrderFlag = (uint8_t)step;
      SolveTransport(t.f.m, a);
    }
    results[run] = t.phi;
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
  EXPECT_EQ(std::memcmp(results[0].data(), results[2].data(), results[0].size() * 4), 0);
}

// The refresh of a field whose code map has a plan stores what the refresh
// without a plan stores, in the values and in the special-value planes, on
// one and on three threads: random obstacles (runs that wrap, several runs a
// line, cells touching fluid on several sides, cells written along two axes)
// and a box of fluid in a shell of boundary cells (each written along one
// axis only, so the three axes run as one phase); every kind of end code, and
// special cells among the boundary cells. The plan is p's, or the substances'
// while p's is made for another code map (whose ends, stored instead, would
// show). The three refreshes without a plan also give those bytes in one
// region (cells written along two axes take the later axis's value).
TEST(RefreshPlanThreads, GivesTheBytesOfTheRefreshThatWorksTheEndsOut) {
  const int nx = 11, ny = 7, nz = 6;
  const char kEndCodes[] = {'2', '3', '9', 'A', '1', '2', '3'};
  for (int seed = 1; seed <= 4; ++seed) {
    for (bool shell : {false, true}) {
      std::mt19937 random(seed);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::string cells((size_t)nx * ny * nz, '0');
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            const bool wall = shell ? (x == 0 || x == nx - 1 || y == 0 || y == ny - 1 || z == 0 || z == nz - 1)
                                    : u(random) > 0.4f;
            if (wall) cells[((size_t)z * ny + y) * nx + x] = kEndCodes[random() % sizeof kEndCodes];
          }
      for (int threads : {1, 3})
      for (bool substances : {false, true}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << (shell ? " shell" : " obstacles") << " threads "
                                        << threads << (substances ? " substances' plan" : " p's plan"));
        CodedField planned(nx, ny, nz, cells, threads), worked(nx, ny, nz, cells, threads),
            along(nx, ny, nz, cells, threads);
        const int entries = 5;
        std::vector<float> start(cells.size());
        for (float& v : start) v = u(random);
        for (size_t i = 0, k = 0; i < cells.size() && k < entries; i += 13)
          if (cells[i] != '0') start[i] = EncodeSpecialValue((long)++k);
        for (CodedField* t : {&planned, &worked, &along}) {
          t->f.UseSpecialPlanes(entries);
          t->values = start;
          for (int d = 0; d < 6; ++d)
            for (int k = 0; k < entries; ++k) t->f.m.live.special[d][k] = 100.0f + d * entries + k;
        }
        ModelState& pm = planned.f.m;
        uint8_t* const fixtureCodes = pm.substCodes;
        const std::vector<uint8_t> otherCodes(cells.size(), '2');
        if (substances) {
          BuildRefreshPlan(pm, otherCodes.data());
          pm.NSubst = 1;
          pm.substCodes = planned.codes.data();
          BuildSubstanceRefreshPlan(pm);
        } else {
          BuildRefreshPlan(pm, planned.codes.data());
        }
        const RefreshPlan& plan = substances ? pm.substancePlan : pm.refreshPlan;
        ASSERT_EQ(plan.codes, planned.codes.data());
        EXPECT_EQ(plan.axesApart, shell);
        RefreshBoundaryCellsOfAllAxes(planned.f.m, planned.values.data(), planned.codes.data(), kOwnRegion);
        for (int axis : {kAxisY, kAxisZ, kAxisX})
          RefreshBoundaryCells(worked.f.m, axis, worked.values.data(), worked.codes.data(), kOwnRegion);
        const int axes[3] = {kAxisY, kAxisZ, kAxisX};
        RefreshBoundaryCellsAlong(along.f.m, axes, 3, along.values.data(), along.codes.data(), kOwnRegion);
        EXPECT_NE(std::memcmp(start.data(), worked.values.data(), start.size() * 4), 0);  // something was refreshed
        for (size_t i = 0; i < cells.size(); ++i) {
          ASSERT_EQ(std::memcmp(&planned.values[i], &worked.values[i], 4), 0) << "cell " << i;
          ASSERT_EQ(std::memcmp(&along.values[i], &worked.values[i], 4), 0) << "cell " << i << " in one region";
        }
        for (int d = 0; d < 6; ++d)
          ASSERT_EQ(std::memcmp(planned.f.m.live.special[d], worked.f.m.live.special[d], entries * 4), 0)
              << "plane " << d;
        for (int d = 0; d < 6; ++d)
          ASSERT_EQ(std::memcmp(along.f.m.live.special[d], worked.f.m.live.special[d], entries * 4), 0)
              << "plane " << d << " in one region";
        FreeRefreshPlan(pm.refreshPlan);
        FreeRefreshPlan(pm.substancePlan);
        pm.NSubst = 0;
        pm.substCodes = fixtureCodes;
      }
    }
  }
}

// The refresh that follows the rows (each row's ends stored after the row,
// in runs beside the walls, wide where the processor allows) stores what the
// whole refresh stores, in the values, the special-value planes and the
// shared sink: a box in a shell of zero-gradient and half-value walls, rows
// of 19 fluid cells (runs of 9 and 10 ends: a whole block of eight and a
// part), wall cells that hold special values, the marker, infinity or NaN.
TEST(RefreshAlongRows, StoresWhatTheWholeRefreshStores) {
  const int nx = 21, ny = 6, nz = 5;
  const char kWallCodes[] = {'2', '3'};
  for (int seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::string cells((size_t)nx * ny * nz, '0');
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
          if (x == 0 || x == nx - 1 || y == 0 || y == ny - 1 || z == 0 || z == nz - 1)
            cells[((size_t)z * ny + y) * nx + x] = kWallCodes[random() % 2];
    const int entries = 4;
    std::vector<float> start(cells.size());
    for (float& v : start) v = u(random);
    auto at = [&](int x, int y, int z) { return ((size_t)z * ny + y) * nx + x; };
    for (int k = 0; k < entries; ++k) start[at(3 + 4 * k, 0, 1 + k % 3)] = EncodeSpecialValue(k + 1);
    start[at(6 + seed, ny - 1, 2)] = kMarkerValue;  // one: the sink keeps the value stored last
    start[at(12, 3, nz - 1)] = std::numeric_limits<float>::infinity();
    start[at(5, 4, nz - 1)] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> expected, expectedPlanes;
    float expectedSink = 0.0f;
    for (int way : {0, 1, 2}) {  // the whole refresh; along the rows, one by one; along the rows, wide
      SCOPED_TRACE(testing::Message() << "seed " << seed << " way " << way);
      CodedField t(nx, ny, nz, cells);
      t.f.UseSpecialPlanes(entries);
      t.values = start;
      for (int d = 0; d < 6; ++d)
        for (int k = 0; k < entries; ++k) t.f.m.live.special[d][k] = 100.0f + d * entries + k;
      g_sinkValue = 0.0f;
      BuildRefreshPlan(t.f.m, t.codes.data());
      ASSERT_TRUE(RefreshFollowsRows(t.f.m, t.codes.data()));
      if (way == 0) {
        RefreshBoundaryCellsOfAllAxes(t.f.m, t.values.data(), t.codes.data(), kOwnRegion);
      } else {
        for (int colour : {0, 1})
          for (int row = 0; row < ny * nz; ++row) RefreshEndsOfRow(t.f.m, t.values.data(), row, colour, way == 2);
      }
      std::vector<float> planes;
      for (int d = 0; d < 6; ++d)
        planes.insert(planes.end(), t.f.m.live.special[d], t.f.m.live.special[d] + entries);
      FreeRefreshPlan(t.f.m.refreshPlan);
      if (way == 0) {
        EXPECT_NE(std::memcmp(start.data(), t.values.data(), start.size() * 4), 0);
        expected = t.values;
        expectedPlanes = planes;
        expectedSink = g_sinkValue;
        EXPECT_NE(expectedSink, 0.0f);  // a marker wall took a value
        continue;
      }
      for (size_t i = 0; i < cells.size(); ++i)
        ASSERT_EQ(std::memcmp(&t.values[i], &expected[i], 4), 0) << "cell " << i;
      ASSERT_EQ(std::memcmp(planes.data(), expectedPlanes.data(), planes.size() * 4), 0);
      EXPECT_EQ(std::memcmp(&g_sinkValue, &expectedSink, 4), 0);
    }
  }
  g_sinkValue = 0.0f;
}

}  // namespace
