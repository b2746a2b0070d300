// The one model record of a run: configuration values, run counters, flags and
// every array of the model state, plus the plain records the subsystems share.
// Created once by the driver (arrays before the time loop), never resized,
// released at the end of the run. Every module outside driver/ receives it as
// `ModelState&`; only driver/main.cpp names the process-wide instance.
//
// Cell (x, y, z) has the storage index (z*NY + y)*NX + x, x fastest.
// Fields are 32-bit floats; coefficients and configuration reals are doubles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int kMaxSubst = 40;        // substances of one experiment
constexpr int kFieldCount = 8;       // rows of the FieldTable
constexpr int kSaveGroupCount = 6;   // e, k, nu, p, t, v
constexpr int kMaxAxisNodes = 512;   // longest map line, hence NX at most 512
constexpr int kNameSlot = 21;        // substance name slot: 20 characters + terminator
constexpr int kDateSlot = 40;        // Date slot: 39 characters + terminator
constexpr int kScheduleSlots = 50;   // TimeIters / TimeTAUk / TimeStopBase
constexpr int kDivisionSlots = 256;  // Division values
constexpr int kMaxRingSlots = 256;   // pressure relaxation ring
constexpr float kMarkerValue = 1e24f;  // routes reads and writes to the sink value

// Direction codes 0..5: y minus, y plus, x plus, x minus, z minus, z plus.
// A DomainMap byte carries the direction bit 2 << code for each side on
// which the (non-fluid) cell touches fluid; bit value 1 marks non-fluid.
enum Direction { kYMinus = 0, kYPlus = 1, kXPlus = 2, kXMinus = 3, kZMinus = 4, kZPlus = 5 };
enum Axis { kAxisX = 0, kAxisY = 1, kAxisZ = 2 };

struct ModelState;
struct TransportArgs;

// ---------------------------------------------------------------------------
// Line runs (runs of fluid cells along one grid line)

struct LineRun {
  int32_t first;  // first cell of the run; first > last wraps; (-1,-1) whole-fluid line
  int32_t last;
};

struct LineRunEntry {
  uint8_t runCount;   // runs on this line (at most 255)
  uint8_t minusCode;  // direction code of the cell before a run
  uint8_t plusCode;   // direction code of the cell after a run
  LineRun* runs;      // runCount runs, nullptr when 0
};

struct LineRunIndex {
  LineRunEntry* entries = nullptr;  // outer*middle entries, entry of line (o, m) at o*middle + m
  int lineCount = 0;
  long* costPrefix = nullptr;       // lineCount + 1 entries: the summed sweep cost of the lines before l (or none)
};

// One run end a boundary refresh writes: the fluid cell it copies, the
// boundary cell it writes (through the special-value lookup from side d),
// whether it stores half the value.
struct RefreshEnd {
  long from, to;
  uint8_t d, half;
};

// Ends of one row and colour that follow each other two cells apart, from
// and to alike (a row beside a wall): ends from + 2j -> to + 2j, j < count.
struct RefreshRun {
  long from, to;
  int count;
  uint8_t d, half;
};

// The run ends the refresh writes for one code map, found once (the maps do
// not change during a run), by axis in the order of the refresh: the ends of
// line l are ends[lineEnds[l]] .. ends[lineEnds[l+1]-1].
struct RefreshPlan {
  const uint8_t* codes;  // the code map it was made for; nullptr: none
  RefreshEnd* ends[3];
  int* lineEnds[3];      // LineCount + 1 entries
  bool axesApart;        // no boundary cell is written along two axes
  // Every boundary cell written is written by one end only and has one solved
  // neighbour, the fluid cell it copies: then the ends by the row of that
  // cell and its colour (x+y+z odd or even), as runs (RefreshRun): row r's at
  // rowRun[c][rowRuns[c][r]] .. rowRun[c][rowRuns[c][r+1]-1] (NZ*NY + 1
  // entries), else nullptr.
  bool allPrivate;
  RefreshRun* rowRun[2];
  int* rowRuns[2];
};

// ---------------------------------------------------------------------------
// Per-axis grid tables (steps and everything derived from them)

constexpr int kMetricSize = 7;  // P_next, P_self, P_prev, M_next, M_self, M_prev, hloc
enum MetricIndex { kPNext = 0, kPSelf, kPPrev, kMNext, kMSelf, kMPrev, kHLoc };

