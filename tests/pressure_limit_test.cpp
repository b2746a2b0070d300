// The iteration limits of the pressure solve: a solve or a tuning trial that
// cannot converge ends the run with exit code 4 and a RunLog message naming
// the field, the limit and the time-loop iteration.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "flow/pressure.h"
#include "flow_fixture.h"
#include "model/support.h"
#include "test_support.h"

namespace {

// One time-loop iteration of the shipped street canyon, with the top corner
// of a building (a special cell, touching fluid above and beside it) made
// '0' in the pressure code map: the tuning trials never converge.
TEST(PressureLimit, SolidCellSolvedAsFluidEndsTheRunWithCodeFourAndTheLimit) {
  TempDir dir;
  const std::string example = std::string(AIRBOX_EXAMPLES) + "/street_canyon/";
  for (const char* f : {"canyon.cfg", "canyon.map", "canyon.cm", "canyon.c0", "canyon.c1", "canyon.c2", "canyon.c3",
                        "canyon.em", "canyon.ev", "canyon.km", "canyon.kv", "canyon.num", "canyon.nuv", "canyon.pm",
                        "canyon.tm", "canyon.tv", "canyon.vxm", "canyon.vxv", "canyon.vym", "canyon.vzm"})
    WriteFile(dir.File(f), ReadFile(example + f));
  WriteFile(dir.File("tolvar.mvs"), "canyon.cfg 2 1\n");
  // 40 x 6 x 16 cells; blocks of NY lines from the top (z = 15), lines from y = 5.
  const int nx = 40, ny = 6, nz = 16, x = 10, y = 2, z = 8;
  const size_t at = (size_t)(nz - 1 - z) * (ny * (nx + 1) + 1) + (size_t)(ny - 1 - y) * (nx + 1) + x;
  std::string map = ReadFile(dir.File("canyon.map")), pm = ReadFile(dir.File("canyon.pm"));
  ASSERT_EQ(map[at], '1');
  ASSERT_EQ(map[at - 1], '0');  // fluid beside it
  ASSERT_EQ(map[at - (ny * (nx + 1) + 1)], '0');  // and above it
  ASSERT_EQ(pm[at], '2');
  pm[at] = '0';
  WriteFile(dir.File("canyon.pm"), pm);

  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.output.find("exit(4)"), std::string::npos) << r.output;
  // max(50000, 20 * (40^2 + 6^2 + 16^2)) = 50000
  EXPECT_NE(ReadRunLog(dir.path).find("Field p: a tuning trial of the pressure solve (relaxation factor 1.00) did not "
                                      "converge within 50000 iterations (time-loop iteration 1)"),
            std::string::npos)
      << ReadRunLog(dir.path);
}

// The solve's own limit, scaled with the grid: the last allowed iteration
// runs, the one after it ends the run.
struct LimitCase {
  int nx, ny, nz;
  long limit;  // max(50000, 20 * (NX^2 + NY^2 + NZ^2))
};

class PressureSolveLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(PressureSolveLimit, IterationBeyondTheLimitEndsTheRunWithCodeFour) {
  const LimitCase c = GetParam();
  CodedField t(c.nx, c.ny, c.nz, std::string((size_t)c.nx * c.ny * c.nz, '0'));
  t.f.m.ringSlots = 1;
  t.f.m.ringSlot = 0;
  t.f.m.ringP[0] = 0.5;
  t.f.m.ringOmega[0] = 1.0;
  t.f.m.IterationCount = 41;
  TransportArgs a = t.BaseArgs();
  a.hook = SolvePressure;
  EXPECT_EQ(SolvePressure(t.f.m, a, (int)c.limit), 1);  // zero field: converged, and no end
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        SetRunLog(stderr);
        SolvePressure(t.f.m, a, (int)c.limit + 1);
      },
      testing::ExitedWithCode(4),
      "Field p: the pressure solve did not converge within " + std::to_string(c.limit) +
          " iterations \\(time-loop iteration 42\\)");
}

INSTANTIATE_TEST_SUITE_P(Grids, PressureSolveLimit,
                         testing::Values(LimitCase{4, 3, 2, 50000}, LimitCase{300, 10, 10, 1804000}));

}  // namespace
