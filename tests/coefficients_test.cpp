// Coefficient assembly on small hand-built grids. Reference values are
// written out from the model equations with fields whose derivatives are
// known exactly (linear and quadratic in the node coordinates).
#include "flow/coefficients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "geometry/boundary_values.h"

namespace {

constexpr int kSourceRows[] = {kRowE, kRowK, kRowNu, kRowP, kRowVx, kRowVy, kRowVz};
constexpr double kCmu = 0.0845;

void FillAll(float* a, long n, float v) { std::fill(a, a + n, v); }

// k and e that vary from cell to cell, so that no check passes by symmetry.
void VaryingTurbulence(FlowFixture& f) {
  for (long i = 0; i < f.m.N; ++i) {
    f.Field(kRowK)[i] = (float)(0.02 + 0.001 * (i % 13));
    f.Field(kRowE)[i] = (float)(0.5 + 0.01 * (i % 7));
    f.Field(kRowNu)[i] = (float)(1e-3 * (1 + i % 5));
    f.Field(kRowT)[i] = (float)(15.0 + 0.25 * (i % 11));
  }
}

double Rel(double want) { return 1e-5 * std::fabs(want) + 1e-9; }

TEST(Coefficients, FastSubStepFormsOnlyViscosityAndBuoyancy) {
  FlowFixture f(5, 4, 4, 4);
  f.m.FirstSubstep = 0;
  VaryingTurbulence(f);
  for (long i = 0; i < f.m.N; ++i) {
    f.Field(kRowVx)[i] = (float)std::sin(0.3 * i);
    f.Field(kRowVy)[i] = (float)(0.1 * i);
    f.Field(kRowP)[i] = (float)std::cos(0.2 * i);
    f.m.divergence[i] = 0.5f;
  }
  const long solid = f.Index(1, 2, 3);
  f.m.domainMap[solid] = 1;
  for (int row : kSourceRows) FillAll(f.Source(row), f.m.N, 99.0f);

  AssembleCoefficients(f.m, f.m.TAU);

  for (long i = 0; i < f.m.N; ++i) {
    const double k = f.Field(kRowK)[i], e = f.Field(kRowE)[i], t = f.Field(kRowT)[i];
    const double nu = i == solid ? 0.0 : kCmu * k * k / e;
    const double vz = i == solid ? 0.0 : f.m.BT * 9.81 * (t - f.m.T0);
    EXPECT_NEAR(f.Source(kRowNu)[i], nu, Rel(nu)) << i;
    EXPECT_NEAR(f.Source(kRowVz)[i], vz, Rel(vz)) << i;
    for (int row : {kRowE, kRowK, kRowP, kRowVx, kRowVy}) ASSERT_EQ(f.Source(row)[i], 0.0f) << row << " " << i;
  }
}

TEST(Coefficients, UniformVelocityAtReferenceTemperatureLeavesOnlyDecay) {
  FlowFixture f(4, 5, 4, 3);
  f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f});
  VaryingTurbulence(f);
  FillAll(f.Field(kRowVx), f.m.N, 1.25f);
  FillAll(f.Field(kRowVy), f.m.N, -0.5f);
  FillAll(f.Field(kRowVz), f.m.N, 0.75f);
  FillAll(f.Field(kRowP), f.m.N, 3.0f);
  FillAll(f.Field(kRowT), f.m.N, (float)f.m.T0);

  AssembleCoefficients(f.m, f.m.TAU);

  for (long i = 0; i < f.m.N; ++i) {
    const double k = f.Field(kRowK)[i], e = f.Field(kRowE)[i];
    for (int row : {kRowP, kRowVx, kRowVy, kRowVz}) ASSERT_EQ(f.Source(row)[i], 0.0f) << row << " " << i;
    EXPECT_FLOAT_EQ(f.Source(kRowK)[i], (float)-e) << i;
    EXPECT_NEAR(f.Source(kRowE)[i], -1.68 * e * e / k, Rel(1.68 * e * e / k)) << i;
  }
}