struct AxisTables {
  int n;               // nodes on the axis
  float* step;         // h[i]: node i to node i+1 [m]; the last step closes the axis
  float* coord;        // node coordinates [m], coord[0] = 0
  float* stepProduct;  // hm*h0 (hm = h[i-1] cyclically)
  float* stepSum;      // hm + h0
  float* stepSquare;   // h0*h0
  float* sumProduct;   // (hm + h0)*hm*h0
  float* metric;       // kMetricSize floats per node (LineMetric)
};

// ---------------------------------------------------------------------------
// Field table

// Solver hook: advances one field instead of the transport solver. Called with
// iteration numbers 1, 2, ... until it returns non-zero.
typedef int (*SolverHook)(ModelState& m, const TransportArgs& args, int iteration);
// Start value of a cell on a fresh start.
typedef double (*InitialValueFn)(const ModelState& m, int suffix, int x, int y, int z, int code);

struct FieldSpec {
  const char* name;                // short name, stem of map/value files, save key "Save%s"
  int8_t component;                // -1 scalar; 0,1,2 x,y,z component of a vector
  int8_t phaseSuffix;              // -1: none
  SolverHook solverHook;           // nullptr: transported by the transport solver
  uint8_t hasSource;               // owns a source array
  uint8_t hasImplicitSource;       // owns an implicitSource array
  InitialValueFn initialValue;     // value of a cell at a fresh start
  const double* diffusivity;       // molecular diffusivity (reference to a configuration value)
  const double* turbulentFactor;   // multiplier of the turbulent viscosity
  int8_t phase;                    // PhaseTable index (0)
  const char* description;         // cp1251 bytes, for the descriptor file
  uint8_t signConstraint;          // 0 none, 1 no negatives, 2 no positives
};

struct PhaseSpec {
  const double* fallVelocity;  // subtracted from vz for the z face velocities (0.0)
  int vxRow, vyRow, vzRow;     // 5, 6, 7
  int nuRow;                   // 2; -1 would mean no turbulent viscosity
  int tRow;                    // 4; used by the chemistry
  const char* sourceName;      // "": no source substance (the one built-in phase has none)
};

// Runtime data that belongs to one FieldTable row.
struct FieldData {
  float* source;          // explicit source Sc, or nullptr
  float* implicitSource;  // implicit coefficient Sp, or nullptr
  uint8_t* codes;         // field code map (characters as read)
  float* letterValues;    // value of 'A', 'B', ... or nullptr
  int letterCount;
  uint8_t sweepOrderFlag; // selects the sweep order; flipped after each transport call
  int saveGroup;          // SaveGroup index 0..5
};

// ---------------------------------------------------------------------------
// One complete solution state

struct StateSet {
  float* field[kFieldCount];  // FieldTable order e, k, nu, p, t, vx, vy, vz
  float** subst;              // NSubst arrays (nullptr when NSubst is 0)
  size_t specialBytes;        // bytes of each special-value plane: (NSubst+8)*S*4
  float* special[6];          // special-value planes per direction code
};

// ---------------------------------------------------------------------------
// Chemistry records

constexpr int kMaxEntries = 40;  // reactant + product entries of one reaction

struct Reaction {
  int32_t reactantCount;
  int32_t productCount;
  int32_t species[kMaxEntries];  // substance index per entry, active index after set-up
  double power[kMaxEntries];     // 0.0 plain entry, otherwise the real power
};

// The reaction mechanism: the [Equations] section and what the start-up
// derives from it. Everything the chemistry kernels read, and read-only while
// the cells of a step are integrated (ThreadWorkspace::mechanism).
struct Mechanism {
  int NReact = 0;                       // reactions; 0: no chemistry phase
  double* EA = nullptr;                 // NReact activation energies [kcal/mol], bound by the NReact hook
  double* A = nullptr;                  // NReact decimal logarithms of the pre-exponential factor
  double* Tn = nullptr;                 // NReact temperature exponents (rate ~ T^Tn, T in K)
  int UseGear = 0;                      // not 0: Gear integrator, 0: Adams-Moulton
  Reaction* reactions = nullptr;        // NReact records, species as active indices after set-up
  int reactionCounter = 0;              // next Reaction line index while loading
  uint8_t SubstanceReacts[kMaxSubst] = {};  // 1: the substance occurs in some reaction
  int32_t ActiveCount = 0;              // reacting substances
  int32_t ActiveSubstance[kMaxSubst] = {};  // substance index of active index j
  double ChemFirstStep = 1e-7;          // first integration step of a cell [s]; only ever lowered
};

