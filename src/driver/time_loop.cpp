// The time loop: history files opened, the schedule caught up, then one
// iteration after another until IterationTotal is reached or a stop file
// asks to halt; a frame and a checkpoint every SaveInterval iterations.
// The end: elapsed time, final checkpoint, files closed, everything released.
// A non-finite value ends the run with code 2, a file that cannot be written
// completely with code 5; the checkpoint on disk is then the last good one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chemistry/reactions.h"
#include "driver/progress.h"
#include "driver/run.h"
#include "model/support.h"
#include "driver/step_control.h"
#include "driver/time_step.h"
#include "geometry/line_runs.h"
#include "geometry/run_ends.h"
#include "output/checkpoint.h"
#include "output/continuation.h"
#include "output/finite_check.h"
#include "output/history.h"
#include "flow/transport.h"
#include "output/monitor.h"

namespace {

// Names of the open HistoryFiles, for the messages about them (set before the loop).
std::string g_historyName[kSaveGroupCount];
std::string g_substHistoryName[kMaxSubst];

// Applies schedule entries already passed (after a restart), then sets
// BaseFlowOn from the last applied entry.
void CatchUpSchedule(ModelState& m) {
  m.ScheduleIndex = 0;
  while (m.ScheduleIndex < m.TimeN) {
    const double at = m.TimeIters[m.ScheduleIndex];
    if (at == 0 || at > (double)m.IterationCount) break;
    if (m.TimeTAUk[m.ScheduleIndex] != 0) m.TAU = m.TimeTAUk[m.ScheduleIndex] * m.BaseTAU;
    ++m.ScheduleIndex;
  }
  if (m.ScheduleIndex > 0) m.BaseFlowOn = m.TimeStopBase[m.ScheduleIndex - 1];
}

// At most one schedule entry per iteration, when its iteration number is reached exactly.
void ApplySchedule(ModelState& m) {
  if (m.ScheduleIndex >= m.TimeN) return;
  const double at = m.TimeIters[m.ScheduleIndex];
  if (at == 0 || at != (double)m.IterationCount + 1) return;
  m.BaseFlowOn = m.TimeStopBase[m.ScheduleIndex];
  if (m.TimeTAUk[m.ScheduleIndex] != 0) m.TAU = m.TimeTAUk[m.ScheduleIndex] * m.BaseTAU;
  ++m.ScheduleIndex;
}

// The sweep-order flags after IterationCount plain iterations from a fresh
// start: every pass of a step (one, or one plus the fast sub-steps) flips the
// flag of each field while BaseFlowOn is set and of each substance always.
// Controlled steps take three or four steps, which only the continuation
// record tells, so this is exact for runs without step-size control only.
void DeriveSweepOrderFlags(ModelState& m) {
  const uint64_t passes = m.SubStepCount == 1 ? 1 : (uint64_t)m.SubStepCount + 1;
  int index = 0;
  while (index < m.TimeN && m.TimeIters[index] != 0 && m.TimeIters[index] <= 0) ++index;
  int baseFlowOn = index > 0 ? m.TimeStopBase[index - 1] : 1;
  uint64_t fieldFlips = 0, substanceFlips = 0;
  for (uint64_t i = 0; i < m.IterationCount; ++i) {
    if (baseFlowOn) fieldFlips += passes;
    substanceFlips += passes;
    if (index < m.TimeN && m.TimeIters[index] != 0 && m.TimeIters[index] == (double)i + 1)
      baseFlowOn = m.TimeStopBase[index++];
  }
  for (FieldData& f : m.fields) f.sweepOrderFlag = (uint8_t)(fieldFlips & 1);
  for (int s = 0; s < m.NSubst; ++s) m.substSweepOrderFlag[s] = (uint8_t)(substanceFlips & 1);
}

// A restart: TAU and the sweep-order flags of the checkpoint's save, from the
// continuation record (after the schedule is caught up, which sets TAU too).
void RestoreContinuation(ModelState& m) {
  double tau = 0, baseTau = 0;
  const std::string& path = m.ContinuationPath;
  switch (ReadContinuation(m, &tau, &baseTau)) {
    case kContinuationRestored:
      if (!std::isfinite(tau) || tau <= 0)
        LogAndTerminate(kExitBadCheckpoint, "Continuation record file '%s' holds TAU = %g for iteration %u\n",
                        path.c_str(), tau, m.IterationCount);
      // A TAU changed in the configuration (say lowered after a run went
      // non-finite) wins over the step the record holds.
      if (baseTau == m.BaseTAU)
        m.TAU = tau;
      else
        LogLine("TAU of the configuration differs from the one the experiment ran with: TAU = %lf\n", m.TAU);
      return;
    case kContinuationMissing:
      LogLine("Continuation record file '%s' not found: sweep orders derived from the iteration count%s\n",
              path.c_str(), m.CheckTau != 0 ? ", TAU from the schedule" : "");
      break;
    case kContinuationNoRecord:
      LogLine("Continuation record file '%s' holds no record of iteration %u: sweep orders derived from the "
              "iteration count%s\n",
              path.c_str(), m.IterationCount, m.CheckTau != 0 ? ", TAU from the schedule" : "");
      break;
  }
  DeriveSweepOrderFlags(m);
}

void NameHistoryFiles(ModelState& m) {
  for (int r = 0; r < kFieldCount; ++r) {
    const FieldSpec& spec = m.fieldTable[r];
    if (spec.component > 0) continue;
    std::string name = m.HistoryPrefix + spec.name;
    if (spec.phaseSuffix >= 0) name += std::to_string(spec.phaseSuffix);
    g_historyName[m.fields[r].saveGroup] = name;
  }
  for (int s = 0; s < m.NSubst; ++s) g_substHistoryName[s] = m.SubstanceHistoryPrefix + std::to_string(s);
}

bool IsRegularFileLargerThan(const std::string& path, long long bytes) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (long long)st.st_size > bytes;
}

