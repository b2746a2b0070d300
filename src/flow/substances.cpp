// Each substance c is advanced by the transport equation of the flow solver,
//   dc/dt + div(v c) = div(D grad c),
// with the flow's face velocities, the constant diffusivity D, no turbulent
// part (turbulent factor 0), no sources and negative values cut to zero. A
// settling substance is carried along z by vz - Uw instead of vz.
#include "flow/substances.h"

#include <omp.h>

#include "flow/kernels.h"
#include "flow/transport.h"

namespace {

// The transport arguments of substance s; buffer and line slices are set by the caller.
TransportArgs SubstanceArgs(const ModelState& m, int s, int innerParallel, double tau) {
  TransportArgs args = {};
  args.values = m.live.subst[s];
  args.hook = nullptr;
  args.source = m.substSource[s];
  args.implicitSource = m.substImplicitSource[s];
  args.diffusivity = (float)m.D;
  args.turbulentFactor = 0.0f;
  args.nu = m.nuSnapshot;
  args.codes = m.substCodes;
  args.signConstraint = 1;
  args.component = -1;
  args.innerParallel = innerParallel;
  args.sweepOrderFlag = m.substSweepOrderFlag[s];
  args.tau = tau;
  args.mayKeepElimination = true;
  return args;
}

// The calling thread's own field buffer and line slices (one substance per thread).
void UseThreadSlice(const ModelState& m, TransportArgs& args, int thread) {
  args.buffer = m.sweepField + (size_t)thread * (size_t)m.N;
  // Slice t starts t*LineSliceDoubles entries in: each array holds that many
  // doubles per thread, so a slice of that times the threads per thread would overrun it.
  const size_t slice = (size_t)thread * (size_t)LineSliceDoubles(m.maxAxis);
  for (int a = 0; a < 3; ++a) args.line[a] = m.sweepLine[a] + slice;
}

// All threads' field buffers and the full line arrays (parallel inner loops).
void UseWholeWorkspace(const ModelState& m, TransportArgs& args) {
  args.buffer = m.sweepField;
  for (int a = 0; a < 3; ++a) args.line[a] = m.sweepLine[a];
}

}  // namespace

void TransportSubstances(ModelState& m, double tau) {
  if (m.NSubst <= 0) return;
  const int threads = m.ProcessorCount;
  const int n0 = m.substanceOrderFirst;
  const int spread = SubstancesSpreadOverThreads(n0, threads);

  // Non-settling substances are independent: every iteration writes only its
  // own substance, its own flag and its own workspace slice. The substances
  // spread over the threads cost the same, so each thread takes an equal share.
  if (spread > 0) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int n = 0; n < spread; ++n) {
      const int s = m.substanceOrder[n];
      TransportArgs args = SubstanceArgs(m, s, 0, tau);
      UseThreadSlice(m, args, omp_get_thread_num());
      SolveTransport(m, args);
      m.substSweepOrderFlag[s] = (uint8_t)(1 - m.substSweepOrderFlag[s]);
    }
  }
  for (int n = spread; n < n0; ++n) {
    const int s = m.substanceOrder[n];
    TransportArgs args = SubstanceArgs(m, s, 1, tau);
    UseWholeWorkspace(m, args);
    SolveTransport(m, args);
    m.substSweepOrderFlag[s] = (uint8_t)(1 - m.substSweepOrderFlag[s]);
  }

  // Settling substances one by one; the z faces keep the last one's values
  // until the next step rebuilds them from vz.
  for (int n = n0; n < m.NSubst; ++n) {
    const int s = m.substanceOrder[n];
    if (m.FirstSubstep) UpdateFaceVelocitiesZ(m, m.vzCopy, m.generations.vzCopy, m.Uw[s]);
    TransportArgs args = SubstanceArgs(m, s, 1, tau);
    UseWholeWorkspace(m, args);
    SolveTransport(m, args);
    m.substSweepOrderFlag[s] = (uint8_t)(1 - m.substSweepOrderFlag[s]);
  }
}
