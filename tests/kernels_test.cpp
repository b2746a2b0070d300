// Face velocities and divergence on small hand-built grids. Reference values
// come from the physical meaning of the interpolation: for a linear velocity
// the plus and minus faces carry u(node +- hloc/2) / hloc, hloc being the
// finer of the two steps at the node; the first derivative is exact for
// quadratics.
#include "flow/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "geometry/boundary_values.h"

namespace {

// A value that none of the expected results equals, so a cell still holding it was not written by
// the kernel.
constexpr float kUntouched = -777.0f;

void FillAll(float* a, long n, float v) { std::fill(a, a + n, v); }

TEST(FaceVelocities, UniformFlowOnUniformGridGivesUOverHOnBothXFaces) {
  // The last argument is the thread count. Faces 0 to 2 are the plus sides along x, y and z, and
  // faces 3 to 5 the minus sides.
  FlowFixture f(5, 4, 3, 3);
  for (int a = 0; a < 3; ++a) f.SetSteps(a, std::vector<float>(f.m.axis[a].n, 0.5f));
  FillAll(f.Field(kRowVx), f.m.N, 2.0f);
  // One solid cell keeps whatever its face arrays held.
  const long solid = f.Index(2, 1, 1);
  // Only the map marks the cell as solid; its velocity stays 2, so its neighbours still see
  // uniform flow.
  f.m.domainMap[solid] = 1;
  for (int k = 0; k < 6; ++k) FillAll(f.m.face[k], f.m.N, kUntouched);

  ComputeFaceVelocitiesXY(f.m, f.Field(kRowVx), f.Field(kRowVy));
  ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.0, 1);

  // Border cells are checked as well: the flow is uniform, so a neighbour taken by wrap-around has
  // the same velocity. The expected value is 2 / 0.5 = 4.
  for (long i = 0; i < f.m.N; ++i) {
    if (i == solid) continue;
    ASSERT_EQ(f.m.face[0][i], 4.0f) << i;
    ASSERT_EQ(f.m.face[3][i], 4.0f) << i;
    for (int k : {1, 2, 4, 5}) ASSERT_EQ(f.m.face[k][i], 0.0f) << i;
  }
  for (int k = 0; k < 6; ++k) EXPECT_EQ(f.m.face[k][solid], kUntouched);
}

// A linear velocity along one stretched axis; checks the interior nodes,
// where no wrap-around interferes.
struct StretchedCase {
  // Selects the stretched axis, and with it the velocity row, the kernel and the pair of faces to
  // check.
  int axis;
  double slope, offset;  // u = slope * coord + offset
  double wOff;           // z only
};

class StretchedFaces : public ::testing::TestWithParam<StretchedCase> {};