// A fresh start would truncate the HistoryFiles (and start the continuation
// record anew): files that hold frames of an earlier run are kept under the
// name followed by "." and the first number free for all of them.
void KeepEarlierRun(ModelState& m) {
  std::vector<std::string> kept;
  for (int g = 0; g < kSaveGroupCount; ++g)
    if (m.saveFlag[g] != 0 && IsRegularFileLargerThan(g_historyName[g], kHistoryHeaderBytes))
      kept.push_back(g_historyName[g]);
  for (int s = 0; s < m.NSubst; ++s)
    if (m.SaveDn[s] != 0 && IsRegularFileLargerThan(g_substHistoryName[s], kHistoryHeaderBytes))
      kept.push_back(g_substHistoryName[s]);
  // The continuation record and the monitor of the earlier run go with its frames.
  const std::string& record = m.ContinuationPath;
  if (IsRegularFileLargerThan(record, 0)) kept.push_back(record);
  const std::string& monitor = m.MonitorPath;
  if (IsRegularFileLargerThan(monitor, 0)) kept.push_back(monitor);
  if (kept.empty()) return;

  int number = 1;
  for (;; ++number) {
    bool free = true;
    for (const std::string& name : kept) {
      struct stat st;
      if (lstat((name + "." + std::to_string(number)).c_str(), &st) == 0) free = false;
    }
    if (free) break;
  }
  for (const std::string& name : kept) {
    const std::string numbered = name + "." + std::to_string(number);
    if (std::rename(name.c_str(), numbered.c_str()) != 0)
      LogAndTerminate(kExitFileIncomplete, "Can't keep file '%s' of an earlier run as '%s' (%s)\n", name.c_str(),
                      numbered.c_str(), std::strerror(errno));
    if (name == record || name == monitor) continue;
    LogLine("History file '%s' of an earlier run kept as '%s'\n", name.c_str(), numbered.c_str());
  }
}

void OpenHistoryFiles(ModelState& m) {
  for (int r = 0; r < kFieldCount; ++r) {
    if (m.fieldTable[r].component > 0) continue;
    const int g = m.fields[r].saveGroup;
    if (m.saveFlag[g] == 0) continue;
    m.history[g] = OpenHistory(m, m.RestartFile, &m.saveFlag[g], g_historyName[g], m.FrameCount);
    if (m.history[g] == nullptr)
      LogAndTerminate(kExitFileIncomplete, "Can't open history file '%s' at iteration %u (%s)\n",
                      g_historyName[g].c_str(), m.IterationCount, std::strerror(errno));
  }
  for (int s = 0; s < m.NSubst; ++s) {
    if (m.SaveDn[s] == 0) continue;
    m.substHistory[s] = OpenHistory(m, m.RestartFile, &m.SaveDn[s], g_substHistoryName[s], m.FrameCount);
    if (m.substHistory[s] == nullptr)
      LogAndTerminate(kExitFileIncomplete, "Can't open history file '%s' at iteration %u (%s)\n",
                      g_substHistoryName[s].c_str(), m.IterationCount, std::strerror(errno));
  }
}

