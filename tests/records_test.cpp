// End-to-end: what a run records — HistoryFile and checkpoint layouts, the
// save schedule, the stop file, restart, and nothing lost when a run is
// halted or killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

#include "test_support.h"

namespace {

int32_t Int32At(const std::string& bytes, size_t offset) {
  int32_t v = 0;
  if (bytes.size() >= offset + 4) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// NX = 300 does not fit the header's size byte; a thin box (one line of fluid
// inside its shell) is enough to show what the byte keeps.
TEST(Records, HistoryHeaderKeepsTheLowBytesOfTheSizesAndFramesHaveFieldSize) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 300, 3, 3, 1, 1, 1);
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  const long n = 300L * 3 * 3;
  for (const char* f : {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.d0"}) {
    SCOPED_TRACE(f);
    const std::string b = ReadFile(dir.File(f));
    ASSERT_EQ((long)b.size(), 8 + 4 * n);
    EXPECT_EQ((unsigned char)b[0], 2);
    EXPECT_EQ((unsigned char)b[1], 44);  // 300 mod 256
    EXPECT_EQ((unsigned char)b[2], 3);
    EXPECT_EQ((unsigned char)b[3], 3);
    EXPECT_EQ(Int32At(b, 4), 1);
  }
  EXPECT_EQ(FileSize(dir.File("exp.v")), 8 + 12 * n);
}

TEST(Records, FiveIterationsWithIntervalTwoSaveTwiceAndLeaveNoCheckpoint) {
  struct Case {
    int saveAll;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {1, {"exp.sav.4", "exp.sav.5"}, {"exp.sav"}},
      {0, {"exp.sav.5"}, {"exp.sav", "exp.sav.4", "exp.sav.2"}},
  };
  const long n = 6L * 5 * 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saveAll);
    TempDir dir;
    WriteBoxExperiment(dir.path, 6, 5, 4, 5, 2);
    WriteFile(dir.File("exp.cfg"), SetKey(ReadFile(dir.File("exp.cfg")), "TAU", "0.1\nSaveAllHistory=" +
                                                                                   std::to_string(c.saveAll)));
    ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
    const std::string e = ReadFile(dir.File("exp.e"));
    EXPECT_EQ((long)e.size(), 8 + 2 * 4 * n);
    EXPECT_EQ(Int32At(e, 4), 2);
    for (const std::string& f : c.present) EXPECT_TRUE(FileExists(dir.File(f))) << f;
    for (const std::string& f : c.absent) EXPECT_FALSE(FileExists(dir.File(f))) << f;
    // The last numbered checkpoint holds the state of iteration 4.
    const std::string last = ReadFile(dir.File("exp.sav.5"));
    EXPECT_EQ(Int32At(last, 8), 4);
    EXPECT_EQ((long)last.size(), 12 + 4 * n * 8 + 8);  // no special cells in a plain box
  }
}

TEST(Records, StopFileAtStartUpHaltsAfterTheFirstIterationWithACheckpoint) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 6, 5, 4, 10, 4);
  WriteFile(dir.File("stop"), "");
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  EXPECT_FALSE(FileExists(dir.File("stop")));
  const std::string sav = ReadFile(dir.File("exp.sav"));
  EXPECT_EQ(Int32At(sav, 0), 10);
  EXPECT_EQ(Int32At(sav, 4), 4);
  EXPECT_EQ(Int32At(sav, 8), 1);
  EXPECT_NE(ReadRunLog(dir.path).find("Stop - file detected : Experiment halted\n"), std::string::npos);
}

// A box with one solid cell in its middle: that cell touches fluid on six
// sides and is a special cell.
void WriteBoxWithPillar(const std::string& dir, int nsubst) {
  WriteBoxExperiment(dir, 7, 7, 7, 10, 2, nsubst);
  std::string map = ReadFile(dir + "/exp.map");
  // block b = 3 (z = 3), line l = 3 (y = 3), character 3: offset b*(7*8+1) + l*8 + 3
  map[3 * (7 * 8 + 1) + 3 * 8 + 3] = '1';
  WriteFile(dir + "/exp.map", map);
}

