// Experiment checkpoint: the layout, the sequence of kept and replaced files,
// failures that must leave the previous checkpoint alone, and the restore.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flow/field_table.h"
#include "model/support.h"
#include "output/checkpoint.h"
#include "test_support.h"

namespace {

// An exit status keeps only its low 8 bits, so a run ended with -30 is seen by the parent process
// as 256 - 30 = 226.
constexpr int kBadCheckpointExit = (unsigned char)-30;

// A 2x2x1 grid with `substances` substance arrays and `specialCells` special
// cells; every live value is distinct so that misplaced arrays show.
struct Experiment {
  // m points into storage, substList and planes, which are therefore sized once in the constructor
  // and not resized later. A copied Experiment would still point at the arrays of its source.
  ModelState m;
  std::vector<float> storage;
  std::vector<float*> substList;
  std::vector<uint8_t> planes[6];

  // The defaults give N = 4 cells. With 1 substance and 1 special cell a checkpoint takes 12 + 4 *
  // 4 * 9 + 6 * 36 + 8 = 380 bytes, the size many tests below rely on.
  Experiment(const std::string& folder, int substances, int specialCells, int nx = 2, int ny = 2, int nz = 1) {
    m.NX = nx;
    m.NY = ny;
    m.NZ = nz;
    // The cast comes first so that the whole product is computed in 64 bits.
    m.N = (long long)nx * ny * nz;
    m.NSubst = substances;
    m.CheckpointPath = folder + "/exp.sav";
    const size_t n = (size_t)m.N;
    // One block holds the field rows and then the substances, each of n floats, which is also
    // their order in the checkpoint. Expected() can therefore append it in a single piece.
    storage.resize(n * (kFieldCount + substances));
    for (int r = 0; r < kFieldCount; ++r) m.live.field[r] = &storage[n * r];
    for (int s = 0; s < substances; ++s) substList.push_back(&storage[n * (kFieldCount + s)]);
    m.live.subst = substances > 0 ? substList.data() : nullptr;
    // Bytes per plane: one float for each of the 8 fields and each substance, per special cell. 2
    // substances and 3 cells give 10 * 3 * 4 = 120.
    m.live.specialBytes = (size_t)(substances + 8) * specialCells * 4;
    for (int d = 0; d < 6; ++d) {
      // The extra byte keeps the vector non-empty when there are no special cells. Fill() leaves
      // it at zero, so comparing whole planes of two experiments stays valid.
      planes[d].resize(m.live.specialBytes + 1);
      m.live.special[d] = reinterpret_cast<float*>(planes[d].data());
    }
    Fill(0.0f);
  }

  // Values offset by `base`; the special planes hold bytes that depend on it too.
  void Fill(float base) {
    // Steps of 0.25 are exact in float for the small bases used here, so the tests can compare for
    // equality without a tolerance.
    for (size_t i = 0; i < storage.size(); ++i) storage[i] = base + 0.25f * (float)i;
    for (int d = 0; d < 6; ++d)
      for (size_t b = 0; b < m.live.specialBytes; ++b) planes[d][b] = (uint8_t)((int)base + 10 * d + (int)b);
  }

  // The checkpoint bytes of the current state, assembled in layout order.
  std::string Expected(uint32_t total, uint32_t interval, uint32_t count) const {
    // Reads the arrays as they are now, so it must be called before the next Fill() if it is to
    // describe the state just saved. It shares no code with WriteCheckpoint, which makes it an
    // independent reference for both saving and restoring.
    std::string s;
    auto put = [&s](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    put(&total, 4);
    put(&interval, 4);
    put(&count, 4);
    put(storage.data(), storage.size() * 4);  // fields e..vz, then substances
    if (m.live.specialBytes != 0)
      for (int d = 0; d < 6; ++d) put(planes[d].data(), m.live.specialBytes);
    put(&m.ModelTime, 8);
    return s;
  }
};

// Routes the RunLog into a file for one test.
struct LogCapture {
  // Declare it after the TempDir: destruction runs in reverse, so the log is closed before the
  // folder object goes. The log lies in that folder, which is why the expected listings contain
  // run.log.
  std::string path;
  explicit LogCapture(const TempDir& dir) : path(dir.File("run.log")) { SetRunLog(std::fopen(path.c_str(), "w")); }
  ~LogCapture() { CloseRunLog(); }
  // Reads the file while the log is still open, so the comparisons hold only if each message has
  // already reached the file.
  std::string Text() const { return ReadFile(path); }
};

// The iteration count is the third 4-byte counter, at offset 8. Fewer than 12 bytes give 0, which
// no test saves as an iteration, so a truncated file fails the comparison.
uint32_t IterationOf(const std::string& checkpointBytes) {
  uint32_t count = 0;
  if (checkpointBytes.size() >= 12) std::memcpy(&count, checkpointBytes.data() + 8, 4);
  return count;
}

// Applied to both the listing and the expected names, so that the order in which the folder is
// read does not matter.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The parameter is the number of special cells.
class CheckpointLayout : public ::testing::TestWithParam<int> {};

TEST_P(CheckpointLayout, CountersArraysPlanesAndTimeInOrder) {
  TempDir dir;
  LogCapture log(dir);
  const int specialCells = GetParam();
  Experiment x(dir.path, 2, specialCells);
  x.m.ModelTime = 12.5;
  WriteCheckpoint(x.m, 100, 10, 20, 1);
  const std::string bytes = ReadFile(x.m.CheckpointPath);
  EXPECT_EQ(bytes, x.Expected(100, 10, 20));
  // N = 4, two substances, six planes of (2 + 8) * cells * 4 bytes.
  EXPECT_EQ((long)bytes.size(), 12 + 4 * 4 * (8 + 2) + 6 * 40 * specialCells + 8);
  EXPECT_EQ(log.Text(), "Experiment saved\n");
  // Keep-old is on, yet no exp.sav.20 appears, because there was no earlier checkpoint to keep.
  // The temporary file must be gone too.
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "run.log"}));
}

