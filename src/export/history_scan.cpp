// The quantities an experiment saves: the descriptor names the field groups,
// the configuration's SaveDn the substances; each has one HistoryFile whose
// header and size are checked against the configured grid.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "export/cp1251.h"
#include "export/experiment.h"
#include "export/fail.h"
#include "model/run_files.h"

namespace {


// English names, units and CF standard names of the built-in fields, by row name.
struct FieldUnits {
  const char* name;
  const char* longName[3];      // per component (a scalar uses the first)
  const char* units;
  const char* standardName[3];  // per component ("" none)
};
constexpr FieldUnits kFieldUnits[] = {
    {"e", {"dissipation rate of turbulent kinetic energy", "", ""}, "m2 s-3", {"", "", ""}},
    {"k", {"turbulent kinetic energy per unit mass", "", ""}, "m2 s-2", {"", "", ""}},
    {"nu", {"turbulent (eddy) viscosity", "", ""}, "m2 s-1", {"", "", ""}},
    {"p", {"pressure deviation", "", ""}, "Pa", {"", "", ""}},  // the momentum equations take -grad(p)/RO
    {"t", {"air temperature", "", ""}, "degC", {"air_temperature", "", ""}},
    {"v",
     {"velocity, x component (along the inflow)", "velocity, y component", "velocity, z component (upward)"},
     "m s-1",
     {"x_wind", "y_wind", "upward_air_velocity"}},
};

// Unit of a substance without --units: the experiment's own concentration unit.
constexpr const char* kSubstanceDefaultUnits = "1";

const FieldUnits* UnitsOf(const char* name) {
  for (const FieldUnits& u : kFieldUnits)
    if (std::strcmp(u.name, name) == 0) return &u;
  return nullptr;
}

// The row's name as the descriptor and the history file name write it.
std::string RowKey(const FieldSpec& spec) {
  std::string key = spec.name;
  if (spec.phaseSuffix >= 0) key += std::to_string((int)spec.phaseSuffix);
  return key;
}

std::string StripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool ReadTextLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    line.push_back((char)c);
    if (c == '\n') break;
  }
  return !line.empty();
}

// Adds the source and variables of FieldTable row `row` with `components` arrays.
void AddFieldGroup(Experiment& ex, int row, int components, const std::string& description) {
  const ModelState& m = *ex.model;
  const FieldSpec& spec = m.fieldTable[row];
  const std::string key = RowKey(spec);
  HistorySource src;
  src.path = m.HistoryPrefix + key;
  src.components = components;
  ex.sources.push_back(src);
  const FieldUnits* units = UnitsOf(spec.name);
  const std::string title = Cp1251ToUtf8(description);
  for (int c = 0; c < components; ++c) {
    ExportVariable v;
    v.selectName = key;
    v.source = (int)ex.sources.size() - 1;
    v.component = c;
    const char axis = "xyz"[c % 3];
    if (components == 1) {
      v.ncName = key;
      v.description = title;
    } else {
      v.ncName = std::string(spec.name) + axis + (spec.phaseSuffix >= 0 ? std::to_string((int)spec.phaseSuffix) : "");
      v.description = title + ", " + axis;
    }
    if (units != nullptr) {
      v.longName = units->longName[c < 3 && components > 1 ? c : 0];
      v.units = units->units;
      if (c < 3) v.standardName = units->standardName[c];
    } else {
      v.longName = components == 1 ? key : key + ", " + axis + " component";
      v.units = "1";
    }
    ex.variables.push_back(v);
  }
}

