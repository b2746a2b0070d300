// airbox-bench: whole time steps and the main kernels, timed on models built
// with the program's own start-up, beside two STREAM-like triads measured in
// the same run: one whose arrays fit in the last-level cache and one far
// beyond it. Every kernel is compared with the triad that matches its working
// set, with the same threads.
//
// Models (each set up when its first benchmark runs, in this order):
//   box       the flow case: 128 x 64 x 64 fluid cells of 1 m inside one layer
//             of boundary cells, inflow 2 m/s at x = 0, wall functions on the
//             floor, zero gradient elsewhere, e = 0.001 in the fluid, TAU 0.1
//   frozen    the same box with one substance (inflow 1) in a frozen 2 m/s wind
//             (its steps follow one another, as in a run)
//   box0.1M, box1M, box4M   the flow box scaled to about 0.1, 1 and 4 M cells
//   canyon    a street canyon of a million cells with NO-NO2-O3 chemistry
//             (its concentrations developed over two steps in a frozen flow);
//             steps of 0.5-2 m, so its pressure iteration takes the rows that divide
//
// The summary after the benchmarks prints per kernel the bytes it must move,
// its bandwidth, the matching triad, the 1 -> all-core speed-up, the cost per
// cell over the model sizes, and the goal ratios.
//
//   build/airbox-bench                  quick run (a few minutes)
//   build/airbox-bench --large          adds the 4 M cell box and a whole step of the canyon
//   build/airbox-bench --smoke          every model 4 times smaller along each axis (a check that all runs)
//   build/airbox-bench --llc-mib=N      last-level cache size when the system reports none or a wrong one
//   build/airbox-bench --pressure-path=avx2|sse2|one-cell   the pressure iteration on a narrower path
//   build/airbox-bench --sweep-lanes=sse2  the transport sweeps' lines two side by side (not four or eight)
//   build/airbox-bench --assembly-passes=two  the assembly's colour passes one after the other (not in one region)
//   build/airbox-bench --pressure-run=N the pressure iteration's kernel N iterations a region (123,
//                                       as a step of the developed box makes them)
//   build/airbox-bench --peer-flow-ns=X --peer-frozen-ns=Y
//                                       ns per cell-step of the peer (bench/peers/run.sh) for the ratios
//   build/airbox-bench --benchmark_filter=...   (benchmarks run in model order; no random interleaving)
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chemistry/chemistry_phase.h"
#include "chemistry/node_integration.h"
#include "driver/run.h"
#include "driver/step_control.h"
#include "driver/time_step.h"
#include "flow/coefficients.h"
#include "flow/field_table.h"
#include "flow/kernels.h"
#include "flow/pressure.h"
#include "flow/transport.h"
#include "model/work_sharing.h"

namespace {

// ---------------------------------------------------------------------------
// Options and machine

struct Options {
  bool large = false;
  int shrink = 1;  // --smoke: every model this many times smaller along each axis
  double llcBytes = 0;
  double peerFlowNs = 0, peerFrozenNs = 0;
  std::string pressurePath;  // --pressure-path, empty: the processor's widest
  bool sweepPairs = false;   // --sweep-lanes=sse2
  bool twoPasses = false;    // --assembly-passes=two
  int pressureRun = 123;     // --pressure-run: iterations of the pressure kernel a region
};
Options g_opt;
int g_allThreads = 1;

// The last-level cache of the whole machine: the highest cache level listed
// under /sys for each processor, summed over its distinct instances (the
// sharing lists). Falls back to the C library's figure.
std::string ReadWord(const std::string& path) {
  std::ifstream f(path);
  std::string w;
  f >> w;
  return w;
}

double SystemLastLevelCache() {
  std::map<std::string, double> instances;  // sharing list -> bytes
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < cpus; ++cpu) {
    int best = -1;
    std::string bestDir;
    for (int index = 0; index < 8; ++index) {
      const std::string dir =
          "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
      const std::string level = ReadWord(dir + "level");
      if (level.empty()) break;
      if (ReadWord(dir + "type") == "Instruction") continue;
      if (std::atoi(level.c_str()) > best) best = std::atoi(level.c_str()), bestDir = dir;
    }
    if (best < 0) continue;
    const std::string size = ReadWord(bestDir + "size");
    double bytes = std::atof(size.c_str());
    if (!size.empty() && size.back() == 'K') bytes *= 1024;
    if (!size.empty() && size.back() == 'M') bytes *= 1024 * 1024;
    instances[ReadWord(bestDir + "shared_cpu_list") + "@" + std::to_string(best)] = bytes;
  }
  double total = 0;
  for (const auto& [list, bytes] : instances) total += bytes;
  if (total > 0) return total;
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (l3 > 0) return (double)l3;
  if (l2 > 0) return (double)l2;
  return 32.0 * 1024 * 1024;
}