// vx = a*y, vy = b*x, p linear, t = T0 + tz*z, divergence = d*x^2, nu uniform,
// on a grid stretched along every axis; interior cells only (no wrap-around).
TEST(Coefficients, ShearPressureAndBuoyancySourcesOnStretchedGrid) {
  FlowFixture f(6, 6, 6, 4);
  f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f});
  f.SetSteps(kAxisY, {1.0f, 0.25f, 0.75f, 2.0f, 1.0f, 0.5f});
  f.SetSteps(kAxisZ, {2.0f, 1.0f, 0.5f, 0.5f, 1.5f, 1.0f});
  f.m.TAU = 0.5;
  const double a = 0.3, b = -0.7, px = 0.2, py = -0.4, pz = 1.1, tz = 0.05, d = 0.02, nu = 2e-3;
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        const long i = f.Index(x, y, z);
        const double cx = f.Coord(0, x), cy = f.Coord(1, y), cz = f.Coord(2, z);
        f.Field(kRowVx)[i] = (float)(a * cy);
        f.Field(kRowVy)[i] = (float)(b * cx);
        f.Field(kRowP)[i] = (float)(px * cx + py * cy + pz * cz);
        f.Field(kRowT)[i] = (float)(f.m.T0 + tz * cz);
        f.Field(kRowNu)[i] = (float)nu;
        f.Field(kRowK)[i] = (float)(0.03 + 0.001 * x);
        f.Field(kRowE)[i] = (float)(0.8 + 0.01 * z);
        f.m.divergence[i] = (float)(d * cx * cx);
      }

  AssembleCoefficients(f.m, f.m.TAU);

  const double ro = f.m.RO, bt = f.m.BT;
  for (int z = 1; z < 5; ++z)
    for (int y = 1; y < 5; ++y)
      for (int x = 1; x < 5; ++x) {
        const long i = f.Index(x, y, z);
        const double k = f.Field(kRowK)[i], e = f.Field(kRowE)[i], cz = f.Coord(2, z);
        const double div = f.m.divergence[i];
        const double s2 = (a + b) * (a + b);
        const double production = nu * s2;
        const double eta = std::fabs(a + b) * k / e;
        const double eta3 = eta * eta * eta;
        const double wantE =
            (1.42 * production - (kCmu * eta3 * (1 - eta / 4.38) / (1 + 0.012 * eta3) + 1.68) * e) * e / k;
        const double wantP = -ro * (2 * a * b - 0.1 * div / f.m.TAU - 2 * nu * d) + bt * ro * 9.81 * tz;
        const double wantVz = -pz / ro + bt * 9.81 * tz * cz;
        EXPECT_NEAR(f.Source(kRowK)[i], production - e, 1e-5);
        EXPECT_NEAR(f.Source(kRowE)[i], wantE, 1e-5);
        EXPECT_NEAR(f.Source(kRowP)[i], wantP, 1e-5);
        EXPECT_NEAR(f.Source(kRowVx)[i], -px / ro, 1e-5);
        EXPECT_NEAR(f.Source(kRowVy)[i], -py / ro, 1e-5);
        EXPECT_NEAR(f.Source(kRowVz)[i], wantVz, 1e-5);
        EXPECT_NEAR(f.Source(kRowNu)[i], kCmu * k * k / e, 1e-9);
      }
}

// The inflow profile in the height zc of the layer.
struct Profile {
  double a, uStar;
};
Profile ProfileAt(double zc) {
  const double a = 0.1 * zc - 0.00588 + 0.00875;
  return {a, 0.1 * ((0.671 - 1.377 * a) * a + 0.301)};
}

