// The experiment schema: sections and keys in registration order, the growth
// of the registry tables, defaults, the generated Save keys, the key hooks
// (grid size keys, reaction set-up, Reaction lines) and the checks made once
// the whole file was read, and the sizes derived after loading.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "chemistry/reactions.h"
#include "config/parser.h"
#include "config/registry.h"
#include "config/schema.h"
#include "model/model_state.h"
#include "model/support.h"
#include "test_support.h"

namespace {

// Sections of a complete experiment without chemistry, one string each.
struct Sections {
  std::string area = "[Area]\nNX=4\nNY=3\nNZ=2\nHXmin=1\nHXmax=1\nHYmin=1\nHYmax=1\nHZmin=1\nHZmax=1\nTAU=0.5\n";
  std::string substances = "[Substances]\nNSubst=3\nNames=NO NO2 O3\nUw=0 0 0\nZeroC=1 2 3\n";
  // With NReact=0 the three coefficient lists may stay empty and the Reaction text is not
  // interpreted, but each key still has to appear.
  std::string equations = "[Equations]\nNReact=0\nEA=\nA=\nTn=\nReaction=anything\nUseGear=1\n";
  std::string accuracy = "[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=10\nEps=0.01\nEpsP=0.5\n";
  std::string save = "[Save]\nSaveDn=1 1 1\n";
  std::string rest =
      "[Parameters]\nAlpha=0\nZeroT=20\nT0=20\nD=1.5e-5\nBT=0.0034\nRO=1.2\n"
      "[Coordinates]\nDate=2026-06-21\nGMTHour=12\nAltitude=55.75\nLongitude=37.6\nAngle=0\n"
      "[Parallel]\nUseSHMEM=0\n";
  // The joining order fixes the line numbers. A test may replace one string freely: the lines
  // ahead of it keep their numbers, only those after it move.
  std::string Text() const { return area + substances + equations + accuracy + save + rest; }
};
// Line of the first [Equations] key (NReact) in Sections::Text().
constexpr int kLineNReact = 18;

// The three reactions used by the chemistry cases.
const char* kChemistry =
    "[Equations]\nNReact=2\nEA=2.6 0 7\nA=-1.5 -2.25\nTn=0.5 1\n"
    "Reaction=NO+O3->NO2\nReaction=NO2->NO+O3\nUseGear=1\n";

// Keeps the state and its thread workspaces alive together after a load. A result of -1 means the
// loader has not run; the tests expect 1 for an accepted file and 0 for a refused one.
struct Loaded {
  std::unique_ptr<ModelState> m = std::make_unique<ModelState>();
  std::vector<ThreadWorkspace> workspaces;
  int result = -1;
  std::string message;
  // The destructor body runs before the members are destroyed, so the workspaces that the state
  // points into still exist while the chemistry storage is freed.
  ~Loaded() { FreeChemistryStorage(*m); }
};

// Runs the whole loading path on a temporary file: bind the schema to a fresh state, parse, then
// let PostLoadHook derive sizes. The directory lasts only until the return, so later checks can
// use nothing but the state, the registry and the message.
std::unique_ptr<Loaded> Load(const std::string& content, int processors = 2) {
  TempDir dir;
  const std::string path = dir.File("exp.cfg");
  WriteFile(path, content);
  auto r = std::make_unique<Loaded>();
  r->workspaces.assign(processors, ThreadWorkspace{});
  // The state borrows the vector's buffer. The vector must not be resized from here on, or this
  // pointer dangles; handing out the Loaded by unique_ptr leaves both where they are.
  r->m->workspaces = r->workspaces.data();
  r->m->ProcessorCount = processors;
  // Registration has to come before parsing and binds the keys to this state's members. A later
  // Load registers again, so inspect Registry() before loading another file.
  RegisterSchema(*r->m);
  r->result = LoadConfiguration(*r->m, path, PostLoadHook, r->message);
  return r;
}

TEST(ConfigSchema, SectionsAndKeysInRegistrationOrder) {
  ModelState m;
  // A value other than the expected 1, so that the last check of this test proves that
  // registration itself sets ringSlots.
  m.ringSlots = 7;
  RegisterSchema(m);
  const ConfigRegistry& reg = Registry();
  const std::vector<std::string> sections = {"Area",      "Substances",  "Equations", "Accuracy", "Save",
                                             "Parameters", "Coordinates", "Parallel",  "Default"};
  // An ASSERT rather than an EXPECT, because the loop below indexes nine entries and must not run
  // on a shorter table.
  ASSERT_EQ(reg.sectionCount, 9);
  EXPECT_EQ(reg.sectionCapacity, 10);
  for (int s = 0; s < 9; ++s) {
    EXPECT_EQ(reg.sections[s].name, sections[s]);
    EXPECT_EQ(reg.sections[s].active, 1);
  }
  // name, section
  const std::vector<std::pair<std::string, int>> keys = {
      {"NX", 0},        {"NY", 0},          {"NZ", 0},        {"HXmin", 0},        {"HXmax", 0},
      {"HYmin", 0},     {"HYmax", 0},       {"HZmin", 0},     {"HZmax", 0},        {"TAU", 0},
      {"FastTAU", 0},   {"TimeN", 0},       {"TimeIters", 0}, {"TimeTAUk", 0},     {"TimeStopBase", 0},
      {"HX", 0},        {"HY", 0},          {"HZ", 0},        {"SaveAllHistory", 0}, {"NSubst", 1},
      {"Names", 1},     {"Uw", 1},          {"ZeroC", 1},     {"NReact", 2},       {"EA", 2},
      {"A", 2},         {"Tn", 2},          {"Reaction", 2},  {"UseGear", 2},      {"CheckTau", 3},
      {"DecreaseOnly", 3}, {"Period", 3},   {"Eps", 3},       {"EpsP", 3},         {"Savee", 4},
      {"Savek", 4},     {"Savenu", 4},      {"Savep", 4},     {"Savet", 4},        {"Savev", 4},
      {"SaveDn", 4},    {"Alpha", 5},       {"ZeroT", 5},     {"T0", 5},           {"D", 5},
      {"BT", 5},        {"RO", 5},          {"Date", 6},      {"GMTHour", 6},      {"Altitude", 6},
      {"Longitude", 6}, {"Angle", 6},       {"UseSHMEM", 7},  {"MinGap", 7},       {"Division", 7},
      {"DefaultT", 8},
  };
  // Checks the expected list itself, so that the loop to 56 cannot read past its end if a key is
  // added to only one side.
  ASSERT_EQ(keys.size(), 56u);
  ASSERT_EQ(reg.keyCount, 56);
  // Capacity grows by twenty: 56 keys need three steps, which leaves room for four more before the
  // table moves again.
  EXPECT_EQ(reg.keyCapacity, 60);
  for (int k = 0; k < 56; ++k) {
    EXPECT_EQ(reg.keys[k].name, keys[k].first) << k;
    EXPECT_EQ(reg.keys[k].sectionIndex, keys[k].second) << keys[k].first;
  }
  // Index 6 is [Coordinates], the seventh section counted from zero.
  EXPECT_EQ(reg.descriptorFirstSection, 6);
  EXPECT_EQ(m.ringSlots, 1);
}

// Spot-checks records by their position in the registration order, so inserting a key shifts every
// later position here and in the hook checks at the end.
TEST(ConfigSchema, KeyRecordsBindTheModelState) {
  ModelState m;
  RegisterSchema(m);
  // Fetched after registration on purpose: the key table moves when it grows, so a pointer taken
  // earlier could be stale.
  const ConfigKey* k = Registry().keys;
  struct Case {
    int position;
    const void* storage;
    ConfigValueType type;
    // stride is the distance between the values of a list: 1 for numbers, 21 for the words of
    // Names, 40 for Date. defined starts at 1 for keys that a file may leave out and at 0 for
    // those it must give.
    int maxCount, minCount, stride, defined;
  };
  // Position 24 (EA) has no storage and zero counts yet, since its length depends on NReact;
  // reading a non-zero NReact fills them in. Position 27 (Reaction) is handled by a hook and never
  // gets plain storage here.
  const std::vector<Case> cases = {
      {0, &m.NX, kConfigInt, 1, 1, 1, 0},
      {9, &m.TAU, kConfigReal, 1, 1, 1, 0},
      {10, &m.FastTAU, kConfigReal, 1, 1, 1, 1},
      {12, m.TimeIters, kConfigReal, 50, 0, 1, 1},
      {14, m.TimeStopBase, kConfigInt, 50, 0, 1, 1},
      {15, m.HX, kConfigReal, 512, 0, 1, 1},
      {17, m.HZ, kConfigReal, 512, 0, 1, 1},
      {18, &m.SaveAllHistory, kConfigInt, 1, 1, 1, 1},
      {20, m.Names, kConfigWord, 40, 0, 21, 0},
      {22, m.ZeroC, kConfigReal, 40, 0, 1, 0},
      {24, nullptr, kConfigReal, 0, 0, 1, 0},
      {27, nullptr, kConfigHook, 0, 0, 0, 0},
      {34, &m.saveFlag[0], kConfigInt, 1, 1, 1, 1},
      {39, &m.saveFlag[5], kConfigInt, 1, 1, 1, 1},
      {40, m.SaveDn, kConfigInt, 40, 0, 1, 0},
      {47, m.Date, kConfigWord, 1, 1, 40, 0},
      {53, &m.MinGap, kConfigInt, 1, 1, 1, 1},
      {54, m.Division, kConfigInt, 256, 1, 1, 1},
      {55, &m.DefaultT, kConfigReal, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const ConfigKey& key = k[c.position];
    EXPECT_EQ(key.storage, c.storage) << key.name;
    EXPECT_EQ(key.type, c.type) << key.name;
    EXPECT_EQ(key.maxCount, c.maxCount) << key.name;
    EXPECT_EQ(key.minCount, c.minCount) << key.name;
    EXPECT_EQ(key.stride, c.stride) << key.name;
    EXPECT_EQ(key.defined, c.defined) << key.name;
  }
  // Reaction (27) parses its own text, and NReact (23) acts once its value has been stored.
  EXPECT_NE(k[27].parseHook, nullptr);
  EXPECT_NE(k[23].postHook, nullptr);
  // HX, HY and HZ are 15 to 17, EA, A and Tn are 24 to 26, and Reaction is 27: keys whose
  // acceptance depends on other keys.
  for (int position : {15, 16, 17, 24, 25, 26, 27}) EXPECT_NE(k[position].checkHook, nullptr) << position;
}

TEST(ConfigRegistryGrowth, TablesGrowByTenSectionsAndTwentyKeys) {
  // The registry is shared by the whole process, so entries left by an earlier test have to go
  // before capacities can be counted from zero.
  ResetRegistry();
  const ConfigRegistry& reg = Registry();
  EXPECT_EQ(reg.sectionCapacity, 0);
  EXPECT_EQ(reg.keyCapacity, 0);
  int value = 0;
  for (int s = 0; s < 11; ++s) {
    EXPECT_EQ(RegisterSection(("S" + std::to_string(s)).c_str(), 1), s);
    // The tenth section (s = 9) still fits in 10 places; the eleventh (s = 10) forces the step to
    // 20.
    EXPECT_EQ(reg.sectionCapacity, s < 10 ? 10 : 20) << s;
  }
  // 41 keys is the smallest number that reaches the third step: k = 20 raises the capacity to 40
  // and k = 40 raises it to 60.
  for (int k = 0; k < 41; ++k) {
    EXPECT_EQ(RegisterKey(&value, ("K" + std::to_string(k)).c_str(), kConfigInt, 1, 1, 1, nullptr, nullptr, nullptr,
                          1, 10),
              k);
    EXPECT_EQ(reg.keyCapacity, k < 20 ? 20 : (k < 40 ? 40 : 60)) << k;
  }
  // Entries survive the moves.
  EXPECT_STREQ(reg.sections[0].name, "S0");
  // Entry 10 is the first one written after the section table grew, entry 0 the one that had to be
  // carried over.
  EXPECT_STREQ(reg.sections[10].name, "S10");
  EXPECT_STREQ(reg.keys[0].name, "K0");
  EXPECT_STREQ(reg.keys[40].name, "K40");
  EXPECT_EQ(reg.keys[40].storage, &value);
  ReleaseRegistry();
  EXPECT_EQ(reg.sectionCount, 0);
  EXPECT_EQ(reg.keyCount, 0);
  EXPECT_EQ(reg.keyCapacity, 0);
}

// Each value checked here belongs to a key absent from the file, so it can only come from
// registration.
TEST(ConfigSchema, OptionalKeysKeepTheirDefaults) {
  // No [Default] section, [Parallel] with UseSHMEM only, [Save] with SaveDn only.
  auto r = Load(Sections().Text());
  ASSERT_EQ(r->result, 1) << r->message;
  const ModelState& m = *r->m;
  EXPECT_DOUBLE_EQ(m.DefaultT, 27.0);
  EXPECT_EQ(m.MinGap, 1);
  for (int g = 0; g < 6; ++g) EXPECT_EQ(m.saveFlag[g], 1) << g;
  EXPECT_EQ(m.SaveAllHistory, 1);
  EXPECT_DOUBLE_EQ(m.FastTAU, 0.0);
  EXPECT_EQ(m.TimeN, 0);
  // Only the first element of this list has a non-zero default; the loop checks that the other 49
  // stay 0.
  EXPECT_EQ(m.TimeStopBase[0], 1);
  for (int i = 1; i < 50; ++i) EXPECT_EQ(m.TimeStopBase[i], 0) << i;
  for (int i = 0; i < 256; ++i) EXPECT_EQ(m.Division[i], 0) << i;
  EXPECT_EQ(m.reactions, nullptr);  // NReact 0: no chemistry storage
}

TEST(ConfigSchema, SaveKeysFollowTheFieldTableGroups) {
  Sections s;
  // The lower-case savev must match the registered Savev, since key names are compared without
  // regard to case.
  s.save = "[Save]\nSavep=0\nsavev=0\nSaveDn=1 0 1\n";
  auto r = Load(s.Text());
  ASSERT_EQ(r->result, 1) << r->message;
  const ModelState& m = *r->m;
  // The last three field rows share group 5, so the single key Savev switches all three together.
  const int groups[kFieldCount] = {0, 1, 2, 3, 4, 5, 5, 5};
  for (int row = 0; row < kFieldCount; ++row) EXPECT_EQ(m.fields[row].saveGroup, groups[row]) << row;
  // Flags are indexed by group in the order e, k, nu, p, t, v: Savep=0 clears flag 3, savev=0
  // clears flag 5, and the others keep their default 1.
  const int flags[6] = {1, 1, 1, 0, 1, 0};
  for (int g = 0; g < 6; ++g) EXPECT_EQ(m.saveFlag[g], flags[g]) << g;
  EXPECT_EQ(m.SaveDn[1], 0);
  EXPECT_EQ(m.SaveDn[2], 1);
}

TEST(ConfigSchema, PostLoadHookDerivesSizes) {
  auto r = Load(Sections().Text(), 3);
  ASSERT_EQ(r->result, 1) << r->message;
  const ModelState& m = *r->m;
  EXPECT_EQ(m.N, 24);                 // 4*3*2
  EXPECT_EQ(m.fieldBytes, 96u);       // 24 floats
  EXPECT_EQ(m.maxAxis, 4);
  // Worked through: 6 doubles are 48 bytes, rounded up to 64, plus another 64 gives 128 for each
  // processor, times 3 is 384.
  EXPECT_EQ(m.lineBufferBytes, 384u);  // (4+2) doubles in a cache line, and a line more, for each of 3 processors
}

// Each case leaves out one key. The message has no line number because a missing key is only
// noticed after the whole file was read.
TEST(ConfigSchema, NoChemistryStillNeedsEveryEquationsKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Equations]\nNReact=0\nA=\nTn=\nReaction=x\nUseGear=1\n", "'EA' not defined in the section 'Equations'\n"},
      {"[Equations]\nNReact=0\nEA=\nA=\nTn=\nUseGear=1\n", "'Reaction' not defined in the section 'Equations'\n"},
      {"[Equations]\nNReact=0\nEA=\nA=\nReaction=x\nUseGear=1\n", "'Tn' not defined in the section 'Equations'\n"},
  };
  for (const auto& c : cases) {
    Sections s;
    s.equations = c.first;
    auto r = Load(s.Text());
    EXPECT_EQ(r->result, 0) << c.first;
    EXPECT_EQ(r->message, c.second) << c.first;
  }
  // With NReact 0 the values are ignored, whatever they are.
  Sections s;
  // Wrong value counts, unreadable reactions and more Reaction lines than NReact would each be
  // refused with a non-zero NReact.
  s.equations = "[Equations]\nNReact=0\nEA=1 2\nA=3\nTn=\nReaction=not a reaction\nReaction=->\nUseGear=0\n";
  auto r = Load(s.Text());
  EXPECT_EQ(r->result, 1) << r->message;
  EXPECT_EQ(r->m->reactions, nullptr);
}

