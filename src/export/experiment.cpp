// Opening an experiment for export: the folder and configuration, the grid as
// the simulator builds it (domain map, line runs with their direction bits,
// grid spacing, axis tables), the counters from the checkpoints and the
// pointer file, and the model time of the frames.
#include "export/experiment.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "chemistry/reactions.h"
#include "config/parser.h"
#include "config/schema.h"
#include "driver/run.h"
#include "model/run_files.h"
#include "model/sub_steps.h"
#include "model/support.h"
#include "export/fail.h"
#include "flow/field_table.h"
#include "flow/line_metric.h"
#include "geometry/axis_layout.h"
#include "geometry/cell_map.h"
#include "geometry/boundary_values.h"
#include "geometry/line_runs.h"

namespace {

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// gives false, and OpenExperiment then tries it as a file.
bool IsDirectory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CurrentDirectory() {
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) ExportFail(kExitInput, "cannot read the working directory");
  return buffer;
}

// The two parts are joined as they stand: "." and ".." are not resolved, so one file can have
// several spellings. RefuseOwnFileAsOutput therefore compares device and inode as well as the
// text.
std::string Absolute(const std::string& path, const std::string& base) {
  if (!path.empty() && path[0] == '/') return path;
  return base + "/" + path;
}

// The pointer file's configuration path and save interval (0 when it gives none).
struct PointerFile {
  // Set once a first word has been read; a file that is missing or holds only white space leaves
  // it false.
  bool present = false;
  std::string configPath;
  uint32_t saveInterval = 0;
};

PointerFile ReadPointerFile(const std::string& path) {
  PointerFile p;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return p;
  char word[4096];
  // The width 4095 leaves room for the terminating zero in word. The path ends at the first white
  // space.
  if (std::fscanf(f, "%4095s", word) == 1) {
    p.present = true;
    p.configPath = word;
    unsigned total = 0, interval = 0;
    // The interval counts only when both numbers parse; otherwise it stays 0, which FindCounters
    // takes as not given.
    if (std::fscanf(f, "%u %u", &total, &interval) == 2) p.saveInterval = interval;
  }
  std::fclose(f);
  return p;
}

// The same ranges the simulator enforces at start-up.
void CheckSizes(const ModelState& m, const std::string& path) {
  const int sizes[3] = {m.NX, m.NY, m.NZ};
  const char* names[3] = {"NX", "NY", "NZ"};
  for (int a = 0; a < 3; ++a)
    if (sizes[a] < 1 || sizes[a] > kMaxAxisNodes)
      ExportFail(kExitInput, "configuration '%s': %s = %i is outside the range 1 to %i", path.c_str(), names[a],
                 sizes[a], kMaxAxisNodes);
}

// The field table and the schema are set up before the configuration is loaded, and the sizes are
// checked before RebuildGrid allocates its arrays by them. Any failure ends the export through
// ExportFail.
void LoadExperimentConfiguration(ModelState& m, const std::string& path) {
  // One processor: the reaction hooks size their per-thread scratch by it.
  m.ProcessorCount = 1;
  m.workspaces = CheckedAlignedArray<ThreadWorkspace>(1);
  // Messages a key hook writes to the RunLog go to standard error instead.
  SetRunLog(fdopen(dup(2), "w"));
  InitFieldTable(m);
  RegisterSchema(m);
  std::string message;
  if (!LoadConfiguration(m, path, PostLoadHook, message)) {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    ExportFail(kExitInput, "configuration '%s': %s", path.c_str(), message.c_str());
  }
  CheckSizes(m, path);
  DeriveRunFileNames(m, path);
}

