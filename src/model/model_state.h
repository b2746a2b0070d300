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
  LineRunEntry* entries;  // outer*middle entries, entry of line (o, m) at o*middle + m
  int lineCount;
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
  const char* sourceName;      // "" : no source substance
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

// Per-thread chemistry scratch; record k is used by OpenMP thread k.
struct ThreadWorkspace {
  int32_t precisionLost;
  int32_t stepCount;
  float temperature;      // absolute temperature [K]
  double endTime;
  float* inConc;          // [ActiveCount]
  float* outConc;         // [ActiveCount]
  double* history;        // [ActiveCount][7]
  int32_t scaleExponent;
  double scale;
  double* rateConstant;   // [NReact]
  double rt;
  double time;
  double step;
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
  // Chemistry data shared read-only by all threads (set before the node loop).
  const ModelState* model;
  int activeCount;
};

// ---------------------------------------------------------------------------
// The model state

struct ModelState {
  // --- [Area]
  int NX = 0, NY = 0, NZ = 0;
  double HXmin = 0, HXmax = 0, HYmin = 0, HYmax = 0, HZmin = 0, HZmax = 0;
  double TAU = 0;          // current time step [s]
  double FastTAU = 0.0;    // length of a fast sub-step [s]
  int TimeN = 0;
  double TimeIters[kScheduleSlots] = {};
  double TimeTAUk[kScheduleSlots] = {};
  int TimeStopBase[kScheduleSlots] = {1};
  double HX[kMaxAxisNodes] = {}, HY[kMaxAxisNodes] = {}, HZ[kMaxAxisNodes] = {};
  int SaveAllHistory = 1;
  // --- [Substances]
  int NSubst = 0;
  char Names[kMaxSubst][kNameSlot] = {};
  double Uw[kMaxSubst] = {};
  double ZeroC[kMaxSubst] = {};
  // --- [Equations]
  int NReact = 0;
  double* EA = nullptr;   // NReact values, bound by the NReact hook
  double* A = nullptr;
  double* Tn = nullptr;
  int UseGear = 0;
  // --- [Accuracy]
  int CheckTau = 0, DecreaseOnly = 0, Period = 0;
  double Eps = 0, EpsP = 0;
  // --- [Save]
  int saveFlag[kSaveGroupCount] = {};
  int SaveDn[kMaxSubst] = {};
  // --- [Parameters]
  double Alpha = 0, ZeroT = 0, T0 = 0, D = 0, BT = 0, RO = 0;
  // --- [Coordinates]
  char Date[kDateSlot] = {};
  double GMTHour = 0, Altitude = 0, Longitude = 0, Angle = 0;
  // --- [Parallel]
  int UseSHMEM = 0, MinGap = 1;
  int Division[kDivisionSlots] = {};
  // --- [Default]
  double DefaultT = 27.0;

  // --- sizes derived after loading
  long long N = 0;             // NX*NY*NZ
  size_t fieldBytes = 0;       // N*4
  size_t lineBufferBytes = 0;  // (max(NX,NY,NZ)+2)*ProcessorCount*8
  int maxAxis = 0;             // max(NX, NY, NZ)
  int NX1 = 0, NX2 = 0, NX3 = 0, NY1 = 0, NY2 = 0, NY3 = 0, NZ1 = 0, NZ2 = 0, NZ3 = 0;

  // --- run counters and flags
  uint32_t IterationTotal = 0;
  uint32_t SaveInterval = 0;
  uint32_t IterationCount = 0;
  int32_t FrameCount = 0;
  int32_t StepsSinceSave = 0;
  double ModelTime = 0.0;
  double BaseTAU = 0.0;
  int32_t ScheduleIndex = 0;
  int32_t BaseFlowOn = 1;
  int SubStepCount = 1;
  int FirstSubstep = 1;
  int SubstepMode = 1;
  bool halted = false;
  double loopStartWall = 0;  // wall clock when the time loop began [s since 1970]
  int ProcessorCount = 1;

  // --- tables
  FieldSpec fieldTable[kFieldCount] = {};
  PhaseSpec phase = {};
  int phaseSourceSlot = -1;             // index in Names of the phase's source substance
  uint8_t requiredSlot[kMaxSubst] = {}; // link slots of RequiredSubstances (40 = not found)

  // --- arrays of the model state
  StateSet live = {};
  StateSet snapshot[2] = {};          // 0: saved start, 1: full-step result (step control)
  FieldData fields[kFieldCount] = {};
  float* nuSnapshot = nullptr;        // turbulent viscosity at the start of the step
  float* face[6] = {};                // FaceVelocity: plus x, y, z, minus x, y, z (divided by hloc)
  float* substSource[kMaxSubst] = {};
  float* substImplicitSource[kMaxSubst] = {};
  uint8_t substSweepOrderFlag[kMaxSubst] = {};
  float* vzCopy = nullptr;            // vz at the start of the step (substances)
  AxisTables axis[3] = {};            // x, y, z
  float* sweepField = nullptr;        // N*ProcessorCount floats (one field buffer per thread)
  double* sweepLine[3] = {};          // (maxAxis+2)*ProcessorCount doubles each
  float* divergence = nullptr;
  uint8_t* codeCopy = nullptr;        // domain map codes as read (until grid spacing is built)
  uint8_t* domainMap = nullptr;       // 0 fluid, 1 non-fluid, plus direction bits
  uint8_t* substCodes = nullptr;      // substance cell map
  float* substLetterValues = nullptr; // NSubst sets of substLetterCount values
  int substLetterCount = 0;
  LineRunIndex runs[3] = {};          // x, y, z
  int substanceOrder[kMaxSubst] = {}; // Uw == 0 first, then the settling ones
  int substanceOrderFirst = 0;        // count of the non-settling group
  long specialCount = 0;              // special cells

  // --- chemistry
  Reaction* reactions = nullptr;
  int reactionCounter = 0;            // next Reaction line index
  uint8_t SubstanceReacts[kMaxSubst] = {};
  int32_t ActiveCount = 0;
  int32_t ActiveSubstance[kMaxSubst] = {};
  ThreadWorkspace* workspaces = nullptr;  // ProcessorCount records
  double ChemFirstStep = 1e-7;

  // --- pressure solver (relaxation ring, kept for the whole run)
  int ringSlots = 1;
  double ringP[kMaxRingSlots] = {};
  double ringOmega[kMaxRingSlots] = {};
  int ringSlot = -1;

  // --- files and names
  FILE* runLog = nullptr;
  FILE* pointerFile = nullptr;
  FILE* RestartFile = nullptr;
  FILE* history[kSaveGroupCount] = {};
  FILE* substHistory[kMaxSubst] = {};
  std::string configPath;
  std::string HistoryPrefix;
  std::string SubstanceHistoryPrefix;
  std::string CheckpointPath;
  std::string DescriptorPath;
  std::string runLogName;

  // --- monitor (output/monitor.h): its file, the steady clock at the start of
  // the loop, and the iterations of the last pressure solve (set by the hook loop)
  FILE* monitorFile = nullptr;
  double monitorStartSeconds = 0;
  int32_t pressureIterations = 0;
};
