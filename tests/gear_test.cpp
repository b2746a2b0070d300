// The Gear integrator's building blocks and single steps on small systems.
#include <gtest/gtest.h>

#include <cmath>

#include "chemistry/gear.h"
#include "chemistry/kinetics.h"
#include "chemistry_fixture.h"

namespace {

// Starts an interval as the node driver does: history column 0, step, weights.
void StartInterval(ThreadWorkspace& ws, double y0, double step, double endTime, double weight) {
  for (int c = 0; c < 7; ++c) ws.history[c] = 0.0;
  ws.history[0] = y0;
  ws.time = 0.0;
  ws.step = step;
  ws.endTime = endTime;
  ws.maxOrder = 5;
  ws.startMode = 0;
  ws.weight[0] = weight;
}

TEST(GearCoefficients, FollowTheBdfPolynomialsAndErrorConstants) {
  // For order q the corrector coefficients are those of prod_{i=1..q} (1 + x/i),
  // divided by its x coefficient (so l1 = 1); tq = (1/(q-1)!, (q+1)/l0, (q+2)/l0),
  // with 1.0 in the places that have no lower or higher order.
  for (int q = 1; q <= 5; ++q) {
    double poly[7] = {1.0};
    for (int i = 1; i <= q; ++i)
      for (int j = i; j >= 1; --j) poly[j] += poly[j - 1] / i;
    LinearDecay d(1.0);
    ThreadWorkspace& ws = d.ws();
    for (double& e : ws.el) e = -7.0;
    ws.maxOrder = 9;
    SetOrderCoefficients(ws, q);
    EXPECT_EQ(ws.maxOrder, 5);
    for (int j = 0; j <= q; ++j) EXPECT_NEAR(ws.el[j], poly[j] / poly[1], 1e-12) << "q " << q << " l" << j;
    for (int j = q + 1; j < 6; ++j) EXPECT_EQ(ws.el[j], -7.0) << "entries above q stay";
    double factorial = 1.0;
    for (int i = 2; i <= q - 1; ++i) factorial *= i;
    EXPECT_NEAR(ws.tq[0], q == 1 ? 1.0 : 1.0 / factorial, 1e-7) << q;
    EXPECT_NEAR(ws.tq[1], (q + 1) / ws.el[0], 1e-6) << q;
    EXPECT_NEAR(ws.tq[2], q == 5 ? 1.0 : (q + 2) / ws.el[0], 1e-6) << q;
    EXPECT_DOUBLE_EQ(ws.convConstant, 0.5 / (q + 2));
    SetBounds(ws);
    EXPECT_DOUBLE_EQ(ws.errBound[1], std::pow(ws.tq[1] * 0.01, 2));
    EXPECT_DOUBLE_EQ(ws.convBound, std::pow(0.5 / (q + 2) * 0.01, 2));
    EXPECT_EQ(ws.maxColumns, 6);
    EXPECT_EQ(ws.oldL0, ws.el[0]);
  }
}

TEST(GearCoefficients, ChangeOrderCarriesTheJacobianRatioOverL0) {
  LinearDecay d(1.0);
  ThreadWorkspace& ws = d.ws();
  SetOrderCoefficients(ws, 2);
  SetBounds(ws);
  ws.jacobianRatio = 1.5;
  ChangeOrder(ws, 3);
  EXPECT_EQ(ws.order, 3);
  EXPECT_EQ(ws.columns, 4);
  EXPECT_NEAR(ws.jacobianRatio, 1.5 * (6.0 / 11.0) / (2.0 / 3.0), 1e-12);
  EXPECT_EQ(ws.oldL0, ws.el[0]);
}

TEST(Nordsieck, PredictionShiftsAPolynomialExactlyAndRetractionUndoesIt) {
  // y(t) = 2 + 3t - t^2 + 0.5t^3 + 4t^4 + t^5 with step h = 0.5: the Nordsieck
  // vector z_j = h^j/j! y^(j)(t) at t = 1 predicts z at t = 1.5 exactly.
  const double c[6] = {2, 3, -1, 0.5, 4, 1};
  auto nordsieck = [&](double t, double h, double* z) {
    for (int j = 0; j <= 5; ++j) {
      double s = 0.0;  // y^(j)(t) / j!
      for (int k = j; k <= 5; ++k) {
        double binom = 1.0;
        for (int i = 0; i < j; ++i) binom = binom * (k - i) / (i + 1);
        s += c[k] * binom * std::pow(t, k - j);
      }
      z[j] = s * std::pow(h, j);
    }
  };
  ReactionSystem s(2);
  s.React({{0}}, {{1}}, 0.0).Ready();
  double z[6], expected[6];
  nordsieck(1.0, 0.5, z);
  nordsieck(1.5, 0.5, expected);
  for (int j = 0; j < 6; ++j) {
    s.ws().history[j] = z[j];
    s.ws().history[7 + j] = -z[j];
  }
  PredictHistory(s.ws(), 5);
  for (int j = 0; j < 6; ++j) {
    EXPECT_NEAR(s.Column(0, j), expected[j], 1e-12) << j;
    EXPECT_NEAR(s.Column(1, j), -expected[j], 1e-12) << j;
  }
  RetractHistory(s.ws(), 5);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(s.Column(0, j), z[j], 1e-12) << j;
}

TEST(Rescale, RatioIsBoundedByMaxRatioEndTimeAndTheSmallestStep) {
  struct Case {
    double ratio, step, endTime, maxRatio, expected;
  };
  const Case cases[] = {
      {3.0, 0.1, 10.0, 10.0, 3.0},      // within every bound
      {50.0, 0.1, 10.0, 10.0, 10.0},    // maxRatio
      {50.0, 0.1, 0.5, 10000.0, 5.0},   // the step never exceeds endTime
      {1e-30, 1e-3, 1.0, 2.0, 1e-15},   // never below the smallest step 1e-18
  };
  for (const Case& c : cases) {
    LinearDecay d(1.0);
    ThreadWorkspace& ws = d.ws();
    ws.order = 2;
    ws.columns = 3;
    for (int j = 0; j < 6; ++j) ws.history[j] = 1.0;
    ws.ratio = c.ratio;
    ws.step = c.step;
    ws.endTime = c.endTime;
    ws.maxRatio = c.maxRatio;
    ws.jacobianRatio = 2.0;
    RescaleHistory(ws);
    EXPECT_NEAR(ws.ratio / c.expected, 1.0, 1e-12) << c.ratio;
    EXPECT_NEAR(ws.step, c.step * c.expected, 1e-12 * c.step * c.expected);
    EXPECT_EQ(ws.history[0], 1.0);
    EXPECT_NEAR(ws.history[1], c.expected, 1e-12 * c.expected);
    EXPECT_NEAR(ws.history[2], c.expected * c.expected, 1e-12 * c.expected * c.expected);
    EXPECT_EQ(ws.history[3], 1.0) << "columns above the order are left alone";
    EXPECT_EQ(ws.stepsToOrderCheck, 4);
    EXPECT_NEAR(ws.jacobianRatio, 2.0 * c.expected, 1e-12 * c.expected);
  }
}

TEST(GearStep, FirstStepIsBackwardEuler) {
  const double k = 50.0, h = 1e-4, y0 = 2.0;  // k h small enough to pass the error test
  LinearDecay d(k);
  ThreadWorkspace& ws = d.ws();
  StartInterval(ws, y0, h, 1.0, y0);
  ASSERT_EQ(GearStep(ws), kGearAccepted);
  EXPECT_EQ(ws.order, 1);
  EXPECT_EQ(ws.startMode, 1);
  EXPECT_DOUBLE_EQ(ws.time, h);
  EXPECT_EQ(ws.lastStep, ws.step);
  const double y1 = y0 / (1 + k * h);
  EXPECT_NEAR(ws.history[0], y1, 1e-12);
  EXPECT_NEAR(ws.history[1], -k * h * y1, 1e-12);  // h y'(t1)
}

TEST(GearStep, FirstOrderCheckComesWithTheThirdAcceptedStep) {
  LinearDecay d(1.0);
  ThreadWorkspace& ws = d.ws();
  StartInterval(ws, 1.0, 1e-4, 1.0, 1.0);
  ASSERT_EQ(GearStep(ws), kGearAccepted);
  EXPECT_EQ(ws.stepsToOrderCheck, 2);
  EXPECT_EQ(ws.maxRatio, 10000.0);
  ASSERT_EQ(GearStep(ws), kGearAccepted);
  EXPECT_EQ(ws.stepsToOrderCheck, 1);
  EXPECT_EQ(ws.history[5], ws.correction[0]) << "the second step keeps its correction in column 5";
  const double before = ws.step;
  ASSERT_EQ(GearStep(ws), kGearAccepted);
  EXPECT_EQ(ws.maxRatio, 10.0);
  EXPECT_EQ(ws.stepsToOrderCheck, ws.columns + 1);
  EXPECT_GT(ws.step, before) << "a tiny error lets the step grow";
  EXPECT_LE(ws.step, 10000.0 * before);
}

TEST(GearStep, ThirdErrorFailureRestartsAtOrderOneWithATenthOfTheStep) {
  // A history whose derivative column is far off: the correction then shrinks
  // only like the step, the ratio estimates (which assume h^2) fall short
  // twice, and the third failure restarts from the rates at the start.
  const double k = 1.0, y0 = 1.0, h = 0.01;
  LinearDecay d(k);
  ThreadWorkspace& ws = d.ws();
  StartInterval(ws, y0, h, 1.0, 1.0);
  ASSERT_EQ(GearStep(ws), kGearAccepted);  // builds order 1 state
  ws.history[0] = y0;
  ws.history[1] = 1e4;  // h y' should be about -0.01
  ws.time = 0.0;
  ws.step = h;
  ws.lastStep = h;
  ws.stepsToOrderCheck = 3;
  ASSERT_EQ(GearStep(ws), kGearAccepted);
  EXPECT_EQ(ws.order, 1);
  EXPECT_EQ(ws.stepsToOrderCheck, 9) << "restart sets 10, the accepted step counts one";
  EXPECT_EQ(ws.maxRatio, 2.0);
  EXPECT_LT(ws.step, h * 1e-3);
  EXPECT_DOUBLE_EQ(ws.time, ws.step);
  EXPECT_NEAR(ws.history[0], y0 / (1 + k * ws.step), 1e-12);
}

TEST(GearStep, ErrorTestFailureAtTheSmallestStepGivesUp) {
  // k h = 0.01 at the smallest step, with weights so small that its correction
  // fails the error test while the linear corrector still converges.
  LinearDecay d(1e16);
  ThreadWorkspace& ws = d.ws();
  StartInterval(ws, 1.0, 1e-18, 1.0, 1e-10);
  const int r = GearStep(ws);
  EXPECT_EQ(r, kGearErrorTestFailed);
  EXPECT_EQ(ws.time, 0.0);
  EXPECT_EQ(ws.history[0], 1.0) << "history retracted to the last accepted point";
  EXPECT_EQ(ws.lastStep, ws.step);
  EXPECT_EQ(ws.startMode, ws.order);
}

TEST(GearStep, CorrectorFailureAtTheSmallestStepGivesUp) {
  // -1A -> B at y_A = 0 has an infinite rate: the corrector never converges.
  ReactionSystem s(2);
  s.React({{0, -1.0}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 1.0;
  StartInterval(ws, 0.0, 1e-18, 1.0, 1.0);
  ws.history[7] = 1.0;
  ws.weight[1] = 1.0;
  EXPECT_EQ(GearStep(ws), kGearNoConvergence);
  EXPECT_EQ(ws.time, 0.0);
}

}  // namespace
