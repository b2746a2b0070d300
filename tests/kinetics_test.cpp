// Rate constants, rates, Jacobian, production/loss split and the LU solve of
// the chemistry, on small hand-built reaction systems.
#include <gtest/gtest.h>

#include <cmath>

#include "chemistry/kinetics.h"
#include "chemistry_fixture.h"

namespace {

constexpr double kR = 0.001987;

// Sets the node temperature as the node integration does.
void SetNode(ThreadWorkspace& ws, float kelvin, int g) {
  ws.temperature = kelvin;
  ws.rt = kelvin * kR;
  ws.scaleExponent = g;
}

struct RateConstantCase {
  double log10A, ea, tn;
  int reactants;
  int g;
  float kelvin;
};

TEST(RateConstants, MatchArrheniusWithScaleCorrection) {
  const RateConstantCase cases[] = {
      {2.0, 0.0, 0.0, 1, 0, 300.0f},      // plain 100
      {-11.5, 1.2, 0.0, 2, 9, 298.0f},    // bimolecular, concentrations near 1e-9
      {-30.0, -0.5, -2.5, 3, -12, 250.0f},  // termolecular in molecules/cm3, T^-2.5
      {5.0, 10.0, 1.0, 1, -2, 1000.0f},   // first order: no correction for any g
  };
  for (const RateConstantCase& c : cases) {
    ReactionSystem s(4);
    std::vector<Entry> reactants;
    for (int k = 0; k < c.reactants; ++k) reactants.push_back({k});
    s.React(reactants, {{3}}, c.log10A, c.ea, c.tn).Ready();
    SetNode(s.ws(), c.kelvin, c.g);
    ComputeRateConstants(s.ws());
    const double T = c.kelvin;
    const double expected =
        std::pow(10.0, c.log10A - (c.reactants - 1) * c.g) * std::exp(-c.ea / (kR * T)) * std::pow(T, c.tn);
    EXPECT_NEAR(s.ws().rateConstant[0] / expected, 1.0, 1e-12) << "log10A " << c.log10A;
  }
}

TEST(RateConstants, ExponentAtOrBelowMinus80GivesExactlyZero) {
  // ln(10^A) - EA/RT: A = 0 and EA/RT = 80.5 is below the cut-off, 79.5 above it.
  ReactionSystem s(2);
  const float T = 300.0f;
  const double rt = static_cast<double>(T) * kR;
  s.React({{0}}, {{1}}, 0.0, 80.5 * rt).React({{0}}, {{1}}, 0.0, 79.5 * rt).Ready();
  SetNode(s.ws(), T, 0);
  ComputeRateConstants(s.ws());
  EXPECT_EQ(s.ws().rateConstant[0], 0.0);
  EXPECT_NEAR(s.ws().rateConstant[1] / std::exp(-79.5), 1.0, 1e-9);
}

TEST(Rates, TwoEntriesOfOneSubstanceCountTwice) {
  // 2A -> B, k = 1, y_A = 3: r = 9, dA = -18, dB = +9; J(A,A) = -12, J(B,A) = 6.
  ReactionSystem s(2);
  s.React({{0}, {0}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 1.0;
  s.SetColumn(0, {3.0, 0.5});
  double out[2];
  ComputeRates(ws, ws.history, kHistoryStride, out);
  EXPECT_DOUBLE_EQ(out[0], -18.0);
  EXPECT_DOUBLE_EQ(out[1], 9.0);
  ComputeJacobian(ws);
  EXPECT_DOUBLE_EQ(ws.matrix[0], -12.0);  // (A, A)
  EXPECT_DOUBLE_EQ(ws.matrix[1], 0.0);    // (A, B)
  EXPECT_DOUBLE_EQ(ws.matrix[2], 6.0);    // (B, A)
  EXPECT_DOUBLE_EQ(ws.matrix[3], 0.0);    // (B, B)
}

TEST(Rates, FractionalPowerIsAnExponentNotAStoichiometry) {
  // 0.5A -> B with k = 2, y_A = 4: r = 2 * 2 = 4; J(A,A) = -0.5 * 2 / 2 = -0.5.
  ReactionSystem s(2);
  s.React({{0, 0.5}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 2.0;
  s.SetColumn(0, {4.0, 1.0});
  double out[2];
  ComputeRates(ws, ws.history, kHistoryStride, out);
  EXPECT_DOUBLE_EQ(out[0], -4.0);
  EXPECT_DOUBLE_EQ(out[1], 4.0);
  ComputeJacobian(ws);
  EXPECT_DOUBLE_EQ(ws.matrix[0], -0.5);
  EXPECT_DOUBLE_EQ(ws.matrix[2], 0.5);
}

TEST(Rates, NegativeConcentrationsAreClippedInTheCallersVector) {
  ReactionSystem s(3);
  s.React({{0}, {1}}, {{2}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 5.0;
  double y[3] = {-1.0, 2.0, -3.0};  // stride 1
  double out[3];
  ComputeRates(ws, y, 1, out);
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[1], 2.0);
  EXPECT_EQ(y[2], 0.0);
  EXPECT_EQ(out[0], 0.0);  // no rate from a clipped reactant
  EXPECT_EQ(out[2], 0.0);
}

// A system mixing repeated entries, powers, autocatalysis and a product that is
// not a reactant, for the checks against independent evaluations.
void MixedSystem(ReactionSystem& s) {
  s.React({{0}, {1}}, {{0}, {0}}, 0.0)         // A + B -> 2A
      .React({{0}, {0}, {1}}, {{2}}, 0.0)      // 2A + B -> C
      .React({{1, 1.5}}, {{0}, {3}}, 0.0)      // 1.5B -> A + D
      .React({{2}, {3, 0.5}}, {{1}}, 0.0)      // C + 0.5D -> B
      .React({{3}}, {}, 0.0)                   // D ->
      .Ready();
  const double k[5] = {2.0, 0.7, 1.3, 0.4, 3.0};
  for (int j = 0; j < 5; ++j) s.ws().rateConstant[j] = k[j];
}

// The rates of MixedSystem written out by hand.
void MixedRates(const double* y, double* f) {
  const double r0 = 2.0 * y[0] * y[1], r1 = 0.7 * y[0] * y[0] * y[1], r2 = 1.3 * std::pow(y[1], 1.5),
               r3 = 0.4 * y[2] * std::sqrt(y[3]), r4 = 3.0 * y[3];
  f[0] = -r0 + 2 * r0 - 2 * r1 + r2;
  f[1] = -r0 - r1 - r2 + r3;
  f[2] = r1 - r3;
  f[3] = r2 - r3 - r4;
}

TEST(Rates, MixedSystemMatchesHandWrittenRates) {
  ReactionSystem s(4);
  MixedSystem(s);
  const double y[4] = {0.8, 1.7, 0.3, 2.2};
  s.SetColumn(0, {y[0], y[1], y[2], y[3]});
  double out[4], expected[4];
  ComputeRates(s.ws(), s.ws().history, kHistoryStride, out);
  MixedRates(y, expected);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-13) << i;
}

TEST(Jacobian, MatchesCentralDifferencesOfTheRates) {
  ReactionSystem s(4);
  MixedSystem(s);
  const double y[4] = {0.8, 1.7, 0.3, 2.2};
  s.SetColumn(0, {y[0], y[1], y[2], y[3]});
  ComputeJacobian(s.ws());
  for (int j = 0; j < 4; ++j) {
    const double h = 1e-6;
    double yp[4], ym[4], fp[4], fm[4];
    for (int i = 0; i < 4; ++i) yp[i] = ym[i] = y[i];
    yp[j] += h;
    ym[j] -= h;
    MixedRates(yp, fp);
    MixedRates(ym, fm);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.ws().matrix[i * 4 + j], (fp[i] - fm[i]) / (2 * h), 1e-7) << i << "," << j;
  }
}

TEST(Split, AutocatalysisFeedsTheLinearCoefficient) {
  // A + B -> 2A: L_A = -k y_B + 2 k y_B = k y_B, P_A = 0; L_B = -k y_A, P_B = 0.
  ReactionSystem s(2);
  s.React({{0}, {1}}, {{0}, {0}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.rateConstant[0] = 3.0;
  s.SetColumn(2, {5.0, 7.0});
  SplitProductionLoss(ws, 2);
  EXPECT_DOUBLE_EQ(ws.rates[0], 21.0);
  EXPECT_DOUBLE_EQ(ws.work[0], 0.0);
  EXPECT_DOUBLE_EQ(ws.rates[1], -15.0);
  EXPECT_DOUBLE_EQ(ws.work[1], 0.0);
}

TEST(Split, ProductionPlusLinearLossRebuildsTheRates) {
  ReactionSystem s(4);
  MixedSystem(s);
  const double y[4] = {0.8, 1.7, 0.3, 2.2};
  s.SetColumn(3, {y[0], y[1], y[2], y[3]});
  SplitProductionLoss(s.ws(), 3);
  double expected[4];
  MixedRates(y, expected);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.ws().work[i] + s.ws().rates[i] * y[i], expected[i], 1e-13) << i;
  // D is produced only by 1.5B -> A + D, which it does not consume: P_D = 1.3 y_B^1.5.
  EXPECT_NEAR(s.ws().work[3], 1.3 * std::pow(1.7, 1.5), 1e-13);
  // D's loss: C + 0.5D -> B contributes 0.4 y_C y_D^-0.5, D -> contributes 3.
  EXPECT_NEAR(s.ws().rates[3], -(0.4 * 0.3 / std::sqrt(2.2) + 3.0), 1e-13);
}

TEST(LinearAlgebra, OneSubstanceUsesTheReciprocal) {
  ReactionSystem s(1);
  s.React({{0}}, {}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  ws.matrix[0] = 4.0;
  FactorMatrix(ws, ws.pivot);
  EXPECT_EQ(ws.matrix[0], 0.25);
  EXPECT_EQ(ws.pivot[0], 0);
  const double b = 3.0;
  double x = 0.0;
  SolveFactored(ws, ws.pivot, &b, &x);
  EXPECT_EQ(x, 0.75);
}

TEST(LinearAlgebra, RowsStayInPlaceAndTheDiagonalHoldsReciprocals) {
  // [[0 1] [2 3]]: row 1 is the first pivot (2), multiplier 0/2 = 0 in row 0,
  // row 0 keeps 1 - 0*3 = 1 as the second pivot.
  ReactionSystem s(2);
  s.React({{0}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  const double a[4] = {0.0, 1.0, 2.0, 3.0};
  for (int i = 0; i < 4; ++i) ws.matrix[i] = a[i];
  FactorMatrix(ws, ws.pivot);
  EXPECT_EQ(ws.pivot[0], 1);
  EXPECT_EQ(ws.pivot[1], 0);
  EXPECT_EQ(ws.matrix[2], 0.5);  // 1 / pivot, in row 1
  EXPECT_EQ(ws.matrix[3], 3.0);  // row 1 above the pivot position untouched
  EXPECT_EQ(ws.matrix[0], 0.0);  // multiplier
  EXPECT_EQ(ws.matrix[1], 1.0);  // 1 / second pivot
}

TEST(LinearAlgebra, EqualMagnitudesKeepTheEarlierRow) {
  ReactionSystem s(2);
  s.React({{0}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  const double a[4] = {2.0, 1.0, -2.0, 3.0};
  for (int i = 0; i < 4; ++i) ws.matrix[i] = a[i];
  FactorMatrix(ws, ws.pivot);
  EXPECT_EQ(ws.pivot[0], 0);
  EXPECT_EQ(ws.pivot[1], 1);
}

TEST(LinearAlgebra, SolvesSystemsThatNeedPivoting) {
  // b = M x for a known x; M has a zero leading entry and a small pivot later.
  const int n = 5;
  ReactionSystem s(n);
  s.React({{0}}, {{1}}, 0.0).Ready();
  ThreadWorkspace& ws = s.ws();
  const double M[n][n] = {{0, 2, -1, 4, 1},
                          {3, 1e-9, 2, -1, 0},
                          {1, -4, 5, 2, 3},
                          {-2, 1, 0, 6, -1},
                          {4, 3, -2, 1, 7}};
  const double x[n] = {1.5, -2.0, 0.25, 3.0, -1.0};
  double b[n] = {};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      ws.matrix[i * n + j] = M[i][j];
      b[i] += M[i][j] * x[j];
    }
  }
  FactorMatrix(ws, ws.pivot);
  double got[n];
  SolveFactored(ws, ws.pivot, b, got);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(got[i], x[i], 1e-12) << i;
  // The pivot order is a permutation of the rows.
  int seen = 0;
  for (int i = 0; i < n; ++i) seen |= 1 << ws.pivot[i];
  EXPECT_EQ(seen, (1 << n) - 1);
}

}  // namespace