// The expected sizes are 180, 420 and 900 bytes; with 0 the planes are absent altogether.
INSTANTIATE_TEST_SUITE_P(SpecialCells, CheckpointLayout, ::testing::Values(0, 1, 3));

TEST(CheckpointSequence, KeepOldLeavesEachSupersededCheckpointNumbered) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  for (uint32_t it : {10u, 20u, 30u}) {
    // A different state for every save, so the byte comparison below can match only the save of
    // iteration 30.
    x.Fill((float)it);
    WriteCheckpoint(x.m, 50, 10, it, 1);
  }
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "exp.sav.20", "exp.sav.30", "run.log"}));
  EXPECT_EQ(ReadFile(dir.File("exp.sav")), x.Expected(50, 10, 30));
  EXPECT_EQ(IterationOf(ReadFile(dir.File("exp.sav.20"))), 10u);  // replaced at 20, holds the save of 10
  EXPECT_EQ(IterationOf(ReadFile(dir.File("exp.sav.30"))), 20u);
}

TEST(CheckpointSequence, WithoutKeepOldOnlyTheCurrentCheckpointExists) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  for (uint32_t it : {10u, 20u, 30u}) WriteCheckpoint(x.m, 50, 10, it, 0);
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "run.log"}));
  EXPECT_EQ(IterationOf(ReadFile(dir.File("exp.sav"))), 30u);
}

TEST(CheckpointSequence, CompletedExperimentLeavesNoCheckpoint) {
  // The loop varies keep-old of the first save, which must make no difference as nothing is there
  // to supersede. The flag of the completing save decides what remains.
  for (int keepOld : {1, 0}) {
    TempDir dir;
    LogCapture log(dir);
    Experiment x(dir.path, 0, 0);
    WriteCheckpoint(x.m, 5, 2, 4, keepOld);
    // Count equals total (5 of 5), so nothing is left to continue: the save of 4 is moved to
    // exp.sav.5, no new exp.sav is written and no second "Experiment saved" is logged.
    WriteCheckpoint(x.m, 5, 2, 5, 1);  // the final one, at IterationTotal
    EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav.5", "run.log"})) << keepOld;
    EXPECT_EQ(IterationOf(ReadFile(dir.File("exp.sav.5"))), 4u);
    EXPECT_EQ(log.Text(), "Experiment saved\n");

    // Without keep-old the last checkpoint is simply removed.
    TempDir dir2;
    // The log still goes to the first folder, so this one can be checked for being completely
    // empty.
    Experiment y(dir2.path, 0, 0);
    WriteCheckpoint(y.m, 5, 2, 4, keepOld);
    WriteCheckpoint(y.m, 5, 2, 5, 0);
    EXPECT_TRUE(ListDir(dir2.path).empty());
  }
}

