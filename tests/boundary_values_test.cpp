// Special boundary values: the reference encoding and its lookup, plain
// values, the sink value behind the marker 1e24, and the neighbour-code rule
// of special cells.
#include "geometry/boundary_values.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr long kMaxReference = 9999999;

TEST(SpecialValues, EncodingFollowsTheBlocksOfAMillion) {
  // r = 1: -0.500001 * 2^100.
  EXPECT_NEAR(EncodeSpecialValue(1) / -6.338266e29, 1.0, 1e-6);
  // r = 500000: 0.5 * 2^100 = 2^99; r = 1000000: -0.5 * 2^101 = -2^100.
  EXPECT_EQ(EncodeSpecialValue(500000), 0x1p99f);
  EXPECT_EQ(EncodeSpecialValue(1000000), -0x1p100f);
  EXPECT_EQ(EncodeSpecialValue(1500000), 0x1p100f);
  // r = 9999999: 0.999999 * 2^109, the largest magnitude.
  EXPECT_NEAR(EncodeSpecialValue(kMaxReference) / 6.4903646e32, 1.0, 1e-6);
}

TEST(SpecialValues, EveryReferenceLooksUpItsOwnEntry) {
  std::vector<float> plane((size_t)kMaxReference);
  float* planes[6] = {plane.data(), plane.data(), plane.data(), plane.data(), plane.data(), plane.data()};
  long wrong = 0;
  for (long r = 1; r <= kMaxReference; ++r) {
    float cell = EncodeSpecialValue(r);
    ASSERT_GE(std::fabs(cell), 0x1p99f) << r;
    if (LookupSpecialValue(planes, (int)(r % 6), &cell) != plane.data() + (r - 1)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(SpecialValues, PlainValuesAreTheirOwnValueOnEverySide) {
  float planes0[4] = {}, planes1[4] = {};
  float* planes[6] = {planes0, planes1, planes0, planes1, planes0, planes1};
  const float inf = std::numeric_limits<float>::infinity();
  const float plain[] = {0.0f, -0.0f, 3.5f, -273.15f, 9.9e24f, 1e25f, -1e26f, 1e35f, -FLT_MAX, inf, -inf,
                         std::numeric_limits<float>::quiet_NaN(),
                         // -2^99 would name entry -1: it is no reference.
                         -0x1p99f};
  for (float v : plain) {
    float cell = v;
    for (int d = 0; d < 6; ++d) EXPECT_EQ(LookupSpecialValue(planes, d, &cell), &cell) << v << " side " << d;
  }
}

TEST(SpecialValues, SidesOfOneSpecialCellAreSeparateEntries) {
  std::vector<float> p[6];
  float* planes[6];
  for (int d = 0; d < 6; ++d) {
    p[d].assign(10, 2.0f);
    planes[d] = p[d].data();
  }
  float cell = EncodeSpecialValue(7);
  float* xMinus = LookupSpecialValue(planes, kXMinus, &cell);
  float* yMinus = LookupSpecialValue(planes, kYMinus, &cell);
  EXPECT_EQ(xMinus, p[kXMinus].data() + 6);
  EXPECT_EQ(yMinus, p[kYMinus].data() + 6);
  StoreValue(xMinus, 4.0f);
  EXPECT_EQ(LoadValue(yMinus), 2.0f);
  EXPECT_EQ(LoadValue(xMinus), 4.0f);
  EXPECT_EQ(cell, EncodeSpecialValue(7));
}

TEST(SpecialValues, MarkerCellsShareTheSinkValue) {
  float* planes[6] = {};
  float a = 1e24f, b = 1e24f;
  float* pa = LookupSpecialValue(planes, kZPlus, &a);
  float* pb = LookupSpecialValue(planes, kXPlus, &b);
  EXPECT_EQ(pa, pb);
  EXPECT_NE(pa, &a);
  StoreValue(pa, 5.0f);
  EXPECT_EQ(LoadValue(pb), 5.0f);
  EXPECT_EQ(a, 1e24f);  // the cells keep the marker
  StoreValue(pa, 0.0f);
}

// Grid of 4 x 3 x 3 cells whose field codes are 'A' + index, so every
// candidate cell is recognised by its code.
class NeighbourCode : public testing::Test {
 protected:
  static constexpr int NX = 4, NY = 3, NZ = 3;
  std::vector<uint8_t> domain = std::vector<uint8_t>(NX * NY * NZ, 0);
  std::vector<uint8_t> codes = std::vector<uint8_t>(NX * NY * NZ);
  void SetUp() override {
    for (int i = 0; i < NX * NY * NZ; ++i) codes[i] = (uint8_t)('A' + i);
  }
  static long Index(int x, int y, int z) { return ((long)z * NY + y) * NX + x; }
  int Code(int d, long i, uint8_t bits) {
    domain[i] = (uint8_t)(1 | bits);
    return BoundaryNeighbourCode(d, domain.data(), codes.data(), i, NX, NY, NZ);
  }
};

TEST_F(NeighbourCode, StepsAwayFromTheFluidAcrossTheRunAxis) {
  const long i = Index(1, 1, 1);  // 17
  struct Case {
    const char* name;
    int d;
    uint8_t bits;
    long candidate;
  } cases[] = {
      {"along x: x bit ignored, y minus", kXMinus, 16 | 2, i - NX},
      {"along y: x minus, z none", kYMinus, 16 | 2, i - 1},
      {"along z: x minus and y minus", kZMinus, 16 | 2, i - 1 - NX},
      {"along x: y plus and z plus", kXPlus, 8 | 4 | 64, i + NX + NX * NY},
      {"along z: x plus and y plus", kZPlus, 8 | 4 | 64, i + 1 + NX},
      {"along y: x plus and z plus", kYPlus, 8 | 4 | 64, i + 1 + NX * NY},
      {"plus bit wins over minus bit", kYMinus, 8 | 16, i + 1},
      {"z minus", kXMinus, 32, i - NX * NY},
      {"no bits across the axis", kXPlus, 8 | 16, i},
  };
  for (const Case& k : cases) EXPECT_EQ(Code(k.d, i, k.bits), 'A' + k.candidate) << k.name;
}

TEST_F(NeighbourCode, OwnCodeWhenTheCandidateIsOutsideFluidOr127) {
  // At z = 0 a step down leaves the array; at z = NZ-1 a step up too.
  EXPECT_EQ(Code(kXMinus, Index(1, 1, 0), 32), 'A' + Index(1, 1, 0));
  EXPECT_EQ(Code(kXMinus, Index(2, 2, 2), 64), 'A' + Index(2, 2, 2));
  // A step in x off the row end is a plain index offset into the next row.
  EXPECT_EQ(Code(kYMinus, Index(0, 1, 1), 16), 'A' + Index(3, 0, 1));
  // Candidates coded '0' or 127 are passed over.
  const long i = Index(1, 1, 1);
  codes[i - NX] = '0';
  EXPECT_EQ(Code(kXMinus, i, 2), 'A' + i);
  codes[i - NX] = 127;
  EXPECT_EQ(Code(kXMinus, i, 2), 'A' + i);
  codes[i - NX] = '9';
  EXPECT_EQ(Code(kXMinus, i, 2), '9');
}

}  // namespace

TEST(SpecialValues, ReferenceBeyondThePlanesIsAPlainValue) {
  // A diverging value that passes through the reference range must never
  // address memory outside the planes.
  std::vector<float> plane(30, 0.0f);
  float* planes[6] = {plane.data(), plane.data(), plane.data(), plane.data(), plane.data(), plane.data()};
  const long saved = g_specialEntries;
  g_specialEntries = 30;
  float inside = EncodeSpecialValue(30);
  float beyond = EncodeSpecialValue(31);
  EXPECT_EQ(LookupSpecialValue(planes, 0, &inside), plane.data() + 29);
  EXPECT_EQ(LookupSpecialValue(planes, 0, &beyond), &beyond);
  g_specialEntries = saved;
}
