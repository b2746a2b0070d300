// End-to-end: whole experiments of flow, turbulence, heat and substances run
// with the real program — finite results, identical bytes for every thread
// count, and a fluid at rest that stays at rest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>

#include "test_support.h"

namespace {

// Copies the shipped street-canyon example into dir with the given pointer file.
void CopyCanyon(const TempDir& dir, const std::string& pointer) {
  const std::string cmd = std::string("cp ") + AIRBOX_EXAMPLES + "/street_canyon/* '" + dir.path + "'/";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WriteFile(dir.File("tolvar.mvs"), pointer);
}

// Every float of every frame of a HistoryFile.
std::vector<float> Frames(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<float> v;
  if (bytes.size() < 8) return v;
  v.resize((bytes.size() - 8) / 4);
  std::memcpy(v.data(), bytes.data() + 8, v.size() * 4);
  return v;
}

const char* const kCanyonHistories[] = {"canyon.e", "canyon.k", "canyon.nu", "canyon.p", "canyon.t",
                                        "canyon.v", "canyon.d0", "canyon.d1", "canyon.d2", "canyon.d3"};

TEST(FlowRun, StreetCanyonRunsFiftyIterationsWithFiniteFields) {
  TempDir dir;
  CopyCanyon(dir, "canyon.cfg 50 10\n");
  const RunResult r = RunAirbox(dir.path);
  ASSERT_EQ(r.exitCode, 1) << r.output << ReadRunLog(dir.path);
  const long n = 40L * 6 * 16;
  for (const char* name : kCanyonHistories) {
    SCOPED_TRACE(name);
    const std::vector<float> v = Frames(dir.File(name));
    const long frameFloats = std::string(name) == "canyon.v" ? 3 * n : n;
    ASSERT_EQ((long)v.size(), 5 * frameFloats);
    long bad = 0;
    for (float x : v) bad += std::isfinite(x) ? 0 : 1;
    EXPECT_EQ(bad, 0);
  }
  // The flow has moved: the last frame's vx is not zero inside the domain.
  const std::vector<float> v = Frames(dir.File("canyon.v"));
  const float* vx = v.data() + 4 * 3 * n;
  double sum = 0;
  for (long i = 0; i < n; ++i)
    if (std::fabs(vx[i]) < 1e20f) sum += std::fabs(vx[i]);
  EXPECT_GT(sum, 1.0);
}

TEST(FlowRun, SameBytesWithOneThreadAndWithAllCores) {
  TempDir one, all;
  CopyCanyon(one, "canyon.cfg 20 10\n");
  CopyCanyon(all, "canyon.cfg 20 10\n");
  ASSERT_EQ(RunAirbox(one.path, {"OMP_NUM_THREADS=1"}).exitCode, 1);
  ASSERT_EQ(RunAirbox(all.path).exitCode, 1);
  for (const char* name : kCanyonHistories) {
    SCOPED_TRACE(name);
    const std::string a = ReadFile(one.File(name));
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == ReadFile(all.File(name)));
  }
}

TEST(FlowRun, FluidAtRestAtReferenceTemperatureStaysAtRest) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 8, 7, 6, 10, 10);
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  const std::vector<float> v = Frames(dir.File("exp.v"));
  const std::vector<float> p = Frames(dir.File("exp.p"));
  ASSERT_EQ(v.size(), 3u * 8 * 7 * 6);
  for (float x : v) ASSERT_EQ(x, 0.0f);
  for (float x : p) ASSERT_EQ(x, 0.0f);
}

}  // namespace