TEST(CheckpointSequence, HaltAtASaveIterationRewritesTheCheckpoint) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  x.Fill(30);
  WriteCheckpoint(x.m, 100, 10, 30, 1);
  x.Fill(40);
  WriteCheckpoint(x.m, 100, 10, 40, 1);  // the save of iteration 40
  // The same iteration is saved twice. Were exp.sav moved aside again, it would overwrite
  // exp.sav.40 and the state of iteration 30 would be lost; the last check below guards against
  // that.
  WriteCheckpoint(x.m, 100, 10, 40, 1);  // the final one after the halt at 40
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "exp.sav.40", "run.log"}));
  EXPECT_EQ(ReadFile(dir.File("exp.sav")), x.Expected(100, 10, 40));
  EXPECT_EQ(IterationOf(ReadFile(dir.File("exp.sav.40"))), 30u);
}

TEST(CheckpointSequence, LeftoverTemporaryOfAKilledRunIsReplaced) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  // Longer than the 380 bytes of the new checkpoint, so a temporary that was overwritten without
  // being truncated would leave a visible tail of x's.
  WriteFile(dir.File("exp.sav.tmp"), std::string(1000, 'x'));
  WriteCheckpoint(x.m, 100, 10, 10, 1);
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "run.log"}));
  EXPECT_EQ(ReadFile(dir.File("exp.sav")), x.Expected(100, 10, 10));
}

TEST(CheckpointSequence, CheckpointThatCannotBeCreatedKeepsThePreviousOne) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  WriteCheckpoint(x.m, 100, 10, 10, 1);
  const std::string previous = ReadFile(dir.File("exp.sav"));
  // A folder where the new checkpoint would be written makes its creation fail.
  ASSERT_EQ(mkdir(dir.File("exp.sav.tmp").c_str(), 0755), 0);
  // Changes the state, so that a checkpoint equal to the previous bytes proves the old file was
  // left alone and not rewritten.
  x.Fill(20);
  WriteCheckpoint(x.m, 100, 10, 20, 1);
  EXPECT_EQ(ReadFile(dir.File("exp.sav")), previous);
  // The old checkpoint may be moved aside only once the new one exists; a failed creation must not
  // rename it.
  EXPECT_FALSE(FileExists(dir.File("exp.sav.20")));
  EXPECT_EQ(log.Text(), "Experiment saved\nCan't create experiment file '" + x.m.CheckpointPath + "'\n");
}

TEST(CheckpointSequence, ClosesAndClearsTheRestartFile) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 0, 0);
  WriteCheckpoint(x.m, 100, 10, 10, 0);
  // Mode "r+b" needs an existing file, hence the save before it. This stands for a run that was
  // continued from exp.sav and still holds it open.
  x.m.RestartFile = std::fopen(x.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(x.m.RestartFile, nullptr);
  WriteCheckpoint(x.m, 100, 10, 20, 0);
  EXPECT_EQ(x.m.RestartFile, nullptr);
  EXPECT_EQ(IterationOf(ReadFile(x.m.CheckpointPath)), 20u);
}

// --- restore