TEST(Records, CheckpointCarriesTheSpecialValuePlanes) {
  TempDir dir;
  WriteBoxWithPillar(dir.path, 1);
  WriteFile(dir.File("stop"), "");
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  const long n = 7L * 7 * 7;
  const long specialBytes = (1 + 8) * 1 * 4;
  EXPECT_EQ(FileSize(dir.File("exp.sav")), 12 + 4 * n * 9 + 6 * specialBytes + 8);
}

TEST(Records, CheckpointOfAnotherConfigurationEndsWithCode30) {
  TempDir dir;
  WriteBoxWithPillar(dir.path, 1);
  WriteFile(dir.File("stop"), "");
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  ASSERT_TRUE(FileExists(dir.File("exp.sav")));
  const std::string saved = ReadFile(dir.File("exp.sav"));
  struct Case {
    const char* name;
    int nx;
    int nsubst;
  };
  for (const Case c : {Case{"one more substance", 7, 2}, Case{"wider grid", 9, 1}}) {
    SCOPED_TRACE(c.name);
    TempDir other;
    WriteBoxExperiment(other.path, c.nx, 7, 7, 10, 2, c.nsubst);
    WriteFile(other.File("exp.sav"), saved);
    const RunResult r = RunAirbox(other.path);
    EXPECT_EQ(r.exitCode, (unsigned char)-30);
    EXPECT_EQ(r.output, "exit(-30)\n");
    EXPECT_NE(ReadRunLog(other.path).find("Can't read special boundary values from experiment file\n"),
              std::string::npos);
  }
}

// The IterationCount of the checkpoint, or -1 when there is none.
int CheckpointIteration(const TempDir& dir) {
  const std::string sav = ReadFile(dir.File("exp.sav"));
  return sav.size() >= 12 ? Int32At(sav, 8) : -1;
}

const char* const kHistories[] = {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.v", "exp.d0"};


// The run of `dir` to its end; false when it did not end normally.
bool RunToTheEnd(const TempDir& dir) { return RunAirbox(dir.path, {"OMP_NUM_THREADS=2"}).exitCode == 1; }

void ExpectSameHistories(const TempDir& a, const TempDir& b, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string x = ReadFile(a.File(name)), y = ReadFile(b.File(name));
    EXPECT_GT(x.size(), 8u);
    EXPECT_TRUE(x == y) << "histories differ";
  }
}

// A tiny warm box whose line sweeps depend on their order; `keys` holds
// "key=value" lines that replace the configuration's own.
void WriteTinyWarmBox(const std::string& dir, int total, int interval, const std::vector<std::string>& keys) {
  WriteBoxExperiment(dir, 6, 5, 4, total, interval, 1);
  HeatFloor(dir, 6, 5, 4, "30");
  std::string config = ReadFile(dir + "/exp.cfg");
  for (const std::string& line : keys) {
    const size_t eq = line.find('=');
    config = SetKey(config, line.substr(0, eq), line.substr(eq + 1));
  }
  WriteFile(dir + "/exp.cfg", config);
}

struct ContinuationCase {
  const char* name;
  std::vector<std::string> keys;  // configuration values set
  bool dropRecord;     // the continuation record file is removed before each continuation
  const char* logged;  // a RunLog text the uninterrupted run must show ("" none)
};

