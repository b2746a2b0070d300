// Transport of the substances through one pass of a time step: the
// non-settling substances (Uw = 0, first in m.substanceOrder) in whole rounds
// of one per thread, the rest one after the other with parallel inner loops,
// then each settling substance on its own with z face velocities built from
// vz - Uw.
#pragma once

#include "model/model_state.h"

// How many of the n0 non-settling substances are spread over the threads, one
// substance per thread: whole rounds over the team. The others (fewer than the
// threads) are transported one at a time with the whole team sharing the lines
// of every sweep, so that no thread waits while a lone substance is solved.
constexpr int SubstancesSpreadOverThreads(int n0, int threads) {
  return threads > 1 && n0 > 0 ? n0 / threads * threads : 0;
}

// tau: length of the pass [s] (the step, or a fast sub-step of it).
void TransportSubstances(ModelState& m, double tau);