TEST(ConfigSchema, ReactionSetUpBindsTheCoefficientArrays) {
  Sections s;
  s.equations = kChemistry;
  auto r = Load(s.Text());
  ASSERT_EQ(r->result, 1) << r->message;
  const ModelState& m = *r->m;
  ASSERT_NE(m.EA, nullptr);
  EXPECT_DOUBLE_EQ(m.EA[0], 2.6);  // the third EA value is beyond NReact and ignored
  EXPECT_DOUBLE_EQ(m.EA[1], 0.0);
  EXPECT_DOUBLE_EQ(m.A[0], -1.5);
  EXPECT_DOUBLE_EQ(m.A[1], -2.25);
  EXPECT_DOUBLE_EQ(m.Tn[1], 1.0);
  const ConfigKey* keys = Registry().keys;
  // These keys had null storage at registration; reading NReact=2 must have pointed them at the
  // state's newly allocated arrays before the EA line was parsed.
  EXPECT_EQ(keys[kKeyEA].storage, m.EA);
  EXPECT_EQ(keys[kKeyA].storage, m.A);
  EXPECT_EQ(keys[kKeyTn].storage, m.Tn);
  // Both limits equal NReact: surplus values are dropped, while a shorter list is refused, as the
  // case with too few EA values shows.
  EXPECT_EQ(keys[kKeyEA].maxCount, 2);
  EXPECT_EQ(keys[kKeyEA].minCount, 2);
  EXPECT_EQ(keys[kKeyReaction].minCount, 1);
  EXPECT_EQ(m.reactionCounter, 2);
  // NO+O3->NO2 with NO=0, NO2=1, O3=2
  EXPECT_EQ(m.reactions[0].reactantCount, 2);
  EXPECT_EQ(m.reactions[0].productCount, 1);
  // Reactants fill the first slots and products follow, so slot 2 holds the product because
  // reactantCount is 2.
  EXPECT_EQ(m.reactions[0].species[0], 0);
  EXPECT_EQ(m.reactions[0].species[1], 2);
  EXPECT_EQ(m.reactions[0].species[2], 1);
  EXPECT_EQ(m.reactions[1].reactantCount, 1);
  EXPECT_EQ(m.reactions[1].productCount, 2);
  // Rate constants are allocated for every thread's workspace, not once for the state.
  for (const ThreadWorkspace& ws : r->workspaces) EXPECT_NE(ws.rateConstant, nullptr);
}

