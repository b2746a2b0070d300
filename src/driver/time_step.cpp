#include "driver/time_step.h"

#include <cstring>

#include "chemistry/chemistry_phase.h"
#include "flow/coefficients.h"
#include "flow/field_table.h"
#include "flow/kernels.h"
#include "flow/substances.h"

TransportArgs FieldTransportArgs(ModelState& m, int row) {
  const FieldSpec& spec = m.fieldTable[row];
  FieldData& data = m.fields[row];
  TransportArgs a;
  a.values = m.live.field[row];
  a.hook = spec.solverHook;
  a.source = data.source;
  a.implicitSource = data.implicitSource;
  a.diffusivity = (float)*spec.diffusivity;
  a.turbulentFactor = (float)*spec.turbulentFactor;
  a.nu = m.nuSnapshot;
  a.codes = data.codes;
  a.signConstraint = spec.signConstraint;
  a.component = spec.component;
  a.innerParallel = 1;
  a.sweepOrderFlag = data.sweepOrderFlag;
  a.buffer = m.sweepField;
  for (int i = 0; i < 3; ++i) a.line[i] = m.sweepLine[i];
  return a;
}

void AdvanceTimeStep(ModelState& m) {
  const PhaseSpec& ph = m.phase;
  float** field = m.live.field;

  // Face velocities and the turbulent viscosity snapshot are taken once per
  // step: every pass and every field of the step uses them.
  if (m.NSubst > 0) std::memcpy(m.vzCopy, field[ph.vzRow], m.fieldBytes);
  ComputeFaceVelocitiesXY(m, field[ph.vxRow], field[ph.vyRow]);
  ComputeFaceVelocitiesZ(m, field[ph.vzRow], *ph.fallVelocity, 1);
  if (ph.nuRow >= 0)
    std::memcpy(m.nuSnapshot, field[ph.nuRow], m.fieldBytes);
  else
    std::memset(m.nuSnapshot, 0, m.fieldBytes);

  m.FirstSubstep = 1;
  m.SubstepMode = m.SubStepCount == 1 ? 1 : 0;

  // One full pass, plus n fast sub-steps of TAU/n when n > 1.
  const int n = m.SubStepCount;
  const int passes = n == 1 ? 1 : n + 1;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass == 1) {
      m.SubstepMode = 1;
      m.FirstSubstep = 0;
      m.TAU = m.TAU / n;
    }
    ComputeDivergence(m, field[ph.vxRow], field[ph.vyRow], field[ph.vzRow]);
    AssembleCoefficients(m);
    if (m.BaseFlowOn) {
      for (int row = 0; row < kFieldCount; ++row) {
        SolveTransport(m, FieldTransportArgs(m, row));
        m.fields[row].sweepOrderFlag = (uint8_t)(1 - m.fields[row].sweepOrderFlag);
      }
    }
    if (m.NSubst > 0) TransportSubstances(m);
  }
  if (n > 1) m.TAU = m.TAU * n;

  if (m.NReact != 0) ChemistryPhase(m);
}
