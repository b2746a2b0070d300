#include "flow/turbulent_viscosity.h"

#include <algorithm>

int CopyTurbulentViscosity(ModelState& m, const TransportArgs& args, int) {
  const int rows = m.NZ * m.NY;
  const int threads = m.ProcessorCount;
  const int chunk = std::max(1, rows / (2 * threads));
  float* nu = args.values;
  const float* source = args.source;
  const uint8_t* codes = args.codes;
  const int nx = m.NX;
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (args.innerParallel)
  for (int row = 0; row < rows; ++row) {
    const long base = (long)row * nx;
    for (int x = 0; x < nx; ++x) {
      const long i = base + x;
      if (codes[i] == '0') nu[i] = source ? source[i] : 0.0f;
    }
  }
  return 1;
}
