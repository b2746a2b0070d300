// The chemistry phase that ends every time step with reactions: the kinetics
// of every reacting cell (substance cell map byte '0') integrated over TAU,
// each cell in the workspace of the thread that handles it, then the boundary
// cells of the reacting substances refreshed.
#pragma once

#include "model/model_state.h"

void ChemistryPhase(ModelState& m);
