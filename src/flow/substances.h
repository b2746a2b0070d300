// Transport of the substances through one pass of a time step: the
// non-settling substances (Uw = 0, first in m.substanceOrder) either one per
// thread or one after the other with parallel inner loops, then each settling
// substance on its own with z face velocities built from vz - Uw.
#pragma once

#include "model/model_state.h"

// Whether the n0 non-settling substances are spread over the threads, one
// substance per thread (true), or transported one at a time with parallel
// inner loops (false): spreading pays when the substances do not divide
// evenly among the threads, or when there are many of them.
constexpr bool SubstancesInParallel(int n0, int threads) {
  return n0 > 0 && (n0 % threads != 0 || n0 > 3 * threads);
}

// tau: length of the pass [s] (the step, or a fast sub-step of it).
void TransportSubstances(ModelState& m, double tau);
