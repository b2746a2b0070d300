// Grid spacing: explicit step lists, wall positions from run ends (with the
// '8' cells that are no walls) and the bell of steps between walls.
#include "geometry/grid_axis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geometry/line_runs.h"

namespace {

constexpr float kMin = 0.1f;
constexpr float kMax = 1.0f;

// The bell written out: step l of a stretch of L cells between two walls.
float BellStep(int l, int L, float hmin, float hmax) {
  const double xi = 30.0 * l / L - 15.0;
  const double g = std::exp(-xi * xi / 30.0);
  const double g15 = std::exp(-225.0 / 30.0);
  return (float)((double)hmin + ((double)hmax - (double)hmin) * (g - g15) / (1.0 - g15));
}

// An x axis over NY lines of one layer, each line written as domain
// characters from x = 0 ('0' fluid, '1' wall, '8' boundary that is no wall).
struct XAxis {
  int n = 0;
  std::vector<uint8_t> codes;   // code copy: characters minus '0'
  std::vector<uint8_t> domain;  // 0 fluid, 1 other
  LineRunIndex runs = {};
  std::vector<float> steps;

  explicit XAxis(const std::vector<std::string>& lines) {
    n = (int)lines[0].size();
    for (const std::string& line : lines)
      for (char c : line) {
        codes.push_back((uint8_t)(c - '0'));
        domain.push_back(c == '0' ? 0 : 1);
      }
    const int ny = (int)lines.size();
    runs = BuildLineRuns(domain.data(), 1, ny, n, (long)n * ny, n, 1, 16, 8);
    steps.assign((size_t)n, -1.0f);
  }
  ~XAxis() { FreeLineRuns(runs); }

  void Build(float hmin, float hmax, const double* list = nullptr) {
    const int ny = (int)(codes.size() / (size_t)n);
    BuildGridAxis(codes.data(), steps.data(), hmin, hmax, 1, ny, n, (long)n * ny, n, 1, runs, list);
  }
};

TEST(GridAxis, OneWallGivesTheBellBetweenItsTwoSides) {
  XAxis axis({"10000000000"});  // wall at x = 0, fluid x = 1..10: stretch (1, 10), L = 10
  axis.Build(kMin, kMax);
  EXPECT_EQ(axis.steps[0], kMin);
  EXPECT_EQ(axis.steps[10], kMin);
  EXPECT_EQ(axis.steps[5], kMax);
  for (int l = 0; l <= 10; ++l) {
    EXPECT_FLOAT_EQ(axis.steps[l], BellStep(l, 10, kMin, kMax)) << l;
    EXPECT_EQ(axis.steps[l], axis.steps[10 - l]) << l;
  }
  // A value worked by hand: l = 1, xi = -12: 0.1 + 0.9*(e^-4.8 - e^-7.5)/(1 - e^-7.5).
  EXPECT_NEAR(axis.steps[1], 0.1069128, 1e-6);
  EXPECT_LT(axis.steps[1], axis.steps[2]);
}

TEST(GridAxis, StretchAroundTheEndContinuesAtTheStart) {
  XAxis axis({"00010000000"});  // wall at x = 3: stretch (4, 2), L = 10, from step 3 on
  axis.Build(kMin, kMax);
  for (int l = 0; l <= 10; ++l) EXPECT_FLOAT_EQ(axis.steps[(3 + l) % 11], BellStep(l, 10, kMin, kMax)) << l;
  EXPECT_EQ(axis.steps[8], kMax);
}

TEST(GridAxis, EveryStretchGetsItsOwnBell) {
  XAxis axis({"10001000"});  // walls at 0 and 4: stretches (1, 3) and (5, 7), L = 3 each
  axis.Build(kMin, kMax);
  for (int l = 0; l <= 3; ++l) {
    EXPECT_FLOAT_EQ(axis.steps[l], BellStep(l, 3, kMin, kMax)) << l;
    EXPECT_FLOAT_EQ(axis.steps[4 + l], BellStep(l, 3, kMin, kMax)) << l;
  }
  // Odd L: hmax itself is not reached; l = 1, xi = -5: 0.1 + 0.9*(e^(-5/6) - e^-7.5)/(1 - e^-7.5).
  EXPECT_NEAR(axis.steps[1], 0.4908568, 1e-6);
  EXPECT_EQ(axis.steps[2], axis.steps[1]);
}

TEST(GridAxis, AxesWithoutWallPositionsStayAtTheSmallestStep) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"all fluid", {"000000", "000000"}},
      {"channel closed by '8' cells", {"800008", "811118"}},
      {"'8' visited after the wall at the same position", {"100000", "800000"}},
  };
  for (const Case& k : cases) {
    XAxis axis(k.lines);
    axis.Build(kMin, kMax);
    for (int i = 0; i < axis.n; ++i) EXPECT_EQ(axis.steps[i], kMin) << k.name << " step " << i;
  }
}

