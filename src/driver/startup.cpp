// Start-up: from process start until the configuration is loaded, the
// chemistry set up and the sub-step count known.
#include <errno.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "chemistry/reactions.h"
#include "config/parser.h"
#include "config/schema.h"
#include "driver/run.h"
#include "model/support.h"
#include "model/thread_spread.h"
#include "flow/field_table.h"

namespace {

constexpr int kMaxSubSteps = 1000000;  // fast sub-steps of one time step

// The next whitespace-separated word of the pointer file, of any length.
bool ReadWord(FILE* f, std::string& word) {
  word.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && std::isspace(c)) {
  }
  while (c != EOF && !std::isspace(c)) {
    word.push_back((char)c);
    c = std::fgetc(f);
  }
  return !word.empty();
}

// Checks that the loader cannot make: grid sizes the arrays and the map
// reader can hold (a map line holds at most 512 cells, so NX is bounded), and
// a sub-step count that fits an integer.
void CheckGridSizes(const ModelState& m) {
  if (m.NX < 1 || m.NX > kMaxAxisNodes)
    LogAndTerminate(-1, "NX = %i is outside the range 1 to %i\n", m.NX, kMaxAxisNodes);
  if (m.NY < 1) LogAndTerminate(-1, "NY = %i must be at least 1\n", m.NY);
  if (m.NZ < 1) LogAndTerminate(-1, "NZ = %i must be at least 1\n", m.NZ);
  if (m.N < 1)
    LogAndTerminate(-1, "NX*NY*NZ = %i*%i*%i cells is more than %lli\n", m.NX, m.NY, m.NZ, kMaxCellCount);
  if (m.FastTAU > 0 && m.FastTAU < m.TAU && m.TAU / m.FastTAU > kMaxSubSteps)
    LogAndTerminate(-1, "FastTAU = %g gives more than %i fast sub-steps of TAU = %g\n", m.FastTAU, kMaxSubSteps,
                    m.TAU);
}

// A parallel loop over a small grid costs more to fork and join than its work
// (the pressure solve alone makes thousands of loops per step), so a small
// grid runs on fewer threads: one per kCellsPerThread cells. The per-thread
// buffers sized after loading follow the new count.
constexpr long kCellsPerThread = 1024;

void LimitThreadsToGrid(ModelState& m) {
  const long wanted = std::max(1L, (long)m.N / kCellsPerThread);
  if (wanted >= m.ProcessorCount) return;
  // The reaction set-up gave every workspace its rate constants while the
  // file was read; the workspaces no thread uses any more give them back.
  for (int w = (int)wanted; w < m.ProcessorCount; ++w) {
    std::free(m.workspaces[w].rateConstant);
    m.workspaces[w].rateConstant = nullptr;
  }
  m.ProcessorCount = (int)wanted;
  PostLoadHook(m);
}

// 1. The RunLog "tolvar.<start time>", never one of an earlier run: when a
// run started in the same second holds the name, ".1", ".2", ... is appended.
void OpenRunLog(ModelState& m) {
  constexpr int kMaxSuffix = 1000;
  const int32_t now = (int32_t)(uint32_t)(uint64_t)std::time(nullptr);
  char logName[48];
  std::snprintf(logName, sizeof logName, "%s%i", "tolvar.", now);
  int fd = -1;
  for (int suffix = 1; (fd = open(logName, O_WRONLY | O_CREAT | O_EXCL, 0666)) < 0 && errno == EEXIST &&
                       suffix <= kMaxSuffix;
       ++suffix)
    std::snprintf(logName, sizeof logName, "%s%i.%i", "tolvar.", now, suffix);
  m.runLogName = logName;
  FILE* log = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (log == nullptr) {
    std::printf("StdOutput '%s' creation error\n", logName);
    ReportError(logName, 0, "cannot create the RunLog: %s", std::strerror(errno));
    Terminate(100);
  }
  SetRunLog(log);
}

// 2. Processors and one chemistry workspace per processor. A user's
// OMP_NUM_THREADS (the run time's thread limit) lowers the count.
void CountProcessors(ModelState& m) {
  m.ProcessorCount = std::max(1, std::min(omp_get_num_procs(), omp_get_max_threads()));
  m.workspaces = CheckedAlignedArray<ThreadWorkspace>((size_t)m.ProcessorCount);
}

// 3. Tables and the configuration schema.
void RegisterTables(ModelState& m) {
  InitFieldTable(m);
  RegisterSchema(m);
}

// 4.-6. The pointer file and the configuration path in its first word.
void ReadPointerFile(ModelState& m) {
  LogLine("Program started\n");
  m.pointerFile = std::fopen(kInputPointerFile, "r");
  if (m.pointerFile == nullptr) {
    ReportError(kInputPointerFile, 0, "cannot open the pointer file: %s", std::strerror(errno));
    LogAndTerminate(100, "StdInput '%s' not found\n", kInputPointerFile);
  }
  if (!ReadWord(m.pointerFile, m.configPath)) {
    ReportError(kInputPointerFile, 1, "the configuration path expected, the file is empty");
    LogAndTerminate(100, "StdInput '%s' holds no configuration path\n", kInputPointerFile);
  }
}

// 8. The configuration, then the checks the loader cannot make.
void LoadExperimentConfiguration(ModelState& m) {
  std::string message;
  if (!LoadConfiguration(m, m.configPath, PostLoadHook, message)) {
    const ConfigError& error = LastConfigError();
    ReportError(m.configPath, error.line, "%s", error.text.c_str());
    LogAndTerminate(-1, "%s\n", message.c_str());
  }
  CheckGridSizes(m);
  LimitThreadsToGrid(m);
}

// 9. Chemistry set-up.
void PrepareChemistry(ModelState& m) {
  if (m.NReact == 0) return;
  BuildActiveSubstances(m);
  AllocateChemistryScratch(m);
}

// 10. Fast sub-steps.
void PrepareSubSteps(ModelState& m) {
  m.SubStepCount = ComputeSubStepCount(m.TAU, m.FastTAU);
  m.BaseTAU = m.TAU;
}

}  // namespace

void StartUp(ModelState& m) {
  OpenRunLog(m);
  CountProcessors(m);
  RegisterTables(m);
  ReadPointerFile(m);
  DeriveRunFileNames(m, m.configPath);  // 7.
  LoadExperimentConfiguration(m);
  PrepareChemistry(m);
  PrepareSubSteps(m);
  // The team's threads start spread over the processors (the first parallel
  // regions of a run otherwise waited 8 ms each for the scheduler).
  if (m.ProcessorCount > 1) SpreadThreads(m.ProcessorCount);
}
