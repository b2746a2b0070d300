// The model state: every array created once before the time loop, the maps
// and value files read, the line runs, special cells and grid tables built,
// and the initial state taken from the checkpoint or from the maps.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/run.h"
#include "model/support.h"
#include "flow/field_table.h"
#include "flow/line_metric.h"
#include "flow/transport.h"
#include "geometry/axis_layout.h"
#include "geometry/cell_map.h"
#include "geometry/map_checks.h"
#include "geometry/run_ends.h"
#include "geometry/boundary_values.h"
#include "output/checkpoint.h"
#include "output/descriptor.h"

namespace {

// Reference numbers a special value can encode: (NSubst + 8)*S must stay below this.
constexpr long kReferenceLimit = 10000000;

float* NewField(const ModelState& m) { return static_cast<float*>(CheckedAlloc(m.fieldBytes)); }

void AllocateStateArrays(const ModelState& m, StateSet& s, bool arrays) {
  if (m.NSubst > 0) s.subst = CheckedArray<float*>((size_t)m.NSubst);
  if (!arrays) return;
  for (int r = 0; r < kFieldCount; ++r) s.field[r] = NewField(m);
}

// The planes start zero-filled (CheckedAlloc), without a pass of their own.
void AllocatePlanes(StateSet& s) {
  for (int d = 0; d < 6; ++d) s.special[d] = static_cast<float*>(CheckedAlloc(s.specialBytes));
}

std::string FieldExtension(const FieldSpec& spec) {
  std::string ext = std::string(".") + spec.name;
  if (spec.component >= 0 && spec.component <= 2) ext += "xyz"[spec.component];
  return ext;
}

// The open checkpoint, or nullptr when there is none.
FILE* OpenExistingCheckpoint(const ModelState& m) {
  const char* path = m.CheckpointPath.c_str();
  struct stat st;
  if (stat(path, &st) != 0 && errno == ENOENT) return nullptr;
  // Opened without waiting, so that a FIFO of that name is refused rather than waited on.
  const int fd = open(path, O_RDWR | O_NONBLOCK);
  const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int error = errno;
  FILE* f = regular && fcntl(fd, F_SETFL, 0) == 0 ? fdopen(fd, "r+b") : nullptr;
  if (f != nullptr) return f;
  if (fd >= 0) close(fd);
  LogAndTerminate(kExitFileIncomplete, "Experiment file '%s' exists but can't be read (%s)\n", path,
                  fd >= 0 && !regular ? "not a regular file" : std::strerror(error));
}

// Warnings about a field or substance map: codes without a meaning of their
// own, and cells it solves that the domain map makes non-fluid.
void CheckMapAgainstDomain(const ModelState& m, const std::string& extension, const uint8_t* codes) {
  const std::string mapName = CellMapFileName(m.configPath, extension, true);
  WarnUnlistedCodes(m, mapName, codes);
  WarnSolvedNonFluidCells(m, CellMapFileName(m.configPath, ".map", false), mapName, codes);
}

// The next count of the pointer file: optional blanks, a sign and digits (a
// following non-digit ends it, as for "%u"). A number beyond the 64-bit range
// reads as the largest one, so it is refused by the range check.
bool ReadPointerCount(FILE* file, long long& value) {
  char digits[32];
  if (std::fscanf(file, " %31[-+0123456789]", digits) != 1) return false;
  int c;
  while ((c = std::fgetc(file)) != EOF && c >= '0' && c <= '9') {  // the rest of a very long number
  }
  if (c != EOF) std::ungetc(c, file);
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(digits, &end, 10);
  if (end == digits) return false;
  if (errno == ERANGE || std::strlen(digits) == sizeof digits - 1) value = value < 0 ? LLONG_MIN : LLONG_MAX;
  return true;
}

}  // namespace

void BuildSubstanceOrder(ModelState& m) {
  int k = 0;
  for (int s = 0; s < m.NSubst; ++s)
    if (m.Uw[s] == 0.0) m.substanceOrder[k++] = s;
  m.substanceOrderFirst = k;
  for (int s = 0; s < m.NSubst; ++s)
    if (m.Uw[s] != 0.0) m.substanceOrder[k++] = s;
}

namespace {

// IsSpecialCell of every DomainMap byte, looked up rather than worked out cell by cell.
struct SpecialCellTable {
  uint8_t special[256];
  SpecialCellTable() {
    for (int g = 0; g < 256; ++g) special[g] = IsSpecialCell((uint8_t)g) ? 1 : 0;
  }
};
const SpecialCellTable kSpecialCells;

}  // namespace

long CountSpecialCells(const ModelState& m) {
  const uint8_t* domain = m.domainMap;
  long count = 0;
  for (long i = 0; i < m.N; ++i) count += kSpecialCells.special[domain[i]];
  return count;
}