TEST(GridAxis, LastRunEndVisitedAtAPositionDecides) {
  // The wall of the second line is visited last at x = 0: a wall position, L = 5.
  XAxis axis({"800000", "100000"});
  axis.Build(kMin, kMax);
  for (int l = 0; l <= 5; ++l) EXPECT_FLOAT_EQ(axis.steps[l % 6], BellStep(l, 5, kMin, kMax)) << l;
  // Sanity of the contrast: with a plain wall instead of '8' in a channel, the bell appears.
  XAxis walled({"100008"});
  walled.Build(kMin, kMax);
  EXPECT_GT(walled.steps[2], kMin);
}

TEST(GridAxis, EqualSmallestAndLargestStepGiveAUniformAxis) {
  XAxis axis({"1000100000"});
  axis.Build(0.25f, 0.25f);
  for (int i = 0; i < axis.n; ++i) EXPECT_EQ(axis.steps[i], 0.25f) << i;
}

TEST(GridAxis, CompleteExplicitListIsUsedAsGiven) {
  XAxis axis({"10000"});
  double list[kMaxAxisNodes] = {0.1, 0.2, 0.3, 0.7, -0.5};
  axis.Build(kMin, kMax, list);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(axis.steps[i], (float)list[i]) << i;
}

TEST(GridAxis, ExplicitListWithAZeroIsDiscarded) {
  struct Case {
    const char* name;
    std::vector<double> given;
  } cases[] = {
      {"one value fewer than nodes", {0.1, 0.2, 0.3, 0.4}},
      {"zero among the values", {0.1, 0.0, 0.3, 0.4, 0.5}},
  };
  for (const Case& k : cases) {
    XAxis axis({"10000"});
    double list[kMaxAxisNodes] = {};
    for (size_t i = 0; i < k.given.size(); ++i) list[i] = k.given[i];
    axis.Build(kMin, kMax, list);
    for (int l = 0; l <= 4; ++l) EXPECT_FLOAT_EQ(axis.steps[l], BellStep(l, 4, kMin, kMax)) << k.name << " " << l;
  }
}

// The driver's z axis: lines are z columns over an NX by NY plan, with the
// strides of the z layout; a floor at z = 0 under fluid gives the bell along z.
TEST(GridAxis, ZAxisReadsItsLinesThroughTheStrides) {
  const int NX = 3, NY = 2, NZ = 9;
  std::vector<uint8_t> codes((size_t)NX * NY * NZ, 0);
  for (int x = 0; x < NX; ++x)
    for (int y = 0; y < NY; ++y) codes[(size_t)y * NX + x] = 1;  // floor layer z = 0
  std::vector<uint8_t> domain = codes;
  LineRunIndex runs = BuildLineRuns(domain.data(), NY, NX, NZ, NX, 1, (long)NX * NY, 32, 64);
  std::vector<float> steps(NZ, -1.0f);
  BuildGridAxis(codes.data(), steps.data(), kMin, kMax, NY, NX, NZ, NX, 1, (long)NX * NY, runs, nullptr);
  for (int l = 0; l <= 8; ++l) EXPECT_FLOAT_EQ(steps[l], BellStep(l, 8, kMin, kMax)) << l;
  FreeLineRuns(runs);
}

}  // namespace

TEST(GridAxis, StretchStartingAtTheFirstNodeBeginsWithTheLastStep) {
  // The only wall position is the last node: the stretch (0, 9) begins with
  // the step from node 10 to node 0, and nothing is written outside the axis.
  const std::string line = "00000000001";
  const int n = (int)line.size();
  std::vector<uint8_t> codes, domain;
  for (char c : line) {
    codes.push_back((uint8_t)(c - '0'));
    domain.push_back(c == '0' ? 0 : 1);
  }
  LineRunIndex runs = BuildLineRuns(domain.data(), 1, 1, n, n, n, 1, 16, 8);
  std::vector<float> guarded((size_t)n + 2, -7.0f);  // one guard value on each side
  float* steps = guarded.data() + 1;
  BuildGridAxis(codes.data(), steps, kMin, kMax, 1, 1, n, n, n, 1, runs, nullptr);
  FreeLineRuns(runs);
  EXPECT_EQ(guarded.front(), -7.0f);
  EXPECT_EQ(guarded.back(), -7.0f);
  EXPECT_EQ(steps[10], kMin);  // l = 0: from the wall at 10 to node 0
  for (int l = 1; l <= 10; ++l) EXPECT_FLOAT_EQ(steps[l - 1], BellStep(l, 10, kMin, kMax)) << l;
  EXPECT_EQ(steps[4], kMax);
}