TEST(Coefficients, InflowProfileOnBCells) {
  FlowFixture f(3, 2, 4, 2);
  f.SetSteps(kAxisZ, {0.5f, 1.5f, 2.0f, 1.0f});  // layer heights 0, 0.5, 2, 4
  VaryingTurbulence(f);
  FillAll(f.Field(kRowVx), f.m.N, 7.0f);
  std::vector<long> inflow;
  for (int z = 0; z < 4; ++z) {
    // x = 0: boundary cells bordering the fluid at x = 1; y = 1 of them solid.
    for (int y = 0; y < 2; ++y) {
      const long i = f.Index(0, y, z);
      f.m.domainMap[i] = y == 0 ? (1 | 0x10) : 1;
      for (int row : {kRowVx, kRowK, kRowE, kRowNu}) f.m.fields[row].codes[i] = 'B';
    }
    inflow.push_back(f.Index(0, 0, z));
  }
  const long solidB = f.Index(0, 1, 2);
  const float solidK = f.Field(kRowK)[solidB];

  AssembleCoefficients(f.m, f.m.TAU);

  for (int z = 0; z < 4; ++z) {
    const long i = inflow[z];
    const Profile pr = ProfileAt(f.Coord(2, z));
    const double vx = z == 0 ? 0.0 : 0.1 * std::log(2.221 * pr.a * pr.a + 647.118 * pr.a + 3.453);
    const double k = pr.uStar * pr.uStar / std::sqrt(kCmu);
    const double e = pr.uStar * pr.uStar * pr.uStar / 0.41 / pr.a * 0.1;
    EXPECT_NEAR(f.Field(kRowVx)[i], vx, Rel(vx)) << "z " << z;
    EXPECT_NEAR(f.Field(kRowK)[i], k, Rel(k)) << "z " << z;
    EXPECT_NEAR(f.Field(kRowE)[i], e, Rel(e)) << "z " << z;
    EXPECT_NEAR(f.Field(kRowNu)[i], kCmu * k * k / e, Rel(kCmu * k * k / e)) << "z " << z;
  }
  EXPECT_GT(f.Field(kRowVx)[inflow[3]], f.Field(kRowVx)[inflow[1]]);
  // A solid cell (no fluid neighbour) is skipped even with 'B' codes.
  EXPECT_EQ(f.Field(kRowVx)[solidB], 7.0f);
  EXPECT_EQ(f.Field(kRowK)[solidB], solidK);
}

