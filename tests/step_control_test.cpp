// Step-size control: state copies, the error estimate, the factor and the
// decision, and the whole controlled step driven by small model steps whose
// full-step and half-step results are known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/support.h"
#include "driver/step_control.h"
#include "test_support.h"

namespace {

// A 2x2x2 grid with one substance and one special cell; three StateSets.
struct Model {
  ModelState m;
  static constexpr int kArrays = kFieldCount + 1;
  std::vector<float> storage[3];
  std::vector<float*> substList[3];
  std::vector<float> planes[3][6];

  Model() {
    m.NX = m.NY = m.NZ = 2;
    m.N = 8;
    m.NSubst = 1;
    m.ProcessorCount = 4;
    StateSet* sets[3] = {&m.live, &m.snapshot[0], &m.snapshot[1]};
    for (int k = 0; k < 3; ++k) {
      storage[k].assign(8 * kArrays, 0.0f);
      for (int r = 0; r < kFieldCount; ++r) sets[k]->field[r] = &storage[k][8 * r];
      substList[k] = {&storage[k][8 * kFieldCount]};
      sets[k]->subst = substList[k].data();
      sets[k]->specialBytes = (1 + 8) * 1 * 4;
      for (int d = 0; d < 6; ++d) {
        planes[k][d].assign(9 + 1, -1.0f);  // one float more than specialBytes covers
        sets[k]->special[d] = planes[k][d].data();
      }
    }
  }
  std::vector<float>& Live() { return storage[0]; }
};

TEST(CopyFieldSet, CopiesFieldsSubstancesAndSpecialBytes) {
  Model x;
  for (size_t i = 0; i < x.storage[1].size(); ++i) x.storage[1][i] = 0.5f * (float)i;
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 9; ++i) x.planes[1][d][i] = 100.0f * d + i;
  const std::vector<float> source = x.storage[1];
  CopyFieldSet(x.m, x.m.live, x.m.snapshot[0]);
  EXPECT_EQ(x.storage[0], source);
  EXPECT_EQ(x.storage[1], source);  // the source is left as it was
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(x.planes[0][d][i], 100.0f * d + i);
    EXPECT_EQ(x.planes[0][d][9], -1.0f) << "copied past specialBytes";
  }
}

struct ChangeCase {
  const char* what;
  int cell;
  float a, b;  // values of that cell; every other cell holds 1 in both arrays
  int layers;
  double errorIn;
  double expected;
};

class MaxRelativeChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(MaxRelativeChangeTest, LargestRelativeDifference) {
  const ChangeCase& c = GetParam();
  Model x;
  std::vector<float> a(8, 1.0f), b(8, 1.0f);
  a[c.cell] = c.a;
  b[c.cell] = c.b;
  EXPECT_NEAR(MaxRelativeChange(x.m, c.layers, c.errorIn, a.data(), b.data()), c.expected, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaxRelativeChangeTest,
    ::testing::Values(ChangeCase{"Equal", 3, 1.0f, 1.0f, 2, 0.0, 0.0},
                      ChangeCase{"Larger", 5, 1.5f, 1.0f, 2, 0.0, 0.5},
                      ChangeCase{"Negative", 2, -1.0f, -2.0f, 2, 0.0, 0.5},
                      ChangeCase{"SmallButCounted", 0, 4e-5f, 2e-5f, 2, 0.0, 1.0},
                      ChangeCase{"TinyDivisorIgnored", 1, 1.0f, 9e-6f, 2, 0.0, 0.0},
                      ChangeCase{"NegativeTinyDivisorIgnored", 1, 1.0f, -9e-6f, 2, 0.0, 0.0},
                      ChangeCase{"EarlierErrorKept", 6, 1.5f, 1.0f, 2, 0.7, 0.7},
                      ChangeCase{"OnlyTheGivenLayers", 6, 1.5f, 1.0f, 1, 0.0, 0.0},
                      ChangeCase{"FirstLayerCounted", 3, 3.0f, 1.0f, 1, 0.0, 2.0}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.what); });

struct FactorCase {
  double error, eps, epsP, expected;
};

TEST(StepFactor, DoublesWithoutErrorAndOtherwiseFollowsTheTolerance) {
  const FactorCase cases[] = {
      {0.0, 1e-3, 0.5, 2.0},     // no error at all
      {1e-9, 1e-3, 1.0, 2.0},    // negligible error
      {5e-9, 1e-9, 1.0, 0.2},    // tiny but above the tolerance: (1e-9 / 5e-9)^1
      {1e-3, 1e-3, 0.5, 1.0},    // e = Eps
      {4e-3, 1e-3, 0.5, 0.5},    // sqrt(1/4)
      {2.5e-4, 1e-3, 0.5, 2.0},  // sqrt(4)
      {1e-2, 1e-3, 0.0, 1.0},    // exponent 0
  };
  for (const FactorCase& c : cases)
    EXPECT_NEAR(StepFactor(c.error, c.eps, c.epsP), c.expected, 1e-12) << c.error << " " << c.eps;
  EXPECT_TRUE(std::isnan(StepFactor(0.0, 0.0, 0.5)));  // 0/0: no usable estimate
}