// Checks one HistoryFile against the grid and finds its whole frames. Returns
// false (with a warning) when the file does not exist.
bool InspectHistoryFile(const ModelState& m, HistorySource& src) {
  FILE* f = std::fopen(src.path.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st;
  fstat(fileno(f), &st);
  const long long size = st.st_size;
  uint8_t header[kHistoryHeaderBytes] = {};
  const size_t got = std::fread(header, 1, kHistoryHeaderBytes, f);
  std::fclose(f);
  if (size < kHistoryHeaderBytes || got != (size_t)kHistoryHeaderBytes)
    ExportFail(kExitInput, "'%s' is too short for a HistoryFile header (%lld bytes)", src.path.c_str(), size);
  if (header[0] != kHistoryFormatMark)
    ExportFail(kExitInput, "'%s' is no HistoryFile: format mark %u, expected %u", src.path.c_str(), header[0],
               kHistoryFormatMark);
  const unsigned low[3] = {(unsigned)m.NX & 0xFF, (unsigned)m.NY & 0xFF, (unsigned)m.NZ & 0xFF};
  if (header[1] != low[0] || header[2] != low[1] || header[3] != low[2])
    ExportFail(kExitInput,
               "'%s' was written for another grid: its header gives the sizes %u, %u, %u (low 8 bits), the "
               "configuration NX=%i, NY=%i, NZ=%i (low 8 bits %u, %u, %u)",
               src.path.c_str(), header[1], header[2], header[3], m.NX, m.NY, m.NZ, low[0], low[1], low[2]);
  int32_t count;
  std::memcpy(&count, header + 4, 4);
  if (count < 0) ExportFail(kExitInput, "'%s': negative frame count %i in the header", src.path.c_str(), count);

  src.frameBytes = (int64_t)src.components * m.N * 4;
  src.framesOnDisk = (size - kHistoryHeaderBytes) / src.frameBytes;
  src.countWord = count;
  const long long partial = (size - kHistoryHeaderBytes) % src.frameBytes;
  if (partial != 0)
    ExportWarn("'%s': the last frame is incomplete (%lld of %lld bytes) and is skipped", src.path.c_str(), partial,
               (long long)src.frameBytes);
  // A file created anew on a restart carries the experiment's frame count
  // with fewer frames: its frames are the latest ones.
  src.firstFrame = count > src.framesOnDisk ? (int32_t)(count - src.framesOnDisk + 1) : 1;
  if (src.framesOnDisk > count)
    ExportWarn("'%s' holds %lld frames but its header counts %i", src.path.c_str(), (long long)src.framesOnDisk,
               count);
  if (src.framesOnDisk == 0) ExportWarn("'%s' holds no frame", src.path.c_str());
  return true;
}

// A header may count more frames than its file holds only when the file was
// created anew by a restart: the experiment's other files then hold those
// frames. A count beyond every file's frames on disk is a damaged header (a
// count of 2^31 would otherwise size the export's frame tables).
void CheckFrameCounts(const std::vector<HistorySource>& sources) {
  int64_t held = 0;
  for (const HistorySource& src : sources) held = std::max(held, src.framesOnDisk);
  for (const HistorySource& src : sources) {
    if (src.countWord <= src.framesOnDisk || src.countWord <= held) continue;
    ExportFail(kExitInput,
               "'%s': its header counts %i frames, but it holds %lld and no HistoryFile of the experiment holds "
               "more than %lld: the header is damaged",
               src.path.c_str(), src.countWord, (long long)src.framesOnDisk, (long long)held);
  }
}

}  // namespace

void ReadDescriptor(Experiment& ex, const std::string& path) {
  const ModelState& m = *ex.model;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    ExportFail(kExitInput, "descriptor '%s' does not exist: the simulator writes it when the experiment starts",
               path.c_str());
  std::string line;
  int number = 0;
  bool header = false;
  std::set<int> seen;
  while (ReadTextLine(f, line)) {
    ++number;
    line = StripLineEnd(line);
    if (line.empty()) continue;
    if (!header) {
      if (line != "[Descriptor]") {
        std::fclose(f);
        ExportFail(kExitInput, "descriptor '%s' line %i: '[Descriptor]' expected", path.c_str(), number);
      }
      header = true;
      continue;
    }
    if (line[0] == '[') break;  // the sections after the field list
    // "description=name components"; the description may hold '=' itself.
    const size_t eq = line.rfind('=');
    const size_t blank = line.rfind(' ');
    unsigned components = 0;
    char extra = 0;
    if (eq == std::string::npos || blank == std::string::npos || blank < eq ||
        std::sscanf(line.c_str() + blank + 1, "%u%c", &components, &extra) != 1) {
      std::fclose(f);
      ExportFail(kExitInput, "descriptor '%s' line %i: 'description=name count' expected", path.c_str(), number);
    }
    const std::string name = line.substr(eq + 1, blank - eq - 1);
    int row = -1;
    for (int r = 0; r < kFieldCount && row < 0; ++r)
      if (m.fieldTable[r].component <= 0 && RowKey(m.fieldTable[r]) == name) row = r;
    if (row < 0) {
      std::fclose(f);
      ExportFail(kExitInput, "descriptor '%s' line %i: unknown quantity '%s'", path.c_str(), number, name.c_str());
    }
    unsigned expected = 1;
    for (int r = row + 1; r < kFieldCount && m.fieldTable[r].component >= 1; ++r) ++expected;
    if (components != expected) {
      std::fclose(f);
      ExportFail(kExitInput, "descriptor '%s' line %i: '%s' has %u components, not %u", path.c_str(), number,
                 name.c_str(), expected, components);
    }
    if (!seen.insert(row).second) continue;  // listed twice: export once
    AddFieldGroup(ex, row, (int)components, line.substr(0, eq));
  }
  std::fclose(f);
  if (!header) ExportFail(kExitInput, "descriptor '%s' is empty: '[Descriptor]' expected", path.c_str());
}

