// pressure-timing: the pressure solve of one flow step on a box of fluid cells
// (one layer of boundary cells around it, inflow along x), timed as the hook
// loop runs it: every iteration with its clamp and boundary refresh. Prints
// the iterations of the solve, the nanoseconds per cell and iteration, and the
// bandwidth of the bytes an iteration must move (two passes, each reading p,
// Sc and the codes and writing p: 26 bytes per cell) beside two triads with
// the same threads: one whose arrays are the size of the solve's working set
// (p, Sc, codes) and one far beyond the last-level cache.
//
//   OMP_NUM_THREADS=15 build/pressure-timing [NX NY NZ [repetitions]]
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "driver/time_step.h"
#include "flow/field_table.h"
#include "flow/pressure.h"
#include "flow/transport.h"

namespace {

int g_nx = 130, g_ny = 66, g_nz = 66;

// Cell kinds: f fluid, g floor, t top and sides, i inflow (x = 0), o outflow.
char Kind(int x, int y, int z) {
  if (x == 0) return 'i';
  if (x == g_nx - 1) return 'o';
  if (z == 0) return 'g';
  if (z == g_nz - 1 || y == 0 || y == g_ny - 1) return 't';
  return 'f';
}

void WriteMap(const std::string& name, const std::string& codes /* f g t i o */) {
  const std::string kinds = "fgtio";
  std::ofstream f(name);
  for (int b = 0; b < g_nz; ++b) {
    const int z = g_nz - 1 - b;
    for (int l = 0; l < g_ny; ++l) {
      const int y = g_ny - 1 - l;
      std::string line(g_nx, ' ');
      for (int x = 0; x < g_nx; ++x) line[x] = codes[kinds.find(Kind(x, y, z))];
      f << line << '\n';
    }
    f << '\n';
  }
}

void WriteExperiment() {
  std::ofstream c("box.cfg");
  c << "[Area]\nNX=" << g_nx << "\nNY=" << g_ny << "\nNZ=" << g_nz
    << "\nHXmin=1\nHXmax=1\nHYmin=1\nHYmax=1\nHZmin=1\nHZmax=1\nTAU=0.1\n"
       "[Substances]\nNSubst=0\nNames=\nUw=\nZeroC=\n"
       "[Equations]\nNReact=0\nEA=\nA=\nTn=\nReaction=\nUseGear=1\n"
       "[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=10\nEps=0.01\nEpsP=0.5\n"
       "[Save]\nSaveDn=\n"
       "[Parameters]\nAlpha=0\nZeroT=20\nT0=20\nD=1.5e-5\nBT=0.0034\nRO=1.2\n"
       "[Coordinates]\nDate=2026-06-21\nGMTHour=12\nAltitude=0\nLongitude=0\nAngle=0\n"
       "[Parallel]\nUseSHMEM=0\n";
  //                 f   g   t   i   o
  WriteMap("box.map", "01111");
  WriteMap("box.em", "CA2B2");
  WriteMap("box.km", "0A2B2");
  WriteMap("box.num", "0A2B2");
  WriteMap("box.pm", "02222");
  WriteMap("box.tm", "02292");
  WriteMap("box.vxm", "0A2B2");
  WriteMap("box.vym", "09292");
  WriteMap("box.vzm", "09292");
  std::ofstream("box.ev") << "0.001 0.001 0.001\n";
  std::ofstream("box.kv") << "0.033 0.033\n";
  std::ofstream("box.nuv") << "0.09 0.09\n";
  std::ofstream("box.tv") << "20\n";
  std::ofstream("box.vxv") << "0 2\n";
  std::ofstream("tolvar.mvs") << "box.cfg 1000 1000\n";
}

// The hook of p while the state at the start of a solve is recorded.
std::vector<float> g_start;
long g_calls = 0;
int RecordingHook(ModelState& m, const TransportArgs& args, int iteration) {
  if (iteration == 1) g_start.assign(args.values, args.values + m.N);
  ++g_calls;
  return SolvePressure(m, args, iteration);
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the whole process (all threads): on a machine shared with
// other work, the time the solve itself was given.
double ProcessorSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// Best time of a = b + s*c over n floats, in GB/s (12 bytes per element).
double Triad(long n, int threads) {
  std::vector<float> a(n), b(n), c(n);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (long i = 0; i < n; ++i) a[i] = 0.0f, b[i] = 1.0f, c[i] = 2.0f;
  const int reps = (int)std::max(5L, 2000000000L / (12 * n));
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const double t0 = Seconds();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
    best = std::min(best, Seconds() - t0);
    if (a[r % n] != 2.0f) std::abort();
  }
  return 12.0 * n / best * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4) {
    g_nx = std::atoi(argv[1]);
    g_ny = std::atoi(argv[2]);
    g_nz = std::atoi(argv[3]);
  }
  const int repetitions = argc >= 5 ? std::atoi(argv[4]) : 3;
  char tmpl[] = "/tmp/pressure-timing-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr || chdir(dir) != 0) return 1;
  WriteExperiment();
  ModelState m;
  StartUp(m);
  AllocateModel(m);
  PrepareInitialState(m);
  AdvanceTimeStep(m, m.TAU, m.NReact != 0);  // a developed flow and a tuned relaxation factor

