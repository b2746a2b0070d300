// Reaction texts into Reaction records, the active-substance renumbering and
// the per-thread chemistry scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chemistry/reactions.h"
#include "model/model_state.h"

namespace {

// A model state with the given substances and `reactions` reaction records.
struct Chemistry {
  // Declared before `workspaces`, whose storage it points into. The destructor body runs before
  // either member is destroyed, so FreeChemistryStorage still finds the model and its workspaces
  // alive.
  std::unique_ptr<ModelState> m = std::make_unique<ModelState>();
  std::vector<ThreadWorkspace> workspaces;

  Chemistry(const std::vector<std::string>& names, int reactions, int processors = 3) {
    // Copies at most kNameSlot - 1 characters, so a name of that length or longer gets no
    // terminator from strncpy and relies on the slot's last byte already being zero.
    for (size_t k = 0; k < names.size(); ++k) std::strncpy(m->Names[k], names[k].c_str(), kNameSlot - 1);
    m->NSubst = (int)names.size();
    m->NReact = reactions;
    m->ProcessorCount = processors;
    workspaces.assign(processors, ThreadWorkspace{});
    // A raw pointer into the vector: resizing `workspaces` after this would leave the model with a
    // dangling pointer. The counts and this pointer are set before the storage is allocated.
    m->workspaces = workspaces.data();
    AllocateReactionStorage(*m);
  }
  ~Chemistry() { FreeChemistryStorage(*m); }
};

const std::vector<std::string> kNames = {"A", "B", "C", "NO", "NO2", "N2O4", "O2"};
// The enumerators follow the order of kNames, so each one equals the index the parser should store
// in `species`. Change both together.
enum { A = 0, B, C, NO, NO2, N2O4, O2 };

TEST(ParseReaction, ValidTextsGiveEntriesAndPowers) {
  struct Case {
    const char* text;
    int reactants, products;
    std::vector<int> species;
    std::vector<double> power;
  };
  // `species` lists reactants first, then products. A positive whole coefficient repeats the entry
  // with power 0, so "2A+B->C" gives A, A, B, C. A fractional or negative one gives a single entry
  // carrying the coefficient as its power, so "1.5O2" is one O2 with power 1.5.
  const std::vector<Case> cases = {
      {"2A+B->C", 3, 1, {A, A, B, C}, {0, 0, 0, 0}},
      {"A->B", 1, 1, {A, B}, {0, 0}},
      {"0.5A->B", 1, 1, {A, B}, {0.5, 0}},
      {"1.0A->B", 1, 1, {A, B}, {0, 0}},
      {"-1A->B", 1, 1, {A, B}, {-1, 0}},
      {"A->", 1, 0, {A}, {0}},
      {"2NO2->N2O4", 2, 1, {NO2, NO2, N2O4}, {0, 0, 0}},
      {"2NO+O2->2NO2", 3, 2, {NO, NO, O2, NO2, NO2}, {0, 0, 0, 0, 0}},
      {"NO2->NO+1.5O2", 1, 2, {NO2, NO, O2}, {0, 0, 1.5}},
      {".5A+3.B->-2.5C", 4, 1, {A, B, B, B, C}, {0.5, 0, 0, 0, -2.5}},
      {"A->-1C", 1, 1, {A, C}, {0, -1}},
  };
  for (const Case& c : cases) {
    Chemistry chem(kNames, 1);
    ModelState& m = *chem.m;
    // The return value is the reactant count, with 0 meaning refusal. "A->" can therefore succeed
    // with 1 although it has no products.
    ASSERT_EQ(ParseReaction(m, 0, c.text), c.reactants) << c.text;
    const Reaction& r = m.reactions[0];
    EXPECT_EQ(r.reactantCount, c.reactants) << c.text;
    EXPECT_EQ(r.productCount, c.products) << c.text;
    for (size_t i = 0; i < c.species.size(); ++i) {
      EXPECT_EQ(r.species[i], c.species[i]) << c.text << " entry " << i;
      EXPECT_DOUBLE_EQ(r.power[i], c.power[i]) << c.text << " entry " << i;
    }
    // Substances the text doesn't mention must stay at 0, so every name is checked and not just
    // those used.
    for (int k = 0; k < (int)kNames.size(); ++k) {
      bool used = false;
      for (int s : c.species) used = used || s == k;
      EXPECT_EQ(m.SubstanceReacts[k], used ? 1 : 0) << c.text << " substance " << k;
    }
  }
}

TEST(ParseReaction, InvalidTextsGiveZero) {
  // Two texts fail on size alone: "40A->B" needs 40 + 1 = 41 entries and "A+39B->C" needs 1 + 39 +
  // 1 = 41, one more than a record takes. Spaced texts fail because a blank counts as part of the
  // name, and names are case-sensitive.
  const std::vector<std::string> texts = {
      "",         "A+B",      "A->B->C",  "A-B",       "->A",     "A+",     "A->B-",  "0A->B",
      "A + B->C", "a->B",     "X->A",     "A->B+",     "0.0A->B", "-A->B",  ".A->B",  "A->>B",
      "A->B-C",   "40A->B",   "A+39B->C", "41A->",     "A++B->C", "A->B ",  " A->B",  "1e2A->B",
  };
  for (const std::string& text : texts) {
    Chemistry chem(kNames, 1);
    EXPECT_EQ(ParseReaction(*chem.m, 0, text.c_str()), 0) << "'" << text << "'";
  }
}

TEST(ParseReaction, FortyEntriesFit) {
  struct Case {
    const char* text;
    int reactants, products;
  };
  // The limit of 40 is shared by both sides: 20 + 19 + 1 and 1 + 39 both reach it exactly.
  for (const Case& c : std::vector<Case>{{"39A->B", 39, 1}, {"40A->", 40, 0}, {"20A+19B->C", 39, 1}, {"A->39B", 1, 39}}) {
    Chemistry chem(kNames, 1);
    EXPECT_EQ(ParseReaction(*chem.m, 0, c.text), c.reactants) << c.text;
    EXPECT_EQ(chem.m->reactions[0].productCount, c.products) << c.text;
  }
}

TEST(ParseReaction, BlanksBelongToNames) {
  // With substances named "A " and " B" the spaced form is valid.
  Chemistry chem({"A ", " B", "C"}, 1);
  ASSERT_EQ(ParseReaction(*chem.m, 0, "A + B->C"), 2);
  EXPECT_EQ(chem.m->reactions[0].species[0], 0);
  EXPECT_EQ(chem.m->reactions[0].species[1], 1);
  EXPECT_EQ(chem.m->reactions[0].species[2], 2);
}

TEST(ParseReaction, OnlyTheFirstNSubstNamesAreSearched) {
  Chemistry chem(kNames, 1);
  chem.m->NSubst = 2;  // A and B only
  EXPECT_EQ(ParseReaction(*chem.m, 0, "A->C"), 0);
  EXPECT_EQ(ParseReaction(*chem.m, 0, "A->B"), 1);
  chem.m->NSubst = 0;
  EXPECT_EQ(ParseReaction(*chem.m, 0, "A->B"), 0);
}

TEST(ParseReaction, EmptyNameMatchesOnlyAnEmptySlot) {
  // NSubst 3 with two names given: slot 2 is empty and matches the empty name.
  Chemistry chem({"A", "B"}, 1);
  chem.m->NSubst = 3;
  // Between the two plus signs stands an empty name, which resolves to slot 2, so the reactants
  // are 0, 2, 1.
  ASSERT_EQ(ParseReaction(*chem.m, 0, "A++B->A"), 3);
  EXPECT_EQ(chem.m->reactions[0].species[1], 2);
  Chemistry full({"A", "B"}, 1);
  EXPECT_EQ(ParseReaction(*full.m, 0, "A++B->A"), 0);
}

TEST(ParseReaction, IndexWithoutARecordIsRefused) {
  Chemistry chem(kNames, 2);
  // Two records have the valid indices 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(ParseReaction(*chem.m, 2, "A->B"), 0);
  EXPECT_EQ(ParseReaction(*chem.m, -1, "A->B"), 0);
  EXPECT_EQ(ParseReaction(*chem.m, 1, "A->B"), 1);
}

TEST(BuildActiveSubstances, RenumbersReactionsToActiveIndices) {
  Chemistry chem({"S0", "S1", "S2", "S3", "S4", "S5"}, 2);
  ModelState& m = *chem.m;
  ASSERT_EQ(ParseReaction(m, 0, "S1+2S3->S4"), 3);
  ASSERT_EQ(ParseReaction(m, 1, "S4->S1"), 1);
  // Runs after both reactions are parsed, since it rewrites their species in place. The active
  // list becomes 1, 3, 4, so S1 turns into 0, S3 into 1 and S4 into 2.
  BuildActiveSubstances(m);
  // S0, S2 and S5 take part in no reaction.
  ASSERT_EQ(m.ActiveCount, 3);
  EXPECT_EQ(m.ActiveSubstance[0], 1);
  EXPECT_EQ(m.ActiveSubstance[1], 3);
  EXPECT_EQ(m.ActiveSubstance[2], 4);
  const std::vector<int> first = {0, 1, 1, 2};  // S1 S3 S3 -> S4
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.reactions[0].species[i], first[i]) << i;
  EXPECT_EQ(m.reactions[1].species[0], 2);
  EXPECT_EQ(m.reactions[1].species[1], 0);
}

