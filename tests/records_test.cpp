// End-to-end: what a run records — HistoryFile and checkpoint layouts, the
// save schedule, the stop file, restart, and nothing lost when a run is
// halted or killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
  WriteBoxExperiment(dir.path, 300, 4, 3, 1, 1, 1);
  ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
  const long n = 300L * 4 * 3;
  for (const char* f : {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.d0"}) {
    SCOPED_TRACE(f);
    const std::string b = ReadFile(dir.File(f));
    ASSERT_EQ((long)b.size(), 8 + 4 * n);
    EXPECT_EQ((unsigned char)b[0], 2);
    EXPECT_EQ((unsigned char)b[1], 44);  // 300 mod 256
    EXPECT_EQ((unsigned char)b[2], 4);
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

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(Records, RunHaltedAtAnEvenIterationContinuesToTheSameBytes) {
  const int total = 40, interval = 2;
  TempDir reference;
  WriteWarmBox(reference.path, total, interval);
  ASSERT_EQ(RunAirbox(reference.path).exitCode, 1);

  // The sweep order alternates every iteration and is not part of the
  // checkpoint, so only a halt after an even number of iterations continues
  // exactly. The stop file is created a fraction of an iteration time after
  // a save (interval 2) has been seen; the fractions of the attempts cover one
  // iteration, so that one of them lands the halt on an even iteration.
  const double fractions[] = {1.5, 0.5, 1.0, 1.25, 0.75, 0.25, 1.75, 2.5};
  for (double fraction : fractions) {
    TempDir dir;
    WriteWarmBox(dir.path, total, interval);
    const int pid = StartAirbox(dir.path, {"OMP_NUM_THREADS=2"});
    int last = -1;
    double lastSeen = 0, iterationTime = 0;
    int status = 0;
    bool exited = false;
    while (!exited) {
      const int it = CheckpointIteration(dir);
      if (it != last && it > 0) {
        const double now = Now();
        if (last > 0) iterationTime = (now - lastSeen) / (it - last);
        last = it;
        lastSeen = now;
        if (iterationTime > 0 && it >= 6) {
          std::this_thread::sleep_for(std::chrono::duration<double>(fraction * iterationTime));
          WriteFile(dir.File("stop"), "");
          break;
        }
      }
      exited = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!exited) waitpid(pid, &status, 0);
    const int halted = CheckpointIteration(dir);
    if (halted < 0 || halted % 2 != 0 || halted >= total) continue;
    ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);  // continues to the end
    for (const char* name : kHistories) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadFile(dir.File(name)) == ReadFile(reference.File(name)));
    }
    return;
  }
  GTEST_SKIP() << "the halt never landed on an even iteration";
}

TEST(Records, KilledAtRandomMomentsTheExperimentEndsWithTheSameHistory) {
  const int total = 40, interval = 2;
  TempDir reference;
  WriteWarmBox(reference.path, total, interval);
  ASSERT_EQ(RunAirbox(reference.path).exitCode, 1);

  TempDir dir;
  WriteWarmBox(dir.path, total, interval);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayUs(1000, 400000);
  const long n = 24L * 16 * 16;
  bool completed = false;
  // Killed runs at random moments (during iterations, saves and start-up),
  // each continuing from what the previous one left; then one run to the end.
  for (int run = 0; run < 40 && !completed; ++run) {
    const int pid = StartAirbox(dir.path, {"OMP_NUM_THREADS=2"});
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      completed = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }
    // The folder always holds one complete checkpoint of a save iteration, or none.
    const int it = CheckpointIteration(dir);
    if (!completed && it >= 0) {
      EXPECT_EQ(it % interval, 0);
      EXPECT_EQ(FileSize(dir.File("exp.sav")), 12 + 4 * n * 9 + 8);
    }
  }
  if (!completed) {
    ASSERT_EQ(RunAirbox(dir.path, {"OMP_NUM_THREADS=2"}).exitCode, 1);
  }
  for (const char* name : kHistories) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(ReadFile(dir.File(name)) == ReadFile(reference.File(name)));
  }
}

}  // namespace
