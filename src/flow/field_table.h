// The FieldTable: the eight solved fields e, k, nu, p, t, vx, vy, vz with their
// hooks, start values, diffusivities and descriptions, and the PhaseTable of
// the one carrier phase. The rows reference the stored configuration values
// (D, ZeroT), so InitFieldTable binds them to a model state.
#pragma once

#include "model/model_state.h"

enum FieldRow { kRowE = 0, kRowK = 1, kRowNu = 2, kRowP = 3, kRowT = 4, kRowVx = 5, kRowVy = 6, kRowVz = 7 };

// Fills m.fieldTable and m.phase (the built-in tables of this program).
void InitFieldTable(ModelState& m);

// The turbulent factors of e and k: the inverse turbulent Prandtl number 1/0.7194.
constexpr double kTurbulentFactorEK = 1.3900472616068946;