void AssignSpecialReferences(ModelState& m) {
  // The special cells in storage order, found once for all arrays.
  const long count = m.specialCount;
  long* cells = CheckedArray<long>((size_t)count + 1);
  const uint8_t* domain = m.domainMap;
  long k = 0;
  for (long i = 0; i < m.N; ++i) {  // without a branch: the entry after the last one takes the others
    cells[k] = i;
    k += kSpecialCells.special[domain[i]];
  }
  // Array a, cell j gets the reference a*count + j + 1: array after array, each cell in storage order.
  const int arrays = kFieldCount + m.NSubst;
  for (int a = 0; a < arrays; ++a) {
    float* values = a < kFieldCount ? m.live.field[a] : m.live.subst[a - kFieldCount];
    const long first = (long)a * count;
#pragma omp parallel for num_threads(std::max(1, m.ProcessorCount)) schedule(static)
    for (long j = 0; j < count; ++j) {
      const long i = cells[j];
      const long p = first + j;
      for (int d = 0; d < 6; ++d) m.live.special[d][p] = values[i];
      values[i] = EncodeSpecialValue(p + 1);
    }
  }
  std::free(cells);
}

namespace {

// Live fields, substances, the nu snapshot and the face velocities.
void AllocateLiveState(ModelState& m) {
  AllocateStateArrays(m, m.live, true);
  for (int s = 0; s < m.NSubst; ++s) m.live.subst[s] = NewField(m);
  m.nuSnapshot = NewField(m);
  for (int f = 0; f < 6; ++f) m.face[f] = NewField(m);
}

// Sources of the FieldTable rows that have them; the substances have none
// (no substance is linked to the phase or required by the model).
void AllocateSources(ModelState& m) {
  for (int r = 0; r < kFieldCount; ++r) {
    if (m.fieldTable[r].hasSource) m.fields[r].source = NewField(m);
    if (m.fieldTable[r].hasImplicitSource) m.fields[r].implicitSource = NewField(m);
  }
  for (int s = 0; s < m.NSubst; ++s) m.substSource[s] = m.substImplicitSource[s] = nullptr;
  // The vertical velocity copy of the substances.
  if (m.NSubst > 0) m.vzCopy = NewField(m);
}

void AllocateAxisTables(ModelState& m) {
  const int sizes[3] = {m.NX, m.NY, m.NZ};
  for (int a = 0; a < 3; ++a) {
    m.axis[a].n = sizes[a];
    m.axis[a].step = CheckedArray<float>((size_t)sizes[a]);
  }
  for (int a = 0; a < 3; ++a) m.axis[a].coord = CheckedArray<float>((size_t)sizes[a]);
  for (int a = 0; a < 3; ++a) m.axis[a].stepProduct = CheckedArray<float>((size_t)sizes[a]);
  for (int a = 0; a < 3; ++a) m.axis[a].stepSum = CheckedArray<float>((size_t)sizes[a]);
  for (int a = 0; a < 3; ++a) m.axis[a].stepSquare = CheckedArray<float>((size_t)sizes[a]);
  for (int a = 0; a < 3; ++a) m.axis[a].sumProduct = CheckedArray<float>((size_t)sizes[a]);
  for (int a = 0; a < 3; ++a) m.axis[a].metric = CheckedArray<float>((size_t)sizes[a] * kMetricSize);
}

// Sweep buffers, divergence and the code copy.
void AllocateWorkArrays(ModelState& m) {
  m.sweepField = static_cast<float*>(CheckedAlloc(m.fieldBytes * (size_t)m.ProcessorCount));
  for (int i = 0; i < 3; ++i) m.sweepLine[i] = static_cast<double*>(CheckedAlloc(m.lineBufferBytes));
  m.divergence = NewField(m);
  m.codeCopy = static_cast<uint8_t*>(CheckedAlloc((size_t)m.N));
  AllocateKeptElimination(m);
}

// The domain map: 0 fluid, 1 everything else; the code copy keeps the codes.
void ReadDomainMap(ModelState& m) {
  const size_t n = (size_t)m.N;
  m.domainMap = ReadCellMap(m, 0, -1, m.configPath, ".map", nullptr, nullptr);
  std::memcpy(m.codeCopy, m.domainMap, n);
  uint8_t* domain = m.domainMap;
#pragma omp simd
  for (size_t i = 0; i < n; ++i) domain[i] = domain[i] != 0 ? 1 : 0;
}

// The descriptor, the field code maps with their value files, the substance cell map.
void ReadFieldMaps(ModelState& m) {
  FILE* descriptor = OpenDescriptor(m);
  for (int r = 0; r < kFieldCount; ++r) {
    const FieldSpec& spec = m.fieldTable[r];
    WriteDescriptorRow(m, descriptor, r);
    m.fields[r].codes = ReadCellMap(m, 0, spec.phaseSuffix, m.configPath, FieldExtension(spec),
                                    &m.fields[r].letterValues, &m.fields[r].letterCount);
    CheckMapAgainstDomain(m, FieldExtension(spec), m.fields[r].codes);
  }
  FinishDescriptor(m, descriptor);
  if (m.NSubst > 0) {
    m.substCodes = ReadCellMap(m, m.NSubst, -1, m.configPath, ".c", &m.substLetterValues, &m.substLetterCount);
    CheckMapAgainstDomain(m, ".c", m.substCodes);
  }
}

// Special cells and the live special-value planes.
void AllocateSpecialPlanes(ModelState& m) {
  m.specialCount = CountSpecialCells(m);
  if ((long)(m.NSubst + 8) * m.specialCount >= kReferenceLimit) {
    std::printf("Too many special cells: %li cells with %i values each exceed %li references\n",
                m.specialCount, m.NSubst + 8, kReferenceLimit - 1);
    LogAndTerminate(1, "Too many special cells: %li cells with %i values each exceed %li references\n",
                    m.specialCount, m.NSubst + 8, kReferenceLimit - 1);
  }
  m.live.specialBytes = (size_t)(m.NSubst + 8) * (size_t)m.specialCount * 4;
  g_specialEntries = (long)(m.NSubst + 8) * m.specialCount;
  AllocatePlanes(m.live);
}

// Step-control snapshots (arrays only with CheckTau).
void AllocateSnapshots(ModelState& m) {
  for (StateSet& snap : m.snapshot) {
    AllocateStateArrays(m, snap, m.CheckTau != 0);
    snap.specialBytes = m.live.specialBytes;
  }
  if (m.CheckTau != 0) {
    for (StateSet& snap : m.snapshot) AllocatePlanes(snap);
    for (StateSet& snap : m.snapshot)
      for (int s = 0; s < m.NSubst; ++s) snap.subst[s] = NewField(m);
  }
}

// Grid spacing axis by axis from the code copy, the derived tables and the
// LineMetric; the code copy is no longer needed afterwards.
void BuildGridTables(ModelState& m) {
  BuildAllGridAxes(m, m.codeCopy);
  for (int a = 0; a < 3; ++a) BuildAxisTables(m.axis[a]);
  std::free(m.codeCopy);
  m.codeCopy = nullptr;
}

}  // namespace

