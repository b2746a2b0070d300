// A small hand-built model state for the flow-kernel tests: every array the
// kernels, the coefficient assembly and the substance transport touch, owned
// by vectors, on an all-fluid grid with unit steps unless a test changes them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "flow/field_table.h"
#include "flow/line_metric.h"
#include "flow/transport.h"
#include "geometry/line_runs.h"
#include "geometry/run_ends.h"

class FlowFixture {
 public:
  ModelState m;

  FlowFixture(int nx, int ny, int nz, int threads = 1, int nsubst = 0) {
    m.NX = nx;
    m.NY = ny;
    m.NZ = nz;
    m.N = (long long)nx * ny * nz;
    m.fieldBytes = (size_t)m.N * 4;
    m.maxAxis = std::max(nx, std::max(ny, nz));
    m.ProcessorCount = threads;
    m.NSubst = nsubst;
    m.TAU = 1.0;
    m.RO = 1.2;
    m.BT = 0.0034;
    m.T0 = 20.0;
    InitFieldTable(m);
    const size_t n = (size_t)m.N;
    for (int row = 0; row < kFieldCount; ++row) {
      m.live.field[row] = Floats(n);
      if (m.fieldTable[row].hasSource) m.fields[row].source = Floats(n);
      m.fields[row].codes = Bytes(n, '0');
    }
    for (int f = 0; f < 6; ++f) m.face[f] = Floats(n);
    m.nuSnapshot = Floats(n);
    m.vzCopy = Floats(n);
    m.divergence = Floats(n);
    m.domainMap = Bytes(n, 0);
    m.substCodes = Bytes(n, '0');
    m.sweepField = Floats(n * threads);
    for (int a = 0; a < 3; ++a) {
      doubles_.emplace_back((size_t)LineSliceDoubles(m.maxAxis) * threads, 0.0);
      m.sweepLine[a] = doubles_.back().data();
    }
    substPtrs_.assign(std::max(nsubst, 1), nullptr);
    for (int s = 0; s < nsubst; ++s) {
      substPtrs_[s] = Floats(n);
      m.substanceOrder[s] = s;
    }
    m.substanceOrderFirst = nsubst;
    m.live.subst = nsubst > 0 ? substPtrs_.data() : nullptr;
    const int counts[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
      AxisTables& t = m.axis[a];
      t.n = counts[a];
      t.step = Floats(counts[a]);
      t.coord = Floats(counts[a]);
      t.stepProduct = Floats(counts[a]);
      t.stepSum = Floats(counts[a]);
      t.stepSquare = Floats(counts[a]);
      t.sumProduct = Floats(counts[a]);
      t.metric = Floats((size_t)counts[a] * kMetricSize);
      SetSteps(a, std::vector<float>(counts[a], 1.0f));
    }
    UseSpecialPlanes(0);
  }
  FlowFixture(const FlowFixture&) = delete;
  FlowFixture& operator=(const FlowFixture&) = delete;
  ~FlowFixture() {
    for (int a = 0; a < 3; ++a) FreeLineRuns(m.runs[a]);
    FreeRefreshPlan(m.refreshPlan);
    FreeRefreshPlan(m.substancePlan);
  }

  void SetSteps(int axis, const std::vector<float>& h) {
    AxisTables& t = m.axis[axis];
    std::copy(h.begin(), h.end(), t.step);
    BuildAxisTables(t);
  }

  // Six special-value planes of `entries` floats each, zero-filled.
  void UseSpecialPlanes(size_t entries) {
    for (int d = 0; d < 6; ++d) {
      planes_[d].assign(std::max<size_t>(entries, 1), 0.0f);
      m.live.special[d] = planes_[d].data();
    }
    m.live.specialBytes = entries * 4;
  }

  // The line runs of the three axes from the current DomainMap (0 fluid, 1 not),
  // marking the direction bits of the boundary cells as the start-up does.
  void BuildRuns() {
    const int nx = m.NX, ny = m.NY, nz = m.NZ;
    const long layer = (long)nx * ny;
    m.runs[kAxisX] = BuildLineRuns(m.domainMap, nz, ny, nx, layer, nx, 1, 16, 8);
    m.runs[kAxisY] = BuildLineRuns(m.domainMap, nz, nx, ny, layer, 1, nx, 2, 4);
    m.runs[kAxisZ] = BuildLineRuns(m.domainMap, ny, nx, nz, nx, 1, layer, 32, 64);
  }

  long Index(int x, int y, int z) const { return ((long)z * m.NY + y) * m.NX + x; }
  float* Field(int row) { return m.live.field[row]; }
  float* Source(int row) { return m.fields[row].source; }
  float Coord(int axis, int i) const { return m.axis[axis].coord[i]; }

 private:
  float* Floats(size_t count) {
    floats_.emplace_back(count, 0.0f);
    return floats_.back().data();
  }
  uint8_t* Bytes(size_t count, uint8_t value) {
    bytes_.emplace_back(count, value);
    return bytes_.back().data();
  }
  // The inner blocks keep their addresses when the outer vectors grow (moved, not copied).
  std::vector<std::vector<float>> floats_;
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<std::vector<double>> doubles_;
  std::vector<float*> substPtrs_;
  std::vector<float> planes_[6];
};

// One field on a FlowFixture grid laid out from a string of cells in storage
// order: '0' a fluid (solved) cell, any other character a non-fluid cell with
// that code; with its source, implicit source and the transport arguments of
// the calling thread.
struct CodedField {
  FlowFixture f;
  std::vector<uint8_t> codes;
  std::vector<float> values, sc, sp;

  CodedField(int nx, int ny, int nz, const std::string& cells, int threads = 1)
      : f(nx, ny, nz, threads), codes(cells.begin(), cells.end()), values(cells.size(), 0.0f),
        sc(cells.size(), 0.0f), sp(cells.size(), 0.0f) {
    for (size_t i = 0; i < cells.size(); ++i) f.m.domainMap[i] = cells[i] == '0' ? 0 : 1;
    f.BuildRuns();
  }

  TransportArgs BaseArgs() {
    TransportArgs a{};
    a.values = values.data();
    a.source = sc.data();
    a.nu = f.m.nuSnapshot;
    a.codes = codes.data();
    a.component = -1;
    a.innerParallel = 1;
    a.buffer = f.m.sweepField;
    for (int k = 0; k < 3; ++k) a.line[k] = f.m.sweepLine[k];
    a.tau = f.m.TAU;
    return a;
  }
};