namespace {

// A box with a heated floor, so that the flow moves.
void WriteWarmBox(const std::string& dir, int total, int interval) {
  WriteBoxExperiment(dir, 24, 16, 16, total, interval, 1);
  HeatFloor(dir, 24, 16, 16, "30");
}

TEST(FlowRun, StepControlAdaptsTheStepAndReportsIt) {
  TempDir dir;
  WriteWarmBox(dir.path, 12, 4);
  std::string config = ReadFile(dir.File("exp.cfg"));
  config = SetKey(config, "CheckTau", "1");
  config = SetKey(config, "Period", "3");
  config = SetKey(config, "Eps", "0.5");
  WriteFile(dir.File("exp.cfg"), config);
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  const std::string log = ReadRunLog(dir.path);
  EXPECT_NE(log.find("ATTENTION : New TAU = "), std::string::npos) << log;
  EXPECT_EQ(FileSize(dir.File("exp.t")), 8 + 3 * 4L * 24 * 16 * 16);
}

TEST(FlowRun, ProgressLineOnlyWhenStandardErrorIsATerminal) {
  TempDir dir;
  WriteWarmBox(dir.path, 40, 40);
  // Standard output to a file, standard error to the pseudo-terminal of script(1).
  const std::string cmd = "cd '" + dir.path + "' && script -qec '" AIRBOX_BINARY
                          " > stdout.txt' /dev/null > terminal.txt 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 1);  // script -e passes on the run's normal end
  EXPECT_EQ(ReadFile(dir.File("stdout.txt")), "");
  const std::string terminal = ReadFile(dir.File("terminal.txt"));
  EXPECT_NE(terminal.find("iteration "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" of 40"), std::string::npos);
  EXPECT_NE(terminal.rfind("\r\033[K"), std::string::npos);  // cleared at the end

  // Without a terminal nothing is written to standard error.
  TempDir quiet;
  WriteWarmBox(quiet.path, 40, 40);
  const std::string plain = "cd '" + quiet.path + "' && " AIRBOX_BINARY " > stdout.txt 2> stderr.txt";
  const int plainStatus = std::system(plain.c_str());
  ASSERT_TRUE(WIFEXITED(plainStatus));
  ASSERT_EQ(WEXITSTATUS(plainStatus), 1);
  EXPECT_EQ(ReadFile(quiet.File("stderr.txt")), "");
  EXPECT_EQ(ReadFile(quiet.File("stdout.txt")), "");
}

}  // namespace

namespace {

// A grid large enough to run on every core: a heated floor, an obstacle with
// corner cells, two reacting substances of which one settles.
void WriteBusyBox(const std::string& dir) {
  const int nx = 40, ny = 20, nz = 24;
  WriteBoxExperiment(dir, nx, ny, nz, 12, 4, 2);
  HeatFloor(dir, nx, ny, nz, "32");
  std::string map = ReadFile(dir + "/exp.map");
  const size_t block = (size_t)(nx + 1) * ny + 1;
  for (int b = nz - 8; b < nz - 1; ++b)      // z = 1..7
    for (int l = 6; l < 12; ++l)             // six rows
      for (int x = 15; x < 22; ++x) map[b * block + (size_t)l * (nx + 1) + x] = '1';
  WriteFile(dir + "/exp.map", map);
  std::string config = ReadFile(dir + "/exp.cfg");
  config = SetKey(config, "Uw", "0 0.01");
  config = SetKey(config, "NReact", "2");
  config = SetKey(config, "EA", "0 0");
  config = SetKey(config, "A", "-1 -1.3");
  config = SetKey(config, "Tn", "0 0");
  config = SetKey(config, "Reaction", "S0->S1\nReaction=S1->S0");
  WriteFile(dir + "/exp.cfg", config);
}

TEST(FlowRun, SameBytesWithOneThreadAndSixteenOnALargerGrid) {
  TempDir one, many;
  WriteBusyBox(one.path);
  WriteBusyBox(many.path);
  ASSERT_EQ(RunAirbox(one.path, {"OMP_NUM_THREADS=1"}).exitCode, 1) << ReadRunLog(one.path);
  ASSERT_EQ(RunAirbox(many.path, {"OMP_NUM_THREADS=16"}).exitCode, 1);
  for (const char* name : {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.v", "exp.d0", "exp.d1"}) {
    SCOPED_TRACE(name);
    const std::string a = ReadFile(one.File(name));
    ASSERT_EQ((long)a.size() > 8, true);
    EXPECT_TRUE(a == ReadFile(many.File(name)));
  }
}

}  // namespace
