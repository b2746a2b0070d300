// airbox-bench: times the main kernels on a street canyon of about a million
// cells (200 x 50 x 100) built with the program's own start-up, and prints
// for each the nanoseconds per cell and the effective memory bandwidth (the
// bytes the kernel must move at least, divided by its time), beside a
// STREAM-like triad measured in the same run with the same threads.
//
//   build/airbox-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "chemistry/chemistry_phase.h"
#include "chemistry/node_integration.h"
#include "driver/run.h"
#include "flow/coefficients.h"
#include "flow/field_table.h"
#include "flow/pressure.h"
#include "driver/time_step.h"
#include "flow/transport.h"

namespace {

ModelState g_bench;  // the model state every benchmark works on

constexpr int kNX = 200, kNY = 50, kNZ = 100;

// Cell kinds of the canyon: wind along x over rows of 20 m high blocks,
// 12 m wide, with 13 m streets between them.
char Kind(int x, int z) {
  if (z == 0) return 'g';
  if (z == kNZ - 1) return 't';
  if (x == 0) return 'i';
  if (x == kNX - 1) return 'o';
  if (x >= 20 && x < kNX - 20 && (x - 20) % 25 < 12 && z <= 20) return 'b';
  return 'f';
}

void WriteMap(const std::string& name, const std::string& codes /* f g b i o t */) {
  const std::string kinds = "fgbiot";
  std::ofstream f(name);
  std::string line(kNX, ' ');
  for (int b = 0; b < kNZ; ++b) {
    const int z = kNZ - 1 - b;
    for (int x = 0; x < kNX; ++x) line[x] = codes[kinds.find(Kind(x, z))];
    for (int l = 0; l < kNY; ++l) f << line << '\n';
  }
}

void WriteExperiment() {
  std::ofstream c("bench.cfg");
  c << "[Area]\nNX=" << kNX << "\nNY=" << kNY << "\nNZ=" << kNZ
    << "\nHXmin=0.5\nHXmax=2\nHYmin=1\nHYmax=1\nHZmin=0.5\nHZmax=2\nTAU=0.1\n"
       "[Substances]\nNSubst=3\nNames=NO NO2 O3\nUw=0 0 0\nZeroC=5 10 40\n"
       "[Equations]\nNReact=2\nEA=2.6 0\nA=-1.463 -2.097\nTn=0 0\n"
       "Reaction=NO+O3->NO2\nReaction=NO2->NO+O3\nUseGear=1\n"
       "[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=10\nEps=0.01\nEpsP=0.5\n"
       "[Save]\nSaveDn=0 0 0\n"
       "[Parameters]\nAlpha=0\nZeroT=20\nT0=20\nD=1.5e-5\nBT=0.0034\nRO=1.2\n"
       "[Coordinates]\nDate=2026-06-21\nGMTHour=12\nAltitude=0\nLongitude=0\nAngle=0\n"
       "[Parallel]\nUseSHMEM=0\n";
  //                   f   g   b   i   o   t
  WriteMap("bench.map", "011111");
  WriteMap("bench.em", "CAAB22");
  WriteMap("bench.km", "022B22");
  WriteMap("bench.num", "0AAB22");
  WriteMap("bench.pm", "022292");
  WriteMap("bench.tm", "0A2922");
  WriteMap("bench.vxm", "099B22");
  WriteMap("bench.vym", "099922");
  WriteMap("bench.vzm", "099929");
  WriteMap("bench.cm", "0A2922");
  std::ofstream("bench.ev") << "0.001 0.001 0.001\n";
  std::ofstream("bench.kv") << "0.033 0.033\n";
  std::ofstream("bench.nuv") << "0.09 0.09\n";
  std::ofstream("bench.tv") << "35\n";
  std::ofstream("bench.vxv") << "0.5 0.5\n";
  std::ofstream("bench.c0") << "200\n";
  std::ofstream("bench.c1") << "20\n";
  std::ofstream("bench.c2") << "0\n";
  std::ofstream("tolvar.mvs") << "bench.cfg 1000 1000\n";
}

void SetUpModel() {
  char tmpl[] = "/tmp/airbox-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr || chdir(dir) != 0) std::abort();
  WriteExperiment();
  StartUp(g_bench);
  AllocateModel(g_bench);
  PrepareInitialState(g_bench);
  // A few steps so that the fields carry a developed flow.
  for (int i = 0; i < 3; ++i) AdvanceTimeStep(g_bench, g_bench.TAU, true);
}

double Cells() { return (double)g_bench.N; }

void Report(benchmark::State& state, double bytesPerCell) {
  state.counters["ns_per_cell"] =
      benchmark::Counter(Cells(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["GB_per_s"] = benchmark::Counter(bytesPerCell * Cells() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// STREAM-like triad a = b + s*c over arrays of the model's field size (floats).
void BM_Triad(benchmark::State& state) {
  const long n = (long)g_bench.N * 8;
  std::vector<float> a(n), b(n, 1.0f), c(n, 2.0f);
  const int threads = g_bench.ProcessorCount;
  for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
    benchmark::ClobberMemory();
  }
  state.counters["GB_per_s"] = benchmark::Counter(12.0 * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One sweep along one axis: field to buffer and back (16 bytes per cell), the
// solve reading the field, two face arrays, nu, the code and writing the
// buffer (21 bytes per cell).
void BM_SweepLines(benchmark::State& state) {
  const int axis = (int)state.range(0);
  TransportArgs a = FieldTransportArgs(g_bench, kRowK, g_bench.TAU);
  for (auto _ : state) SweepLines(g_bench, a, axis);
  Report(state, 16 + 21);
}

// One pressure iteration: two passes, each reading p, Sc and the code of its
// colour's cells and their neighbours, writing half the cells.
void BM_PressureIteration(benchmark::State& state) {
  TransportArgs a = FieldTransportArgs(g_bench, kRowP, g_bench.TAU);
  SolvePressure(g_bench, a, 1);  // tuning happens at the first call
  int it = 2;
  for (auto _ : state) SolvePressure(g_bench, a, it++);
  Report(state, 2 * (4 + 2 + 0.5 + 2));
}

// The coefficient assembly: eight fields, the divergence and four code maps
// read; seven source arrays cleared and written.
void BM_AssembleCoefficients(benchmark::State& state) {
  for (auto _ : state) AssembleCoefficients(g_bench, g_bench.TAU);
  Report(state, 8 * 4 + 4 + 1 + 4 + 7 * 4 * 2);
}

// A whole time step (flow, three substances, chemistry).
void BM_AdvanceTimeStep(benchmark::State& state) {
  for (auto _ : state) AdvanceTimeStep(g_bench, g_bench.TAU, true);
  state.counters["ns_per_cell"] =
      benchmark::Counter(Cells(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Mean integration steps per reacting cell of one chemistry phase, measured
// on one thread's workspace over every reacting cell of the current field.
double MeanStepsPerCell(ModelState& m) {
  ThreadWorkspace& ws = m.workspaces[0];
  ws.endTime = m.TAU;
  double steps = 0, cells = 0;
  for (long long c = 0; c < m.N; ++c) {
    if (m.substCodes[c] != '0') continue;
    ws.temperature = (float)(m.live.field[kRowT][c] + 273.0);
    for (int j = 0; j < m.ActiveCount; ++j) ws.inConc[j] = m.live.subst[m.ActiveSubstance[j]][c];
    IntegrateNode(ws, m.UseGear);
    steps += ws.stepCount;
    cells += 1;
  }
  return cells > 0 ? steps / cells : 0;
}

// The chemistry phase of the canyon's NO-NO2-O3 mechanism, with the Gear
// integrator (1) or the Adams-Moulton step (0). The field is restored before
// every phase so that each one starts from the same concentrations.
void BM_ChemistryPhase(benchmark::State& state) {
  ModelState& m = g_bench;
  m.UseGear = (int)state.range(0);
  std::vector<std::vector<float>> saved(m.NSubst);
  for (int s = 0; s < m.NSubst; ++s) saved[s].assign(m.live.subst[s], m.live.subst[s] + m.N);
  state.counters["steps_per_cell"] = MeanStepsPerCell(m);
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 0; s < m.NSubst; ++s) std::memcpy(m.live.subst[s], saved[s].data(), m.fieldBytes);
    state.ResumeTiming();
    ChemistryPhase(m, m.TAU);
  }
  for (int s = 0; s < m.NSubst; ++s) std::memcpy(m.live.subst[s], saved[s].data(), m.fieldBytes);
  m.UseGear = 1;
  state.counters["cells_per_s"] = benchmark::Counter(Cells(), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_Triad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepLines)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PressureIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssembleCoefficients)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChemistryPhase)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdvanceTimeStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetUpModel();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
