#include "output/monitor.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "flow/field_table.h"
#include "flow/kernels.h"
#include "model/run_files.h"
#include "model/support.h"

namespace {

constexpr const char* kFieldColumns[kFieldCount] = {"e", "k", "nu", "p", "t", "vx", "vy", "vz"};

struct Range {
  double min = 0, max = 0, sum = 0, total = 0;
  long count = 0;
  bool nonFinite = false;
};

// Width of the control volume of node i of an axis: half the steps on either side.
double CellWidth(const AxisTables& a, int i) { return 0.5 * (double)a.stepSum[i]; }

// Minimum, maximum, mean and volume integral of `values` over the fluid cells
// (DomainMap 0): the cells every transport sweep solves, whatever letter a
// field map gives them as start value.
Range RangeOver(const ModelState& m, const float* values, bool withTotal) {
  const uint8_t* fluid = m.domainMap;
  Range r;
  for (int z = 0; z < m.NZ; ++z) {
    const double hz = CellWidth(m.axis[kAxisZ], z);
    for (int y = 0; y < m.NY; ++y) {
      const double hyz = hz * CellWidth(m.axis[kAxisY], y);
      const long base = ((long)z * m.NY + y) * m.NX;
      for (int x = 0; x < m.NX; ++x) {
        if (fluid[base + x] != 0) continue;
        const double v = values[base + x];
        if (!std::isfinite(v)) {
          r.nonFinite = true;
          continue;
        }
        if (r.count == 0 || v < r.min) r.min = v;
        if (r.count == 0 || v > r.max) r.max = v;
        r.sum += v;
        if (withTotal) r.total += v * hyz * CellWidth(m.axis[kAxisX], x);
        ++r.count;
      }
    }
  }
  return r;
}

// Largest and summed |div v| over the fluid cells of the layers 1 .. NZ-2.
struct Divergence {
  double largest = 0, sum = 0;
  long count = 0;
  bool nonFinite = false;
};

Divergence DivergenceOver(const ModelState& m) {
  Divergence r;
  const long layer = (long)m.NX * m.NY;
  for (long i = layer; i < (long)m.N - layer; ++i) {
    if (m.domainMap[i] != 0) continue;
    const double d = std::fabs((double)m.divergence[i]);
    if (!std::isfinite(d)) r.nonFinite = true;
    if (d > r.largest) r.largest = d;
    r.sum += d;
    ++r.count;
  }
  return r;
}

// The lines are printed straight into the file's buffer: a save allocates nothing.
void Append(FILE* f, double v) {
  if (std::isfinite(v))
    std::fprintf(f, ",%.9g", v);
  else
    std::fputs(",nan", f);
}

// Empty columns when the array has no solved cell; "nan" when one of them is not finite.
void AppendRange(FILE* f, const Range& r, bool withTotal) {
  if (r.count == 0 && !r.nonFinite) {
    std::fputs(withTotal ? ",,,," : ",,,", f);
    return;
  }
  const double nan = std::nan("");
  Append(f, r.nonFinite ? nan : r.min);
  Append(f, r.nonFinite ? nan : r.max);
  Append(f, r.nonFinite ? nan : r.sum / (double)r.count);
  if (withTotal) Append(f, r.nonFinite ? nan : r.total);
}

// The shortest text that reads back as the same double.
void PrintExact(FILE* f, double v) {
  char text[40];
  const auto result = std::to_chars(text, text + sizeof text, v);
  std::fwrite(text, 1, (size_t)(result.ptr - text), f);
}

// A substance name as a column stem: no separators of the CSV.
std::string ColumnName(const char* name) {
  std::string s = name;
  for (char& c : s)
    if (c == ',' || c == '"' || c == ' ' || c == '\n') c = '_';
  return s;
}

// Keeps the header and the lines of frames up to `frames`; false when the
// file is not a monitor of this configuration (it is then started anew).
bool CutBack(const ModelState& m, FILE* f, int32_t frames) {
  const std::string header = MonitorHeader(m) + "\n";
  std::string line;
  off_t keep = 0, position = 0;
  bool first = true;
  int c;
  std::rewind(f);
  while ((c = std::fgetc(f)) != EOF) {
    line.push_back((char)c);
    if (c != '\n') continue;
    position += (off_t)line.size();
    if (first) {
      if (line != header) return false;
      keep = position;
      first = false;
    } else {
      long frame = -1;
      if (std::sscanf(line.c_str(), "%ld,", &frame) != 1 || frame > frames) break;
      keep = position;
    }
    line.clear();
  }
  if (first) return false;
  std::fflush(f);
  return ftruncate(fileno(f), keep) == 0;
}

}  // namespace