double LastLevelCacheBytes() {
  static const double system = SystemLastLevelCache();
  return g_opt.llcBytes > 0 ? g_opt.llcBytes : system;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Results collected for the summary: seconds per call of the last run of
// each benchmark (Google Benchmark calls a function several times while it
// settles the iteration count; the last call is the measured one).

struct Result {
  double seconds = 0;       // per benchmark iteration: the median of the measured runs
  long iterations = 0;      // of the measured runs (the calibrating runs before them have fewer)
  std::vector<double> runs;  // per iteration, of each measured run (one a repetition)
  double cells = 0;         // cells the figure is per
  double bytesPerCell = 0;  // bytes the kernel must move per cell (0: not a bandwidth kernel)
  double workingSet = 0;    // bytes the kernel touches
  double pressurePerStep = 0;
  bool valid = false;
};
std::map<std::string, Result> g_results;

std::string Key(const std::string& model, const std::string& kernel, int threads) {
  return model + "/" + kernel + "/threads:" + std::to_string(threads);
}

// Times body() per iteration, prepare() (not timed) before each.
void TimeLoop(benchmark::State& st, Result& r, const std::function<void()>& body,
              const std::function<void()>& prepare = nullptr) {
  double total = 0;
  long n = 0;
  for (auto _ : st) {
    if (prepare) {
      st.PauseTiming();
      prepare();
      st.ResumeTiming();
    }
    const double t0 = Now();
    body();
    total += Now() - t0;
    ++n;
  }
  // Google Benchmark calls this with growing iteration counts until one run
  // lasts the minimum time, and repeats that run with the same count
  // (--benchmark_repetitions): the runs with the largest count are the
  // measured ones, and the summary takes their median.
  if (n > r.iterations) {
    r.iterations = n;
    r.runs.clear();
  }
  if (n == r.iterations && n > 0) r.runs.push_back(total / n);
  std::vector<double> sorted = r.runs;
  std::sort(sorted.begin(), sorted.end());
  const size_t k = sorted.size();
  r.seconds = k == 0 ? 0 : k % 2 ? sorted[k / 2] : 0.5 * (sorted[k / 2 - 1] + sorted[k / 2]);
  r.valid = k > 0;
  if (r.cells > 0 && n > 0) {  // this run's own figures
    const double seconds = total / n;
    st.counters["ns_per_cell"] = seconds * 1e9 / r.cells;
    if (r.bytesPerCell > 0) st.counters["GB_per_s"] = r.bytesPerCell * r.cells / seconds * 1e-9;
  }
}

// ---------------------------------------------------------------------------
// Triads a = b + s*c over float arrays of 12*n bytes in all.

struct TriadArrays {
  std::vector<float> a, b, c;
  int touchedBy = 0;
};
TriadArrays g_triad[2];  // 0 in the cache, 1 far beyond it

double TriadBytes(int which) {
  const double llc = LastLevelCacheBytes();
  return which == 0 ? llc / 2 : std::max(16 * llc, 512.0 * 1024 * 1024);
}

void BM_Triad(benchmark::State& st, int which, int threads) {
  TriadArrays& t = g_triad[which];
  const long n = (long)(TriadBytes(which) / 12);
  if ((long)t.a.size() != n || t.touchedBy != threads) {
    t.a.assign(n, 0.0f);
    t.b.assign(n, 0.0f);
    t.c.assign(n, 0.0f);
    float *a = t.a.data(), *b = t.b.data(), *c = t.c.data();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long i = 0; i < n; ++i) {  // placed by the threads that use it
      a[i] = 0.0f;
      b[i] = 1.0f;
      c[i] = 2.0f;
    }
    t.touchedBy = threads;
  }
  float *a = t.a.data(), *b = t.b.data(), *c = t.c.data();
  Result& r = g_results[Key("triad", which == 0 ? "cache" : "memory", threads)];
  r.cells = (double)n;
  r.bytesPerCell = 12;
  r.workingSet = 12.0 * n;
  TimeLoop(st, r, [&] {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
    benchmark::ClobberMemory();
  });
  st.counters["MiB"] = 12.0 * n / (1024 * 1024);
}

// ---------------------------------------------------------------------------
// Experiments written as files and loaded with the program's start-up.

const char* kCommonSections =
    "[Accuracy]\nCheckTau=0\nDecreaseOnly=1\nPeriod=10\nEps=0.01\nEpsP=0.5\n"
    "[Parameters]\nAlpha=0\nZeroT=20\nT0=20\nD=1.5e-5\nBT=0.0034\nRO=1.2\n"
    "[Coordinates]\nDate=2026-06-21\nGMTHour=12\nAltitude=0\nLongitude=0\nAngle=0\n"
    "[Parallel]\nUseSHMEM=0\n";

// Writes a map of NZ blocks (top first) of NY lines (y = NY-1 first) of NX characters.
void WriteMap(const std::string& name, int NX, int NY, int NZ, const std::function<char(int, int, int)>& code) {
  std::ofstream f(name);
  std::string line(NX, ' ');
  for (int b = 0; b < NZ; ++b)
    for (int l = 0; l < NY; ++l) {
      const int z = NZ - 1 - b, y = NY - 1 - l;
      for (int x = 0; x < NX; ++x) line[x] = code(x, y, z);
      f << line << '\n';
    }
}

// The box: fx*fy*fz fluid cells and one layer of boundary cells around them.
enum BoxKind { kFluid = 0, kFloor, kInflow, kOutflow, kSide };

BoxKind BoxCell(int x, int y, int z, int NX, int NY, int NZ) {
  if (z == 0) return kFloor;
  if (x == 0) return kInflow;
  if (x == NX - 1) return kOutflow;
  if (y == 0 || y == NY - 1 || z == NZ - 1) return kSide;
  return kFluid;
}

