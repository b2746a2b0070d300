// The nu row is not transported: its hook copies the assembled turbulent
// viscosity into the '0' cells, every other cell keeps its value, and a fast
// sub-step leaves the field alone.
#include <gtest/gtest.h>

#include "flow/coefficients.h"
#include "driver/time_step.h"
#include "flow/transport.h"
#include "flow_fixture.h"

namespace {

TEST(TurbulentViscosity, SolvedCellsTakeTheAssembledValueOthersKeepTheirs) {
  FlowFixture f(4, 3, 3, 2);
  ModelState& m = f.m;
  // An all-fluid grid: the nu code map alone decides which cells are copied.
  f.BuildRuns();
  float* k = m.live.field[kRowK];
  float* e = m.live.field[kRowE];
  float* nu = m.live.field[kRowNu];
  for (long i = 0; i < m.N; ++i) {
    k[i] = 0.01f * (float)(i + 1);
    e[i] = 0.002f * (float)(i % 5 + 1);
    nu[i] = -3.0f;  // the value before the pass
  }
  const long wall = 7;
  m.fields[kRowNu].codes[wall] = 'A';
  nu[wall] = 0.25f;
  m.FirstSubstep = 1;
  m.SubstepMode = 1;
  AssembleCoefficients(m, m.TAU);
  SolveTransport(m, FieldTransportArgs(m, kRowNu, m.TAU));
  for (long i = 0; i < m.N; ++i) {
    if (i == wall) continue;
    const double expected = (double)k[i] * 0.0845 * k[i] / e[i];
    EXPECT_NEAR(nu[i], expected, 1e-6 * expected) << i;
  }
  EXPECT_EQ(nu[wall], 0.25f);

  // A fast sub-step does not call the hook.
  for (long i = 0; i < m.N; ++i) nu[i] = 5.0f;
  m.FirstSubstep = 0;
  m.SubstepMode = 1;
  SolveTransport(m, FieldTransportArgs(m, kRowNu, m.TAU));
  for (long i = 0; i < m.N; ++i) EXPECT_EQ(nu[i], 5.0f) << i;
}

}  // namespace