TEST(ChooseStep, DecisionTable) {
  struct Case {
    double g;
    int decreaseOnly, reactions;
    StepChoice expected;
  } cases[] = {
      {2.0, 0, 0, kResizeStep},    {2.0, 1, 0, kKeepHalfSteps}, {2.0, 1, 3, kRepeatStep},
      {0.5, 0, 0, kResizeStep},    {0.5, 1, 3, kResizeStep},    {1.0, 0, 0, kKeepHalfSteps},
      {1.0, 0, 3, kRepeatStep},    {NAN, 0, 0, kKeepHalfSteps}, {NAN, 0, 3, kRepeatStep},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseStep(c.g, c.decreaseOnly, c.reactions), c.expected)
        << c.g << " " << c.decreaseOnly << " " << c.reactions;
}

// --- the whole controlled step with model steps known by hand

struct Call {
  double tau;
  int reactions;  // reactions the step integrates: NReact with its chemistry, else 0
};
std::vector<Call> g_calls;

// Every value decays: u <- u (1 - tau); special plane 0 starts with a time counter.
double DecayStep(ModelState& m, double tau, bool withChemistry) {
  g_calls.push_back({tau, withChemistry ? m.NReact : 0});
  for (int r = 0; r < kFieldCount; ++r)
    for (long i = 0; i < m.N; ++i) m.live.field[r][i] = (float)(m.live.field[r][i] * (1.0 - tau));
  for (long i = 0; i < m.N; ++i) m.live.subst[0][i] = (float)(m.live.subst[0][i] * (1.0 - tau));
  m.live.special[0][0] = (float)(m.live.special[0][0] + tau);
  return tau;
}

// Only the substance decays; the fields stay.
double SubstanceDecayStep(ModelState& m, double tau, bool withChemistry) {
  g_calls.push_back({tau, withChemistry ? m.NReact : 0});
  for (long i = 0; i < m.N; ++i) m.live.subst[0][i] = (float)(m.live.subst[0][i] * (1.0 - tau));
  return tau;
}

// u <- u + tau: a full step and two half steps agree exactly (binary fractions).
double LinearStep(ModelState& m, double tau, bool withChemistry) {
  g_calls.push_back({tau, withChemistry ? m.NReact : 0});
  for (long i = 0; i < m.N; ++i) {
    for (int r = 0; r < kFieldCount; ++r) m.live.field[r][i] = (float)(m.live.field[r][i] + tau);
    m.live.subst[0][i] = (float)(m.live.subst[0][i] + tau);
  }
  return tau;
}

// LinearStep that reports a step one bit longer than asked, as the split into
// fast sub-steps can.
double RoundedLinearStep(ModelState& m, double tau, bool withChemistry) {
  LinearStep(m, tau, withChemistry);
  return std::nextafter(tau, 1.0);
}

struct ControlledStep : ::testing::Test {
  TempDir dir;
  std::string logPath = dir.File("run.log");
  Model x;
  void SetUp() override {
    g_calls.clear();
    SetRunLog(std::fopen(logPath.c_str(), "w"));
    for (float& v : x.Live()) v = 1.0f;
    x.planes[0][0][0] = 5.0f;
  }
  void TearDown() override { CloseRunLog(); }
  std::string Log() { return ReadFile(logPath); }
};

// The decay step of 0.2: full 0.8, two halves 0.9^2 = 0.81, so e = 0.01/0.81.
// With Eps = e/4 and EpsP = 0.5 the factor is 1/2 and the step becomes 0.1.
TEST_F(ControlledStep, ErrorAboveToleranceShrinksTheStepAndRedoesIt) {
  for (int decreaseOnly : {0, 1}) {
    if (decreaseOnly == 1) {  // a second run from a fresh start and log
      TearDown();
      SetUp();
    }
    x.m.TAU = 0.2;
    x.m.NReact = 3;
    x.m.Eps = 0.01 / 0.81 / 4;
    x.m.EpsP = 0.5;
    x.m.DecreaseOnly = decreaseOnly;
    AdvanceWithStepControlBy(x.m, DecayStep);
    EXPECT_NEAR(x.m.TAU, 0.1, 1e-6);
    EXPECT_EQ(x.m.NReact, 3);
    ASSERT_EQ(g_calls.size(), 4u);
    const double taus[3] = {0.2, 0.1, 0.1};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(g_calls[k].tau, taus[k], 1e-12);
      EXPECT_EQ(g_calls[k].reactions, 0) << "trial step " << k << " ran chemistry";
    }
    EXPECT_NEAR(g_calls[3].tau, 0.1, 1e-6);
    EXPECT_EQ(g_calls[3].reactions, 3);
    // One step of 0.1 from the saved start, special planes included.
    for (float v : x.Live()) EXPECT_NEAR(v, 0.9f, 1e-6);
    EXPECT_NEAR(x.planes[0][0][0], 5.1f, 1e-6);
    EXPECT_EQ(Log(), "ATTENTION : New TAU = 0.100000\n");
  }
}