// Per-thread chemistry scratch; record k is used by OpenMP thread k. Each
// record fills whole cache lines (arrays of them are allocated aligned): with
// records of 424 bytes side by side, the chemistry phase ran up to 30 %
// slower on 15 threads, depending on where the array began.
struct alignas(64) ThreadWorkspace {
  int32_t precisionLost;  // 1: the step fell below the time's resolution, the cell is left as it was
  int32_t stepCount;      // integration steps of the present cell
  float temperature;      // absolute temperature [K]
  double endTime;         // length of the interval to integrate [s]
  float* inConc;          // [ActiveCount] concentrations at the start
  float* outConc;         // [ActiveCount] concentrations at endTime
  double* history;        // [ActiveCount][7] Nordsieck history, scaled
  int32_t scaleExponent;  // decimal exponent g of the concentration scale
  double scale;           // 10^g
  double* rateConstant;   // [NReact]
  double rt;              // R*T [kcal/mol]
  double time;            // integration time reached [s]
  double step;            // present step [s]
  int32_t maxOrder;
  int32_t startMode;
  double* weight;         // [ActiveCount]
  double* correction;     // [ActiveCount]
  double* matrix;         // [ActiveCount*ActiveCount], row-major
  double* work;           // [ActiveCount]
  double* rates;          // [ActiveCount]
  int32_t* pivot;         // [ActiveCount]
  double el[6];
  double tq[3];
  double convConstant;
  double errBound[3];
  double convBound;
  int32_t order;
  int32_t columns;
  int32_t maxColumns;
  int32_t stepsToOrderCheck;
  double maxRatio;
  double jacobianRatio;
  double ratio;
  double convRate;
  double oldL0;
  double lastStep;
  int32_t refreshJacobian;
  int32_t jacobianAged;
  int32_t stageFailed;
  // The mechanism, shared read-only by all threads (set before the node loop).
  const Mechanism* mechanism;
  int activeCount;
  // Keeps the next thread's workspace off this one's last cache line: the
  // integrators write these fields at every step.
  char padding[64];
};

// ---------------------------------------------------------------------------
// The model state
//
// ModelState is composed of the plain records below, one level deep: each
// owns one part of the run and says what its members mean. ModelState derives
// from them instead of holding them as named members so that every module
// keeps naming a member directly (m.NX, m.TAU, m.live, m.fields): the members
// are where they have always been, the records say whose they are, and a
// function that needs only one part can take that record (the chemistry takes
// the Mechanism). The *Config records hold the configuration keys of their
// section under the key's own name.

// [Area]: grid, step length and schedule.
struct AreaConfig {
  int NX = 0, NY = 0, NZ = 0;  // cells along x, y, z
  double HXmin = 0, HXmax = 0, HYmin = 0, HYmax = 0, HZmin = 0, HZmax = 0;  // smallest/largest step [m]
  double HX[kMaxAxisNodes] = {}, HY[kMaxAxisNodes] = {}, HZ[kMaxAxisNodes] = {};  // explicit steps [m]
  double TAU = 0;        // length of the time step [s]; changed by the schedule and the step control
  double FastTAU = 0.0;  // length of a fast sub-step [s]; 0: none
  int TimeN = 0;         // schedule entries
  double TimeIters[kScheduleSlots] = {};  // iteration at which entry i applies
  double TimeTAUk[kScheduleSlots] = {};   // entry i: TAU = TimeTAUk*BaseTAU; 0 keeps TAU
  int TimeStopBase[kScheduleSlots] = {1}; // entry i: new BaseFlowOn
  int SaveAllHistory = 1;  // not 0: superseded checkpoints are kept under numbered names
};

// [Substances]
struct SubstanceConfig {
  int NSubst = 0;                       // substances (at most kMaxSubst)
  char Names[kMaxSubst][kNameSlot] = {};
  double Uw[kMaxSubst] = {};            // settling velocity [m/s]; 0: does not settle
  double ZeroC[kMaxSubst] = {};         // start value where the substance map gives none
};

// [Accuracy]: step-size control.
struct AccuracyConfig {
  int CheckTau = 0;      // not 0: a controlled step every Period iterations
  int DecreaseOnly = 0;  // not 0: the control may only shrink TAU
  int Period = 0;        // iterations between controlled steps
  double Eps = 0;        // tolerance of the relative change
  double EpsP = 0;       // exponent of the step factor
};

// [Save]
struct SaveConfig {
  int saveFlag[kSaveGroupCount] = {};  // Save<group> keys: not 0 writes the group's HistoryFile
  int SaveDn[kMaxSubst] = {};          // per substance: not 0 writes its HistoryFile
};