TEST(ConfigSchema, RefusedEquationsLines) {
  struct Case {
    const char* what;
    std::string equations;
    std::string message;
  };
  // The [Equations] header is line 17.
  const std::vector<Case> cases = {
      {"EA before NReact", "[Equations]\nEA=1\nNReact=0\n", "Initialization error of 'EA' in line 18 : NReact not defined\n"},
      {"Tn before NReact", "[Equations]\ntn=1\nNReact=0\n", "Initialization error of 'tn' in line 18 : NReact not defined\n"},
      {"Reaction before NReact", "[Equations]\nReaction=NO->NO2\nNReact=1\n",
       "Initialization error of 'Reaction' in line 18 : NReact not defined\n"},
      {"too few EA values", "[Equations]\nNReact=2\nEA=1\n", "Value of 'EA' is undefined in line 19\n"},
      {"invalid reaction text", "[Equations]\nNReact=1\nReaction=NO->XX\n", "Value of 'Reaction' is undefined in line 19\n"},
      {"more Reaction lines than NReact", "[Equations]\nNReact=1\nReaction=NO->NO2\nReaction=NO2->NO\n",
       "Initialization error of 'Reaction' in line 20 : more Reaction lines than NReact\n"},
      {"negative NReact", "[Equations]\nNReact=-1\n", "Initialization error of 'NReact' in line 18 : NReact must not be negative\n"},
      {"second NReact line", "[Equations]\nNReact=1\nNReact=1\n",
       "Initialization error of 'NReact' in line 19 : NReact already defined\n"},
      {"second NReact line after 0", "[Equations]\nNReact=0\nNReact=2\n",
       "Initialization error of 'NReact' in line 19 : NReact already defined\n"},
  };
  for (const Case& c : cases) {
    Sections s;
    s.equations = c.equations;
    auto r = Load(s.Text());
    EXPECT_EQ(r->result, 0) << c.what;
    EXPECT_EQ(r->message, c.message) << c.what;
  }
}