// Ends the run with code 2 at the first non-finite value of the live state.
// The checkpoint on disk is the one of the last save, whose values were finite.
// Fields unchanged since they were last found finite (a frozen flow) are not searched again.
void CheckFinite(ModelState& m) {
  const bool fieldsKnownFinite = m.generations.finite == m.generations.fields;
  const NonFiniteValue bad = FindNonFinite(m, m.live, m.ProcessorCount, fieldsKnownFinite);
  if (bad.found)
    LogAndTerminate(kExitNonFinite, "Non-finite value in %s after iteration %u: the run ends without saving\n",
                    DescribeNonFinite(m, bad).c_str(), m.IterationCount);
  if (!std::isfinite(m.ModelTime) || !std::isfinite(m.TAU))
    LogAndTerminate(kExitNonFinite, "Non-finite %s after iteration %u: the run ends without saving\n",
                    std::isfinite(m.TAU) ? "ModelTime" : "TAU", m.IterationCount);
  m.generations.finite = m.generations.fields;
}

// The RunLog cannot report its own failure: that goes to standard error.
void CheckRunLog(const ModelState& m) {
  FILE* log = RunLog();
  if (log == nullptr) return;
  if (!std::ferror(log) && std::fflush(log) == 0) return;
  std::fprintf(stderr, "RunLog '%s' could not be written completely at iteration %u\n", m.runLogName.c_str(),
               m.IterationCount);
  Terminate(kExitFileIncomplete);
}

[[noreturn]] void FrameWriteFailed(const ModelState& m, const std::string& name, FILE* handle, int64_t before) {
  const int error = errno;
  CutToSize(handle, before);  // the count word still names the last whole frame
  LogAndTerminate(kExitFileIncomplete, "Can't write frame %i to history file '%s' after iteration %u (%s)\n",
                  (int)m.FrameCount, name.c_str(), m.IterationCount, std::strerror(error));
}

void AppendWholeFrame(const ModelState& m, const std::string& name, FILE* handle, const float* const* arrays,
                      int count) {
  const int64_t before = HistorySize(handle);
  if (before < 0) FrameWriteFailed(m, name, handle, before);
  for (int a = 0; a < count; ++a)
    if (!AppendArray(m, arrays[a], handle)) FrameWriteFailed(m, name, handle, before);
  if (!WriteFrameCount(handle, m.FrameCount)) FrameWriteFailed(m, name, handle, before);
}

// The continuation record, then the checkpoint; code 5 when either fails.
void SaveCheckpoint(ModelState& m, int keepOld) {
  CheckRunLog(m);
  for (int g = 0; g < kSaveGroupCount; ++g)
    if (!SyncHistory(m.history[g]))
      LogAndTerminate(kExitFileIncomplete, "Can't write history file '%s' to disk after iteration %u (%s)\n",
                      g_historyName[g].c_str(), m.IterationCount, std::strerror(errno));
  for (int s = 0; s < m.NSubst; ++s)
    if (!SyncHistory(m.substHistory[s]))
      LogAndTerminate(kExitFileIncomplete, "Can't write history file '%s' to disk after iteration %u (%s)\n",
                      g_substHistoryName[s].c_str(), m.IterationCount, std::strerror(errno));
  if (m.IterationCount != m.IterationTotal &&
      !AppendContinuation(m, m.IterationTotal, m.SaveInterval, m.IterationCount))
    LogAndTerminate(kExitFileIncomplete, "Can't write continuation record file '%s' after iteration %u (%s)\n",
                    m.ContinuationPath.c_str(), m.IterationCount, std::strerror(errno));
  if (!WriteCheckpoint(m, m.IterationTotal, m.SaveInterval, m.IterationCount, keepOld))
    LogAndTerminate(kExitFileIncomplete, "Can't write experiment file '%s' after iteration %u\n",
                    m.CheckpointPath.c_str(), m.IterationCount);
}

