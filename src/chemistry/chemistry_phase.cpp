// Operator-split chemistry: after transport, dy/dt = f(y) is integrated cell by
// cell over the whole step tau (IntegrateNode), and the results replace the
// transported concentrations of the active substances.
#include "chemistry/chemistry_phase.h"

#include <omp.h>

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

// Integrates one reacting cell in the given workspace and stores the result,
// or reports the cell and leaves its concentrations as transported.
void IntegrateCell(ModelState& m, ThreadWorkspace& ws, long long cell) {
  ws.precisionLost = 0;
  const double t = m.phase.tRow >= 0 ? static_cast<double>(m.live.field[m.phase.tRow][cell]) : m.DefaultT;
  ws.temperature = static_cast<float>(t + kCelsiusOffset);
  for (int j = 0; j < m.ActiveCount; ++j) ws.inConc[j] = m.live.subst[m.ActiveSubstance[j]][cell];
  IntegrateNode(ws, m.UseGear);
  if (ws.precisionLost) {
    const long long plane = static_cast<long long>(m.NX) * m.NY;
    LogLine("Loss precision in node (%i,%i,%i)\n", static_cast<int>(cell % m.NX),
            static_cast<int>((cell % plane) / m.NX), static_cast<int>(cell / plane));
    return;
  }
  for (int j = 0; j < m.ActiveCount; ++j) m.live.subst[m.ActiveSubstance[j]][cell] = ws.outConc[j];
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
#pragma omp parallel for schedule(dynamic, kNodeChunk) num_threads(threads)
  for (long long cell = 0; cell < cells; ++cell) {
    if (m.substCodes[cell] != '0') continue;
    IntegrateCell(m, m.workspaces[omp_get_thread_num()], cell);
  }

#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (outerRefresh)
  for (int j = 0; j < active; ++j) {
    float* values = m.live.subst[m.ActiveSubstance[j]];
    const int inner = outerRefresh ? 0 : 1;
    RefreshBoundaryCells(m, kAxisX, values, m.substCodes, inner);
    RefreshBoundaryCells(m, kAxisY, values, m.substCodes, inner);
    RefreshBoundaryCells(m, kAxisZ, values, m.substCodes, inner);
  }
}
