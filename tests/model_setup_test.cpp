// Pieces of the start-up and the initial state: derived file names, the fast
// sub-step count, the substance order, the special-cell rule and the special
// references assigned across all arrays.
#include <gtest/gtest.h>

#include <vector>

#include "driver/run.h"
#include "model/support.h"
#include "geometry/boundary_values.h"

namespace {

TEST(ModelSetup, ReplaceExtensionCutsAtTheLastDotOfTheWholePath) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  const Case cases[] = {
      {"exp.ini", ".map", "exp.map"},
      {"exp", ".sav", "exp.sav"},
      {"exp", ".", "exp."},
      {"exp", ".d", "exp.d"},
      {"run.1/exp", ".sav", "run.sav"},  // the only dot lies in the folder name
      {"a.b.cfg", ".dsc", "a.b.dsc"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceExtension(c.path, c.extension), c.expected) << c.path;
}

TEST(ModelSetup, FastSubStepsOnlyForAFastTauBelowTau) {
  struct Case {
    double tau, fastTau;
    int expected;
  };
  const Case cases[] = {{1, 0, 1}, {1, -0.5, 1}, {1, 1, 1}, {1, 2, 1}, {1, 0.3, 3}, {0.1, 0.03, 3}};
  for (const Case& c : cases) EXPECT_EQ(ComputeSubStepCount(c.tau, c.fastTau), c.expected) << c.fastTau;
}

TEST(ModelSetup, NonSettlingSubstancesComeFirstInTheirOrder) {
  ModelState m;
  m.NSubst = 4;
  const double uw[4] = {0.0, 0.5, 0.0, -1.0};
  for (int s = 0; s < 4; ++s) m.Uw[s] = uw[s];
  BuildSubstanceOrder(m);
  EXPECT_EQ(m.substanceOrderFirst, 2);
  const int expected[4] = {0, 2, 1, 3};
  for (int s = 0; s < 4; ++s) EXPECT_EQ(m.substanceOrder[s], expected[s]) << s;
}

// A 4 x 1 x 1 grid whose DomainMap bytes are given directly.
struct TinyModel {
  ModelState m;
  std::vector<uint8_t> domain;
  std::vector<std::vector<float>> arrays;
  std::vector<float*> substances;
  std::vector<std::vector<float>> planes;

  TinyModel(const std::vector<uint8_t>& bytes, int nsubst) : domain(bytes) {
    m.NX = (int)bytes.size();
    m.NY = m.NZ = 1;
    m.N = m.NX;
    m.NSubst = nsubst;
    m.domainMap = domain.data();
    arrays.assign(kFieldCount + nsubst, std::vector<float>(bytes.size()));
    for (int a = 0; a < kFieldCount + nsubst; ++a)
      for (size_t i = 0; i < bytes.size(); ++i) arrays[a][i] = 100.0f * a + (float)i;
    for (int r = 0; r < kFieldCount; ++r) m.live.field[r] = arrays[r].data();
    for (int s = 0; s < nsubst; ++s) substances.push_back(arrays[kFieldCount + s].data());
    m.live.subst = substances.data();
    m.specialCount = CountSpecialCells(m);
    planes.assign(6, std::vector<float>((size_t)(nsubst + 8) * m.specialCount, -1.0f));
    for (int d = 0; d < 6; ++d) m.live.special[d] = planes[d].data();
  }
};

TEST(ModelSetup, SpecialCellsAreNonFluidBelow128WithTwoDirectionBits) {
  //                 fluid  one bit  two bits   bit 1 + one bit  128 + bits   three bits
  TinyModel t({0, 1 | 8, 1 | 8 | 16, 1 | 2, 128 | 8 | 16, 1 | 2 | 4 | 32}, 0);
  EXPECT_EQ(t.m.specialCount, 2);
}

TEST(ModelSetup, SpecialReferencesRunAcrossAllArraysInStorageOrder) {
  // Three special cells (positions 0, 2, 3) and two substances: field 0 uses
  // references 1 to 3, field 1 uses 4 to 6, substance 1 uses 28 to 30.
  TinyModel t({1 | 2 | 4, 0, 1 | 8 | 16, 1 | 32 | 64}, 2);
  ASSERT_EQ(t.m.specialCount, 3);
  AssignSpecialReferences(t.m);
  const int cells[3] = {0, 2, 3};
  for (int a = 0; a < kFieldCount + 2; ++a) {
    for (int k = 0; k < 3; ++k) {
      const long r = 3L * a + k + 1;
      const int i = cells[k];
      EXPECT_EQ(t.arrays[a][i], EncodeSpecialValue(r)) << "array " << a << " cell " << i;
      for (int d = 0; d < 6; ++d) EXPECT_EQ(t.planes[d][r - 1], 100.0f * a + (float)i);
    }
    EXPECT_EQ(t.arrays[a][1], 100.0f * a + 1.0f);  // the fluid cell keeps its value
  }
  EXPECT_EQ(t.arrays[kFieldCount + 1][0], EncodeSpecialValue(28));
  EXPECT_EQ(t.arrays[kFieldCount + 1][3], EncodeSpecialValue(30));
}

}  // namespace
