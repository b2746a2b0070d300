// The linearised Adams-Moulton step on one- and two-substance systems.
#include <gtest/gtest.h>

#include <cmath>

#include "chemistry/adams_moulton.h"
#include "chemistry_fixture.h"

namespace {

void Prepare(ThreadWorkspace& ws, double time, double step, double endTime) {
  ws.time = time;
  ws.step = step;
  ws.endTime = endTime;
  ws.stepCount = 0;
  ws.precisionLost = 0;
}

TEST(AdamsMoulton, FirstSubStepIsBackwardEulerOverAQuarterStep) {
  // At time 1e20 a step of 1 is below resolution: the call stops after the
  // first sub-step and leaves y_1 in column 1 and its rate in column 0.
  const double k = 3.0, y0 = 2.0, h = 1.0;
  LinearDecay d(k);
  ThreadWorkspace& ws = d.ws();
  ws.history[0] = y0;
  Prepare(ws, 1e20, h, 2e20);
  AdamsMoultonStep(ws);
  EXPECT_EQ(ws.precisionLost, 1);
  const double y1 = y0 / (1 + k * h / 4);
  EXPECT_DOUBLE_EQ(ws.history[1], y1);
  EXPECT_DOUBLE_EQ(ws.history[0], -k * y1);
  EXPECT_EQ(ws.time, 1e20);
  EXPECT_EQ(ws.stepCount, 3);
}

TEST(AdamsMoulton, LinearLossFollowsTheAdamsMoultonFormulasOfOrderOneToFour) {
  // For a linear rate the linearisation is exact; the four sub-steps are the
  // textbook formulas y+ = y + s * sum(b_i f_i) with f = -k y, solved for y+.
  const double k = 4.0, y0 = 1.5, h = 0.2, s = h / 4;
  double y[5], f[5];
  y[0] = y0;
  y[1] = y[0] / (1 + k * s);  // y1 = y0 + s f1
  f[1] = -k * y[1];
  y[2] = (y[1] + s / 2 * f[1]) / (1 + k * s / 2);  // s/2 (f2 + f1)
  f[2] = -k * y[2];
  y[3] = (y[2] + s / 12 * (8 * f[2] - f[1])) / (1 + 5 * k * s / 12);  // s/12 (5 f3 + 8 f2 - f1)
  f[3] = -k * y[3];
  y[4] = (y[3] + s / 24 * (19 * f[3] - 5 * f[2] + f[1])) / (1 + 9 * k * s / 24);  // s/24 (9 f4 + 19 f3 - 5 f2 + f1)

  LinearDecay d(k);
  ThreadWorkspace& ws = d.ws();
  ws.history[0] = y0;
  Prepare(ws, 0.0, h, 1.5 * h);
  AdamsMoultonStep(ws);
  EXPECT_EQ(ws.precisionLost, 0);
  EXPECT_EQ(ws.stageFailed, 0);
  EXPECT_NEAR(ws.history[0], y[4], 1e-15);
  // The backward-Euler start keeps the step first order: within 2 % of exp(-k h) for k h = 0.8.
  EXPECT_NEAR(ws.history[0], y0 * std::exp(-k * h), 0.02 * y0);
  EXPECT_DOUBLE_EQ(ws.time, h);
  EXPECT_DOUBLE_EQ(ws.step, 0.5 * h) << "the next step ends at endTime";
  EXPECT_EQ(ws.stepCount, 3);
}

TEST(AdamsMoulton, ProductionWithoutConsumptionIsExplicit) {
  // A -> A + B: A is not consumed (L_A = k - k = 0), B only receives P = k y_A,
  // so B grows by exactly k y_A h and A stays.
  ReactionSystem s(2);
  s.React({{0}}, {{0}, {1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 0.5;
  s.SetColumn(0, {3.0, 1.0});
  Prepare(ws, 0.0, 0.4, 1.0);
  AdamsMoultonStep(ws);
  EXPECT_DOUBLE_EQ(s.Column(0, 0), 3.0);
  EXPECT_NEAR(s.Column(1, 0), 1.0 + 0.5 * 3.0 * 0.4, 1e-15);
}

TEST(AdamsMoulton, VanishingDenominatorHalvesTheStepAndKeepsTheState) {
  // A + B -> 2A gives L_A = k y_B = 2; with h = 2 the first sub-step has
  // 1 - L (h/4) = 0.
  ReactionSystem s(2);
  s.React({{0}, {1}}, {{0}, {0}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 1.0;
  s.SetColumn(0, {0.5, 2.0});
  Prepare(ws, 0.25, 2.0, 10.0);
  AdamsMoultonStep(ws);
  EXPECT_EQ(ws.stageFailed, 1);
  EXPECT_EQ(ws.precisionLost, 0);
  EXPECT_EQ(ws.step, 1.0);
  EXPECT_EQ(ws.time, 0.25);
  EXPECT_EQ(s.Column(0, 0), 0.5);
  EXPECT_EQ(s.Column(1, 0), 2.0);
  EXPECT_EQ(ws.stepCount, 3);
}

TEST(AdamsMoulton, LastStepEndsExactlyAtEndTime) {
  LinearDecay d(1.0);
  ThreadWorkspace& ws = d.ws();
  ws.history[0] = 1.0;
  Prepare(ws, 0.0, 0.1, 0.3);
  int calls = 0;
  while (ws.endTime > ws.time && calls < 10) {
    AdamsMoultonStep(ws);
    ++calls;
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ws.time, 0.3);
  EXPECT_NEAR(ws.history[0], std::exp(-0.3), 1e-3);
}

}  // namespace
