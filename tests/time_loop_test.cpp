// End-to-end: the time loop's schedule (new TAU and frozen flow at given
// iterations), its catch-up after a restart, and its progress messages.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace {

double ModelTimeOf(const std::string& checkpoint) {
  double t = -1;
  if (checkpoint.size() >= 8) std::memcpy(&t, checkpoint.data() + checkpoint.size() - 8, 8);
  return t;
}

std::string Frame(const std::string& history, long floats, int index) {
  return history.substr(8 + (size_t)index * floats * 4, (size_t)floats * 4);
}

// A warm-floored box with the schedule: after iteration 10 TAU doubles, after
// iteration 20 the flow fields are frozen.
void WriteScheduledBox(const std::string& dir, int total, int interval) {
  WriteBoxExperiment(dir, 8, 6, 6, total, interval, 1);
  HeatFloor(dir, 8, 6, 6, "30");
  std::string config = ReadFile(dir + "/exp.cfg");
  config = SetKey(config, "TAU", "0.1\nTimeN=2\nTimeIters=10 20\nTimeTAUk=2 0\nTimeStopBase=1 0");
  WriteFile(dir + "/exp.cfg", config);
}

TEST(TimeLoop, ScheduleChangesTauAndFreezesTheFlow) {
  TempDir dir;
  WriteScheduledBox(dir.path, 30, 5);
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  // Numbered checkpoint "exp.sav.N" holds the state of the save before N.
  struct Saved {
    const char* file;
    double time;
  };
  const Saved saved[] = {{"exp.sav.10", 0.5}, {"exp.sav.15", 1.0}, {"exp.sav.20", 2.0}, {"exp.sav.25", 3.0},
                         {"exp.sav.30", 4.0}};
  for (const Saved& s : saved) EXPECT_NEAR(ModelTimeOf(ReadFile(dir.File(s.file))), s.time, 1e-12) << s.file;
  // From iteration 20 on the flow fields keep their values; the substance still moves.
  const long n = 8L * 6 * 6;
  const std::string e = ReadFile(dir.File("exp.e"));
  const std::string d = ReadFile(dir.File("exp.d0"));
  ASSERT_EQ((long)e.size(), 8 + 6 * 4 * n);
  EXPECT_TRUE(Frame(e, n, 3) == Frame(e, n, 4));  // iterations 20 and 25
  EXPECT_TRUE(Frame(e, n, 4) == Frame(e, n, 5));  // 25 and 30
  EXPECT_FALSE(Frame(e, n, 2) == Frame(e, n, 3)); // 15 and 20: still moving
}

TEST(TimeLoop, RestartCatchesUpTheScheduleItPassed) {
  // A run halted after 22 iterations and continued ends like one run of 30.
  TempDir whole, parted;
  WriteScheduledBox(whole.path, 30, 2);
  WriteScheduledBox(parted.path, 30, 2);
  ASSERT_EQ(RunAirbox(whole.path).exitCode, 1);
  // The stop file at start-up halts after one iteration: 22 halts, each
  // continuing from the checkpoint of the last.
  for (int i = 0; i < 22; ++i) {
    WriteFile(parted.File("stop"), "");
    ASSERT_EQ(RunAirbox(parted.path).exitCode, 1);
  }
  ASSERT_EQ(RunAirbox(parted.path).exitCode, 1);
  const std::string a = ReadFile(whole.File("exp.sav.30"));
  const std::string b = ReadFile(parted.File("exp.sav.30"));
  // The model time follows the schedule across every restart: 10*0.1 + 18*0.2.
  EXPECT_NEAR(ModelTimeOf(b), 4.6, 1e-9);
  EXPECT_NEAR(ModelTimeOf(a), ModelTimeOf(b), 1e-9);
  // Frozen from iteration 20: the flow frames after it are the same in both.
  const long n = 8L * 6 * 6;
  EXPECT_TRUE(Frame(ReadFile(whole.File("exp.e")), n, 14) == Frame(ReadFile(whole.File("exp.e")), n, 10));
  EXPECT_TRUE(Frame(ReadFile(parted.File("exp.e")), n, 14) == Frame(ReadFile(parted.File("exp.e")), n, 10));
}

TEST(TimeLoop, ProgressMessageEveryHundredIterationsOfTheWholeExperiment) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 5, 5, 5, 250, 150);
  WriteFile(dir.File("stop"), "");
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);  // halted after iteration 1
  const RunResult r = RunAirbox(dir.path);     // continues to 250
  ASSERT_EQ(r.exitCode, 1);
  const std::string log = ReadRunLog(dir.path);
  // The continued run's RunLog: counts from the start of the experiment.
  EXPECT_NE(log.find("Experiment (250 : 150) continues\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Iteration number 100 passed\nExperiment saved\nIteration number 200 passed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Iteration number 250"), std::string::npos);
}

}  // namespace