TEST(ConfigSchema, RefusedValuesAndFinalChecks) {
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  Sections fewer;
  fewer.equations =
      "[Equations]\nNReact=3\nEA=1 2 3\nA=1 2 3\nTn=1 2 3\nReaction=NO->NO2\nReaction=NO2->NO\nUseGear=1\n";
  Sections period;
  period.accuracy = "[Accuracy]\nCheckTau=1\nDecreaseOnly=1\nPeriod=0\nEps=0.01\nEpsP=0.5\n";
  Sections negativePeriod = period;
  // CheckTau=2 shows that any non-zero setting, not just 1, demands a positive Period.
  negativePeriod.accuracy = "[Accuracy]\nCheckTau=2\nDecreaseOnly=1\nPeriod=-3\nEps=0.01\nEpsP=0.5\n";
  Sections many;
  many.substances = "[Substances]\nNSubst=41\n";
  Sections negative;
  negative.substances = "[Substances]\nNSubst=-1\n";
  Sections schedule;
  schedule.area += "TimeN=51\n";  // line 12
  Sections reordered;  // NSubst given again after the reactions were parsed
  reordered.equations = kChemistry;
  reordered.save += "[Substances]\nNSubst=2\n";
  const std::vector<Case> cases = {
      {"fewer Reaction lines than NReact", fewer.Text(), "NReact is 3 but only 2 'Reaction' lines were given\n"},
      {"Period 0 with CheckTau", period.Text(), "Period must be at least 1 when CheckTau is set\n"},
      {"negative Period with CheckTau", negativePeriod.Text(), "Period must be at least 1 when CheckTau is set\n"},
      {"NSubst above 40", many.Text(), "Initialization error of 'NSubst' in line 13 : NSubst must lie between 0 and 40\n"},
      {"negative NSubst", negative.Text(), "Initialization error of 'NSubst' in line 13 : NSubst must lie between 0 and 40\n"},
      {"TimeN above 50", schedule.Text(), "Initialization error of 'TimeN' in line 12 : TimeN must lie between 0 and 50\n"},
      {"NSubst after the reactions", reordered.Text(),
       "Initialization error of 'NSubst' in line 34 : NSubst cannot change after a non-zero NReact\n"},
  };
  for (const Case& c : cases) {
    auto r = Load(c.file);
    EXPECT_EQ(r->result, 0) << c.what;
    EXPECT_EQ(r->message, c.message) << c.what;
  }
  // Period 0 is fine while the step-size control is off.
  Sections off;
  off.accuracy = "[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=0\nEps=0.01\nEpsP=0.5\n";
  EXPECT_EQ(Load(off.Text())->result, 1);
}