TEST_F(ControlledStep, SubstancesCountTowardsTheError) {
  x.m.TAU = 0.2;
  x.m.Eps = 0.01 / 0.81 / 4;
  x.m.EpsP = 0.5;
  AdvanceWithStepControlBy(x.m, SubstanceDecayStep);
  EXPECT_NEAR(x.m.TAU, 0.1, 1e-6);
  EXPECT_NEAR(x.Live()[8 * kFieldCount], 0.9f, 1e-6);
}

TEST_F(ControlledStep, NoErrorDoublesTheStep) {
  x.m.TAU = 0.5;
  x.m.Eps = 1e-3;
  x.m.EpsP = 0.5;
  AdvanceWithStepControlBy(x.m, LinearStep);
  EXPECT_EQ(x.m.TAU, 1.0);
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[3].tau, 1.0);
  for (float v : x.Live()) EXPECT_EQ(v, 2.0f);  // start 1 plus one step of 1
  EXPECT_EQ(Log(), "ATTENTION : New TAU = 1.000000\n");
}

TEST_F(ControlledStep, RefusedGrowthWithoutReactionsKeepsTheHalfSteps) {
  x.m.TAU = 0.5;
  x.m.Eps = 1e-3;
  x.m.EpsP = 0.5;
  x.m.DecreaseOnly = 1;
  AdvanceWithStepControlBy(x.m, LinearStep);
  EXPECT_EQ(x.m.TAU, 0.5);
  EXPECT_EQ(g_calls.size(), 3u);  // no step after the two halves
  for (float v : x.Live()) EXPECT_EQ(v, 1.5f);
  EXPECT_EQ(Log(), "");
}

TEST_F(ControlledStep, UnchangedStepWithReactionsIsRedoneWithChemistry) {
  x.m.TAU = 0.5;
  x.m.NReact = 2;
  x.m.Eps = 1e-3;
  x.m.EpsP = 0.5;
  x.m.DecreaseOnly = 1;
  AdvanceWithStepControlBy(x.m, LinearStep);
  EXPECT_EQ(x.m.TAU, 0.5);
  EXPECT_EQ(x.m.NReact, 2);
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[3].tau, 0.5);
  EXPECT_EQ(g_calls[3].reactions, 2);
  for (float v : x.Live()) EXPECT_EQ(v, 1.5f);  // from the saved start, not from the half-step state
  EXPECT_EQ(Log(), "");
}

TEST_F(ControlledStep, ErrorEqualToToleranceKeepsTheStep) {
  // Eps set to the error the decay step gives: the full step 0.8 against the
  // half steps 0.9 * 0.9, both rounded to float as the fields store them.
  const double full = (double)(float)(1.0 * 0.8);
  const double half = (double)(float)((double)(float)0.9 * 0.9);
  x.m.TAU = 0.2;
  x.m.Eps = std::fabs(full / half - 1.0);
  x.m.EpsP = 0.5;
  AdvanceWithStepControlBy(x.m, DecayStep);
  EXPECT_EQ(x.m.TAU, 0.2);
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(Log(), "");
}

// The trial halves start from the length the full trial step reports, and the
// step taken last leaves its reported length in TAU.
TEST_F(ControlledStep, TheReportedStepLengthIsTheOneTheRunGoesOnWith) {
  x.m.TAU = 0.5;
  x.m.NReact = 2;
  x.m.Eps = 1e-3;
  x.m.EpsP = 0.5;
  x.m.DecreaseOnly = 1;
  AdvanceWithStepControlBy(x.m, RoundedLinearStep);
  ASSERT_EQ(g_calls.size(), 4u);
  const double full = std::nextafter(0.5, 1.0);
  EXPECT_EQ(g_calls[1].tau, full * 0.5);
  EXPECT_EQ(g_calls[2].tau, std::nextafter(full * 0.5, 1.0));
  EXPECT_EQ(g_calls[3].tau, 0.5);
  EXPECT_EQ(x.m.TAU, full);
}

}  // namespace
