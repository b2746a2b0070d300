// Substance transport: the share of substances spread one per thread and of
// those transported with parallel inner loops, the settling substances' own z
// face velocities, and results that do not depend on the number of threads or
// on that choice.
#include "flow/substances.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "flow/kernels.h"
#include "flow_fixture.h"

namespace {

TEST(SubstanceSchedule, SpreadsWholeRoundsOverTheThreadsAndSharesTheRestsLines) {
  struct Case {
    int n0, threads, spread;
  };
  const Case cases[] = {{4, 4, 4},   {8, 4, 8},   {12, 4, 12}, {3, 4, 0},  {5, 4, 4},  {13, 4, 12},
                        {16, 4, 16}, {0, 4, 0},   {1, 1, 0},   {4, 1, 0},  {1, 16, 0}, {3, 16, 0},
                        {17, 16, 16}};
  for (const Case& c : cases)
    EXPECT_EQ(SubstancesSpreadOverThreads(c.n0, c.threads), c.spread)
        << c.n0 << " substances, " << c.threads << " threads";
}

// A column of NZ layers between solid floor and ceiling ('2' cells), at rest.
void Column(FlowFixture& f) {
  const int nz = f.m.NZ;
  for (int y = 0; y < f.m.NY; ++y)
    for (int x = 0; x < f.m.NX; ++x) {
      for (int z : {0, nz - 1}) {
        f.m.domainMap[f.Index(x, y, z)] = 1;
        f.m.substCodes[f.Index(x, y, z)] = '2';
      }
    }
  f.BuildRuns();
  f.m.TAU = 1.0;
  f.m.D = 1e-3;
  f.m.FirstSubstep = 1;
  f.m.SubstepMode = 1;
}

// Concentration-weighted mean layer of the fluid cells of column (0, 0).
double MeanLayer(FlowFixture& f, const float* c) {
  double sum = 0, weighted = 0;
  for (int z = 1; z < f.m.NZ - 1; ++z) {
    sum += c[f.Index(0, 0, z)];
    weighted += z * c[f.Index(0, 0, z)];
  }
  return weighted / sum;
}

TEST(Substances, SettlingSubstanceSinksWithItsOwnZFacesWhileTheOthersUseTheFlows) {
  FlowFixture f(2, 2, 14, 2, 2);
  Column(f);
  f.SetSteps(kAxisZ, std::vector<float>(14, 0.5f));
  f.m.Uw[1] = 0.05;
  f.m.substanceOrderFirst = 1;
  // The flow is at rest; the step's copy of vz (the substances' carrier) rises slowly.
  ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.0, 1);
  std::fill(f.m.vzCopy, f.m.vzCopy + f.m.N, 0.02f);
  for (int s = 0; s < 2; ++s)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) f.m.live.subst[s][f.Index(x, y, 7)] = 1.0f;

  TransportSubstances(f.m, f.m.TAU);

  EXPECT_NEAR(MeanLayer(f, f.m.live.subst[0]), 7.0, 1e-4);
  EXPECT_LT(MeanLayer(f, f.m.live.subst[1]), 7.0 - 0.02);
  // The z faces keep the settling substance's values, (vz copy - Uw)/h on fluid cells.
  for (int z = 1; z < 13; ++z) {
    EXPECT_FLOAT_EQ(f.m.face[2][f.Index(1, 0, z)], -0.06f) << z;
    EXPECT_FLOAT_EQ(f.m.face[5][f.Index(1, 0, z)], -0.06f) << z;
  }
  EXPECT_EQ(f.m.substSweepOrderFlag[0], 1);
  EXPECT_EQ(f.m.substSweepOrderFlag[1], 1);
}