void SaveFrame(ModelState& m) {
  ++m.FrameCount;
  m.StepsSinceSave = 0;
  // The rows of a SaveGroup follow one another; the count word follows the group's last row.
  for (int r = 0; r < kFieldCount;) {
    const int g = m.fields[r].saveGroup;
    int end = r + 1;
    while (end < kFieldCount && m.fields[end].saveGroup == g) ++end;
    if (m.saveFlag[g] != 0) AppendWholeFrame(m, g_historyName[g], m.history[g], m.live.field + r, end - r);
    r = end;
  }
  for (int s = 0; s < m.NSubst; ++s)
    if (m.SaveDn[s] != 0) AppendWholeFrame(m, g_substHistoryName[s], m.substHistory[s], m.live.subst + s, 1);
  SaveCheckpoint(m, m.SaveAllHistory);
}

void CheckStopFile(ModelState& m) {
  FILE* f = std::fopen(kStopFile, "r");
  if (f == nullptr) return;
  std::fclose(f);
  if (std::remove(kStopFile) != 0) LogLine("Stop - file '%s' cannot be deleted\n", kStopFile);
  LogLine("Stop - file detected : Experiment halted\n");
  m.halted = true;
}

double WallClock() { return (double)std::time(nullptr); }

}  // namespace

void RunTimeLoop(ModelState& m) {
  NameHistoryFiles(m);
  CatchUpSchedule(m);
  // Everything that can refuse the start is checked before any file is written.
  if (m.RestartFile != nullptr)
    RestoreContinuation(m);
  else
    KeepEarlierRun(m);
  OpenHistoryFiles(m);
  std::fclose(m.pointerFile);
  m.pointerFile = nullptr;
  OpenMonitor(m);

  m.loopStartWall = WallClock();
  ProgressLine progress;
  StartProgress(progress, m);
  do {
    if (m.CheckTau != 0 && (m.IterationCount + 1) % (uint32_t)m.Period == 0)
      AdvanceWithStepControl(m);
    else
      m.TAU = AdvanceTimeStep(m, m.TAU, true);
    m.ModelTime = m.ModelTime + m.TAU;
    ApplySchedule(m);
    ++m.IterationCount;
    CheckFinite(m);
    if (m.IterationCount % 100 == 0) LogLine("Iteration number %i passed\n", (int)m.IterationCount);
    CheckStopFile(m);
    ++m.StepsSinceSave;
    if ((uint32_t)m.StepsSinceSave == m.SaveInterval) SaveFrame(m);
    MonitorIteration(m);
    UpdateProgress(progress, m);
  } while (m.IterationCount != m.IterationTotal && !m.halted);
  EndProgress(progress);
}

int ShutDown(ModelState& m) {
  LogLine("Elapsed time = %lf sec.\n", WallClock() - m.loopStartWall);
  SaveCheckpoint(m, 1);

  for (int g = 0; g < kSaveGroupCount; ++g)
    if (m.saveFlag[g] != 0 && m.history[g] && !CloseHistory(m.history[g], m.FrameCount))
      LogAndTerminate(kExitFileIncomplete, "Can't close history file '%s' after iteration %u (%s)\n",
                      g_historyName[g].c_str(), m.IterationCount, std::strerror(errno));
  for (int s = 0; s < m.NSubst; ++s)
    if (m.SaveDn[s] != 0 && m.substHistory[s] && !CloseHistory(m.substHistory[s], m.FrameCount))
      LogAndTerminate(kExitFileIncomplete, "Can't close history file '%s' after iteration %u (%s)\n",
                      g_substHistoryName[s].c_str(), m.IterationCount, std::strerror(errno));
  CloseMonitor(m);

  // The model's arrays are left to the end of the process, which returns
  // them at once: freed one by one while the team's threads still live, each
  // large array costs a round of page-table flushes on every processor. The
  // run log goes to disk last, as before.
  CheckRunLog(m);
  if (RunLog() != nullptr && fsync(fileno(RunLog())) != 0) {
    std::fprintf(stderr, "RunLog '%s' could not be written to disk\n", m.runLogName.c_str());
    Terminate(kExitFileIncomplete);
  }
  CloseRunLog();
  return 1;
}