// A wall cell touching fluid at y-1 (bit 4) and z-1 (bit 0x40) with code 'A'
// in e and nu: with special-value references it keeps one e and one nu per
// side; with plain values the side treated last (z) wins.
TEST(Coefficients, WallFunctionKeepsOneValuePerSideOfASpecialCell) {
  for (bool special : {true, false}) {
    FlowFixture f(3, 4, 4, 2);
    f.SetSteps(kAxisY, {1.0f, 0.5f, 0.25f, 2.0f});
    f.SetSteps(kAxisZ, {0.5f, 1.5f, 0.4f, 1.0f});
    f.UseSpecialPlanes(8);
    VaryingTurbulence(f);
    const long w = f.Index(1, 3, 3);
    f.m.domainMap[w] = 1 | 4 | 0x40;
    f.m.fields[kRowE].codes[w] = 'A';
    f.m.fields[kRowNu].codes[w] = 'A';
    const double hy = 0.25, hz = 0.4;  // hy[y-1], hz[z-1]
    const double kY = 0.04, kZ = 0.09;
    if (special) {
      // k, e, nu of the cell: entries 0, 1, 2 of the planes.
      f.Field(kRowK)[w] = EncodeSpecialValue(1);
      f.Field(kRowE)[w] = EncodeSpecialValue(2);
      f.Field(kRowNu)[w] = EncodeSpecialValue(3);
      for (int d = 0; d < 6; ++d) f.m.live.special[d][0] = 0.5f;
      f.m.live.special[kYPlus][0] = (float)kY;
      f.m.live.special[kZPlus][0] = (float)kZ;
      for (int d = 0; d < 6; ++d) f.m.live.special[d][1] = f.m.live.special[d][2] = -1.0f;
    } else {
      f.Field(kRowK)[w] = (float)kY;
    }

    AssembleCoefficients(f.m, f.m.TAU);

    auto wallE = [](double k, double h) { return std::pow(kCmu, 0.75) * std::pow(k, 1.5) / 0.41 / h; };
    if (special) {
      const float eY = f.m.live.special[kYPlus][1], eZ = f.m.live.special[kZPlus][1];
      EXPECT_NEAR(eY, wallE(kY, hy), Rel(wallE(kY, hy)));
      EXPECT_NEAR(eZ, wallE(kZ, hz), Rel(wallE(kZ, hz)));
      EXPECT_NEAR(f.m.live.special[kYPlus][2], kY * kY * kCmu / eY, Rel(kY * kY * kCmu / eY));
      EXPECT_NEAR(f.m.live.special[kZPlus][2], kZ * kZ * kCmu / eZ, Rel(kZ * kZ * kCmu / eZ));
      for (int d : {kYMinus, kXPlus, kXMinus, kZMinus}) {
        EXPECT_EQ(f.m.live.special[d][1], -1.0f) << d;
        EXPECT_EQ(f.m.live.special[d][2], -1.0f) << d;
      }
      EXPECT_EQ(f.Field(kRowE)[w], EncodeSpecialValue(2));
      EXPECT_EQ(f.Field(kRowNu)[w], EncodeSpecialValue(3));
    } else {
      const double e = wallE(kY, hz);
      EXPECT_NEAR(f.Field(kRowE)[w], e, Rel(e));
      EXPECT_NEAR(f.Field(kRowNu)[w], kY * kY * kCmu / e, Rel(kY * kY * kCmu / e));
    }
  }
}

// With the flow frozen the assembly writes the same wall-function and inflow
// values as with the flow running (special cell included), clears the
// substance sources, and leaves the rows' sources, which nothing reads then.
TEST(Coefficients, FrozenFlowWritesTheBoundaryValuesOfTheFullPassOnly) {
  std::vector<float> result[2];
  for (int frozen : {0, 1}) {
    FlowFixture f(5, 4, 4, 2, 1);
    f.SetSteps(kAxisY, {1.0f, 0.5f, 0.25f, 2.0f});
    f.SetSteps(kAxisZ, {0.5f, 1.5f, 0.4f, 1.0f});
    f.UseSpecialPlanes(8);
    VaryingTurbulence(f);
    for (long i = 0; i < f.m.N; ++i) {
      f.Field(kRowVx)[i] = (float)(0.3 + 0.05 * (i % 9));
      f.Field(kRowVz)[i] = (float)(0.01 * (i % 4));
    }
    const long w = f.Index(1, 3, 3);  // wall cell: fluid at y-1 and z-1, references into the planes
    f.m.domainMap[w] = 1 | 4 | 0x40;
    f.m.fields[kRowE].codes[w] = f.m.fields[kRowNu].codes[w] = 'A';
    f.Field(kRowK)[w] = EncodeSpecialValue(1);
    f.Field(kRowE)[w] = EncodeSpecialValue(2);
    f.Field(kRowNu)[w] = EncodeSpecialValue(3);
    for (int d = 0; d < 6; ++d) f.m.live.special[d][0] = 0.02f + 0.01f * d;
    for (int z = 0; z < 4; ++z) {  // inflow cells at x = 0
      const long i = f.Index(0, 1, z);
      f.m.domainMap[i] = 1 | 0x10;
      for (int row : {kRowVx, kRowK, kRowE, kRowNu}) f.m.fields[row].codes[i] = 'B';
    }
    for (int row : kSourceRows) FillAll(f.Source(row), f.m.N, 7.0f);
    std::vector<float> substanceSource(f.m.N, 3.0f);
    f.m.substSource[0] = substanceSource.data();
    f.m.BaseFlowOn = frozen ? 0 : 1;

    AssembleCoefficients(f.m, f.m.TAU);

    std::vector<float>& r = result[frozen];
    for (int row : {kRowVx, kRowK, kRowE, kRowNu}) r.insert(r.end(), f.Field(row), f.Field(row) + f.m.N);
    for (int d = 0; d < 6; ++d) r.insert(r.end(), f.m.live.special[d], f.m.live.special[d] + 8);
    int kept = 0;
    for (int row : kSourceRows)
      for (long i = 0; i < f.m.N; ++i) kept += f.Source(row)[i] == 7.0f;
    EXPECT_EQ(kept, frozen ? 7 * f.m.N : 0);
    EXPECT_EQ(std::count(substanceSource.begin(), substanceSource.end(), 0.0f), f.m.N);
    f.m.substSource[0] = nullptr;
  }
  ASSERT_EQ(result[0].size(), result[1].size());
  EXPECT_EQ(std::memcmp(result[0].data(), result[1].data(), result[0].size() * sizeof(float)), 0);
}