  // One more step records the state at the start of its pressure solve.
  m.fieldTable[kRowP].solverHook = RecordingHook;
  AdvanceTimeStep(m, m.TAU, m.NReact != 0);
  m.fieldTable[kRowP].solverHook = SolvePressure;
  const long iterations = g_calls;

  TransportArgs a = FieldTransportArgs(m, kRowP, m.TAU);
  double best = 1e30, bestProcessor = 1e30;
  unsigned long checksum = 0;
  for (int r = 0; r < repetitions; ++r) {
    std::memcpy(a.values, g_start.data(), m.fieldBytes);
    const double t0 = Seconds(), c0 = ProcessorSeconds();
    SolveTransport(m, a);
    best = std::min(best, Seconds() - t0);
    bestProcessor = std::min(bestProcessor, ProcessorSeconds() - c0);
    unsigned long sum = 1469598103934665603UL;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(a.values);
    for (size_t i = 0; i < m.fieldBytes; ++i) sum = (sum ^ bytes[i]) * 1099511628211UL;
    if (r > 0 && sum != checksum) std::printf("result differs between repetitions\n");
    checksum = sum;
  }
  const double cells = (double)m.N;
  const double nsPerCell = best / iterations / cells * 1e9;
  const double bytes = 26.0 * cells * iterations;
  const double gbs = bytes / best * 1e-9;
  const int threads = m.ProcessorCount;
  const double triadSet = Triad((long)(cells * 9 / 12) + 1, threads);  // p, Sc, codes: 9 bytes per cell
  const double triadMemory = Triad(64L << 20, threads);               // 768 MiB
  std::printf("grid %dx%dx%d (%.0f cells), %d threads, p checksum %016lx\n", g_nx, g_ny, g_nz, cells, threads,
              checksum);
  std::printf("pressure solve: %ld iterations in %.4f s: %.3f ns per cell and iteration, %.1f GB/s (26 B/cell)\n",
              iterations, best, nsPerCell, gbs);
  std::printf("processor time of the solve: %.4f s over %d threads: %.3f ns per cell and iteration and thread\n",
              bestProcessor, threads, bestProcessor / threads / iterations / cells * 1e9);
  std::printf("triad of the working set (%.1f MB): %.1f GB/s; ratio %.2f\n", cells * 9e-6, triadSet, gbs / triadSet);
  std::printf("triad beyond the cache (768 MiB): %.1f GB/s; ratio %.2f\n", triadMemory, gbs / triadMemory);
  return 0;
}
