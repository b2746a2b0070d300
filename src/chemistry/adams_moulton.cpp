// dy/dt = P(y) + L(y) y, per substance, over one step h in four sub-steps of h/4:
//
//   y_v = y_(v-1) + (h/4)/D_v * (G_v (P + L y_v) + c2 f_(v-1) + c3 f_(v-2) + c4 f_(v-3))
//
// with P and L taken at y_(v-1) and f_m = L y_m + P the rate of stage m, so
//   y_v = ((h/4)/D_v * (G_v P + sum c f) + y_(v-1)) / (1 - L (h/4)/D_v G_v).
//
// History columns during a call: before stage v, column v-1 holds y_(v-1) and
// columns 0..v-2 hold f_1..f_(v-1), most recent in column v-2. Stage v writes
// y_v into column v and then f_v into column v-1. Column 5 keeps the start
// state so a failed stage can restore it; column 6 belongs to the caller.
#include "chemistry/adams_moulton.h"

#include <cmath>

#include "chemistry/kinetics.h"

namespace {

constexpr int kStageCount = 4;
constexpr int kSaveColumn = 5;           // start state of the call
constexpr double kVanishingDen = 1e-18;  // |1 - L a G| at or below it fails the stage

// One row per stage: y_v = y_(v-1) + (h/4)/D (G f(y_v) + c[0] f_(v-1) + c[1] f_(v-2) + c[2] f_(v-3)).
struct AdamsMoultonStage {
  double d;
  double g;
  double c[3];
};
constexpr AdamsMoultonStage kStages[kStageCount] = {
    {1.0, 1.0, {0.0, 0.0, 0.0}},     // backward Euler
    {2.0, 1.0, {1.0, 0.0, 0.0}},     // trapezoidal rule
    {12.0, 5.0, {8.0, -1.0, 0.0}},   // third-order Adams-Moulton
    {24.0, 9.0, {19.0, -5.0, 1.0}},  // fourth-order Adams-Moulton
};

inline double& Column(ThreadWorkspace& ws, int i, int j) { return ws.history[i * kHistoryStride + j]; }

}  // namespace

void AdamsMoultonStep(ThreadWorkspace& ws) {
  const int n = ws.activeCount;
  const double subStep = ws.step / kStageCount;
  for (int i = 0; i < n; ++i) Column(ws, i, kSaveColumn) = Column(ws, i, 0);
  ws.stageFailed = 0;

  for (int v = 1; v <= kStageCount && !ws.stageFailed && !ws.precisionLost; ++v) {
    const AdamsMoultonStage& stage = kStages[v - 1];
    const double a = subStep / stage.d;
    SplitProductionLoss(ws, v - 1);  // P in work, L in rates at y_(v-1)
    for (int i = 0; i < n; ++i) {
      const double p = ws.work[i];
      const double l = ws.rates[i];
      const double den = 1.0 - l * a * stage.g;
      if (std::fabs(den) <= kVanishingDen) {
        ws.stageFailed = 1;
        ws.step = ws.step * 0.5;
        break;
      }
      double s = stage.g * p;
      for (int k = 2; k <= v; ++k) s += stage.c[k - 2] * Column(ws, i, v - k);
      const double y = (a * s + Column(ws, i, v - 1)) / den;
      Column(ws, i, v) = y;
      Column(ws, i, v - 1) = l * y + p;
    }
    if (ws.time + ws.step == ws.time) ws.precisionLost = 1;
  }

  if (!ws.precisionLost) {
    if (!ws.stageFailed) {
      for (int i = 0; i < n; ++i) Column(ws, i, 0) = Column(ws, i, kStageCount);
      ws.time = ws.time + ws.step;
    } else {
      for (int i = 0; i < n; ++i) Column(ws, i, 0) = Column(ws, i, kSaveColumn);
    }
    if (ws.endTime - ws.time < ws.step) ws.step = ws.endTime - ws.time;
    if (ws.time + ws.step == ws.time) ws.time = ws.endTime;
  }
  ws.stepCount += 3;
}