// Halted after every one of the first seven iterations (a stop file present at
// start-up halts after one iteration), so continuations start at odd and at
// even counts, at and between saves; then run to the end. Every history must
// equal the uninterrupted run's byte for byte.
TEST(Records, ContinuationsFromOddAndEvenIterationsReproduceTheUninterruptedRun) {
  const ContinuationCase cases[] = {
      {"plain steps", {}, false, ""},
      {"step-size control", {"CheckTau=1", "Period=3", "Eps=0.5"}, false, "ATTENTION : New TAU = "},
      {"step-size control refusing growth", {"CheckTau=1", "Period=2", "Eps=0.9", "DecreaseOnly=1"}, false, ""},
      {"fast sub-steps and a frozen flow, no record",
       {"TAU=0.1\nFastTAU=0.05\nTimeN=2\nTimeIters=3 5\nTimeTAUk=0 0\nTimeStopBase=0 1"}, true, ""},
  };
  const int total = 12, interval = 3;
  for (const ContinuationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir whole, parted;
    WriteTinyWarmBox(whole.path, total, interval, c.keys);
    WriteTinyWarmBox(parted.path, total, interval, c.keys);
    ASSERT_TRUE(RunToTheEnd(whole));
    if (c.logged[0] != '\0') {
      EXPECT_NE(ReadRunLog(whole.path).find(c.logged), std::string::npos);
    }
    for (int halt = 1; halt <= 7; ++halt) {
      if (c.dropRecord) std::remove(parted.File("exp.cont").c_str());
      WriteFile(parted.File("stop"), "");
      ASSERT_TRUE(RunToTheEnd(parted));
      ASSERT_EQ(CheckpointIteration(parted), halt);
    }
    if (c.dropRecord) std::remove(parted.File("exp.cont").c_str());
    ASSERT_TRUE(RunToTheEnd(parted));
    ExpectSameHistories(whole, parted, {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.v", "exp.d0"});
  }
}

TEST(Records, KilledAtRandomMomentsTheExperimentEndsWithTheSameHistory) {
  // Interval 3: the checkpoints a killed run leaves are at odd and even iterations.
  const int total = 90, interval = 3;
  TempDir reference;
  WriteWarmBox(reference.path, total, interval, 8, 8, 8);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunToTheEnd(reference));
  const long wholeRunUs =
      (long)std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();

  TempDir dir;
  WriteWarmBox(dir.path, total, interval, 8, 8, 8);
  std::mt19937 random(12345);
  // Delays up to a twentieth of the whole run, however fast the program and the
  // machine are: a run killed after a save then moves the experiment on by a
  // few iterations, and most of the planned kills land before the end.
  std::uniform_int_distribution<int> delayUs(0, (int)std::max(2000L, wholeRunUs / 20));
  const long n = 8L * 8 * 8;
  const int runs = 16;
  int killsAfterASave = 0, killsAtRandom = 0;
  bool completed = false;
  // Every other run is killed a random moment after it has saved at least
  // once (during iterations, frames and checkpoints); the others at a random
  // moment from their start (start-up included). Each continues from what the
  // previous one left; then one run to the end.
  for (int run = 0; run < runs && !completed; ++run) {
    const bool afterASave = run % 2 == 0;
    const int before = CheckpointIteration(dir);
    const int pid = StartAirbox(dir.path, {"OMP_NUM_THREADS=2"});
    int status = 0;
    bool exited = false;
    while (afterASave && !exited && CheckpointIteration(dir) <= before) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++(afterASave ? killsAfterASave : killsAtRandom);
    } else {
      completed = WIFEXITED(status) && WEXITSTATUS(status) == 1;
      ASSERT_TRUE(completed) << "a run ended with status " << status;
    }
    // The folder always holds one complete checkpoint of a save iteration, or none.
    const int it = CheckpointIteration(dir);
    if (!completed && it >= 0) {
      EXPECT_EQ(it % interval, 0);
      EXPECT_EQ(FileSize(dir.File("exp.sav")), 12 + 4 * n * 9 + 8);
    }
  }
  // A run killed after a save moves the experiment on by a few iterations at
  // most, so that most of the planned kills land before the end.
  EXPECT_GE(killsAfterASave, 4);
  EXPECT_GE(killsAtRandom, 4);
  if (!completed) {
    ASSERT_TRUE(RunToTheEnd(dir));
  }
  for (const char* name : kHistories) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(dir.File(name)) == ReadFile(reference.File(name)));
  }
}

}  // namespace