void ScanHistoryFiles(Experiment& ex) {
  const ModelState& m = *ex.model;
  std::set<std::string> taken = {"x", "y", "z", "time", "model_time", "iteration", "mask"};
  for (const ExportVariable& v : ex.variables) taken.insert(v.ncName);

  // Substances whose SaveDn is set, named by their configured names.
  for (int s = 0; s < m.NSubst; ++s) {
    if (m.SaveDn[s] == 0) continue;
    HistorySource src;
    src.path = m.SubstanceHistoryPrefix + std::to_string(s);
    ex.sources.push_back(src);
    ExportVariable v;
    const std::string name = Cp1251ToUtf8(m.Names[s]);
    v.ncName = name;
    // NetCDF names hold no '/' and no trailing blank; a name already in use
    // (another substance, a field, a coordinate) is replaced by the file suffix.
    if (name.empty() || name.find('/') != std::string::npos || name.back() == ' ' || taken.count(name)) {
      v.ncName = "d" + std::to_string(s);
      ExportWarn("substance %i '%s' is written as the variable '%s'", s, name.c_str(), v.ncName.c_str());
    }
    taken.insert(v.ncName);
    v.longName = "concentration of " + name;
    v.units = kSubstanceDefaultUnits;
    v.substance = s;
    v.selectName = name;
    v.source = (int)ex.sources.size() - 1;
    ex.variables.push_back(v);
  }

  // Inspect every file; drop the missing ones and renumber the variables' sources.
  std::vector<HistorySource> present;
  std::vector<int> newIndex(ex.sources.size(), -1);
  for (size_t i = 0; i < ex.sources.size(); ++i) {
    if (InspectHistoryFile(m, ex.sources[i])) {
      newIndex[i] = (int)present.size();
      present.push_back(ex.sources[i]);
    } else {
      ExportWarn("HistoryFile '%s' does not exist: skipped", ex.sources[i].path.c_str());
    }
  }
  CheckFrameCounts(present);
  std::vector<ExportVariable> kept;
  for (ExportVariable v : ex.variables) {
    if (newIndex[v.source] < 0) continue;
    v.source = newIndex[v.source];
    kept.push_back(v);
  }
  ex.sources = present;
  ex.variables = kept;
  if (ex.variables.empty())
    ExportFail(kExitInput, "no HistoryFile of '%s' exists: nothing to export", ex.configPath.c_str());
}

void SelectVariables(Experiment& ex, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<uint8_t> chosen(ex.variables.size(), 0);
  for (const std::string& name : names) {
    bool found = false;
    for (size_t i = 0; i < ex.variables.size(); ++i) {
      if (ex.variables[i].selectName == name || ex.variables[i].ncName == name) {
        chosen[i] = 1;
        found = true;
      }
    }
    if (!found) {
      std::string available;
      for (const ExportVariable& v : ex.variables) {
        if (available.find(" " + v.selectName + ",") == std::string::npos) available += " " + v.selectName + ",";
      }
      if (!available.empty()) available.pop_back();
      ExportFail(kExitUsage, "--fields: '%s' is not saved in this experiment; saved:%s", name.c_str(),
                 available.c_str());
    }
  }
  std::vector<ExportVariable> kept;
  for (size_t i = 0; i < ex.variables.size(); ++i)
    if (chosen[i]) kept.push_back(ex.variables[i]);
  ex.variables = kept;
}

void ApplySubstanceUnits(Experiment& ex, const std::vector<std::pair<std::string, std::string>>& units) {
  for (const auto& [name, unit] : units) {
    bool found = false;
    for (ExportVariable& v : ex.variables) {
      if (v.substance >= 0 && v.selectName == name) {
        v.units = unit;
        found = true;
      }
    }
    if (!found) ExportFail(kExitUsage, "--units %s=%s: '%s' is no saved substance", name.c_str(), unit.c_str(),
                           name.c_str());
  }
}
