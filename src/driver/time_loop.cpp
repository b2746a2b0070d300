// The time loop: history files opened, the schedule caught up, then one
// iteration after another until IterationTotal is reached or a stop file
// asks to halt; a frame and a checkpoint every SaveInterval iterations.
// The end: elapsed time, final checkpoint, files closed, everything released.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "chemistry/reactions.h"
#include "driver/progress.h"
#include "driver/run.h"
#include "model/support.h"
#include "driver/step_control.h"
#include "driver/time_step.h"
#include "geometry/line_runs.h"
#include "output/checkpoint.h"
#include "output/history.h"
#include "output/monitor.h"

namespace {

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

void OpenHistoryFiles(ModelState& m) {
  for (int r = 0; r < kFieldCount; ++r) {
    const FieldSpec& spec = m.fieldTable[r];
    if (spec.component > 0) continue;
    const int g = m.fields[r].saveGroup;
    if (m.saveFlag[g] == 0) continue;
    std::string name = m.HistoryPrefix + spec.name;
    if (spec.phaseSuffix >= 0) name += std::to_string(spec.phaseSuffix);
    m.history[g] = OpenHistory(m, m.RestartFile, &m.saveFlag[g], name, m.FrameCount);
  }
  for (int s = 0; s < m.NSubst; ++s) {
    if (m.SaveDn[s] == 0) continue;
    const std::string name = m.SubstanceHistoryPrefix + std::to_string(s);
    m.substHistory[s] = OpenHistory(m, m.RestartFile, &m.SaveDn[s], name, m.FrameCount);
  }
}

void SaveFrame(ModelState& m) {
  ++m.FrameCount;
  m.StepsSinceSave = 0;
  for (int r = 0; r < kFieldCount; ++r) {
    const int g = m.fields[r].saveGroup;
    if (m.saveFlag[g] != 0) AppendFrame(m, m.live.field[r], m.history[g], m.FrameCount);
  }
  for (int s = 0; s < m.NSubst; ++s)
    if (m.SaveDn[s] != 0) AppendFrame(m, m.live.subst[s], m.substHistory[s], m.FrameCount);
  WriteCheckpoint(m, m.IterationTotal, m.SaveInterval, m.IterationCount, m.SaveAllHistory);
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
  OpenHistoryFiles(m);
  std::fclose(m.pointerFile);
  m.pointerFile = nullptr;
  CatchUpSchedule(m);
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
  WriteCheckpoint(m, m.IterationTotal, m.SaveInterval, m.IterationCount, 1);

  for (int g = 0; g < kSaveGroupCount; ++g)
    if (m.saveFlag[g] != 0 && m.history[g]) CloseHistory(m.history[g], m.FrameCount);
  for (int s = 0; s < m.NSubst; ++s)
    if (m.SaveDn[s] != 0 && m.substHistory[s]) CloseHistory(m.substHistory[s], m.FrameCount);
  CloseMonitor(m);

  // Release the model state.
  auto freeSet = [&](StateSet& s) {
    for (float*& f : s.field) std::free(f);
    if (s.subst) {
      for (int i = 0; i < m.NSubst; ++i) std::free(s.subst[i]);
      std::free(s.subst);
    }
    for (float*& p : s.special) std::free(p);
  };
  freeSet(m.live);
  for (StateSet& s : m.snapshot) freeSet(s);
  std::free(m.nuSnapshot);
  for (float*& f : m.face) std::free(f);
  for (FieldData& f : m.fields) {
    std::free(f.source);
    std::free(f.implicitSource);
    std::free(f.codes);
    std::free(f.letterValues);
  }
  for (int s = 0; s < m.NSubst; ++s) {
    std::free(m.substSource[s]);
    std::free(m.substImplicitSource[s]);
  }
  std::free(m.vzCopy);
  for (AxisTables& a : m.axis) {
    for (float* p : {a.step, a.coord, a.stepProduct, a.stepSum, a.stepSquare, a.sumProduct, a.metric}) std::free(p);
  }
  std::free(m.sweepField);
  for (double*& p : m.sweepLine) std::free(p);
  std::free(m.divergence);
  std::free(m.domainMap);
  std::free(m.substCodes);
  std::free(m.substLetterValues);
  for (LineRunIndex& r : m.runs) FreeLineRuns(r);

  if (m.NReact != 0) FreeChemistryStorage(m);
  CloseRunLog();
  std::free(m.workspaces);
  return 1;
}
