// The chemistry phase that ends every time step with reactions: the kinetics
// of every reacting cell (substance cell map byte '0') integrated over tau,
// each cell in the workspace of the thread that handles it, then the boundary
// cells of the reacting substances refreshed.
#pragma once

#include "model/model_state.h"

// Integrates every reacting cell over a step of length tau [s]; the cells
// read only the Mechanism part of m, the live substances and temperature.
void ChemistryPhase(ModelState& m, double tau);