// The grid exactly as the simulator's start-up builds it: domain map, the
// line runs of x, y, z (which mark the boundary cells with direction bits),
// the steps of every axis and the node coordinates.
void RebuildGrid(Experiment& ex) {
  ModelState& m = *ex.model;
  const size_t n = (size_t)m.N;
  m.domainMap = ReadCellMap(m, 0, -1, ex.configPath, ".map", nullptr, nullptr);
  // The original codes are saved here because the next loop flattens the map to 0 and 1, while
  // BuildAllGridAxes at the end still needs them.
  std::vector<uint8_t> codeCopy(m.domainMap, m.domainMap + n);
  // The line runs add their direction bits to the map, so the codes from the file must be gone
  // first; otherwise DirectionBitCount below would count bits of the codes too.
  for (size_t i = 0; i < n; ++i)
    if (m.domainMap[i] != 0) m.domainMap[i] = 1;
  BuildAllLineRuns(m);

  ex.cellClass.assign(n, kCellFluid);
  ex.specialCount = 0;
  // Zero cells keep the fluid class from the assign. A non-zero cell is solid without direction
  // bits, boundary with one, and special with two or more. The number of special cells enters the
  // expected checkpoint size, so this must run before ReadCheckpointInfo.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t g = m.domainMap[i];
    if (g == 0) continue;
    const int bits = DirectionBitCount(g);
    ex.cellClass[i] = bits == 0 ? kCellSolid : bits == 1 ? kCellBoundary : kCellSpecial;
    if (bits >= 2) ++ex.specialCount;
  }

  const int sizes[3] = {m.NX, m.NY, m.NZ};
  for (int a = 0; a < 3; ++a) {
    // These arrays belong to the model and are released by ReleaseExportModel. The metric table
    // holds kMetricSize values per node, the others one.
    AxisTables& t = m.axis[a];
    const size_t count = (size_t)sizes[a];
    t.n = sizes[a];
    t.step = CheckedArray<float>(count);
    t.coord = CheckedArray<float>(count);
    t.stepProduct = CheckedArray<float>(count);
    t.stepSum = CheckedArray<float>(count);
    t.stepSquare = CheckedArray<float>(count);
    t.sumProduct = CheckedArray<float>(count);
    t.metric = CheckedArray<float>(count * kMetricSize);
  }
  // BuildAxisTables is given nothing but the axis table, so the steps must be in it before that
  // call.
  BuildAllGridAxes(m, codeCopy.data());
  for (AxisTables& t : m.axis) BuildAxisTables(t);
}

// One checkpoint file: its save interval, iteration count and model time.
struct CheckpointInfo {
  std::string path;
  // These numbers have no initial values; they are meaningful only after ReadCheckpointInfo has
  // returned true.
  uint32_t saveInterval, iterationCount;
  double modelTime;
};

// A checkpoint is accepted by its exact size, which depends on the grid, the substances and the
// special cells of this configuration. A file that cannot be opened is passed over silently, one
// of the wrong size with a warning; neither stops the export.
bool ReadCheckpointInfo(const Experiment& ex, const std::string& path, CheckpointInfo& info) {
  const ModelState& m = *ex.model;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint32_t head[3] = {};
  const bool headRead = std::fread(head, 4, 3, f) == 3;
  std::fseek(f, 0, SEEK_END);
  const long long size = std::ftell(f);
  // Four bytes for each cell of the eight fields and each substance, then six planes of four-byte
  // values per special cell. With N = 1000, NSubst = 2 and 5 special cells this is 40000 + 1200
  // bytes plus head and tail. The LL factors keep the products in 64 bits.
  const long long expected = kCheckpointHeadBytes + 4LL * m.N * (8 + m.NSubst) +
                             6LL * (m.NSubst + 8) * ex.specialCount * 4 + kCheckpointTailBytes;
  bool ok = headRead && size == expected;
  if (ok) {
    // The model time is the first eight bytes of the tail, so it is reached from the end of the
    // file.
    std::fseek(f, -kCheckpointTailBytes, SEEK_END);
    ok = std::fread(&info.modelTime, 8, 1, f) == 1;
  }
  std::fclose(f);
  if (!ok) {
    ExportWarn("checkpoint '%s' does not fit the configuration (%lld bytes, expected %lld): ignored", path.c_str(),
               size, expected);
    return false;
  }
  info.path = path;
  info.saveInterval = head[1];
  info.iterationCount = head[2];
  return true;
}