TEST(BuildActiveSubstances, AllSubstancesActiveKeepTheirIndices) {
  Chemistry chem({"X", "Y"}, 1);
  ModelState& m = *chem.m;
  ASSERT_EQ(ParseReaction(m, 0, "Y->X"), 1);
  BuildActiveSubstances(m);
  EXPECT_EQ(m.ActiveCount, 2);
  // Active indices follow substance order, not order of appearance: Y comes first in the text but
  // keeps index 1.
  EXPECT_EQ(m.reactions[0].species[0], 1);
  EXPECT_EQ(m.reactions[0].species[1], 0);
}

TEST(ChemistryStorage, ScratchIsAllocatedForEveryWorkspaceAndReleased) {
  Chemistry chem({"P", "Q", "R"}, 2, 4);
  ModelState& m = *chem.m;
  ASSERT_EQ(ParseReaction(m, 0, "P->Q"), 1);
  ASSERT_EQ(ParseReaction(m, 1, "Q->P"), 1);
  BuildActiveSubstances(m);
  ASSERT_EQ(m.ActiveCount, 2);
  // Follows BuildActiveSubstances because the blocks are sized by ActiveCount: with n = 2 that is
  // 7 * 2 = 14 history values and 2 * 2 = 4 matrix values, the bounds of the loops below.
  EXPECT_EQ(AllocateChemistryScratch(m), 1);
  for (const ThreadWorkspace& ws : chem.workspaces) {
    EXPECT_EQ(ws.mechanism, static_cast<const Mechanism*>(&m));
    EXPECT_EQ(ws.activeCount, 2);
    EXPECT_NE(ws.rateConstant, nullptr);
    EXPECT_NE(ws.inConc, nullptr);
    EXPECT_NE(ws.outConc, nullptr);
    EXPECT_NE(ws.history, nullptr);
    EXPECT_NE(ws.matrix, nullptr);
    EXPECT_NE(ws.pivot, nullptr);
    // The blocks are large enough for their sizes: 7n history values, n*n matrix.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(ws.history[i], 0.0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ws.matrix[i], 0.0);
  }
  // The fixture's destructor frees the same model again, so a second call has to cope with
  // pointers that are already null.
  FreeChemistryStorage(m);
  EXPECT_EQ(m.EA, nullptr);
  EXPECT_EQ(m.reactions, nullptr);
  for (const ThreadWorkspace& ws : chem.workspaces) {
    EXPECT_EQ(ws.rateConstant, nullptr);
    EXPECT_EQ(ws.inConc, nullptr);
    EXPECT_EQ(ws.pivot, nullptr);
  }
}

TEST(ChemistryStorage, SecondAllocationReplacesTheFirst) {
  Chemistry chem(kNames, 1);
  ModelState& m = *chem.m;
  ASSERT_EQ(ParseReaction(m, 0, "A->B"), 1);
  // NReact is raised first because the new table takes its size from it; record 2, parsed below,
  // doesn't exist in the old one.
  m.NReact = 3;
  EXPECT_EQ(AllocateReactionStorage(m), 1);
  // SubstanceReacts is cleared and the new table starts empty.
  EXPECT_EQ(m.SubstanceReacts[A], 0);
  EXPECT_EQ(m.reactions[2].reactantCount, 0);
  EXPECT_EQ(ParseReaction(m, 2, "B->C"), 1);
}

}  // namespace