TEST(Substances, FastSubStepKeepsTheFlowsZFacesAndTheConcentrations) {
  FlowFixture f(2, 2, 8, 2, 2);
  Column(f);
  f.m.FirstSubstep = 0;
  f.m.Uw[1] = 0.05;
  f.m.substanceOrderFirst = 1;
  std::fill(f.m.face[2], f.m.face[2] + f.m.N, 0.25f);
  for (int s = 0; s < 2; ++s)
    for (long i = 0; i < f.m.N; ++i) f.m.live.subst[s][i] = f.m.domainMap[i] ? 0.0f : (float)(1 + i % 3);
  const std::vector<float> before(f.m.live.subst[1], f.m.live.subst[1] + f.m.N);

  TransportSubstances(f.m, f.m.TAU);

  for (long i = 0; i < f.m.N; ++i) {
    ASSERT_EQ(f.m.face[2][i], 0.25f) << i;
    if (f.m.domainMap[i] == 0) {
      ASSERT_EQ(f.m.live.subst[1][i], before[i]) << i;
    }
  }
  EXPECT_EQ(f.m.substSweepOrderFlag[0], 1);
  EXPECT_EQ(f.m.substSweepOrderFlag[1], 1);
}

TEST(Substances, NoSubstancesDoNothing) {
  FlowFixture f(2, 2, 4, 2, 0);
  std::fill(f.m.face[2], f.m.face[2] + f.m.N, 0.25f);
  TransportSubstances(f.m, f.m.TAU);
  for (long i = 0; i < f.m.N; ++i) ASSERT_EQ(f.m.face[2][i], 0.25f);
}

// Five non-settling substances and one settling one, two steps: with one
// thread, with four (four substances one per thread, the fifth with parallel
// inner loops), with five (one per thread) and with six threads (all with
// parallel inner loops) the concentrations are the same bytes.
TEST(Substances, ResultsDoNotDependOnTheThreadCountOrTheSchedule) {
  std::vector<std::vector<float>> results;
  for (int threads : {1, 4, 5, 6}) {
    FlowFixture f(7, 5, 9, threads, 6);
    Column(f);
    f.SetSteps(kAxisX, {0.5f, 1.0f, 2.0f, 1.5f, 0.5f, 1.0f, 0.3f});
    f.SetSteps(kAxisZ, {0.2f, 1.0f, 0.5f, 0.5f, 1.5f, 0.7f, 0.4f, 0.9f, 1.0f});
    f.m.Uw[5] = 0.02;
    f.m.substanceOrderFirst = 5;
    for (long i = 0; i < f.m.N; ++i) {
      f.Field(kRowVx)[i] = (float)(0.2 * std::sin(0.37 * i));
      f.Field(kRowVy)[i] = (float)(0.1 * std::cos(0.11 * i));
      f.Field(kRowVz)[i] = f.m.vzCopy[i] = (float)(0.05 * std::sin(0.05 * i + 1));
      f.m.nuSnapshot[i] = 0.01f;
      for (int s = 0; s < 6; ++s)
        f.m.live.subst[s][i] = f.m.domainMap[i] ? 0.0f : (float)(1 + std::sin(0.1 * i * (s + 1)));
    }
    ComputeFaceVelocitiesXY(f.m, f.Field(kRowVx), f.Field(kRowVy));
    for (int step = 0; step < 2; ++step) {
      ComputeFaceVelocitiesZ(f.m, f.Field(kRowVz), 0.0, 1);
      TransportSubstances(f.m, f.m.TAU);
    }
    std::vector<float> all;
    for (int s = 0; s < 6; ++s) all.insert(all.end(), f.m.live.subst[s], f.m.live.subst[s] + f.m.N);
    results.push_back(all);
  }
  EXPECT_EQ(SubstancesSpreadOverThreads(5, 4), 4);
  EXPECT_EQ(SubstancesSpreadOverThreads(5, 5), 5);
  EXPECT_EQ(SubstancesSpreadOverThreads(5, 6), 0);
  for (size_t run = 1; run < results.size(); ++run)
    EXPECT_EQ(std::memcmp(results[0].data(), results[run].data(), results[0].size() * sizeof(float)), 0)
        << "run " << run;
}

}  // namespace