void WriteBox(int fx, int fy, int fz, bool frozen) {
  const int NX = fx + 2, NY = fy + 2, NZ = fz + 2;
  std::ofstream c("box.cfg");
  c << "[Area]\nNX=" << NX << "\nNY=" << NY << "\nNZ=" << NZ
    << "\nHXmin=1\nHXmax=1\nHYmin=1\nHYmax=1\nHZmin=1\nHZmax=1\nTAU=0.1\nSaveAllHistory=0\n";
  if (frozen) c << "TimeN=1\nTimeIters=-1\nTimeStopBase=0\n";
  if (frozen)
    c << "[Substances]\nNSubst=1\nNames=C\nUw=0\nZeroC=0\n";
  else
    c << "[Substances]\nNSubst=0\nNames=\nUw=\nZeroC=\n";
  c << "[Equations]\nNReact=0\nEA=\nA=\nTn=\nReaction=\nUseGear=1\n"
    << (frozen ? "[Save]\nSaveDn=1\n" : "[Save]\nSaveDn=\n") << kCommonSections;
  // code per kind:  fluid floor inflow outflow side
  struct MapCodes {
    const char* ext;
    const char* codes;
  };
  const MapCodes maps[] = {
      {"map", "01111"}, {"em", "CAD22"},  {"km", "0AC22"},  {"num", "0AC22"}, {"pm", "02292"},
      {"tm", "02922"},  {"vxm", frozen ? "CAC22" : "0AC22"}, {"vym", "09922"}, {"vzm", "09922"},
      {"cm", "02A22"},
  };
  for (const MapCodes& mc : maps) {
    if (!frozen && std::strcmp(mc.ext, "cm") == 0) continue;
    WriteMap(std::string("box.") + mc.ext, NX, NY, NZ,
             [&](int x, int y, int z) { return mc.codes[BoxCell(x, y, z, NX, NY, NZ)]; });
  }
  std::ofstream("box.ev") << "0.001 0.001 0.001 0.001\n";
  std::ofstream("box.kv") << "0.033 0.033 0.033\n";
  std::ofstream("box.nuv") << "0.09 0.09 0.09\n";
  std::ofstream("box.vxv") << "0 0 2\n";
  if (frozen) std::ofstream("box.c0") << "1\n";
  std::ofstream("tolvar.mvs") << "box.cfg 1000 1000\n";
}

// The street canyon: wind along x over rows of 20 m high blocks, 12 m wide,
// with 13 m streets between them, NO emitted at the ground.
int kCanyonNX = 200, kCanyonNY = 50, kCanyonNZ = 100;

char CanyonKind(int x, int z) {
  if (z == 0) return 'g';
  if (z == kCanyonNZ - 1) return 't';
  if (x == 0) return 'i';
  if (x == kCanyonNX - 1) return 'o';
  if (x >= 20 && x < kCanyonNX - 20 && (x - 20) % 25 < 12 && z <= 20) return 'b';
  return 'f';
}

void WriteCanyon() {
  std::ofstream c("canyon.cfg");
  c << "[Area]\nNX=" << kCanyonNX << "\nNY=" << kCanyonNY << "\nNZ=" << kCanyonNZ
    << "\nHXmin=0.5\nHXmax=2\nHYmin=1\nHYmax=1\nHZmin=0.5\nHZmax=2\nTAU=0.1\n"
       "[Substances]\nNSubst=3\nNames=NO NO2 O3\nUw=0 0 0\nZeroC=5 10 40\n"
       "[Equations]\nNReact=2\nEA=2.6 0\nA=-1.463 -2.097\nTn=0 0\n"
       "Reaction=NO+O3->NO2\nReaction=NO2->NO+O3\nUseGear=1\n"
       "[Save]\nSaveDn=0 0 0\n"
    << kCommonSections;
  const std::string kinds = "fgbiot";
  auto write = [&](const char* ext, const std::string& codes /* f g b i o t */) {
    WriteMap(std::string("canyon.") + ext, kCanyonNX, kCanyonNY, kCanyonNZ,
             [&](int x, int, int z) { return codes[kinds.find(CanyonKind(x, z))]; });
  };
  write("map", "011111");
  write("em", "CAAB22");
  write("km", "022B22");
  write("num", "0AAB22");
  write("pm", "022292");
  write("tm", "0A2922");
  write("vxm", "099B22");
  write("vym", "099922");
  write("vzm", "099929");
  write("cm", "0A2922");
  std::ofstream("canyon.ev") << "0.001 0.001 0.001\n";
  std::ofstream("canyon.kv") << "0.033 0.033\n";
  std::ofstream("canyon.nuv") << "0.09 0.09\n";
  std::ofstream("canyon.tv") << "35\n";
  std::ofstream("canyon.vxv") << "0.5 0.5\n";
  std::ofstream("canyon.c0") << "200\n";
  std::ofstream("canyon.c1") << "20\n";
  std::ofstream("canyon.c2") << "0\n";
  std::ofstream("tolvar.mvs") << "canyon.cfg 1000 1000\n";
}

// ---------------------------------------------------------------------------
// Models

// Pressure iterations of the pressure_iteration kernel are g_opt.pressureRun
// a region: the first of a region finds the field's lines where the previous
// region's clearing of the markers left them, in other cores' caches (the
// first red pass of the box takes more than twice as long as the others),
// so the count decides how much of that start falls on each iteration. The
// default is the count of the box's step (the hook loop of a developed flow;
// a step from rest makes more than a thousand).