// [Parameters] and [Default]: the physical constants.
struct PhysicsConfig {
  double ZeroT = 0;       // initial temperature [deg C]
  double T0 = 0;          // reference temperature of the buoyancy [deg C]
  double D = 0;           // molecular diffusivity [m^2/s]
  double BT = 0;          // buoyancy (thermal expansion) coefficient [1/K]
  double RO = 0;          // density [kg/m^3]
  double DefaultT = 27.0; // temperature of the chemistry without a temperature field [deg C]
};

// Keys that are part of the configuration format, parsed, checked and stored,
// and read by nothing in the model: Alpha ([Parameters]), [Coordinates] and
// [Parallel]. They stay registered so that every existing file still loads.
struct UnusedConfig {
  double Alpha = 0;
  char Date[kDateSlot] = {};
  double GMTHour = 0, Altitude = 0, Longitude = 0, Angle = 0;
  int UseSHMEM = 0, MinGap = 1;
  int Division[kDivisionSlots] = {};
};

// Doubles of one thread's slice of a sweepLine array: the maxAxis+2 entries
// of a line rounded up to whole cache lines, and one line more, so that no
// two threads' slices share a cache line (a line that another core writes is
// taken from it at every store).
inline long LineSliceDoubles(int maxAxis) { return ((long)(maxAxis > 0 ? maxAxis : 0) + 2 + 7) / 8 * 8 + 8; }

// Sizes derived after loading (PostLoadHook) and the thread count.
struct GridSizes {
  long long N = 0;             // NX*NY*NZ cells
  size_t fieldBytes = 0;       // N*4: bytes of one field
  size_t lineBufferBytes = 0;  // LineSliceDoubles(maxAxis)*ProcessorCount*8: bytes of one sweepLine array
  int maxAxis = 0;             // max(NX, NY, NZ)
  int ProcessorCount = 1;      // threads of every parallel loop
};

// Where the run is: iteration counters, model time, schedule position, the
// pass in progress.
struct RunCounters {
  uint32_t IterationTotal = 0;  // iterations of the whole experiment (pointer file or checkpoint)
  uint32_t SaveInterval = 0;    // iterations between saves
  uint32_t IterationCount = 0;  // iterations done
  int32_t FrameCount = 0;       // frames in each HistoryFile
  int32_t StepsSinceSave = 0;
  double ModelTime = 0.0;       // model time reached [s]
  double BaseTAU = 0.0;         // TAU as configured [s]; the schedule scales it
  int32_t ScheduleIndex = 0;    // next schedule entry
  int32_t BaseFlowOn = 1;       // 0: the eight flow fields are frozen
  int SubStepCount = 1;         // fast sub-steps per step (TAU/FastTAU, 1 without)
  int FirstSubstep = 1;         // 1 in the full pass of a step, 0 in its fast sub-steps
  int SubstepMode = 1;          // 1 in a pass of the sub-stepped fields (every pass without sub-steps)
  bool halted = false;          // a stop file ended the loop
  double loopStartWall = 0;     // wall clock when the time loop began [s since 1970]
};

// The built-in tables.
struct ModelTables {
  FieldSpec fieldTable[kFieldCount] = {};
  PhaseSpec phase = {};
};

// What an array derived from the fields was made from: a field generation
// (0: nothing), the offset taken off the velocity (face velocities) and the
// sink value it read, the last two compared bit for bit.
struct MadeFrom {
  uint64_t fields = 0;
  double offset = 0.0;
  float sink = 0.0f;
};

// What the eight fields hold, by generation. Every write that may change a
// byte of the fields or of their special-value entries moves `fields` on
// (MarkFieldsWritten); each array derived from the fields records the
// generation it was made from, 0 for none. While the flow is frozen the
// fields keep their generation, and what was derived from them is kept.
struct FieldGenerations {
  uint64_t fields = 1;      // of the fields' present contents
  MadeFrom faceXY, faceZ;   // of face x, y and of face z
  MadeFrom boundaryValues;  // a frozen pass's 'A' and 'B' values that changed nothing
  uint64_t nuSnapshot = 0;  // the snapshot of nu copied from
  uint64_t vzCopy = 0;      // the copy of vz copied from
  uint64_t finite = 0;      // the fields found finite at
};

// What the elimination coefficients of a sweep axis were made from: the face
// velocities and the snapshot of nu (by generation), and the bits of the
// pass length and of the diffusivity terms; fields 0 for nothing.
struct EliminationKey {
  MadeFrom faces;
  uint64_t nu = 0;
  double tau = 0.0, diffusivity = 0.0, halfSigma = 0.0;
};

