// End-to-end: runs that cannot record what they compute end loudly and lose
// nothing — non-finite values (code 2), files that cannot be written or read
// (code 5), checkpoints that cannot be continued (-30); a fresh start keeps
// the histories of an earlier run and a RunLog is never overwritten.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "test_support.h"

namespace {

constexpr int kNonFiniteExit = 2;
constexpr int kFileIncompleteExit = 5;
constexpr int kBadCheckpointExit = (unsigned char)-30;
constexpr int kNX = 6, kNY = 5, kNZ = 4;
constexpr long kCells = (long)kNX * kNY * kNZ;
const char* const kHistories[] = {"exp.e", "exp.k", "exp.nu", "exp.p", "exp.t", "exp.v", "exp.d0"};

int32_t Int32At(const std::string& bytes, size_t offset) {
  int32_t v = -1;
  if (bytes.size() >= offset + 4) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The IterationCount of the checkpoint, or -1 when there is none.
int CheckpointIteration(const TempDir& dir) { return Int32At(ReadFile(dir.File("exp.sav")), 8); }

// A tiny warm box with one substance; `tau` as given.
void WriteTauBox(const TempDir& dir, int total, int interval, const std::string& tau = "0.1") {
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, total, interval, 1);
  HeatFloor(dir.path, kNX, kNY, kNZ, "30");
  WriteFile(dir.File("exp.cfg"), SetKey(ReadFile(dir.File("exp.cfg")), "TAU", tau));
}

RunResult RunOnce(const TempDir& dir) { return RunAirbox(dir.path, {"OMP_NUM_THREADS=1"}); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs airbox in `dir` with every file limited to `maxBytes` (a write beyond
// fails with EFBIG, as on a full disk); returns the exit status.
int RunWithFileLimit(const TempDir& dir, long maxBytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    FILE* devnull = std::fopen("/dev/null", "r+");
    if (devnull) {
      dup2(fileno(devnull), 0);
      dup2(fileno(devnull), 1);
    }
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {(rlim_t)maxBytes, (rlim_t)maxBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    putenv(const_cast<char*>("OMP_NUM_THREADS=1"));
    execl(AIRBOX_BINARY, AIRBOX_BINARY, (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RecordFailures, NonFiniteValuesEndTheRunWithCode2AndKeepTheLastFiniteCheckpoint) {
  // TAU 20 s in metre cells: e turns non-finite in iteration 9.
  TempDir dir;
  WriteTauBox(dir, 12, 4, "20");
  const RunResult r = RunOnce(dir);
  EXPECT_EQ(r.exitCode, kNonFiniteExit);
  EXPECT_EQ(r.output, "exit(2)\n");
  const std::string log = ReadRunLog(dir.path);
  EXPECT_TRUE(Contains(log, "Experiment saved\nNon-finite value in field e at cell (1, 1, 0) after iteration 9: "
                            "the run ends without saving\n"))
      << log;
  EXPECT_FALSE(Contains(log, "Elapsed time"));
  EXPECT_EQ(CheckpointIteration(dir), 8);
  for (const char* name : kHistories) {
    SCOPED_TRACE(name);
    const std::string h = ReadFile(dir.File(name));
    EXPECT_EQ(Int32At(h, 4), 2);
    EXPECT_EQ((long)h.size(), 8 + 2 * 4 * kCells * (std::string(name) == "exp.v" ? 3 : 1));
  }
  // The last finite checkpoint continues with a lower TAU.
  WriteFile(dir.File("exp.cfg"), SetKey(ReadFile(dir.File("exp.cfg")), "TAU", "0.1"));
  RunOnce(dir);
  EXPECT_TRUE(Contains(ReadRunLog(dir.path), "Experiment (12 : 4) continues\nTime = 160.000000\n"));
}

struct FileLimitCase {
  const char* what;
  int haltsFirst;       // iterations run without the limit first (stop file)
  long limit;           // bytes per file
  const char* message;  // in the RunLog
  int checkpointLeft;   // IterationCount of the checkpoint on disk afterwards
};

// Checkpoint 12 + 4*120*9 + 8 = 4340 bytes, velocity file 8 + 1440 per frame.
TEST(RecordFailures, AFileThatCannotBeWrittenEndsWithCode5AndTheExperimentContinuesExactly) {
  const FileLimitCase cases[] = {
      {"frame", 0, 5000,
       "Can't write frame 4 to history file 'exp.v' after iteration 4 (File too large)\n", 3},
      {"checkpoint", 1, 4000,
       "Can't create experiment file 'exp.sav'\nCan't write experiment file 'exp.sav' after iteration 2\n", 1},
  };
  TempDir reference;
  WriteTauBox(reference, 8, 1);
  ASSERT_EQ(RunOnce(reference).exitCode, 1);
  for (const FileLimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteTauBox(dir, 8, 1);
    for (int i = 0; i < c.haltsFirst; ++i) {
      WriteFile(dir.File("stop"), "");
      ASSERT_EQ(RunOnce(dir).exitCode, 1);
    }
    EXPECT_EQ(RunWithFileLimit(dir, c.limit), kFileIncompleteExit);
    EXPECT_TRUE(Contains(ReadRunLog(dir.path), c.message)) << ReadRunLog(dir.path);
    EXPECT_EQ(CheckpointIteration(dir), c.checkpointLeft);
    EXPECT_FALSE(FileExists(dir.File("exp.sav.tmp")));
    // Every history file holds whole frames only, and its count word says how many.
    for (const char* name : kHistories) {
      SCOPED_TRACE(name);
      const std::string h = ReadFile(dir.File(name));
      const long frame = 4 * kCells * (std::string(name) == "exp.v" ? 3 : 1);
      EXPECT_EQ(((long)h.size() - 8) % frame, 0);
      EXPECT_EQ(Int32At(h, 4), ((long)h.size() - 8) / frame);
    }
    ASSERT_EQ(RunOnce(dir).exitCode, 1);
    for (const char* name : kHistories) EXPECT_TRUE(ReadFile(dir.File(name)) == ReadFile(reference.File(name))) << name;
  }
}

TEST(RecordFailures, AHistoryFileThatCannotBeOpenedEndsWithCode5) {
  TempDir dir;
  WriteTauBox(dir, 4, 2);
  ASSERT_EQ(mkdir(dir.File("exp.t").c_str(), 0755), 0);
  const RunResult r = RunOnce(dir);
  EXPECT_EQ(r.exitCode, kFileIncompleteExit);
  EXPECT_EQ(r.output, "exit(5)\n");
  EXPECT_TRUE(Contains(ReadRunLog(dir.path), "Can't open history file 'exp.t' at iteration 0 (Is a directory)\n"));
  EXPECT_FALSE(FileExists(dir.File("exp.sav")));
}

TEST(RecordFailures, ACheckpointThatExistsButCannotBeReadEndsTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    int (*make)(const char* path);
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const char* p) { return mkdir(p, 0755); }, "Is a directory"},
      {"a FIFO", [](const char* p) { return mkfifo(p, 0644); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteTauBox(dir, 4, 2);
    const std::string earlier = "earlier frames";
    WriteFile(dir.File("exp.e"), earlier);
    ASSERT_EQ(c.make(dir.File("exp.sav").c_str()), 0);
    const RunResult r = RunOnce(dir);
    EXPECT_EQ(r.exitCode, kFileIncompleteExit);
    EXPECT_TRUE(Contains(ReadRunLog(dir.path),
                         std::string("Experiment file 'exp.sav' exists but can't be read (") + c.reason + ")\n"))
        << ReadRunLog(dir.path);
    EXPECT_EQ(ReadFile(dir.File("exp.e")), earlier);
    EXPECT_FALSE(FileExists(dir.File("exp.k")));
  }
}

// Checkpoints a run could not continue from, edited from a real one.
TEST(RecordFailures, ACheckpointThatCannotBeContinuedEndsWithCodeMinus30) {
  TempDir source;
  WriteTauBox(source, 10, 2);
  WriteFile(source.File("stop"), "");
  ASSERT_EQ(RunOnce(source).exitCode, 1);
  const std::string saved = ReadFile(source.File("exp.sav"));
  ASSERT_EQ(Int32At(saved, 8), 1);
  auto word = [](std::string s, size_t at, uint32_t v) { return s.replace(at, 4, (const char*)&v, 4); };
  auto value = [](std::string s, size_t at, float v) { return s.replace(at, 4, (const char*)&v, 4); };
  const size_t cell = (size_t)(2 * kNY + 2) * kNX + 3;  // (3, 2, 2)
  const size_t k = 12 + 4 * (size_t)kCells, substance = 12 + 4 * 8 * (size_t)kCells;
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"count at its total", word(saved, 8, 10), "holds IterationCount 10 at or past its IterationTotal 10 and can't be continued"},
      {"count past its total", word(word(saved, 0, 5), 8, 7), "holds IterationCount 7 at or past its IterationTotal 5 and can't be continued"},
      {"NaN in k", value(saved, k + 4 * cell, std::nanf("")), "holds a non-finite value in field k at cell (3, 2, 2)"},
      {"infinity in a substance", value(saved, substance + 4 * cell, INFINITY),
       "holds a non-finite value in substance S0 at cell (3, 2, 2)"},
      {"infinite ModelTime", saved.substr(0, saved.size() - 8) + std::string((const char*)&infinity, 8),
       "holds a non-finite ModelTime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteTauBox(dir, 10, 2);
    WriteFile(dir.File("exp.sav"), c.bytes);
    const RunResult r = RunOnce(dir);
    EXPECT_EQ(r.exitCode, kBadCheckpointExit);
    EXPECT_EQ(r.output, "exit(-30)\n");
    EXPECT_TRUE(Contains(ReadRunLog(dir.path), "Experiment file 'exp.sav' " + c.message + "\n"))
        << ReadRunLog(dir.path);
    EXPECT_FALSE(FileExists(dir.File("exp.e")));
  }
}

// The continuation record file beside a checkpoint is checked too: one of
// another grid ends with -30, one that cannot be read with 5; without one
// the run continues and says how it continues.
TEST(RecordFailures, TheContinuationRecordOfACheckpointIsChecked) {
  TempDir source;
  WriteBoxExperiment(source.path, kNX + 1, kNY, kNZ, 10, 2, 1);
  WriteFile(source.File("stop"), "");
  ASSERT_EQ(RunOnce(source).exitCode, 1);
  struct Case {
    const char* what;
    int make;  // 0 record of another grid, 1 a folder, 2 no record file
    int exitCode;
    const char* message;
  };
  const Case cases[] = {
      {"another grid", 0, kBadCheckpointExit,
       "Continuation record file 'exp.cont' does not belong to this grid and substance count\n"},
      {"a folder", 1, kFileIncompleteExit, "Continuation record file 'exp.cont' exists but can't be read (not a regular file)\n"},
      {"none", 2, 1,
       "Continuation record file 'exp.cont' not found: sweep orders derived from the iteration count\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteTauBox(dir, 4, 2);
    WriteFile(dir.File("stop"), "");
    ASSERT_EQ(RunOnce(dir).exitCode, 1);
    ASSERT_TRUE(FileExists(dir.File("exp.cont")));
    std::remove(dir.File("exp.cont").c_str());
    if (c.make == 0) WriteFile(dir.File("exp.cont"), ReadFile(source.File("exp.cont")));
    if (c.make == 1) ASSERT_EQ(mkdir(dir.File("exp.cont").c_str(), 0755), 0);
    const std::string e = ReadFile(dir.File("exp.e"));
    EXPECT_EQ(RunOnce(dir).exitCode, c.exitCode);
    EXPECT_TRUE(Contains(ReadRunLog(dir.path), c.message)) << ReadRunLog(dir.path);
    if (c.exitCode != 1) {
      EXPECT_EQ(ReadFile(dir.File("exp.e")), e);
      EXPECT_EQ(CheckpointIteration(dir), 1);
    }
  }
}

TEST(RecordFailures, AFreshStartKeepsTheHistoriesOfAnEarlierRunUnderNumberedNames) {
  TempDir dir;
  WriteTauBox(dir, 4, 2);
  ASSERT_EQ(RunOnce(dir).exitCode, 1);
  const std::string first = ReadFile(dir.File("exp.e"));
  ASSERT_EQ(Int32At(first, 4), 2);
  // A file of a quantity not saved by this configuration is left as it is.
  WriteFile(dir.File("exp.d1"), "not this run's");
  for (int again = 1; again <= 2; ++again) {
    SCOPED_TRACE(again);
    ASSERT_EQ(RunOnce(dir).exitCode, 1);
    const std::string log = ReadRunLog(dir.path);
    const std::string number = std::to_string(again);
    for (const char* name : kHistories) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadFile(dir.File(std::string(name) + "." + number)) == ReadFile(dir.File(name)));
      EXPECT_TRUE(Contains(log, std::string("History file '") + name + "' of an earlier run kept as '" + name + "." +
                                    number + "'\n"))
          << log;
    }
    EXPECT_TRUE(ReadFile(dir.File("exp.e." + number)) == first);
  }
  EXPECT_EQ(ReadFile(dir.File("exp.d1")), "not this run's");
  EXPECT_FALSE(FileExists(dir.File("exp.e.3")));
}

TEST(RecordFailures, ARunLogOfAnEarlierRunIsNeverOverwritten) {
  TempDir dir;
  WriteTauBox(dir, 1, 1);
  // Every name the start time of the next seconds could give is taken.
  const long now = (long)std::time(nullptr);
  for (long t = now; t < now + 30; ++t) WriteFile(dir.File("tolvar." + std::to_string(t)), "earlier\n");
  ASSERT_EQ(RunOnce(dir).exitCode, 1);
  ASSERT_EQ(RunOnce(dir).exitCode, 1);
  int suffixed = 0;
  for (const std::string& name : ListDir(dir.path)) {
    if (name.rfind("tolvar.", 0) != 0 || name == "tolvar.mvs") continue;
    const std::string text = ReadFile(dir.File(name));
    if (name.find('.', 7) == std::string::npos) {
      EXPECT_EQ(text, "earlier\n") << name;
    } else {
      ++suffixed;
      EXPECT_TRUE(Contains(text, "Program started\n")) << name;
    }
  }
  EXPECT_EQ(suffixed, 2);
}

}  // namespace