struct Model {
  std::string name;
  int fx = 0, fy = 0, fz = 0;  // fluid cells of a box (0: the canyon)
  bool frozen = false;
  int developSteps = 0;  // steps taken after the start so that the fields carry a flow
  ModelState* m = nullptr;
  std::string dir;      // where its experiment files were written
  StateSet start = {};  // the state every whole-step benchmark starts from
  double fluidCells = 0;
};

void AllocateStateSet(const ModelState& m, StateSet& s) {
  for (int f = 0; f < kFieldCount; ++f) s.field[f] = new float[m.N];
  s.subst = m.NSubst > 0 ? new float*[m.NSubst] : nullptr;
  for (int k = 0; k < m.NSubst; ++k) s.subst[k] = new float[m.N];
  s.specialBytes = m.live.specialBytes;
  for (int d = 0; d < 6; ++d) s.special[d] = (float*)new char[std::max<size_t>(s.specialBytes, 4)];
}

// Builds the model in a fresh directory. Models are set up one after the
// other and used in that order, each once its predecessors are done with.
ModelState& Get(Model& md) {
  if (md.m != nullptr) return *md.m;
  char tmpl[] = "/tmp/airbox-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr || chdir(dir) != 0) std::abort();
  md.dir = dir;
  if (md.fx > 0)
    WriteBox(md.fx, md.fy, md.fz, md.frozen);
  else
    WriteCanyon();
  md.m = new ModelState();
  ModelState& m = *md.m;
  StartUp(m);
  AllocateModel(m);
  PrepareInitialState(m);
  m.ProcessorCount = std::min(m.ProcessorCount, g_allThreads);
  if (md.frozen) m.BaseFlowOn = 0;  // what the schedule TimeIters -1, TimeStopBase 0 does before step 1
  // The canyon serves the chemistry: its concentrations develop in a frozen
  // flow, which spares the pressure solves of its first steps.
  const int flowOn = m.BaseFlowOn;
  if (md.fx == 0) m.BaseFlowOn = 0;
  for (int i = 0; i < md.developSteps; ++i) AdvanceTimeStep(m, m.TAU, m.NReact != 0);
  m.BaseFlowOn = flowOn;
  AllocateStateSet(m, md.start);
  CopyFieldSet(m, md.start, m.live);
  long fluid = 0;
  for (long long c = 0; c < m.N; ++c) fluid += (m.domainMap[c] & 1) == 0;
  md.fluidCells = (double)fluid;
  std::fprintf(stderr, "model %s: %i x %i x %i = %lld cells (%ld fluid), %i threads, in %s\n", md.name.c_str(),
               m.NX, m.NY, m.NZ, m.N, fluid, m.ProcessorCount, dir);
  return m;
}

// Runs body with the kernels of m on `threads` threads, at most as many as
// the model was set up for: its per-thread buffers hold that many (a small
// model, as with --smoke, gets fewer threads than the machine has).
void WithThreads(ModelState& m, int threads, const std::function<void()>& body) {
  const int saved = m.ProcessorCount;
  m.ProcessorCount = std::min(threads, saved);
  body();
  m.ProcessorCount = saved;
}

// ---------------------------------------------------------------------------
// Kernels. Bytes per cell are what each kernel must at least move through
// memory once its arrays are larger than the caches: every array it reads
// once, every array it writes once.

struct Kernel {
  const char* name;
  double bytesPerCell;
  void (*run)(ModelState& m);
  bool scaled;  // measured at every model size
};

TransportArgs g_args;  // arguments of the field a kernel works on

// One sweep of k: reads k, the two faces of the axis, nu, the code and Sc;
// writes k.
double SweepBytes() { return 4 + 8 + 4 + 1 + 4 + 4; }
void SweepX(ModelState& m) { SweepLines(m, g_args, 0); }
void SweepY(ModelState& m) { SweepLines(m, g_args, 1); }
void SweepZ(ModelState& m) { SweepLines(m, g_args, 2); }
// g_opt.pressureRun pressure iterations, each with its clamp and its
// boundary refresh, as the hook loop of a time step makes them: one parallel
// region for the whole loop, every thread calling the clamp step of the hook.
// Per iteration each of the two colour passes reads p, Sc and the code and
// writes p back (half of every line changes): 2 * 13 bytes.
// (The transport driver's hook loop with a fixed count instead of convergence.)
void PressureIterations(ModelState& m) {
  auto loop = [&](const TransportArgs& args) {
    for (int n = 1; n <= g_opt.pressureRun; ++n) SolvePressureAndClamp(m, args, n);
    ClearMarkers(m, args.values, args.codes, args.innerParallel);
  };
  TransportArgs args = g_args;
  const int threads = std::min(m.ProcessorCount, kMaxTeamThreads);
  args.innerParallel = threads > 1 ? kWholeTeam : kAloneThread;
  if (threads > 1) {
#pragma omp parallel num_threads(threads)
    loop(args);
  } else {
    loop(args);
  }
}
// Reads the eight fields, the divergence, the domain map and the codes of
// e, k, vx, nu; writes the seven sources.
void Assembly(ModelState& m) { AssembleCoefficients(m, m.TAU); }
// Reads vx, vy and the domain map; writes four face arrays.
void FacesXY(ModelState& m) { ComputeFaceVelocitiesXY(m, m.live.field[kRowVx], m.live.field[kRowVy]); }
// Reads vz and the domain map; writes two face arrays.
void FacesZ(ModelState& m) { ComputeFaceVelocitiesZ(m, m.live.field[kRowVz], 0.0, 1); }
// Reads vx, vy, vz and the domain map; writes the divergence.
void Divergence(ModelState& m) {
  ComputeDivergence(m, m.live.field[kRowVx], m.live.field[kRowVy], m.live.field[kRowVz]);
}

