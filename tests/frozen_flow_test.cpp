// While the flow is frozen a step keeps what it derives from the fields (the
// face velocities, the snapshot of nu, the copy of vz) and the finite check
// leaves the fields out, because the fields keep their generation. Runs the
// shipped street canyon in-process, its flow switched off and on, and checks:
// - the fields' bytes never change while their generation stands;
// - what a step start keeps is, byte for byte, what it would make afresh;
// - the whole run ends with the same bytes as one that makes everything afresh.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/run.h"
#include "driver/step_control.h"
#include "driver/time_step.h"
#include "flow/field_table.h"
#include "geometry/boundary_values.h"
#include "geometry/run_ends.h"
#include "model/model_state.h"
#include "test_support.h"

namespace {

// The flow runs in steps 1-4 and 13-15 and is frozen in the others; TAU is
// halved before step kHalveTauAt and k changed before step kWriteAt.
bool FlowOnAt(int step) { return step <= 4 || (step >= 13 && step <= 15); }
constexpr int kSteps = 24;
constexpr int kWriteAt = 20;     // a frozen step before which k is changed
constexpr int kHalveTauAt = 9;   // a frozen step from which TAU is half as long

struct Case {
  const char* name;
  bool canyon;           // the shipped canyon; otherwise a warm closed box whose z lines are copied in blocks
  const char* checkTau;  // step control every third step when "1"
  const char* fastTau;   // sub-steps when not "0" (the canyon)
};
const Case kCases[] = {{"plain", true, "0", "0"},
                       {"stepControl", true, "1", "0"},
                       {"subSteps", true, "0", "0.05"},
                       {"boxWithBlockedLines", false, "0", "0"}};
// The box: 36 x 30 cells a layer, more than the 1024 from which z lines go in blocks.
constexpr int kBoxX = 36, kBoxY = 30, kBoxZ = 8;

void Append(std::vector<char>& out, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  out.insert(out.end(), p, p + bytes);
}

// The eight fields and their entries of the six special-value planes.
std::vector<char> FieldBytes(const ModelState& m) {
  std::vector<char> out;
  for (int r = 0; r < kFieldCount; ++r) Append(out, m.live.field[r], m.fieldBytes);
  for (int d = 0; d < 6; ++d) Append(out, m.live.special[d], (size_t)kFieldCount * m.specialCount * sizeof(float));
  return out;
}

// What a step start derives from the fields.
std::vector<char> DerivedBytes(const ModelState& m) {
  std::vector<char> out;
  for (float* f : m.face) Append(out, f, m.fieldBytes);
  Append(out, m.nuSnapshot, m.fieldBytes);
  Append(out, m.vzCopy, m.fieldBytes);
  return out;
}

// Everything the run leaves: fields, substances, planes, derived arrays, the sink and TAU.
std::vector<char> StateBytes(const ModelState& m) {
  std::vector<char> out = FieldBytes(m);
  for (int s = 0; s < m.NSubst; ++s) Append(out, m.live.subst[s], m.fieldBytes);
  for (int d = 0; d < 6; ++d) Append(out, m.live.special[d], m.live.specialBytes);
  const std::vector<char> derived = DerivedBytes(m);
  out.insert(out.end(), derived.begin(), derived.end());
  Append(out, &g_sinkValue, sizeof g_sinkValue);
  Append(out, &m.TAU, sizeof m.TAU);
  return out;
}

// Forgets what the step start made, so that it is made again.
void ForgetStepArrays(ModelState& m) {
  m.generations.faceXY = m.generations.faceZ = MadeFrom{};
  m.generations.nuSnapshot = m.generations.vzCopy = 0;
}

// The step of the run under test (a function pointer, as step control takes one).
bool g_afresh = false;          // make everything afresh at every step start
uint64_t g_lastGeneration = 0;  // the fields' generation at the last step start, and their bytes then
std::vector<char> g_lastFields;
int g_kept = 0;  // step starts that kept the face velocities

[[noreturn]] void Fail(const char* what, int step) {
  std::fprintf(stderr, "%s at step start %d\n", what, step);
  std::exit(4);
}

double CheckedStep(ModelState& m, double tau, bool withChemistry) {
  static int starts = 0;
  ++starts;
  if (g_afresh) {
    ForgetStepArrays(m);
    m.generations.boundaryValues = MadeFrom{};
    for (KeptElimination& k : m.elimination) k.key = EliminationKey{}, k.refused = false;
    return AdvanceTimeStep(m, tau, withChemistry);
  }
  const std::vector<char> fields = FieldBytes(m);
  if (m.generations.fields == g_lastGeneration && fields != g_lastFields)
    Fail("the fields changed without a new generation", starts);
  g_lastGeneration = m.generations.fields;
  g_lastFields = fields;
  const uint64_t faceFrom = m.generations.faceXY.fields;
  PrepareStepArrays(m);
  if (m.generations.faceXY.fields == faceFrom) ++g_kept;
  const std::vector<char> kept = DerivedBytes(m);
  ForgetStepArrays(m);
  PrepareStepArrays(m);
  if (DerivedBytes(m) != kept) Fail("what the step start kept differs from what it makes afresh", starts);
  return AdvanceTimeStep(m, tau, withChemistry);
}

// Writes the experiment of `c` into `dir`, with the schedule that lets the
// elimination coefficients be kept (the test sets BaseFlowOn itself).
void WriteExperiment(const Case& c, const std::string& dir) {
  const std::string total = std::to_string(kSteps);
  const std::string config = c.canyon ? dir + "/canyon.cfg" : dir + "/exp.cfg";
  if (c.canyon) {
    const std::string copy = std::string("cp ") + AIRBOX_EXAMPLES + "/street_canyon/* '" + dir + "'/";
    if (std::system(copy.c_str()) != 0) std::exit(3);
    WriteFile(dir + "/tolvar.mvs", "canyon.cfg " + total + " " + total + "\n");
  } else {
    WriteWarmBox(dir, kSteps, kSteps, kBoxX, kBoxY, kBoxZ);
  }
  std::string text = SetKey(SetKey(ReadFile(config), "CheckTau", c.checkTau), "Period", "3");
  if (c.canyon) text = SetKey(text, "FastTAU", c.fastTau);
  // A schedule that freezes the flow (after the last step) gives the run its kept coefficients.
  const size_t area = text.find("[Area]\n");
  if (area == std::string::npos) std::exit(3);
  text.insert(area + 7, "TimeN=1\nTimeIters=" + std::to_string(kSteps + 1) + "\nTimeStopBase=0\n");
  WriteFile(config, text);
}

// The child's model, left to the end of its process as the program leaves
// its own; held by a pointer the leak checker sees (a volatile one, which the
// compiler keeps).
ModelState* volatile g_childModel = nullptr;

// The child process: the experiment of `c` in `dir`, kSteps steps on two
// threads, its final state written to `out`. Exit 0, or 4 with the reason.
void RunExperiment(const Case& c, bool afresh, const std::string& dir, const std::string& out) {
  WriteExperiment(c, dir);
  if (chdir(dir.c_str()) != 0) std::exit(3);
  omp_set_num_threads(2);
  g_childModel = new ModelState();
  ModelState& m = *g_childModel;
  StartUp(m);
  AllocateModel(m);
  PrepareInitialState(m);
  if (c.canyon && m.specialCount <= 0) Fail("the canyon has no special cells", 0);
  if (c.fastTau[0] != '0' && m.SubStepCount < 2) Fail("no sub-steps", 0);
  if (m.elimination[kAxisZ].cells == nullptr) Fail("no kept elimination coefficients", 0);
  if (m.substancePlan.codes != m.substCodes) Fail("no refresh plan for the substances' code map", 0);
  // A substance that is not uniform, the same in both runs.
  for (int s = 0; s < m.NSubst; ++s)
    for (long long i = 0; i < m.N; ++i) m.live.subst[s][i] += (float)((i * 7 + s) % 13) * 0.25f;
  g_afresh = afresh;
  for (int step = 1; step <= kSteps; ++step) {
    m.BaseFlowOn = FlowOnAt(step) ? 1 : 0;
    if (step == kHalveTauAt) m.TAU *= 0.5;  // as a schedule entry with TimeTAUk does
    if (step == kWriteAt) {
      // A write into a frozen flow, as a writer must make it: every 'A' and 'B' value follows k again.
      float* k = m.live.field[kRowK];
      for (long long i = 0; i < m.N; ++i)
        if (k[i] > 0 && k[i] < 1e20f) k[i] *= 1.25f;
      MarkFieldsWritten(m);
    }
    if (m.CheckTau != 0 && step % m.Period == 0)
      AdvanceWithStepControlBy(m, CheckedStep);
    else
      m.TAU = CheckedStep(m, m.TAU, true);
  }
  // Most frozen steps keep the faces: not the first after the flow, whose boundary values change, nor step kWriteAt.
  if (!afresh && g_kept < 10) Fail("too few step starts kept the face velocities", 0);
  // Lines whose elimination coefficients were kept: four side by side along z
  // in the box, whose z lines go in blocks; in the canyon also lines between
  // buildings, solved in pairs or alone (flag bits above the first).
  const int keptAxis = c.canyon ? kAxisX : kAxisZ;
  long four = 0, fewer = 0;
  for (int g = 0; g < (LineCount(m, keptAxis) + 3) / 4; ++g) {
    four += m.elimination[keptAxis].groupsKept[g] & 1;
    fewer += (m.elimination[keptAxis].groupsKept[g] & ~1) != 0;
  }
  if (!afresh && (four == 0 || (c.canyon && fewer == 0))) Fail("no lines kept their elimination coefficients", 0);
  const std::vector<char> state = StateBytes(m);
  WriteFile(out, std::string(state.begin(), state.end()));
  std::exit(0);
}

class FrozenFlow : public ::testing::TestWithParam<Case> {};

TEST_P(FrozenFlow, KeptFaceVelocitiesAndSnapshotsGiveTheBytesOfARunThatMakesThemAfresh) {
  // The parent runs no OpenMP loop: each child may be forked and start its own threads.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Case& c = GetParam();
  TempDir kept, afresh;
  EXPECT_EXIT(RunExperiment(c, false, kept.path, kept.File("state")), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(RunExperiment(c, true, afresh.path, afresh.File("state")), ::testing::ExitedWithCode(0), "");
  const std::string a = ReadFile(kept.File("state")), b = ReadFile(afresh.File("state"));
  ASSERT_GT(a.size(), 0u);
  EXPECT_TRUE(a == b) << "the final states differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, FrozenFlow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