// With an odd number of nodes along y (z), the cells at y = 0 and y = NY-1
// (z = 0 and z = NZ-1) share a colour and are neighbours across the wrap.
// The documented order treats the lines of a pass as one thread would in line
// order: the line at the low end first. A fluid cell at the high end thus sees
// the 'B' value just written at the low end.
struct WrapCase {
  int axis;          // kAxisY or kAxisZ
  float oldVx;       // vx of the inflow cell before the call
  int z;             // layer of both cells when axis is y
};

class WrapOrder : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapOrder, HighEndCellSeesTheValueWrittenAtTheLowEnd) {
  const WrapCase c = GetParam();
  for (int threads : {1, 8}) {
    FlowFixture f(4, c.axis == kAxisY ? 3 : 4, c.axis == kAxisZ ? 3 : 4, threads);
    f.SetSteps(kAxisZ, std::vector<float>(f.m.NZ, 0.5f));
    FillAll(f.Field(kRowK), f.m.N, 0.05f);
    FillAll(f.Field(kRowE), f.m.N, 0.5f);
    FillAll(f.Field(kRowNu), f.m.N, 0.01f);
    const long low = c.axis == kAxisY ? f.Index(1, 0, c.z) : f.Index(1, 1, 0);
    const long high = c.axis == kAxisY ? f.Index(1, 2, c.z) : f.Index(1, 1, 2);
    f.m.domainMap[low] = 1 | (c.axis == kAxisY ? 4 : 0x40);
    f.m.fields[kRowVx].codes[low] = 'B';
    f.Field(kRowVx)[low] = c.oldVx;

    AssembleCoefficients(f.m, f.m.TAU);

    const double newVx = f.Field(kRowVx)[low];
    // Unit steps along y, 0.5 along z: the derivative towards the low end is v/2 or v/1.
    const double dvx = c.axis == kAxisY ? newVx / 2.0 : newVx / 1.0;
    const double want = 0.01 * dvx * dvx - 0.5;
    EXPECT_NEAR(f.Source(kRowK)[high], want, Rel(want)) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(OddAxes, WrapOrder,
                         ::testing::Values(WrapCase{kAxisY, 0.0f, 2}, WrapCase{kAxisY, 5.0f, 0},
                                           WrapCase{kAxisZ, 5.0f, 0}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) {
                           return std::string(info.param.axis == kAxisY ? "y" : "z") +
                                  (info.param.oldVx != 0 ? "ProfileReplacesOldValue" : "ProfileAboveGround");
                         });

// A domain with walls (z = 0, y = 0 and the plane x = wallX), wall functions
// and inflow cells on the boundary cells, special cells wherever a boundary
// cell touches fluid on two sides or more, steps that differ along x and z,
// and fields that vary from cell to cell. Returns the special cells.
long BuildWalledDomain(FlowFixture& f, int wallX, const std::vector<float>& xSteps, const std::vector<float>& zSteps) {
  f.SetSteps(kAxisX, xSteps);
  f.SetSteps(kAxisZ, zSteps);
  VaryingTurbulence(f);
  for (long i = 0; i < f.m.N; ++i) {
    f.Field(kRowVx)[i] = (float)std::sin(0.37 * i);
    f.Field(kRowVy)[i] = (float)std::cos(0.11 * i);
    f.Field(kRowVz)[i] = (float)std::sin(0.05 * i + 1);
    f.Field(kRowP)[i] = (float)std::cos(0.07 * i);
    f.m.divergence[i] = (float)std::sin(0.5 * i);
  }
  for (int z = 0; z < f.m.NZ; ++z)
    for (int y = 0; y < f.m.NY; ++y)
      for (int x = 0; x < f.m.NX; ++x)
        if (z == 0 || y == 0 || x == wallX) f.m.domainMap[f.Index(x, y, z)] = 1;
  f.BuildRuns();
  long specials = 0;
  for (long i = 0; i < f.m.N; ++i) {
    const uint8_t g = f.m.domainMap[i];
    if (g <= 1) continue;
    const uint8_t code = (i % 3 == 0) ? 'B' : 'A';
    for (int row : {kRowVx, kRowK, kRowE, kRowNu}) f.m.fields[row].codes[i] = code;
    if (__builtin_popcount(g & 0x7E) >= 2) ++specials;
  }
  f.UseSpecialPlanes(8 * specials);
  long r = 0;
  for (int row = 0; row < kFieldCount; ++row)
    for (long i = 0; i < f.m.N; ++i) {
      const uint8_t g = f.m.domainMap[i];
      if (g <= 1 || __builtin_popcount(g & 0x7E) < 2) continue;
      for (int d = 0; d < 6; ++d) f.m.live.special[d][r] = f.Field(row)[i] * (1.0f + 0.1f * d);
      f.Field(row)[i] = EncodeSpecialValue(++r);
    }
  return specials;
}

// Every field, every source and the special planes, as bytes.
std::vector<float> EveryValue(FlowFixture& f, long specials) {
  std::vector<float> all;
  for (int row = 0; row < kFieldCount; ++row) {
    all.insert(all.end(), f.Field(row), f.Field(row) + f.m.N);
    if (f.Source(row)) all.insert(all.end(), f.Source(row), f.Source(row) + f.m.N);
  }
  for (int d = 0; d < 6; ++d) all.insert(all.end(), f.m.live.special[d], f.m.live.special[d] + 8 * specials);
  return all;
}

void ExpectSameBytes(const std::vector<std::vector<float>>& results) {
  for (size_t run = 1; run < results.size(); ++run) {
    ASSERT_EQ(results[0].size(), results[run].size());
    EXPECT_EQ(std::memcmp(results[0].data(), results[run].data(), results[0].size() * sizeof(float)), 0)
        << "run " << run;
  }
}

// One thread and eight threads leave the same bytes.
TEST(Coefficients, ResultsDoNotDependOnTheThreadCount) {
  std::vector<std::vector<float>> results;
  for (int threads : {1, 8, 8, 8}) {
    FlowFixture f(9, 7, 5, threads);
    const long specials = BuildWalledDomain(f, 4, {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f, 0.3f, 0.7f, 1.1f},
                                            {0.2f, 1.0f, 0.5f, 0.5f, 1.5f});
    ASSERT_GT(specials, 0);
    AssembleCoefficients(f.m, f.m.TAU);
    results.push_back(EveryValue(f, specials));
  }
  ExpectSameBytes(results);
}

// Lines long enough for blocks of eight cells of a colour on both sides of a
// wall, blocks beside special cells and a looked-up marker (which go cell by
// cell), tails, odd y and z (the lines held back), on one and three threads:
// the eight-lane path, where the processor has it, leaves the bytes of the
// one-cell path.
TEST(Coefficients, EightCellsAtATimeGiveTheBytesOfTheOneCellPath) {
  std::vector<int> paths = {kAssemblyOneCell};
  if (AssemblyPathOf() == kAssemblyAvx512) paths = {kAssemblyOneCell, kAssemblyAvx512, kAssemblyAvx512};
  const int nx = 70;
  std::vector<float> xSteps(nx);
  for (int x = 0; x < nx; ++x) xSteps[x] = 0.5f + 0.25f * (float)(x % 5) + (x > 40 ? 0.125f : 0.0f);
  std::vector<std::vector<float>> results;
  for (int path : paths)
    for (int threads : {1, 3}) {
      FlowFixture f(nx, 7, 5, threads);
      const long specials = BuildWalledDomain(f, 35, xSteps, {0.2f, 1.0f, 0.5f, 0.5f, 1.5f});
      f.Field(kRowP)[f.Index(10, 0, 3)] = kMarkerValue;  // read by fluid cell (10, 1, 3) through the sink
      f.Field(kRowK)[f.Index(35, 4, 2)] = -0.0f;         // a signed zero among plain values
      // A patch of constant pressure and velocity: gradients of exactly zero,
      // whose products with negative factors the sums store as +0.
      for (int z = 1; z < 5; ++z)
        for (int y = 1; y < 7; ++y)
          for (int x = 45; x < nx; ++x)
            for (int row : {kRowP, kRowVx, kRowVy, kRowVz}) f.Field(row)[f.Index(x, y, z)] = 0.25f;
      SelectAssemblyPath(path);
      AssembleCoefficients(f.m, f.m.TAU);
      SelectAssemblyPath(AssemblyPathOf());
      results.push_back(EveryValue(f, specials));
    }
  ExpectSameBytes(results);
}

// Both passes in one region give the bytes of the passes one after the
// other: on lines long enough that a thread's block goes in several tiles of
// lines, with odd and even y and z (wrap lines held back or none), walls
// whose 'A' and 'B' values the passes change, and blocks of one thread, of
// three and of eight (blocks thinner than a layer).
struct OrderCase {
  int nx, ny, nz;
};
class AssemblyOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(AssemblyOrders, OneRegionGivesTheBytesOfTwoPasses) {
  const OrderCase c = GetParam();
  std::vector<float> xSteps(c.nx), zSteps(c.nz);
  for (int x = 0; x < c.nx; ++x) xSteps[x] = 0.5f + 0.25f * (float)(x % 3);
  for (int z = 0; z < c.nz; ++z) zSteps[z] = 0.2f + 0.3f * (float)(z % 4);
  std::vector<std::vector<float>> results;
  for (int order : {kAssemblyInTwoPasses, kAssemblyInOneRegion})
    for (int threads : {1, 3, 8}) {
      if (order == kAssemblyInTwoPasses && threads > 1) continue;
      FlowFixture f(c.nx, c.ny, c.nz, threads);
      const long specials = BuildWalledDomain(f, c.nx / 2, xSteps, zSteps);
      SelectAssemblyOrder(order);
      AssembleCoefficients(f.m, f.m.TAU);
      SelectAssemblyOrder(kAssemblyInOneRegion);
      results.push_back(EveryValue(f, specials));
    }
  ExpectSameBytes(results);
}

INSTANTIATE_TEST_SUITE_P(Grids, AssemblyOrders,
                         ::testing::Values(OrderCase{500, 11, 7}, OrderCase{500, 10, 6}, OrderCase{9, 7, 5},
                                           OrderCase{12, 2, 9}, OrderCase{12, 9, 2}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           const OrderCase& c = info.param;
                           return std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz);
                         });

}  // namespace