// The elimination coefficients of the substances' sweeps along one axis in a
// frozen flow, the same every step: per cell aPrev, q and the next alpha, for
// the groups of four lines solved side by side (groupsKept[k] 1: group k's are
// stored for `key`). Cells are indexed by storage index, or by line*L + position
// where the lines of the axis are copied in blocks.
struct KeptElimination {
  double* cells = nullptr;        // 3*N, or nullptr: never kept (the schedule never freezes the flow)
  uint8_t* groupsKept = nullptr;  // one per group of four lines
  EliminationKey key;
  bool refused = false;           // the snapshot of nu of `key` holds the marker: nothing is kept
};

// Every array of the model state, created once before the time loop.
struct ModelArrays {
  StateSet live = {};
  StateSet snapshot[2] = {};          // 0: saved start, 1: full-step result (step control)
  FieldData fields[kFieldCount] = {};
  float* nuSnapshot = nullptr;        // turbulent viscosity at the start of the step [m^2/s]
  float* face[6] = {};                // FaceVelocity: plus x, y, z, minus x, y, z (divided by hloc) [1/s]
  float* substSource[kMaxSubst] = {};
  float* substImplicitSource[kMaxSubst] = {};
  uint8_t substSweepOrderFlag[kMaxSubst] = {};
  float* vzCopy = nullptr;            // vz at the start of the step (substances) [m/s]
  AxisTables axis[3] = {};            // x, y, z
  float* sweepField = nullptr;        // N*ProcessorCount floats (one field buffer per thread)
  double* sweepLine[3] = {};          // LineSliceDoubles(maxAxis)*ProcessorCount doubles each
  float* divergence = nullptr;        // velocity divergence [1/s]
  uint8_t* codeCopy = nullptr;        // domain map codes as read (until grid spacing is built)
  uint8_t* domainMap = nullptr;       // 0 fluid, 1 non-fluid, plus direction bits
  uint8_t* substCodes = nullptr;      // substance cell map
  float* substLetterValues = nullptr; // NSubst sets of substLetterCount values
  int substLetterCount = 0;
  LineRunIndex runs[3] = {};          // x, y, z
  RefreshPlan refreshPlan = {};       // for p's code map: its hook loop refreshes after every iteration
  RefreshPlan substancePlan = {};     // for the substances' code map: their sweeps and the chemistry refresh
  int substanceOrder[kMaxSubst] = {}; // Uw == 0 first, then the settling ones
  int substanceOrderFirst = 0;        // count of the non-settling group
  long specialCount = 0;              // special cells
  FieldGenerations generations = {};
  KeptElimination elimination[3] = {};  // x, y, z
};

// Per-thread chemistry scratch.
struct ChemistryScratch {
  ThreadWorkspace* workspaces = nullptr;  // ProcessorCount records
};

// Pressure solver: the relaxation ring, kept for the whole run.
struct PressureRing {
  int ringSlots = 1;                  // slots in use (1)
  double ringP[kMaxRingSlots] = {};   // spectral estimate per slot; -1 before the first
  double ringOmega[kMaxRingSlots] = {};  // relaxation factor per slot
  int ringSlot = -1;                  // slot of the present solve; -1 before the first
};

// Files and names of the run.
struct RunFiles {
  FILE* pointerFile = nullptr;         // tolvar.mvs while it is read
  FILE* RestartFile = nullptr;         // the checkpoint, open from start-up to the end
  FILE* history[kSaveGroupCount] = {}; // HistoryFile per save group
  FILE* substHistory[kMaxSubst] = {};  // HistoryFile per substance
  std::string configPath;
  std::string HistoryPrefix;
  std::string SubstanceHistoryPrefix;
  std::string CheckpointPath;
  std::string DescriptorPath;
  std::string ContinuationPath;  // the continuation record beside the checkpoint
  std::string MonitorPath;
  std::string runLogName;  // the RunLog's own name, for reports that it could not be written
  // The monitor (output/monitor.h): its file, the steady clock at the start
  // of the loop [s], and the iterations of the last pressure solve (set by the solve).
  FILE* monitorFile = nullptr;
  double monitorStartSeconds = 0;
  int32_t pressureIterations = 0;
};

struct ModelState : AreaConfig,
                    SubstanceConfig,
                    Mechanism,
                    AccuracyConfig,
                    SaveConfig,
                    PhysicsConfig,
                    UnusedConfig,
                    GridSizes,
                    RunCounters,
                    ModelTables,
                    ModelArrays,
                    ChemistryScratch,
                    PressureRing,
                    RunFiles {};

// The fields (or their special-value entries) may have changed: what was derived from them is out of date.
inline void MarkFieldsWritten(ModelState& m) { ++m.generations.fields; }