const Kernel kKernels[] = {
    {"sweep_x", SweepBytes(), SweepX, true},
    {"sweep_y", SweepBytes(), SweepY, true},
    {"sweep_z", SweepBytes(), SweepZ, true},
    {"pressure_iteration", 2 * (4 + 4 + 4 + 1), PressureIterations, true},
    {"assembly", 8 * 4 + 4 + 1 + 4 + 7 * 4, Assembly, true},
    {"faces_xy", 4 + 4 + 1 + 16, FacesXY, false},
    {"faces_z", 4 + 1 + 8, FacesZ, false},
    {"divergence", 12 + 1 + 4, Divergence, false},
};

const Kernel& PressureKernel() {
  for (const Kernel& k : kKernels)
    if (k.run == PressureIterations) return k;
  std::abort();
}

void BM_Kernel(benchmark::State& st, Model* md, const Kernel* k, int threads) {
  ModelState& m = Get(*md);
  const bool pressure = k->run == PressureIterations;
  g_args = FieldTransportArgs(m, pressure ? kRowP : kRowK, m.TAU);
  Result& r = g_results[Key(md->name, k->name, threads)];
  r.cells = (double)m.N * (pressure ? g_opt.pressureRun : 1);  // per cell and iteration
  r.bytesPerCell = k->bytesPerCell;
  r.workingSet = k->bytesPerCell * (double)m.N / (pressure ? 2 : 1);  // a pass touches its arrays once
  WithThreads(m, threads, [&] {
    k->run(m);  // warm: pages, the pressure factor's tuning
    TimeLoop(st, r, [&] { k->run(m); });
  });
  CopyFieldSet(m, m.live, md->start);
  st.counters["cells"] = (double)m.N;
}

