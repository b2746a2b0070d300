// Integration of the kinetics of one node over [0, ws.endTime]: clipping and
// decimal scaling of the concentrations, the rate constants, then the Gear
// driver (UseGear not 0) or the Adams-Moulton driver (UseGear 0).
#pragma once

#include "model/model_state.h"

constexpr int kMaxNodeSteps = 30000;  // steps of one node; also bounds the step search

// Integrates ws.inConc (ws.temperature and ws.endTime set, ws.mechanism pointing
// to the reactions, their rate data and ChemFirstStep) into ws.outConc, or sets
// ws.precisionLost and leaves outConc unspecified. Negative inConc values are
// set to 0 in place.
void IntegrateNode(ThreadWorkspace& ws, int useGear);

// The decimal scale exponent g of a largest concentration cmax > 1e-18:
// -log10(cmax) truncated toward zero.
int ScaleExponentOf(double cmax);
