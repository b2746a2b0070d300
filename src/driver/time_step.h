// One time step of the whole model: face velocities and the turbulent
// viscosity snapshot once, then one full pass (and SubStepCount fast
// sub-steps when configured) of divergence, coefficient assembly, the eight
// fields in table order and the substances; the chemistry ends the step.
#pragma once

#include "model/model_state.h"
#include "flow/transport.h"

// Advances the model by TAU.
void AdvanceTimeStep(ModelState& m);

// The transport arguments of FieldTable row `row` for the calling thread 0.
TransportArgs FieldTransportArgs(ModelState& m, int row);