TEST(CheckpointRestore, RestoresCountersStateAndTime) {
  TempDir dir;
  LogCapture log(dir);
  Experiment writer(dir.path, 2, 2);
  writer.Fill(7);
  writer.m.ModelTime = 12.5;
  // Written from Expected() and not by WriteCheckpoint, so an error made alike in saving and
  // restoring can't cancel out.
  WriteFile(writer.m.CheckpointPath, writer.Expected(100, 10, 25));

  // Starts from the Fill(0) state, which differs from the writer's, so the equalities below show
  // that the data really came from the file.
  Experiment reader(dir.path, 2, 2);
  FILE* f = std::fopen(reader.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ReadCheckpoint(reader.m, f);
  EXPECT_EQ(reader.m.IterationTotal, 100u);
  EXPECT_EQ(reader.m.SaveInterval, 10u);
  EXPECT_EQ(reader.m.IterationCount, 25u);
  // Both values follow from the counters: 25 iterations at an interval of 10 are 2 complete frames
  // (25 / 10) and 5 steps since the last save (25 % 10).
  EXPECT_EQ(reader.m.FrameCount, 2);
  EXPECT_EQ(reader.m.StepsSinceSave, 5);
  EXPECT_EQ(reader.m.ModelTime, 12.5);
  EXPECT_EQ(reader.storage, writer.storage);
  for (int d = 0; d < 6; ++d) EXPECT_EQ(reader.planes[d], writer.planes[d]) << d;
  // The handle stays open and is kept in the model for the next save to close. No save follows
  // here, so the test closes it.
  EXPECT_EQ(reader.m.RestartFile, f);
  EXPECT_EQ(log.Text(), "Experiment (100 : 10) continues\nTime = 12.500000\n");
  std::fclose(f);
}

TEST(CheckpointRestore, WithoutSpecialCellsReadsNoPlanes) {
  TempDir dir;
  LogCapture log(dir);
  Experiment writer(dir.path, 1, 0);
  writer.Fill(3);
  writer.m.ModelTime = 0.75;
  WriteFile(writer.m.CheckpointPath, writer.Expected(40, 4, 8));
  EXPECT_EQ(FileSize(writer.m.CheckpointPath), 12 + 4 * 4 * (8 + 1) + 8);

  Experiment reader(dir.path, 1, 0);
  FILE* f = std::fopen(reader.m.CheckpointPath.c_str(), "r+b");
  ReadCheckpoint(reader.m, f);
  EXPECT_EQ(reader.storage, writer.storage);
  EXPECT_EQ(reader.m.FrameCount, 2);
  EXPECT_EQ(reader.m.StepsSinceSave, 0);
  EXPECT_EQ(reader.m.ModelTime, 0.75);
  std::fclose(f);
}

// A checkpoint that does not fit the configuration ends the run before any
// array is read from it.
struct MisfitCase {
  // Becomes part of the test name, so it must be unique in the list and hold only letters, digits
  // and underscores.
  const char* what;
  int writtenSubstances, writtenSpecialCells, writtenNX;
  long trailingBytes;  // bytes added to (> 0) or cut from (< 0) the written file
};

class CheckpointMisfit : public ::testing::TestWithParam<MisfitCase> {};

TEST_P(CheckpointMisfit, EndsTheRunWithCodeMinus30) {
  const MisfitCase& c = GetParam();
  TempDir dir;
  LogCapture log(dir);
  Experiment writer(dir.path, c.writtenSubstances, c.writtenSpecialCells, c.writtenNX);
  std::string bytes = writer.Expected(100, 10, 20);
  if (c.trailingBytes >= 0)
    bytes += std::string((size_t)c.trailingBytes, '\0');
  else
    bytes.resize(bytes.size() - (size_t)(-c.trailingBytes));
  WriteFile(writer.m.CheckpointPath, bytes);

  Experiment reader(dir.path, 1, 1);  // configured with one substance and one special cell
  FILE* f = std::fopen(reader.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // The call runs in a child process, so this process keeps its reader and its open f. The child's
  // log lines land in the same run.log and are checked next.
  EXPECT_EXIT(ReadCheckpoint(reader.m, f), ::testing::ExitedWithCode(kBadCheckpointExit), "");
  EXPECT_EQ(log.Text(),
            "Experiment (100 : 10) continues\nCan't read special boundary values from experiment file\n");
  std::fclose(f);
}

// The reader expects 380 bytes and each case yields another size, for instance 164 without planes,
// 340 without the substance and 452 for the 3x2x1 grid. OnlyCounters cuts 368 bytes and leaves
// just the 12 of the counters.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointMisfit,
    ::testing::Values(MisfitCase{"OneByteLong", 1, 1, 2, 1}, MisfitCase{"OneByteShort", 1, 1, 2, -1},
                      MisfitCase{"ModelTimeMissing", 1, 1, 2, -8}, MisfitCase{"NoSpecialPlanes", 1, 0, 2, 0},
                      MisfitCase{"FewerSubstances", 0, 1, 2, 0}, MisfitCase{"MoreSubstances", 2, 1, 2, 0},
                      MisfitCase{"SmallerGrid", 1, 1, 1, 0}, MisfitCase{"LargerGrid", 1, 1, 3, 0},
                      MisfitCase{"OnlyCounters", 1, 1, 2, -(12 + 16 * 9 + 6 * 36 + 8 - 12)}),
    [](const ::testing::TestParamInfo<MisfitCase>& info) { return std::string(info.param.what); });

TEST(CheckpointRestore, SaveIntervalZeroCannotBeContinued) {
  TempDir dir;
  LogCapture log(dir);
  Experiment x(dir.path, 1, 1);
  // The file has the right size, so only the interval is at issue. The frame count and the steps
  // since the save come from dividing by it, which is impossible for 0.
  WriteFile(x.m.CheckpointPath, x.Expected(100, 0, 20));
  FILE* f = std::fopen(x.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EXIT(ReadCheckpoint(x.m, f), ::testing::ExitedWithCode(kBadCheckpointExit), "");
  EXPECT_EQ(log.Text(), "Experiment (100 : 0) continues\nExperiment file '" + x.m.CheckpointPath +
                            "' has SaveInterval 0 and can't be continued\n");
  std::fclose(f);
}

// Checkpoints that fit the configuration but cannot be continued: counters
// that never reach their end, values that are not finite.
struct RefusalCase {
  const char* what;
  uint32_t total, count;
  // Row times 4 cells plus the cell, with x running fastest. 6 * 4 + 3 is cell (1, 1, 0) of row 6,
  // and 8 * 4 + 2 is cell (0, 1, 0) of the first substance, which follows the 8 fields.
  long floatIndex;     // index into the checkpoint's floats after the counters (-1: none)
  int plane;           // special-value plane whose first entry is spoilt (-1: none)
  double modelTime;
  const char* reason;  // after "Experiment file '<path>' "
};

class CheckpointRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CheckpointRefusal, EndsTheRunWithCodeMinus30) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  LogCapture log(dir);
  Experiment writer(dir.path, 1, 1);
  writer.m.ModelTime = c.modelTime;
  if (c.floatIndex >= 0) writer.storage[(size_t)c.floatIndex] = std::nanf("");
  if (c.plane >= 0) {
    const float infinity = INFINITY;
    // The planes are byte vectors, so the float is copied in as 4 bytes and becomes entry 0 of the
    // plane.
    std::memcpy(writer.planes[c.plane].data(), &infinity, 4);
  }
  WriteFile(writer.m.CheckpointPath, writer.Expected(c.total, 10, c.count));

  Experiment reader(dir.path, 1, 1);
  // Some expected reasons name a field or a substance, so the reader gets its field table and a
  // substance name before the call.
  InitFieldTable(reader.m);
  std::strcpy(reader.m.Names[0], "NO2");
  FILE* f = std::fopen(reader.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EXIT(ReadCheckpoint(reader.m, f), ::testing::ExitedWithCode(kBadCheckpointExit), "");
  EXPECT_EQ(log.Text(), "Experiment (" + std::to_string(c.total) + " : 10) continues\nExperiment file '" +
                            reader.m.CheckpointPath + "' " + c.reason + "\n");
  std::fclose(f);
}

// Equality already counts as finished (100 of 100). The count 4000000000 exceeds the signed 32-bit
// range, so treating it as signed would let it pass as negative or print it wrongly.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointRefusal,
    ::testing::Values(
        RefusalCase{"CountAtTotal", 100, 100, -1, -1, 1.0,
                    "holds IterationCount 100 at or past its IterationTotal 100 and can't be continued"},
        RefusalCase{"CountPastTotal", 10, 4000000000u, -1, -1, 1.0,
                    "holds IterationCount 4000000000 at or past its IterationTotal 10 and can't be continued"},
        RefusalCase{"NaNInVy", 100, 20, 6 * 4 + 3, -1, 1.0, "holds a non-finite value in field vy at cell (1, 1, 0)"},
        RefusalCase{"NaNInSubstance", 100, 20, 8 * 4 + 2, -1, 1.0,
                    "holds a non-finite value in substance NO2 at cell (0, 1, 0)"},
        RefusalCase{"InfinityInAPlane", 100, 20, -1, 4, 1.0, "holds a non-finite value in special-value plane 4 entry 0"},
        RefusalCase{"InfiniteModelTime", 100, 20, -1, -1, INFINITY, "holds a non-finite ModelTime"},
        RefusalCase{"NaNModelTime", 100, 20, -1, -1, NAN, "holds a non-finite ModelTime"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.what); });

