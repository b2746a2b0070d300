// One time step of the whole model: face velocities and the turbulent
// viscosity snapshot once (kept from the step before when the fields have
// not changed since, as in a frozen flow), then one full pass (and SubStepCount fast
// sub-steps when configured) of divergence, coefficient assembly, the eight
// fields in table order and the substances; the chemistry ends the step.
#pragma once

#include "model/model_state.h"
#include "flow/transport.h"

// What every pass of a step reads of the fields as they stand at its start:
// the face velocities, the snapshot of nu and (with substances) the copy of
// vz. Each is made only when the fields changed since it was last made.
void PrepareStepArrays(ModelState& m);

// Advances the model by one step of length tau [s] (m.TAU in a plain
// iteration); the chemistry phase ends it when withChemistry and the model
// has reactions. Returns the length of the step taken: tau, or with n fast
// sub-steps (tau/n)*n, which may differ from tau in the last bit and is the
// TAU the run goes on with.
double AdvanceTimeStep(ModelState& m, double tau, bool withChemistry);

// The transport arguments of FieldTable row `row` for the calling thread 0,
// in a pass of length tau [s].
TransportArgs FieldTransportArgs(ModelState& m, int row, double tau);