// NReact > 0 without a non-zero NSubst ends the run with code 3 and leaves the
// message in the RunLog.
void LoadWithRunLog(const std::string& content, const std::string& logPath) {
  // Opened inside the death-test child, so the parent's RunLog is left alone. Load is expected to
  // end the process; if it returned, EXPECT_EXIT would fail.
  SetRunLog(std::fopen(logPath.c_str(), "w"));
  Load(content);
}

TEST(ConfigSchemaDeathTest, ReactionsNeedSubstancesFirst) {
  // The child is forked, so it writes the RunLog this test reads back; it ends
  // before any parallel region runs.
  GTEST_FLAG_SET(death_test_style, "fast");
  Sections zero;
  // The empty lists are accepted because these keys have a minimum count of 0, so parsing gets as
  // far as NReact.
  zero.substances = "[Substances]\nNSubst=0\nNames=\nUw=\nZeroC=\n";
  zero.equations = kChemistry;
  Sections before;  // [Equations] ahead of [Substances]
  before.equations = kChemistry;
  const std::string beforeText = before.area + before.equations + before.substances + before.accuracy +
                                 before.save + before.rest;
  // An NSubst of zero and one not read yet must end alike, with the same code and the same
  // message.
  for (const std::string& file : {zero.Text(), beforeText}) {
    TempDir dir;
    const std::string log = dir.File("runlog");
    // The empty pattern matches any standard error output; the message is checked through the log
    // file instead.
    EXPECT_EXIT(LoadWithRunLog(file, log), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(ReadFile(log), "NSubst>0 must be defined before NReact>0\n");
  }
}

TEST(ConfigSchema, LineNumbersOfTheFixtureAreAsCounted) {
  // Guards the hand-counted line numbers above: NReact is line 18.
  Sections s;
  // A value that is not a number makes the parser report the line itself, which ties kLineNReact
  // to the real layout of Sections. If this fails, the literal line numbers in the refusal cases
  // need the same shift.
  s.equations = "[Equations]\nNReact=x\n";
  EXPECT_EQ(Load(s.Text())->message, "Value of 'NReact' is undefined in line " + std::to_string(kLineNReact) + "\n");
}

}  // namespace