void AllocateModel(ModelState& m) {
  AllocateLiveState(m);
  AllocateSources(m);
  AllocateAxisTables(m);
  AllocateWorkArrays(m);
  BuildSubstanceOrder(m);  // the non-settling group first
  ReadDomainMap(m);
  ReadFieldMaps(m);
  BuildAllLineRuns(m);     // runs of x, y, z; marks the boundary cells with direction bits
  BuildRefreshPlan(m, m.fields[kRowP].codes);  // the ends p's hook loop refreshes after every iteration
  BuildSubstanceRefreshPlan(m);                 // and the substances' sweeps after every axis
  AllocateSpecialPlanes(m);
  AllocateSnapshots(m);
  BuildGridTables(m);
}

void PrepareInitialState(ModelState& m) {
  // 18. An existing checkpoint continues the experiment. Only a checkpoint
  // that does not exist means a fresh start: one that exists but cannot be
  // read (a folder of that name, an I/O error) ends the run before any file
  // of the experiment is touched.
  m.RestartFile = OpenExistingCheckpoint(m);
  if (m.RestartFile != nullptr) {
    ReadCheckpoint(m, m.RestartFile);
    return;
  }

  // 19. Fresh start: the iteration settings from the pointer file.
  long long total = 0, interval = 0;
  if (!ReadPointerCount(m.pointerFile, total) || !ReadPointerCount(m.pointerFile, interval)) {
    ReportError(kInputPointerFile, 0, "IterationTotal and SaveInterval expected after the configuration path");
    LogAndTerminate(100, "StdInput '%s': IterationTotal and SaveInterval expected after the configuration path\n",
                    kInputPointerFile);
  }
  // The time loop ends when the count reaches the total: a total of 0, or one
  // that does not fit the 32-bit counter, would never be reached.
  if (total < 1 || total > (long long)UINT32_MAX)
    LogAndTerminate(100, "StdInput '%s': IterationTotal must lie between 1 and %u, not %lli\n", kInputPointerFile,
                    UINT32_MAX, total);
  if (interval < 1 || interval > (long long)UINT32_MAX)
    LogAndTerminate(100, "StdInput '%s': SaveInterval must lie between 1 and %u, not %lli\n", kInputPointerFile,
                    UINT32_MAX, interval);
  m.IterationTotal = (uint32_t)total;
  m.SaveInterval = (uint32_t)interval;

  // 20.-21. Start values from the maps.
  for (int r = 0; r < kFieldCount; ++r) {
    const FieldSpec& spec = m.fieldTable[r];
    FillField(m, spec.phaseSuffix, m.live.field[r], m.fields[r].codes, m.fields[r].letterValues, spec.initialValue);
  }
  for (int s = 0; s < m.NSubst; ++s) {
    const float* set = m.substLetterValues ? m.substLetterValues + (size_t)s * m.substLetterCount : nullptr;
    FillSubstance(m, m.live.subst[s], m.substCodes, set, (float)m.ZeroC[s]);
  }

  // 22. Special cells keep their values in the planes and a reference in the arrays.
  AssignSpecialReferences(m);
  MarkFieldsWritten(m);

  // 23. Counters.
  m.IterationCount = 0;
  m.FrameCount = 0;
  m.StepsSinceSave = 0;
  m.ModelTime = 0.0;
}