// A whole time step from the same start state each time. In the frozen model
// the steps follow one another as in a run instead: its flow does not change,
// and what a step derives from the flow is kept from the step before.
void BM_Step(benchmark::State& st, Model* md, int threads) {
  ModelState& m = Get(*md);
  Result& r = g_results[Key(md->name, "step", threads)];
  r.cells = md->fluidCells;
  long calls = 0, steps = 0;
  const auto step = [&] {
    // The step's pressure solve leaves its iteration count in the model (a
    // hook of the bench's own in place of the solver's would take the loop
    // out of its single parallel region).
    m.pressureIterations = 0;
    AdvanceTimeStep(m, m.TAU, m.NReact != 0);
    calls += m.pressureIterations;
    ++steps;
  };
  WithThreads(m, threads, [&] {
    if (md->frozen)
      TimeLoop(st, r, step);
    else
      TimeLoop(st, r, step, [&] { CopyFieldSet(m, m.live, md->start); });
  });
  CopyFieldSet(m, m.live, md->start);
  r.pressurePerStep = steps > 0 ? (double)calls / steps : 0;
  st.counters["ns_per_cell_step"] = st.counters["ns_per_cell"];  // this run's
  st.counters["pressure_iters"] = r.pressurePerStep;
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

// The chemistry phase with the Gear integrator (1) or the Adams-Moulton step
// (0), each phase from the same concentrations.
void BM_Chemistry(benchmark::State& st, Model* md, int gear, int threads) {
  ModelState& m = Get(*md);
  m.UseGear = gear;
  Result& r = g_results[Key(md->name, gear ? "chemistry_gear" : "chemistry_am", threads)];
  r.cells = (double)m.N;
  // Reads every substance, t and the substance map; writes the substances.
  r.bytesPerCell = 2 * 4 * m.NSubst + 4 + 1;
  r.workingSet = r.bytesPerCell * (double)m.N;
  static double steps[2] = {-1, -1};
  if (steps[gear] < 0) steps[gear] = MeanStepsPerCell(m);
  st.counters["steps_per_cell"] = steps[gear];
  WithThreads(m, threads, [&] {
    TimeLoop(st, r, [&] { ChemistryPhase(m, m.TAU); }, [&] { CopyFieldSet(m, m.live, md->start); });
  });
  CopyFieldSet(m, m.live, md->start);
  m.UseGear = 1;
}

// ---------------------------------------------------------------------------
// Registration, in the order the models are used.

std::vector<Model*> g_models;

Model* AddModel(const std::string& name, int fx, int fy, int fz, bool frozen, int develop) {
  Model* md = new Model();
  md->name = name;
  md->fx = fx / g_opt.shrink, md->fy = fy / g_opt.shrink, md->fz = fz / g_opt.shrink;
  md->frozen = frozen;
  md->developSteps = develop;
  g_models.push_back(md);
  return md;
}

template <class F>
void Add(const std::string& name, F f, double minTime) {
  benchmark::RegisterBenchmark(name.c_str(), f)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(minTime);
}

void Register() {
  const int all = g_allThreads;
  for (int which = 0; which < 2; ++which)
    for (int t : {1, all})
      Add(Key("triad", which == 0 ? "cache" : "memory", t), [=](benchmark::State& s) { BM_Triad(s, which, t); },
          0.2);

  Model* box = AddModel("box", 128, 64, 64, false, 1);
  Model* frozen = AddModel("frozen", 128, 64, 64, true, 0);
  std::vector<Model*> sizes = {AddModel("box0.1M", 72, 36, 36, false, 0), box,
                               AddModel("box1M", 156, 78, 78, false, 0)};
  if (g_opt.large) sizes.push_back(AddModel("box4M", 248, 124, 124, false, 0));
  Model* canyon = AddModel("canyon", 0, 0, 0, false, 2);

  for (int t : {all, 1}) Add(Key("box", "step", t), [=](benchmark::State& s) { BM_Step(s, box, t); }, t == 1 ? 0.01 : 1.0);
  for (const Kernel& k : kKernels)
    for (int t : {all, 1})
      Add(Key("box", k.name, t), [=, &k](benchmark::State& s) { BM_Kernel(s, box, &k, t); }, 0.2);
  for (int t : {all, 1})
    Add(Key("frozen", "step", t), [=](benchmark::State& s) { BM_Step(s, frozen, t); }, 0.5);
  for (Model* md : sizes) {
    if (md == box) continue;
    for (const Kernel& k : kKernels)
      if (k.scaled)
        Add(Key(md->name, k.name, all), [=, &k](benchmark::State& s) { BM_Kernel(s, md, &k, all); }, 0.2);
  }
  for (int t : {all, 1})
    Add(Key("canyon", "chemistry_gear", t), [=](benchmark::State& s) { BM_Chemistry(s, canyon, 1, t); },
        t == 1 ? 0.01 : 0.5);
  Add(Key("canyon", "chemistry_am", all), [=](benchmark::State& s) { BM_Chemistry(s, canyon, 0, all); }, 0.5);
  // The pressure iteration where the steps differ (0.5-2 m): its rows divide.
  const Kernel* pressure = &PressureKernel();
  for (int t : {all, 1})
    Add(Key("canyon", pressure->name, t), [=](benchmark::State& s) { BM_Kernel(s, canyon, pressure, t); }, 0.2);
  if (g_opt.large) Add(Key("canyon", "step", all), [=](benchmark::State& s) { BM_Step(s, canyon, all); }, 1.0);
}

// ---------------------------------------------------------------------------
// Summary

const Result* Find(const std::string& model, const std::string& kernel, int threads) {
  auto it = g_results.find(Key(model, kernel, threads));
  return it != g_results.end() && it->second.valid ? &it->second : nullptr;
}

double Bandwidth(const Result& r) { return r.bytesPerCell * r.cells / r.seconds * 1e-9; }

// The triad whose arrays sit where the kernel's working set does.
const char* MatchingTriad(const Result& r) { return r.workingSet <= LastLevelCacheBytes() ? "cache" : "memory"; }

double TriadSpeedUp(const char* which) {
  const Result* one = Find("triad", which, 1);
  const Result* all = Find("triad", which, g_allThreads);
  return one && all ? one->seconds / all->seconds : 0;
}

void Ratio(const char* what, double value, const char* goal) {
  if (value > 0)
    std::printf("  %-62s %8.3f   goal %s\n", what, value, goal);
  else
    std::printf("  %-62s %8s   goal %s\n", what, "n/a", goal);
}

void PrintSummary() {
  const int all = g_allThreads;
  const double llc = LastLevelCacheBytes();
  size_t runs = 1;
  for (const auto& [key, r] : g_results) runs = std::max(runs, r.runs.size());
  std::printf("\n== Summary: %d threads, last-level cache %.1f MiB%s%s%s%s, pressure kernel %d iterations a region ==\n",
              all, llc / (1024 * 1024), g_opt.pressurePath.empty() ? "" : ", pressure path ",
              g_opt.pressurePath.c_str(), g_opt.sweepPairs ? ", sweep lanes sse2" : "",
              g_opt.twoPasses ? ", assembly in two passes" : "", g_opt.pressureRun);
  if (runs > 1) std::printf("(every figure the median of its %zu runs)\n", runs);
  std::printf("Triads (a = b + s*c):\n");
  for (const char* which : {"cache", "memory"}) {
    const Result* one = Find("triad", which, 1);
    const Result* many = Find("triad", which, all);
    std::printf("  %-6s %8.1f MiB   1 thread %7.1f GB/s   %d threads %7.1f GB/s   speed-up %5.2f\n", which,
                TriadBytes(which[0] == 'c' ? 0 : 1) / (1024 * 1024), one ? Bandwidth(*one) : 0.0, all,
                many ? Bandwidth(*many) : 0.0, TriadSpeedUp(which));
  }

  std::printf("\nWhole steps (ns per fluid cell and step; each flow step from the same start state, the frozen\n"
              "wind's steps one after another as in a run):\n");
  for (const char* model : {"box", "frozen", "canyon"}) {
    const Result* many = Find(model, "step", all);
    const Result* one = Find(model, "step", 1);
    if (!many) continue;
    std::printf("  %-7s %9.1f ns  (%d threads)", model, many->seconds * 1e9 / many->cells, all);
    if (one) std::printf("  %9.1f ns (1 thread)  speed-up %5.2f", one->seconds * 1e9 / one->cells,
                         one->seconds / many->seconds);
    std::printf("  pressure iterations/step %.0f\n", many->pressurePerStep);
  }

  std::printf("\nKernels on the flow box (%s):\n", "128 x 64 x 64 fluid cells");
  std::printf("  %-19s %9s %7s %8s %9s %-7s %9s %6s %8s %8s\n", "kernel", "ns/cell", "B/cell", "GB/s", "set MiB",
              "triad", "triadGB/s", "ratio", "speedup", "/triad");
  auto row = [&](const char* name, const char* model, const Kernel& k, const char* note) {
    const Result* many = Find(model, k.name, all);
    if (!many) return;
    const Result* one = Find(model, k.name, 1);
    const char* which = MatchingTriad(*many);
    const Result* triad = Find("triad", which, all);
    const double bw = Bandwidth(*many), tbw = triad ? Bandwidth(*triad) : 0;
    const double speedUp = one ? one->seconds / many->seconds : 0;
    const double tsu = TriadSpeedUp(which);
    std::printf("  %-19s %9.3f %7.0f %8.1f %9.1f %-7s %9.1f %6.2f %8.2f %8.2f%s\n", name,
                many->seconds * 1e9 / many->cells, k.bytesPerCell, bw, many->workingSet / (1024 * 1024), which, tbw,
                tbw > 0 ? bw / tbw : 0, speedUp, tsu > 0 ? speedUp / tsu : 0, note);
  };
  for (const Kernel& k : kKernels) row(k.name, "box", k, "");
  row("pressure (canyon)", "canyon", PressureKernel(), "  (canyon: steps of 0.5-2 m, its rows divide)");
  const Result* chem1 = Find("canyon", "chemistry_gear", 1);
  const Result* chemN = Find("canyon", "chemistry_gear", all);
  if (chemN) {
    const char* which = MatchingTriad(*chemN);
    const Result* triad = Find("triad", which, all);
    const double bw = Bandwidth(*chemN), tbw = triad ? Bandwidth(*triad) : 0;
    std::printf("  %-19s %9.1f %7.0f %8.2f %9.1f %-7s %9.1f %6.3f %8.2f %8s  (canyon; compute-bound: speed-up vs %d cores)\n",
                "chemistry (Gear)", chemN->seconds * 1e9 / chemN->cells, chemN->bytesPerCell, bw,
                chemN->workingSet / (1024 * 1024), which, tbw, tbw > 0 ? bw / tbw : 0,
                chem1 ? chem1->seconds / chemN->seconds : 0.0, "-", all);
  }

  std::printf("\nCost per cell (ns, %d threads) by model size:\n  %-19s", all, "kernel");
  std::vector<Model*> bySize;
  for (Model* md : g_models)
    if (md->fx > 0 && !md->frozen && md->m) bySize.push_back(md);
  std::sort(bySize.begin(), bySize.end(), [](Model* a, Model* b) { return a->m->N < b->m->N; });
  std::vector<std::string> sizes;
  for (Model* md : bySize) {
    char label[64];
    std::snprintf(label, sizeof label, "%.2fM cells", (double)md->m->N / 1e6);
    std::printf(" %14s", label);
    sizes.push_back(md->name);
  }
  std::printf("\n");
  for (const Kernel& k : kKernels) {
    if (!k.scaled) continue;
    std::printf("  %-19s", k.name);
    for (const std::string& s : sizes) {
      const Result* r = Find(s, k.name, all);
      if (r)
        std::printf(" %14.3f", r->seconds * 1e9 / r->cells);
      else
        std::printf(" %14s", "-");
    }
    std::printf("\n");
  }

  std::printf("\nGoal ratios:\n");
  {
    const Result* p = Find("box", "pressure_iteration", all);
    double ratio = 0;
    std::string what = "1. pressure iteration bandwidth / matching triad";
    if (p) {
      const char* which = MatchingTriad(*p);
      const Result* t = Find("triad", which, all);
      if (t) ratio = Bandwidth(*p) / Bandwidth(*t);
      what += std::string(" (") + which + ")";
    }
    Ratio(what.c_str(), ratio, ">= 0.5");
  }
  const Result* flow = Find("box", "step", all);
  const Result* frozen = Find("frozen", "step", all);
  const double flowNs = flow ? flow->seconds * 1e9 / flow->cells : 0;
  const double frozenNs = frozen ? frozen->seconds * 1e9 / frozen->cells : 0;
  // The box step here is a developed flow (its pressure solve converges in
  // about a hundred iterations); the peer's figure and the goal are for the
  // whole run from rest, whose steps take far more: the ratio printed here
  // is an upper bound, the run script's ratio is the goal's.
  std::printf("  2. flow case ns per cell-step: %.1f (developed flow)", flowNs);
  if (g_opt.peerFlowNs > 0 && flowNs > 0)
    std::printf("; peer / airbox = %.3f   goal >= 1.5 (then 3) for the run from rest: bench/peers/run.sh\n",
                g_opt.peerFlowNs / flowNs);
  else
    std::printf("   (peer: bench/peers/run.sh, then --peer-flow-ns=X; goal peer/airbox >= 1.5)\n");
  std::printf("  3. frozen case ns per cell-step: %.1f (steps only)", frozenNs);
  if (g_opt.peerFrozenNs > 0 && frozenNs > 0)
    std::printf("; peer / airbox = %.3f   goal >= 5 for the whole process: bench/peers/run.sh\n",
                g_opt.peerFrozenNs / frozenNs);
  else
    std::printf("   (peer: bench/peers/run.sh, then --peer-frozen-ns=X; goal peer/airbox >= 5)\n");
  {
    const Result* one = Find("box", "step", 1);
    const double su = one && flow ? one->seconds / flow->seconds : 0;
    const double tsu = TriadSpeedUp("memory");
    Ratio("4. flow case speed-up / memory triad speed-up", tsu > 0 ? su / tsu : 0, ">= 0.8");
    for (const Kernel& k : kKernels) {
      const Result* a = Find("box", k.name, all);
      const Result* b = Find("box", k.name, 1);
      if (!a || !b) continue;
      const char* which = MatchingTriad(*a);
      const double t = TriadSpeedUp(which);
      const std::string what = std::string("   ") + k.name + " speed-up / " + which + " triad speed-up";
      Ratio(what.c_str(), t > 0 ? (b->seconds / a->seconds) / t : 0, ">= 0.8");
    }
    Ratio("   chemistry speed-up / core count", chem1 && chemN ? chem1->seconds / chemN->seconds / all : 0,
          ">= 0.8");
  }
  // Flat means within the factor both ways: the dearest size over the cheapest.
  for (const Kernel& k : kKernels) {
    if (!k.scaled) continue;
    const bool big = Find("box4M", k.name, all) != nullptr;
    double least = 0, most = 0;
    for (const std::string& size : sizes)
      if (const Result* r = Find(size, k.name, all)) {
        const double perCell = r->seconds / r->cells;
        least = least == 0 ? perCell : std::min(least, perCell);
        most = std::max(most, perCell);
      }
    const std::string what = std::string("5. cost per cell most/least over sizes, ") + k.name + (big ? "" : " (needs --large)");
    Ratio(what.c_str(), big && least > 0 ? most / least : 0, "<= 1.2");
  }
}

// The paths of the pressure iteration, widest first.
struct PathName {
  const char* name;
  int path;
  int width;  // a processor that runs a path runs every narrower one
};
constexpr PathName kPathNames[] = {
    {"avx512", kPressureAvx512, 3}, {"avx2", kPressureAvx2, 2}, {"sse2", kPressureSse2, 1}, {"one-cell", kPressureOneCell, 0}};

const PathName* FindPath(const char* name) {
  for (const PathName& p : kPathNames)
    if (std::strcmp(p.name, name) == 0) return &p;
  return nullptr;
}
const PathName* FindPath(int path) {
  for (const PathName& p : kPathNames)
    if (p.path == path) return &p;
  return nullptr;
}

bool TakeOption(const char* arg, const char* name, double& value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = std::atof(arg + n + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    double mib = 0;
    if (std::strcmp(argv[i], "--large") == 0)
      g_opt.large = true;
    else if (std::strcmp(argv[i], "--smoke") == 0) {
      g_opt.shrink = 4;
      kCanyonNX /= 4, kCanyonNY /= 4, kCanyonNZ /= 4;
    }
    else if (std::strncmp(argv[i], "--pressure-path=", 16) == 0) {
      // The pressure iteration's path, to time the others on a machine that has the widest.
      const char* name = argv[i] + 16;
      const PathName* chosen = FindPath(name);
      const PathName* widest = FindPath(PressurePathOf());
      if (chosen == nullptr || chosen->width > widest->width) {
        std::fprintf(stderr, "--pressure-path: %s is not a path this processor runs (avx512, avx2, sse2, one-cell)\n", name);
        return 2;
      }
      SelectPressurePath(chosen->path);
      g_opt.pressurePath = name;
    }
    else if (std::strcmp(argv[i], "--sweep-lanes=sse2") == 0) {
      SelectSweepLanes(kSweepLanesSse2);
      g_opt.sweepPairs = true;
    }
    else if (std::strcmp(argv[i], "--assembly-passes=two") == 0) {
      SelectAssemblyOrder(kAssemblyInTwoPasses);
      g_opt.twoPasses = true;
    }
    else if (double run = 0; TakeOption(argv[i], "--pressure-run", run)) {
      if (!(run >= 1 && run <= 100000) || run != (int)run) {
        std::fprintf(stderr, "--pressure-run: a whole number of iterations from 1 to 100000\n");
        return 2;
      }
      g_opt.pressureRun = (int)run;
    }
    else if (TakeOption(argv[i], "--llc-mib", mib))
      g_opt.llcBytes = mib * 1024 * 1024;
    else if (TakeOption(argv[i], "--peer-flow-ns", g_opt.peerFlowNs) ||
             TakeOption(argv[i], "--peer-frozen-ns", g_opt.peerFrozenNs))
      continue;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  g_allThreads = std::max(1, std::min(omp_get_num_procs(), omp_get_max_threads()));
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  if (chdir("/tmp") == 0)
    for (Model* md : g_models)
      if (!md->dir.empty()) std::filesystem::remove_all(md->dir);
  return 0;
}
