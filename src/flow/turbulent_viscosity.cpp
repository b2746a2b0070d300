/*
 * Solver hook that overwrites solved cells from the source array, bypassing the sweeps.
 */
#include "flow/turbulent_viscosity.h"

#include "flow/solved_cells.h"

int CopyTurbulentViscosity(ModelState& m, const TransportArgs& args, int) {
  float* nu = args.values;
  const float* source = args.source;
  // With a null source, solved cells become 0.
  ForEachSolvedCell(m, args.codes, args.innerParallel, [&](long i) { nu[i] = source ? source[i] : 0.0f; });
  return 1;
}