std::string MonitorHeader(const ModelState& m) {
  std::string h = "frame,iteration,time,tau,wall,p_iterations,div_max,div_mean";
  for (const char* name : kFieldColumns) {
    for (const char* what : {"_min", "_max", "_mean"}) h += std::string(",") + name + what;
  }
  for (int s = 0; s < m.NSubst; ++s) {
    const std::string name = ColumnName(m.Names[s]);
    for (const char* what : {"_min", "_max", "_mean", "_total"}) h += "," + name + what;
  }
  return h;
}

void PrintMonitorLine(FILE* f, ModelState& m, int frame) {
  std::fprintf(f, "%i,%u,", frame, m.IterationCount);
  PrintExact(f, m.ModelTime);
  std::fputc(',', f);
  PrintExact(f, m.TAU);
  std::fprintf(f, ",%.3f,%i", SteadySeconds() - m.monitorStartSeconds, (int)m.pressureIterations);

  // |div v| of the saved velocity where the model defines it: fluid cells of the layers 1 .. NZ-2.
  ComputeDivergence(m, m.live.field[kRowVx], m.live.field[kRowVy], m.live.field[kRowVz]);
  // Task 0 the divergence, then one task per field and substance, each summed
  // in storage order by one thread: the figures do not depend on the threads.
  const int substances = std::min(std::max(m.NSubst, 0), kMaxSubst);
  const int tasks = 1 + kFieldCount + substances;
  Range ranges[kFieldCount + kMaxSubst];
  Divergence div;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, m.ProcessorCount))
  for (int t = 0; t < tasks; ++t) {
    if (t == 0)
      div = DivergenceOver(m);
    else if (t <= kFieldCount)
      ranges[t - 1] = RangeOver(m, m.live.field[t - 1], false);
    else
      ranges[t - 1] = RangeOver(m, m.live.subst[t - 1 - kFieldCount], true);
  }
  Append(f, div.nonFinite ? std::nan("") : div.largest);
  Append(f, div.nonFinite || div.count == 0 ? (div.count == 0 ? 0.0 : std::nan("")) : div.sum / (double)div.count);

  for (int r = 0; r < kFieldCount; ++r) AppendRange(f, ranges[r], false);
  for (int s = 0; s < substances; ++s) AppendRange(f, ranges[kFieldCount + s], true);
  std::fputc('\n', f);
}

void OpenMonitor(ModelState& m) {
  m.monitorStartSeconds = SteadySeconds();
  const std::string& path = m.MonitorPath;
  FILE* f = nullptr;
  if (m.RestartFile != nullptr) {
    f = std::fopen(path.c_str(), "r+b");
    if (f != nullptr && !CutBack(m, f, m.FrameCount)) {
      std::fclose(f);
      f = nullptr;
    }
    if (f != nullptr) std::fseek(f, 0, SEEK_END);
  }
  if (f == nullptr) {
    f = std::fopen(path.c_str(), "w+b");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", MonitorHeader(m).c_str());
    std::fflush(f);
  }
  m.monitorFile = f;
}

void MonitorIteration(ModelState& m) {
  if (m.monitorFile == nullptr) return;
  const bool saved = m.StepsSinceSave == 0;
  if (!saved && m.IterationCount != 1) return;
  PrintMonitorLine(m.monitorFile, m, saved ? m.FrameCount : 0);
  std::fflush(m.monitorFile);
}

void CloseMonitor(ModelState& m) {
  if (m.monitorFile == nullptr) return;
  std::fclose(m.monitorFile);
  m.monitorFile = nullptr;
}
