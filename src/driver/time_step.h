// One time step of the whole model: face velocities and the turbulent
// viscosity snapshot once, then one full pass (and SubStepCount fast
// sub-steps when configured) of divergence, coefficient assembly, the eight
// fields in table order and the substances; the chemistry ends the step.
#pragma once

#include "model/model_state.h"
#include "flow/transport.h"

// Advances the model by one step of length tau [s] (m.TAU in a plain
// iteration); the chemistry phase ends it when withChemistry and the model
// has reactions. Returns the length of the step taken: tau, or with n fast
// sub-steps (tau/n)*n, which may differ from tau in the last bit and is the
// TAU the run goes on with.
double AdvanceTimeStep(ModelState& m, double tau, bool withChemistry);

// The transport arguments of FieldTable row `row` for the calling thread 0,
// in a pass of length tau [s].
TransportArgs FieldTransportArgs(ModelState& m, int row, double tau);