TEST(CheckpointRestore, WrittenCheckpointRestoresTheSameState) {
  TempDir dir;
  LogCapture log(dir);
  Experiment writer(dir.path, 3, 2);
  // The negative base covers values below zero; the plane bytes wrap, the first one being 256 - 5
  // = 251.
  writer.Fill(-5);
  writer.m.ModelTime = 3600.25;
  WriteCheckpoint(writer.m, 1000, 50, 150, 1);

  Experiment reader(dir.path, 3, 2);
  FILE* f = std::fopen(reader.m.CheckpointPath.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ReadCheckpoint(reader.m, f);
  EXPECT_EQ(reader.storage, writer.storage);
  for (int d = 0; d < 6; ++d) EXPECT_EQ(reader.planes[d], writer.planes[d]) << d;
  EXPECT_EQ(reader.m.ModelTime, 3600.25);
  // 150 / 50 gives 3 frames with no remainder, so no steps have passed since the save.
  EXPECT_EQ(reader.m.FrameCount, 3);
  EXPECT_EQ(reader.m.StepsSinceSave, 0);
  // The restart file is closed by the next save, which then replaces the checkpoint.
  WriteCheckpoint(reader.m, 1000, 50, 200, 1);
  // The save has closed f, so this test must not call fclose on it again.
  EXPECT_EQ(reader.m.RestartFile, nullptr);
  EXPECT_EQ(Sorted(ListDir(dir.path)), Sorted({"exp.sav", "exp.sav.200", "run.log"}));
}

}  // namespace
