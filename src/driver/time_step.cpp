#include "driver/time_step.h"

#include <cstring>

#include "chemistry/chemistry_phase.h"
#include "flow/coefficients.h"
#include "flow/field_table.h"
#include "flow/kernels.h"
#include "flow/substances.h"
#include "model/work_sharing.h"

TransportArgs FieldTransportArgs(ModelState& m, int row, double tau) {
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
  a.tau = tau;
  a.mayKeepElimination = false;
  return a;
}

void PrepareStepArrays(ModelState& m) {
  const PhaseSpec& ph = m.phase;
  float** field = m.live.field;
  FieldGenerations& g = m.generations;
  if (m.NSubst > 0 && g.vzCopy != g.fields) {
    CopyFloats(m.vzCopy, field[ph.vzRow], m.N, m.ProcessorCount);
    g.vzCopy = g.fields;
  }
  UpdateFaceVelocitiesXY(m, field[ph.vxRow], field[ph.vyRow]);
  UpdateFaceVelocitiesZ(m, field[ph.vzRow], g.fields, *ph.fallVelocity);
  if (g.nuSnapshot != g.fields) {
    CopyFloats(m.nuSnapshot, ph.nuRow >= 0 ? field[ph.nuRow] : nullptr, m.N, m.ProcessorCount);
    g.nuSnapshot = g.fields;
  }
}

double AdvanceTimeStep(ModelState& m, double tau, bool withChemistry) {
  const PhaseSpec& ph = m.phase;
  float** field = m.live.field;

  PrepareStepArrays(m);

  m.FirstSubstep = 1;
  m.SubstepMode = m.SubStepCount == 1 ? 1 : 0;

  // One full pass of tau, plus n fast sub-steps of tau/n when n > 1.
  const int n = m.SubStepCount;
  const int passes = n == 1 ? 1 : n + 1;
  double passTau = tau;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass == 1) {
      m.SubstepMode = 1;
      m.FirstSubstep = 0;
      passTau = tau / n;
    }
    ComputeDivergence(m, field[ph.vxRow], field[ph.vyRow], field[ph.vzRow]);
    AssembleCoefficients(m, passTau);
    if (m.BaseFlowOn) {
      MarkFieldsWritten(m);  // by the assembly's boundary values and by the rows solved now
      for (int row = 0; row < kFieldCount; ++row) {
        SolveTransport(m, FieldTransportArgs(m, row, passTau));
        m.fields[row].sweepOrderFlag = (uint8_t)(1 - m.fields[row].sweepOrderFlag);
      }
    }
    if (m.NSubst > 0) TransportSubstances(m, passTau);
  }
  // The step's length is the sub-step length times n, which may differ from
  // tau in its last bit; the chemistry and the caller go on with that value.
  const double stepTau = n > 1 ? passTau * n : tau;

  if (withChemistry && m.NReact != 0) ChemistryPhase(m, stepTau);
  return stepTau;
}
