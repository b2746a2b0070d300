// Operator-split chemistry: after transport, dy/dt = f(y) is integrated cell by
// cell over the whole step tau (IntegrateNode), and the results replace the
// transported concentrations of the active substances.
#include "chemistry/chemistry_phase.h"

#include <omp.h>

#include <cmath>

#include "chemistry/node_integration.h"
#include "model/support.h"
#include "geometry/run_ends.h"

namespace {

// Celsius to kelvin for the rate constants: the model's kelvin scale is
// t + 273 (not 273.15); the mechanisms' EA, A and Tn are given on this scale,
// and another offset would shift every rate constant of every run.
constexpr double kCelsiusOffset = 273.0;
// ChemFirstStep never exceeds this share of the step: the integrators start
// a thousand times below the step, whatever the step length.
constexpr double kFirstStepFraction = 0.001;
// Cells per chunk of the node loop: fixed, like the rest of the schedule, so
// that every run hands out the same cells in the same chunks.
constexpr int kNodeChunk = 50;

constexpr int kTemperatureValue = -1;  // NonFiniteCell::value of the temperature

// The first cell (in storage order, whatever the schedule) that reached the
// integration with a value that is not finite, and that value's index among
// the active substances or kTemperatureValue.
struct NonFiniteCell {
  long long cell = -1;
  int value = 0;
};

void NoteNonFinite(NonFiniteCell& first, long long cell, int value) {
#pragma omp critical(airbox_chemistry_nonfinite)
  if (first.cell < 0 || cell < first.cell) first = NonFiniteCell{cell, value};
}

// Integrates one reacting cell in the given workspace and stores the result,
// or reports the cell and leaves its concentrations as transported. A value
// that is not finite cannot be integrated (its scale alone would take 2^31
// steps): the cell is noted and left as it is.
void IntegrateCell(ModelState& m, ThreadWorkspace& ws, long long cell, NonFiniteCell& nonFinite) {
  ws.precisionLost = 0;
  const double t = m.phase.tRow >= 0 ? static_cast<double>(m.live.field[m.phase.tRow][cell]) : m.DefaultT;
  ws.temperature = static_cast<float>(t + kCelsiusOffset);
  if (!std::isfinite(ws.temperature)) {
    NoteNonFinite(nonFinite, cell, kTemperatureValue);
    return;
  }
  for (int j = 0; j < m.ActiveCount; ++j) {
    ws.inConc[j] = m.live.subst[m.ActiveSubstance[j]][cell];
    if (!std::isfinite(ws.inConc[j])) {
      NoteNonFinite(nonFinite, cell, j);
      return;
    }
  }
  IntegrateNode(ws, m.UseGear);
  if (ws.precisionLost) {
    const long long plane = static_cast<long long>(m.NX) * m.NY;
    LogLine("Loss precision in node (%i,%i,%i)\n", static_cast<int>(cell % m.NX),
            static_cast<int>((cell % plane) / m.NX), static_cast<int>(cell / plane));
    return;
  }
  for (int j = 0; j < m.ActiveCount; ++j) m.live.subst[m.ActiveSubstance[j]][cell] = ws.outConc[j];
}

// The end of a run whose state turned non-finite (on the main thread, after
// the parallel loop).
[[noreturn]] void EndOnNonFinite(const ModelState& m, const NonFiniteCell& bad) {
  const long long plane = static_cast<long long>(m.NX) * m.NY;
  const int x = static_cast<int>(bad.cell % m.NX);
  const int y = static_cast<int>((bad.cell % plane) / m.NX);
  const int z = static_cast<int>(bad.cell / plane);
  if (bad.value == kTemperatureValue) {
    const double t = m.live.field[m.phase.tRow][bad.cell];
    LogAndTerminate(kExitNonFinite, "Non-finite value %g of the temperature in node (%i,%i,%i) at iteration %u\n", t,
                    x, y, z, m.IterationCount + 1);
  }
  const int s = m.ActiveSubstance[bad.value];
  LogAndTerminate(kExitNonFinite, "Non-finite value %g of substance '%s' in node (%i,%i,%i) at iteration %u\n",
                  static_cast<double>(m.live.subst[s][bad.cell]), m.Names[s], x, y, z, m.IterationCount + 1);
}

}  // namespace

void ChemistryPhase(ModelState& m, double tau) {
  const int threads = m.ProcessorCount;
  const int active = m.ActiveCount;
  const Mechanism& mechanism = m;
  // A zero or negative step has nothing to integrate; lowering ChemFirstStep
  // to 0 would also ruin every later step.
  if (active <= 0 || !(tau > 0.0)) return;
  // Substances refreshed in parallel unless they divide evenly into a few
  // rounds over the threads; then each refresh runs its own lines in parallel.
  const bool outerRefresh = active % threads != 0 || active > 3 * threads;

  if (kFirstStepFraction * tau <= m.ChemFirstStep) m.ChemFirstStep = kFirstStepFraction * tau;

#pragma omp parallel for schedule(static) num_threads(threads)
  for (int w = 0; w < threads; ++w) {
    m.workspaces[w].endTime = tau;
    m.workspaces[w].mechanism = &mechanism;
    m.workspaces[w].activeCount = active;
  }

  // Cells cost very different amounts (stiff cells take thousands of steps),
  // hence the dynamic schedule; each thread uses only its own workspace.
  const long long cells = m.N;
  NonFiniteCell nonFinite;
#pragma omp parallel for schedule(dynamic, kNodeChunk) num_threads(threads)
  for (long long cell = 0; cell < cells; ++cell) {
    if (m.substCodes[cell] != '0') continue;
    IntegrateCell(m, m.workspaces[omp_get_thread_num()], cell, nonFinite);
  }
  if (nonFinite.cell >= 0) EndOnNonFinite(m, nonFinite);

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (outerRefresh)
  for (int j = 0; j < active; ++j) {
    float* values = m.live.subst[m.ActiveSubstance[j]];
    const int inner = outerRefresh ? 0 : 1;
    constexpr int kAxes[3] = {kAxisX, kAxisY, kAxisZ};
    RefreshBoundaryCellsAlong(m, kAxes, 3, values, m.substCodes, inner);
  }
}