TEST_P(StretchedFaces, LinearVelocityGivesFaceValuesAtHalfTheLocalStep) {
  const StretchedCase c = GetParam();
  const std::vector<float> steps = {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 0.25f, 1.0f};
  const int n = (int)steps.size();
  // The other axes stay short but have at least two nodes, because the cell checked below uses
  // index 1 on them.
  const int dims[3] = {c.axis == 0 ? n : 2, c.axis == 1 ? n : 3, c.axis == 2 ? n : 2};
  FlowFixture f(dims[0], dims[1], dims[2], 2);
  f.SetSteps(c.axis, steps);
  // Relies on the rows of the three velocity components following each other in the order x, y, z.
  float* u = f.Field(kRowVx + c.axis);
  for (int z = 0; z < dims[2]; ++z)
    for (int y = 0; y < dims[1]; ++y)
      for (int x = 0; x < dims[0]; ++x) {
        const int node[3] = {x, y, z};
        u[f.Index(x, y, z)] = (float)(c.slope * f.Coord(c.axis, node[c.axis]) + c.offset);
      }
  // The offset is an argument of the z kernel only; x and y share one kernel, which is given both
  // components.
  if (c.axis == 2)
    ComputeFaceVelocitiesZ(f.m, u, c.wOff, 1);
  else
    ComputeFaceVelocitiesXY(f.m, f.Field(kRowVx), f.Field(kRowVy));

  const float* plus = f.m.face[c.axis];
  const float* minus = f.m.face[3 + c.axis];
  // The end nodes are left out because one of their neighbours comes from the other end of the
  // axis, where the velocity is not on the same line.
  for (int i = 1; i < n - 1; ++i) {
    // steps[i - 1] lies before the node and steps[i] after it. At node 1 they are 0.5 and 1, so
    // hloc is 0.5. For slope 3, offset 1 and a node at coordinate 0.5, the plus face gives (3 *
    // 0.75 + 1) / 0.5 = 6.5 and the minus face (3 * 0.25 + 1) / 0.5 = 3.5.
    const double hloc = std::min(steps[i - 1], steps[i]);
    const double at = f.Coord(c.axis, i);
    const double vp = (c.slope * (at + hloc / 2) + c.offset - c.wOff) / hloc;
    const double vm = (c.slope * (at - hloc / 2) + c.offset - c.wOff) / hloc;
    const int cell[3] = {c.axis == 0 ? i : 1, c.axis == 1 ? i : 1, c.axis == 2 ? i : 1};
    const long k = f.Index(cell[0], cell[1], cell[2]);
    // The relative part allows for float rounding, and the small absolute part keeps the check
    // usable when the expected value is near zero.
    EXPECT_NEAR(plus[k], vp, 1e-5 * std::fabs(vp) + 1e-6) << "node " << i;
    EXPECT_NEAR(minus[k], vm, 1e-5 * std::fabs(vm) + 1e-6) << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(EachAxis, StretchedFaces,
                         ::testing::Values(StretchedCase{0, 3.0, 1.0, 0.0}, StretchedCase{1, -2.0, 0.5, 0.0},
                                           StretchedCase{2, 1.5, -1.0, 0.0}, StretchedCase{2, 1.5, -1.0, 0.25}),
                         [](const ::testing::TestParamInfo<StretchedCase>& info) {
                           // Names the cases x, y, z and zWithOffset. The suffix is needed because
                           // two cases use the z axis and test names must differ.
                           return std::string(1, (char)('x' + info.param.axis)) +
                                  (info.param.wOff != 0 ? "WithOffset" : "");
                         });

TEST(FaceVelocities, SettlingOffsetOnAColumnAtRestGivesMinusUwOverHOnBothZFaces) {
  // Both values of the last argument must give the same faces: (0 - 0.3) / 0.5 = -0.6, in the end
  // layers too.
  for (int parallel : {0, 1}) {
    FlowFixture f(2, 2, 6, 4);
    f.SetSteps(kAxisZ, std::vector<float>(6, 0.5f));
    ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.3, parallel);
    for (long i = 0; i < f.m.N; ++i) {
      ASSERT_FLOAT_EQ(f.m.face[2][i], -0.6f) << i;
      ASSERT_FLOAT_EQ(f.m.face[5][i], -0.6f) << i;
    }
  }
}

// A neighbour that is a special cell is read from the plane of the side it
// is seen from; the other planes hold decoys.
TEST(FaceVelocities, SpecialNeighbourIsReadFromThePlaneOfItsSide) {
  // Ties together the velocity row, the face array written, the plane that must be read and the
  // step from the centre to its special neighbour.
  struct Side {
    int row;
    int face;
    int direction;
    int dx, dy, dz;
  };
  const Side sides[] = {{kRowVx, 0, kXPlus, 1, 0, 0}, {kRowVx, 3, kXMinus, -1, 0, 0},
                        {kRowVy, 1, kYPlus, 0, 1, 0}, {kRowVy, 4, kYMinus, 0, -1, 0},
                        {kRowVz, 2, kZPlus, 0, 0, 1}, {kRowVz, 5, kZMinus, 0, 0, -1}};
  for (const Side& s : sides) {
    FlowFixture g(3, 3, 3);
    g.UseSpecialPlanes(4);
    const long centre = g.Index(1, 1, 1);
    const long wall = g.Index(1 + s.dx, 1 + s.dy, 1 + s.dz);
    g.m.domainMap[wall] = 1 | 4 | 8;
    // The encoded number counts from 1 and the plane entries from 0, so 3 refers to entry 2.
    g.Field(s.row)[wall] = EncodeSpecialValue(3);  // entry 2
    // The decoys go in first and the right plane is overwritten afterwards; in the other order the
    // 8 would be lost. Reading a wrong plane would give at least 100 / 2 = 50 instead of 4.
    for (int d = 0; d < 6; ++d) g.m.live.special[d][2] = 100.0f + d;
    g.m.live.special[s.direction][2] = 8.0f;
    ComputeFaceVelocitiesXY(g.m, g.Field(kRowVx), g.Field(kRowVy));
    ComputeFaceVelocitiesZ(g.m, g.Field(kRowVz), 0.0, 1);
    // Unit steps: the face between the centre (0) and the wall carries 8/2.
    EXPECT_FLOAT_EQ(g.m.face[s.face][centre], 4.0f) << "direction " << s.direction;
  }
}

TEST(Divergence, QuadraticVelocitiesOnStretchedGrid) {
  FlowFixture f(6, 5, 6, 3);
  f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f});
  f.SetSteps(kAxisY, {1.0f, 0.25f, 0.75f, 2.0f, 1.0f});
  f.SetSteps(kAxisZ, {2.0f, 1.0f, 0.5f, 0.5f, 1.5f, 1.0f});
  const long solid = f.Index(2, 2, 2);
  // The cell is solid in the map only. Its velocities still follow the quadratics, so the
  // derivatives at its neighbours stay exact.
  f.m.domainMap[solid] = 1;
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const long i = f.Index(x, y, z);
        const double cx = f.Coord(0, x), cy = f.Coord(1, y), cz = f.Coord(2, z);
        f.Field(kRowVx)[i] = (float)(cx * cx);
        f.Field(kRowVy)[i] = (float)(-0.5 * cy * cy);
        f.Field(kRowVz)[i] = (float)(3.0 * cz * cz);
      }
  // Filled beforehand so that the zeros expected in the end layers and the solid cell must have
  // been written by the kernel.
  FillAll(f.m.divergence, f.m.N, kUntouched);
  ComputeDivergence(f.m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const long i = f.Index(x, y, z);
        const float got = f.m.divergence[i];
        // The first and last layers and solid cells get exactly zero. The outer x and y cells of
        // the inner layers are not compared, because wrap-around breaks the quadratic there.
        if (z == 0 || z == 5 || i == solid) {
          EXPECT_EQ(got, 0.0f) << x << "," << y << "," << z;
        } else if (x > 0 && x < 5 && y > 0 && y < 4) {
          // The sum of the three derivatives: 2x from x squared, -y from -0.5 y squared and 6z
          // from 3 z squared.
          const double want = 2 * f.Coord(0, x) - f.Coord(1, y) + 6 * f.Coord(2, z);
          EXPECT_NEAR(got, want, 2e-5 * (1 + std::fabs(want))) << x << "," << y << "," << z;
        }
      }
}

