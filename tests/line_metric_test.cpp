// Per-axis tables: coordinates, neighbour-step products and sums, and the
// LineMetric face weights of non-uniform axes.
#include "flow/line_metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Tables {
  std::vector<float> step, coord, product, sum, square, sumProduct, metric;
  AxisTables a{};
  explicit Tables(const std::vector<float>& h)
      : step(h), coord(h.size()), product(h.size()), sum(h.size()), square(h.size()), sumProduct(h.size()),
        metric(h.size() * kMetricSize) {
    a = {(int)h.size(), step.data(), coord.data(), product.data(), sum.data(),
         square.data(), sumProduct.data(), metric.data()};
    BuildAxisTables(a);
  }
  const float* At(int i) const { return metric.data() + kMetricSize * i; }
};

TEST(LineMetric, UniformAxisAveragesWithTheNeighbours) {
  Tables t({0.5f, 0.5f, 0.5f, 0.5f});
  for (int i = 0; i < 4; ++i) {
    const float expected[kMetricSize] = {1, 0, 0, 0, 0, 1, 0.5f};
    for (int k = 0; k < kMetricSize; ++k) EXPECT_EQ(t.At(i)[k], expected[k]) << i << " " << k;
  }
}

TEST(LineMetric, HandComputedWeightsOnBothSidesOfAStepChange) {
  float w[kMetricSize];
  ComputeLineMetric(1.0f, 2.0f, w);  // finer before: plus face extrapolated
  const float finerBefore[kMetricSize] = {1 / 3.0f, 1, -1 / 3.0f, 0, 0, 1, 1};
  for (int k = 0; k < kMetricSize; ++k) EXPECT_FLOAT_EQ(w[k], finerBefore[k]) << k;
  ComputeLineMetric(2.0f, 1.0f, w);  // finer after: minus face extrapolated
  const float finerAfter[kMetricSize] = {1, 0, 0, -1 / 3.0f, 1, 1 / 3.0f, 1};
  for (int k = 0; k < kMetricSize; ++k) EXPECT_FLOAT_EQ(w[k], finerAfter[k]) << k;
}

// The weights interpolate any quadratic exactly at the virtual nodes +hloc
// and -hloc; this checks all six weights of arbitrary step pairs at once.
TEST(LineMetric, WeightsInterpolateQuadraticsAtOneLocalStep) {
  const float pairs[][2] = {{0.3f, 0.7f}, {0.7f, 0.3f}, {1.0f, 1.0f}, {0.05f, 2.5f}, {4.0f, 0.25f}};
  for (const auto& pr : pairs) {
    const double hm = pr[0], h0 = pr[1];
    float w[kMetricSize];
    ComputeLineMetric(pr[0], pr[1], w);
    const double hloc = w[kHLoc];
    EXPECT_EQ(w[kHLoc], std::min(pr[0], pr[1]));
    auto u = [](double x) { return 1.5 - 0.8 * x + 2.2 * x * x; };
    const double up = u(h0), u0 = u(0), um = u(-hm);
    EXPECT_NEAR(w[kPNext] * up + w[kPSelf] * u0 + w[kPPrev] * um, u(hloc), 1e-5) << hm << " " << h0;
    EXPECT_NEAR(w[kMNext] * up + w[kMSelf] * u0 + w[kMPrev] * um, u(-hloc), 1e-5) << hm << " " << h0;
  }
}

TEST(AxisTables, CoordinatesAndNeighbourStepsCloseTheAxisCyclically) {
  Tables t({1.0f, 2.0f, 4.0f});
  const float coord[] = {0, 1, 3}, product[] = {4, 2, 8}, sum[] = {5, 3, 6}, square[] = {1, 4, 16},
              sumProduct[] = {20, 6, 48};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.coord[i], coord[i]) << i;
    EXPECT_EQ(t.product[i], product[i]) << i;
    EXPECT_EQ(t.sum[i], sum[i]) << i;
    EXPECT_EQ(t.square[i], square[i]) << i;
    EXPECT_EQ(t.sumProduct[i], sumProduct[i]) << i;
  }
  // Node 0 follows the last step (4 > 1): the minus face is the extrapolated one.
  EXPECT_EQ(t.At(0)[kPNext], 1.0f);
  EXPECT_FLOAT_EQ(t.At(0)[kMNext], (float)((1.0 - 4.0) / 5.0));
  EXPECT_EQ(t.At(0)[kHLoc], 1.0f);
  EXPECT_EQ(t.At(1)[kHLoc], 1.0f);
  EXPECT_EQ(t.At(2)[kHLoc], 2.0f);
}

}  // namespace
