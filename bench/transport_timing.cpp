// Timing of one transport sweep along each axis and of one coefficient
// assembly (flow running and flow frozen) on boxes of about 0.1, 1 and 4
// million cells: fluid inside one layer of boundary cells, a uniform wind of
// 2 m/s along x, a substance entering at x = 0. Prints ns per cell (of all
// cells of the grid), the best of several repetitions.
// Usage: airbox-transport-timing [THREADS [REPETITIONS]]
#include <omp.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flow/coefficients.h"
#include "flow/kernels.h"
#include "flow/transport.h"
#include "flow_fixture.h"

namespace {

// The box of the frozen-wind case on an nx x ny x nz grid.
void BuildBox(FlowFixture& f) {
  ModelState& m = f.m;
  for (int z = 0; z < m.NZ; ++z)
    for (int y = 0; y < m.NY; ++y)
      for (int x = 0; x < m.NX; ++x) {
        const long i = f.Index(x, y, z);
        const bool fluid = x > 0 && x < m.NX - 1 && y > 0 && y < m.NY - 1 && z > 0 && z < m.NZ - 1;
        m.domainMap[i] = fluid ? 0 : 1;
        m.substCodes[i] = fluid ? '0' : x == 0 ? 'A' : '2';
        for (int row : {kRowVx, kRowK, kRowE, kRowNu}) m.fields[row].codes[i] = fluid ? '0' : z == 0 ? 'A' : '2';
        f.Field(kRowVx)[i] = 2.0f;
        f.Field(kRowK)[i] = 0.033f;
        f.Field(kRowE)[i] = 0.001f;
        f.Field(kRowNu)[i] = 0.09f;
        f.Field(kRowT)[i] = 20.0f;
        m.nuSnapshot[i] = 0.09f;
        m.live.subst[0][i] = x == 0 ? 1.0f : 0.0f;
      }
  f.BuildRuns();
  m.TAU = 0.1;
  m.D = 1.5e-5;
  m.FirstSubstep = 1;
  m.SubstepMode = 1;
  ComputeFaceVelocitiesXY(m, f.Field(kRowVx), f.Field(kRowVy));
  ComputeFaceVelocitiesZ(m, f.Field(kRowVz), 0.0, 1);
}

// With one thread the process's CPU time is taken (a loaded machine's time
// slices then do not count), otherwise the wall time.
bool g_cpuClock = false;

double Now() {
  if (!g_cpuClock) return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

template <class F>
double BestSeconds(int repetitions, F&& work) {
  double best = 1e30;
  for (int r = 0; r < repetitions; ++r) {
    const double t0 = Now();
    work();
    const double s = Now() - t0;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : omp_get_max_threads();
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 7;
  const int grids[3][3] = {{80, 36, 36}, {160, 80, 80}, {256, 128, 128}};
  g_cpuClock = threads == 1;
  std::printf("threads %d, best of %d, %s time; ns per cell\n", threads, repetitions, g_cpuClock ? "CPU" : "wall");
  std::printf("%10s %8s %8s %8s %10s %10s\n", "cells", "sweep x", "sweep y", "sweep z", "assembly", "frozen");
  for (const auto& g : grids) {
    FlowFixture f(g[0], g[1], g[2], threads, 1);
    BuildBox(f);
    ModelState& m = f.m;
    TransportArgs a{};
    a.values = m.live.subst[0];
    a.nu = m.nuSnapshot;
    a.codes = m.substCodes;
    a.diffusivity = (float)m.D;
    a.signConstraint = 1;
    a.component = -1;
    a.innerParallel = 1;
    a.buffer = m.sweepField;
    for (int k = 0; k < 3; ++k) a.line[k] = m.sweepLine[k];
    const double n = (double)m.N;
    double sweep[3];
    for (int axis : {kAxisX, kAxisY, kAxisZ})
      sweep[axis] = BestSeconds(repetitions, [&] { SweepLines(m, a, axis); }) / n * 1e9;
    m.BaseFlowOn = 1;
    ComputeDivergence(m, f.Field(kRowVx), f.Field(kRowVy), f.Field(kRowVz));
    const double full = BestSeconds(repetitions, [&] { AssembleCoefficients(m, m.TAU); }) / n * 1e9;
    m.BaseFlowOn = 0;
    const double frozen = BestSeconds(repetitions, [&] { AssembleCoefficients(m, m.TAU); }) / n * 1e9;
    std::printf("%10lld %8.2f %8.2f %8.2f %10.2f %10.2f\n", (long long)m.N, sweep[0], sweep[1], sweep[2], full,
                frozen);
  }
  return 0;
}