// The checkpoint CheckpointPath and its superseded copies CheckpointPath.<iteration>.
std::vector<CheckpointInfo> ReadCheckpoints(const Experiment& ex) {
  const std::string& path = ex.model->CheckpointPath;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // With the base name "run.chk", "run.chk" and "run.chk.1500" are taken, "run.chk.old" is
      // not. The length test also rejects "run.chk.", whose empty suffix would pass the digit
      // search.
      if (name == base) {
        names.push_back(name);
      } else if (name.size() > base.size() + 1 && name.compare(0, base.size() + 1, base + ".") == 0 &&
                 name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  // readdir gives no fixed order. Sorting puts the current checkpoint first and the copies after
  // it in text order, so ".1000" precedes ".200". FindCounters relies on a repeatable order when
  // it takes the first usable interval.
  std::sort(names.begin(), names.end());
  std::vector<CheckpointInfo> found;
  for (const std::string& name : names) {
    CheckpointInfo info;
    if (ReadCheckpointInfo(ex, slash == std::string::npos ? name : dir + "/" + name, info)) found.push_back(info);
  }
  return found;
}

// SaveInterval: the option, else the checkpoints (the run itself continues
// with theirs), else the pointer file.
void FindCounters(Experiment& ex, const ExportOptions& options, const PointerFile& pointer) {
  const std::vector<CheckpointInfo> checkpoints = ReadCheckpoints(ex);
  // When two checkpoints hold the same iteration, the later one in the list supplies the time.
  for (const CheckpointInfo& c : checkpoints) ex.checkpointTimes[c.iterationCount] = c.modelTime;

  if (options.saveInterval > 0) {
    ex.saveInterval = options.saveInterval;
    ex.saveIntervalOrigin = "--save-interval";
  }
  // The loop runs even when the option has set the interval, so disagreement is still reported.
  // With --save-interval 50 and a checkpoint holding 100, the warning appears and 50 stays.
  for (const CheckpointInfo& c : checkpoints) {
    if (c.saveInterval == 0) continue;
    if (ex.saveInterval == 0) {
      ex.saveInterval = c.saveInterval;
      ex.saveIntervalOrigin = c.path;
    } else if (c.saveInterval != ex.saveInterval) {
      ExportWarn("checkpoint '%s' gives SaveInterval %u, %s gives %u; %u is used", c.path.c_str(), c.saveInterval,
                 ex.saveIntervalOrigin.c_str(), ex.saveInterval, ex.saveInterval);
    }
  }
  if (ex.saveInterval == 0 && pointer.saveInterval > 0) {
    ex.saveInterval = pointer.saveInterval;
    ex.saveIntervalOrigin = kInputPointerFile;
  }
  if (ex.saveInterval == 0)
    ExportFail(kExitInput,
               "the iterations between frames are unknown: no checkpoint of '%s' and no pointer file '%s' gives "
               "SaveInterval; give it with --save-interval",
               ex.configPath.c_str(), kInputPointerFile);
}

// The files of the experiment itself: what the simulator reads (pointer file,
// configuration, maps, value files) and writes (descriptor, HistoryFiles,
// checkpoint). None of them may be the export's output.
std::vector<std::string> ExperimentFiles(const Experiment& ex) {
  // Names are returned as the experiment gives them, mostly relative to its folder, and need not
  // exist; the caller makes them absolute.
  const ModelState& m = *ex.model;
  std::vector<std::string> files = {kInputPointerFile, ex.configPath, m.DescriptorPath, m.CheckpointPath,
                                    CellMapFileName(ex.configPath, ".map", false),
                                    CellMapFileName(ex.configPath, ".c", true)};
  for (int s = 0; s < m.NSubst; ++s) files.push_back(ReplaceExtension(ex.configPath, ".c") + std::to_string(s));
  for (int r = 0; r < kFieldCount; ++r) {
    const FieldSpec& spec = m.fieldTable[r];
    std::string extension = std::string(".") + spec.name;
    // Indexing the literal picks the letter of the component: 0 gives x, 1 gives y, 2 gives z.
    // Other values leave the plain field name.
    if (spec.component >= 0 && spec.component <= 2) extension += "xyz"[spec.component];
    files.push_back(CellMapFileName(ex.configPath, extension, true));
    // The value file has the extension of the field's map with a "v" added, then the phase number
    // when there is one.
    std::string values = ReplaceExtension(ex.configPath, extension.c_str()) + "v";
    if (spec.phaseSuffix >= 0) values += std::to_string((int)spec.phaseSuffix);
    files.push_back(values);
  }
  for (const HistorySource& src : ex.sources) files.push_back(src.path);
  return files;
}

// Refuses an output path that names one of the experiment's own files, by
// name or (for a file that exists) by identity.
void RefuseOwnFileAsOutput(const Experiment& ex) {
  // An output that does not exist yet has no identity to compare, so only its name is tested then.
  struct stat out;
  const bool outExists = stat(ex.outputPath.c_str(), &out) == 0;
  for (const std::string& name : ExperimentFiles(ex)) {
    // An empty name would turn into the folder itself.
    if (name.empty()) continue;
    const std::string path = Absolute(name, ex.folder);
    struct stat st;
    // Device and inode catch a link or another spelling of the same file. st is read only after
    // its own stat has succeeded.
    const bool same = path == ex.outputPath ||
                      (outExists && stat(path.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino);
    if (same)
      ExportFail(kExitUsage, "--output '%s' is the experiment's own file '%s': choose another name",
                 ex.outputPath.c_str(), name.c_str());
  }
}

}  // namespace

// The deleter of ex.model, which owns the raw arrays made while opening. The chemistry storage is
// released while the model still exists, because that call takes the model.
void ReleaseExportModel::operator()(ModelState* m) const {
  if (m == nullptr) return;
  std::free(m->domainMap);
  for (LineRunIndex& r : m->runs) FreeLineRuns(r);
  for (AxisTables& a : m->axis)
    for (float* p : {a.step, a.coord, a.stepProduct, a.stepSum, a.stepSquare, a.sumProduct, a.metric}) std::free(p);
  if (m->NReact != 0) FreeChemistryStorage(*m);
  std::free(m->workspaces);
  // The log stream was opened on a duplicate of descriptor 2, so closing it leaves standard error
  // usable.
  CloseRunLog();
  delete m;
}

// Accepts a folder with a pointer file or a configuration file. It moves the whole process into
// the experiment's folder, so relative names opened afterwards, here or by the caller, refer to
// that folder.
Experiment OpenExperiment(const ExportOptions& options) {
  Experiment ex;
  // Must be read before the chdir below, since a relative --output is meant from the folder the
  // user started in.
  const std::string cwd = CurrentDirectory();
  PointerFile pointer;
  if (IsDirectory(options.experiment)) {
    ex.folder = options.experiment;
    pointer = ReadPointerFile(ex.folder + "/" + kInputPointerFile);
    if (!pointer.present)
      ExportFail(kExitInput, "'%s' holds no pointer file '%s' naming the configuration; give the configuration file",
                 ex.folder.c_str(), kInputPointerFile);
    ex.configPath = pointer.configPath;
  } else if (IsRegularFile(options.experiment)) {
    // "runs/a/case.cfg" becomes the folder "runs/a" and the configuration "case.cfg"; without a
    // slash the folder is ".".
    const size_t slash = options.experiment.rfind('/');
    ex.folder = slash == std::string::npos ? "." : options.experiment.substr(0, slash);
    ex.configPath = slash == std::string::npos ? options.experiment : options.experiment.substr(slash + 1);
    // The pointer file counts only when it names this configuration.
    pointer = ReadPointerFile(ex.folder + "/" + kInputPointerFile);
    // The names are compared as text. Resetting the whole structure also discards a save interval
    // that belongs to another configuration.
    if (pointer.present && pointer.configPath != ex.configPath) pointer = PointerFile();
  } else {
    ExportFail(kExitInput, "experiment '%s' does not exist", options.experiment.c_str());
  }

  char resolved[PATH_MAX];
  ex.folder = realpath(ex.folder.c_str(), resolved) != nullptr ? std::string(resolved) : Absolute(ex.folder, cwd);
  // Without --output the result goes to the experiment's folder under the configuration's name
  // with ".nc"; a relative --output goes to the starting folder.
  ex.outputPath = options.output.empty() ? Absolute(ReplaceExtension(ex.configPath, ".nc"), ex.folder)
                                         : Absolute(options.output, cwd);
  if (chdir(ex.folder.c_str()) != 0) ExportFail(kExitInput, "cannot enter the folder '%s'", ex.folder.c_str());
  if (!IsRegularFile(ex.configPath))
    ExportFail(kExitInput, "configuration file '%s' does not exist in '%s'", ex.configPath.c_str(),
               ex.folder.c_str());

  ex.model.reset(new ModelState());
  // The order matters: the grid needs the configured sizes, and FindCounters needs the special
  // cells RebuildGrid counted to judge checkpoint sizes. The output check comes last because its
  // list includes the history files in ex.sources.
  LoadExperimentConfiguration(*ex.model, ex.configPath);
  RebuildGrid(ex);
  ReadDescriptor(ex, ex.model->DescriptorPath);
  ScanHistoryFiles(ex);
  ApplySubstanceUnits(ex, options.units);
  FindCounters(ex, options, pointer);
  ReadMonitorTimes(ex, ex.model->MonitorPath);
  RefuseOwnFileAsOutput(ex);
  return ex;
}

// Recorded times are used first; the gaps are then filled by replaying the time loop's sums.
// Without a record and with step-size control on, a frame keeps time 0 and known 0.
void FrameTimes(const Experiment& ex, const std::vector<uint32_t>& iterations, std::vector<double>& times,
                std::vector<uint8_t>& known) {
  const ModelState& m = *ex.model;
  times.assign(iterations.size(), 0.0);
  known.assign(iterations.size(), 0);
  for (size_t k = 0; k < iterations.size(); ++k) {
    // The monitor is searched first, so its time wins over a checkpoint's for the same iteration.
    for (const std::map<uint32_t, double>* table : {&ex.monitorTimes, &ex.checkpointTimes}) {
      const auto it = table->find(iterations[k]);
      if (known[k] || it == table->end()) continue;
      times[k] = it->second;
      known[k] = 1;
    }
  }
  // With CheckTau the step lengths depend on the computed fields, so they cannot be replayed from
  // the configuration.
  if (m.CheckTau != 0 || iterations.empty()) return;

  // The time loop of a fresh start: schedule entries with negative iteration
  // numbers apply before the first step; each step adds TAU, which the fast
  // sub-steps divide and multiply back by their count; then at most one
  // schedule entry applies when its iteration number is reached exactly.
  const double baseTau = m.TAU;
  const int subSteps = ComputeSubStepCount(m.TAU, m.FastTAU);
  double tau = m.TAU;
  int entry = 0;
  // This matches CatchUpSchedule at iteration 0. An entry at 0 ends the schedule, and among
  // several negative entries the last non-zero factor holds.
  while (entry < m.TimeN) {
    const double at = m.TimeIters[entry];
    if (at == 0 || at > 0.0) break;
    if (m.TimeTAUk[entry] != 0) tau = m.TimeTAUk[entry] * baseTau;
    ++entry;
  }
  double time = 0.0;
  size_t k = 0;
  // The iterations must be ascending and start at 1 or above: k moves on only when done equals
  // iterations[k], so an entry already passed would block all those behind it.
  const uint32_t last = iterations.back();
  for (uint32_t done = 0; done < last && k < iterations.size();) {
    // Not a no-op: the product can differ from tau in its last bit, and the rounded value carries
    // into the next step, as m.TAU does in the run.
    if (subSteps > 1) {
      tau = tau / subSteps;
      tau = tau * subSteps;
    }
    // The time is added before the schedule is looked at, so an entry acts from the following
    // step. With TAU = 0.1 and a factor 0.5 at iteration 2, the times after iterations 1, 2 and 3
    // are 0.1, 0.2 and 0.25.
    time = time + tau;
    if (entry < m.TimeN && m.TimeIters[entry] != 0 && m.TimeIters[entry] == (double)done + 1) {
      // The factor applies to the configured TAU, not to the current one, so factors do not
      // accumulate; 0 leaves the step as it is.
      if (m.TimeTAUk[entry] != 0) tau = m.TimeTAUk[entry] * baseTau;
      ++entry;
    }
    ++done;
    // A loop rather than a test, so an iteration listed twice gets its time in both places.
    // Recorded times are not overwritten.
    while (k < iterations.size() && iterations[k] == done) {
      if (!known[k]) {
        times[k] = time;
        known[k] = 1;
      }
      ++k;
    }
  }
}

// A missing monitor is no error: the map stays as it was and FrameTimes falls back on its other
// sources.
void ReadMonitorTimes(Experiment& ex, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  // The header names the columns; the iteration and time columns are looked up by name.
  std::vector<std::string> columns;
  std::string line;
  int c;
  int iterationColumn = -1, timeColumn = -1;
  bool header = true;
  auto split = [](const std::string& text) {
    // Starting with one empty part keeps empty fields in place: "a,,b" gives three parts, so later
    // columns do not shift.
    std::vector<std::string> parts(1);
    for (char ch : text) {
      if (ch == ',')
        parts.emplace_back();
      else
        parts.back().push_back(ch);
    }
    return parts;
  };
  while (true) {
    // c is an int so that EOF stays distinct from every byte value.
    c = std::fgetc(f);
    if (c != EOF && c != '\n') {
      line.push_back((char)c);
      continue;
    }
    if (c == EOF) break;  // a line without its newline is still being written
    const std::vector<std::string> parts = split(line);
    line.clear();
    if (header) {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "iteration") iterationColumn = (int)i;
        if (parts[i] == "time") timeColumn = (int)i;
      }
      header = false;
      if (iterationColumn < 0 || timeColumn < 0) {
        ExportWarn("monitor '%s' has no iteration and time columns: ignored", path.c_str());
        break;
      }
      continue;
    }
    // Rows too short to hold both columns are skipped, which also covers blank lines.
    if ((int)parts.size() <= std::max(iterationColumn, timeColumn)) continue;
    char* end = nullptr;
    const unsigned long iteration = std::strtoul(parts[iterationColumn].c_str(), &end, 10);
    // The whole field must be a number: an empty field leaves end at the start, and "12x" leaves
    // it at the x. Either way the row is dropped; the time below is tested alike.
    if (end == parts[iterationColumn].c_str() || *end != '\0') continue;
    const double time = std::strtod(parts[timeColumn].c_str(), &end);
    if (end == parts[timeColumn].c_str() || *end != '\0') continue;
    // When an iteration occurs in several rows, the last one counts.
    ex.monitorTimes[(uint32_t)iteration] = time;
  }
  std::fclose(f);
}