TEST(Divergence, UniformFlowIsDivergenceFree) {
  FlowFixture f(4, 4, 5, 2);
  FillAll(f.Field(kRowVx), f.m.N, 1.5f);
  FillAll(f.Field(kRowVy), f.m.N, -0.5f);
  FillAll(f.Field(kRowVz), f.m.N, 0.25f);
  FillAll(f.m.divergence, f.m.N, kUntouched);
  ComputeDivergence(f.m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
  // Exact zero is expected, without a tolerance, because differences of equal velocities cancel
  // completely.
  for (long i = 0; i < f.m.N; ++i) ASSERT_EQ(f.m.divergence[i], 0.0f) << i;
}

TEST(Divergence, AtMostTwoLayersGiveZeroEverywhere) {
  // With one or two layers each layer is a first or last one, so no cell has a divergence to
  // compute. The uneven velocities would show up if one were computed anyway.
  for (int nz : {1, 2}) {
    FlowFixture f(4, 3, nz);
    for (long i = 0; i < f.m.N; ++i) {
      f.Field(kRowVx)[i] = (float)(i * i % 7);
      f.Field(kRowVz)[i] = (float)(i % 3);
    }
    FillAll(f.m.divergence, f.m.N, kUntouched);
    ComputeDivergence(f.m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
    for (long i = 0; i < f.m.N; ++i) ASSERT_EQ(f.m.divergence[i], 0.0f) << "NZ " << nz << " cell " << i;
  }
}

// The same kernels with one and with eight threads leave the same bytes.
TEST(Kernels, ResultsDoNotDependOnTheThreadCount) {
  std::vector<std::vector<float>> results;
  for (int threads : {1, 8}) {
    FlowFixture f(9, 7, 8, threads);
    f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f, 0.3f, 0.7f, 1.1f});
    f.SetSteps(kAxisZ, {2.0f, 1.0f, 0.5f, 0.5f, 1.5f, 1.0f, 0.2f, 0.9f});
    for (long i = 0; i < f.m.N; ++i) {
      f.Field(kRowVx)[i] = (float)std::sin(0.37 * i);
      f.Field(kRowVy)[i] = (float)std::cos(0.11 * i);
      f.Field(kRowVz)[i] = (float)std::sin(0.05 * i + 1);
      // Scattered solid cells break up the lines, so the threads also meet cells that are skipped.
      if (i % 11 == 3) f.m.domainMap[i] = 1;
    }
    ComputeFaceVelocitiesXY(f.m, f.Field(kRowVx), f.Field(kRowVy));
    ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.125, 1);
    ComputeDivergence(f.m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
    std::vector<float> all;
    for (int k = 0; k < 6; ++k) all.insert(all.end(), f.m.face[k], f.m.face[k] + f.m.N);
    all.insert(all.end(), f.m.divergence, f.m.divergence + f.m.N);
    results.push_back(all);
  }
  // The byte comparison uses the length of the first result for both, so the lengths must agree
  // first.
  ASSERT_EQ(results[0].size(), results[1].size());
  // Comparing bytes is stricter than comparing values, as it also tells 0 from -0.
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

// Lines long enough for blocks of eight cells on both sides of solid cells,
// blocks beside special-value references and a marker (which go cell by
// cell), a velocity patch of exact zeros, steps that differ along every
// axis, a settling offset: the eight-lane face velocities and divergence
// leave the bytes of the one-cell path (solid cells keep their faces), where
// the processor has them; one and three threads alike on every path.
TEST(Kernels, EightCellsAtATimeGiveTheBytesOfTheOneCellPath) {
  // The one-cell path comes first and with one thread, so results[0] is the reference for the
  // later runs. The wide path is added only where the processor offers it, which gives four runs
  // instead of two.
  std::vector<int> paths = {kKernelOneCell};
  if (KernelPathOf() == kKernelAvx512) paths.push_back(kKernelAvx512);
  const int nx = 45, ny = 5, nz = 5;
  std::vector<std::vector<float>> results;
  for (int path : paths)
    for (int threads : {1, 3}) {
      FlowFixture f(nx, ny, nz, threads);
      std::vector<float> steps(nx);
      for (int x = 0; x < nx; ++x) steps[x] = 0.5f + 0.25f * (float)(x % 7);
      f.SetSteps(kAxisX, steps);
      f.SetSteps(kAxisY, {1.0f, 0.5f, 2.0f, 1.5f, 0.75f});
      f.SetSteps(kAxisZ, {2.0f, 1.0f, 0.5f, 0.5f, 1.5f});
      for (long i = 0; i < f.m.N; ++i) {
        f.Field(kRowVx)[i] = (float)std::sin(0.37 * i);
        f.Field(kRowVy)[i] = (float)std::cos(0.11 * i);
        f.Field(kRowVz)[i] = (float)std::sin(0.05 * i + 1);
        if (i % 17 == 3) f.m.domainMap[i] = 1;
      }
      // Ten cells in a row, longer than a block of eight, hold exact zeros, where a difference in
      // the sign of zero would show in the bytes.
      for (int x = 30; x < 40; ++x)
        for (int row : {kRowVx, kRowVy, kRowVz}) f.Field(row)[f.Index(x, 2, 2)] = 0.0f;
      f.UseSpecialPlanes(2);
      // Each plane gets its own value, from 0.1 to 0.6, so reading the wrong side would change the
      // result.
      for (int d = 0; d < 6; ++d) f.m.live.special[d][0] = f.m.live.special[d][1] = 0.1f * (float)(d + 1);
      f.Field(kRowVx)[f.Index(10, 1, 2)] = EncodeSpecialValue(1);
      f.Field(kRowVz)[f.Index(20, 3, 1)] = EncodeSpecialValue(2);
      f.Field(kRowVy)[f.Index(25, 2, 3)] = kMarkerValue;
      // Solid cells keep their faces, so these must start equal in each run, or leftover memory
      // would make the bytes differ.
      for (int k = 0; k < 6; ++k) FillAll(f.m.face[k], f.m.N, kUntouched);
      // The chosen path outlasts this call, so it is set before the kernels run and put back to
      // the processor's own path after them. Otherwise later tests would run on the path chosen
      // here.
      SelectKernelPath(path);
      ComputeFaceVelocitiesXY(f.m, f.Field(kRowVx), f.Field(kRowVy));
      ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.125, 1);
      ComputeDivergence(f.m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
      SelectKernelPath(KernelPathOf());
      std::vector<float> all(f.m.divergence, f.m.divergence + f.m.N);
      for (int k = 0; k < 6; ++k) all.insert(all.end(), f.m.face[k], f.m.face[k] + f.m.N);
      results.push_back(all);
    }
  // Runs 0 and 1 are the one-cell path with one and three threads; runs 2 and 3, where present,
  // are the wide path in the same order. The run number in a failure message thus names the path
  // and the thread count.
  for (size_t run = 1; run < results.size(); ++run)
    EXPECT_EQ(std::memcmp(results[0].data(), results[run].data(), results[0].size() * sizeof(float)), 0)
        << "run " << run;
}

}  // namespace
