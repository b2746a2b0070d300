// Per-node chemistry: dy/dt = f(y) over one time step, in scaled concentrations
// y = v * 10^g with g = trunc(-log10(max v)), so the largest substance is of
// order 1. Two drivers:
//   Gear: steps of GearStep from ChemFirstStep until the first accepted step
//         past endTime, then the Nordsieck history interpolates back to endTime.
//   Adams-Moulton: a search halves H until one step of H and two of H/2 agree
//         to 1 % of the largest scaled concentration, then fixed steps of H.
#include "chemistry/node_integration.h"

#include <cmath>

#include "chemistry/adams_moulton.h"
#include "chemistry/gear.h"
#include "chemistry/kinetics.h"

namespace {

constexpr double kGasConstant = 0.001987;    // kcal/(mol K)
constexpr double kTiny = 1e-18;              // smallest meaningful rt, concentration and weight
constexpr double kWeightFloor = 1e-10;  // relative floor of the Gear error weights (1e-12 / ChemEps)
constexpr double kSearchAgreement = 0.01;    // agreement of the Adams-Moulton search
constexpr double kGearFailureDivisor = 10.0; // step divisor after a failed GearStep
constexpr int kStartColumn = 6;              // AM search: state at the start of the interval

inline double& Column(ThreadWorkspace& ws, int i, int j) { return ws.history[i * kHistoryStride + j]; }

// 10^g by repeated multiplication or division, exact for the small |g| used.
double PowerOfTen(int g) {
  double p = 1.0;
  for (int k = 0; k < g; ++k) p *= 10.0;
  for (int k = 0; k > g; --k) p /= 10.0;
  return p;
}

void LoadScaledStart(ThreadWorkspace& ws) {
  for (int j = 0; j < ws.activeCount; ++j) Column(ws, j, 0) = static_cast<double>(ws.inConc[j]) * ws.scale;
}

void RunGear(ThreadWorkspace& ws) {
  const Mechanism& m = *ws.mechanism;
  const int n = ws.activeCount;
  LoadScaledStart(ws);
  for (int j = 0; j < n; ++j) {
    for (int c = 1; c <= 5; ++c) Column(ws, j, c) = 0.0;
  }
  ws.time = 0.0;
  ws.step = ChemMin(m.ChemFirstStep, ws.endTime);
  ws.precisionLost = ws.time + ws.step == ws.time ? 1 : 0;
  ws.maxOrder = 5;
  ws.startMode = 0;
  ws.stepCount = 0;

  while (ws.time <= ws.endTime) {
    if (ws.stepCount >= kMaxNodeSteps || ws.precisionLost) break;
    double total = 0.0;
    for (int j = 0; j < n; ++j) total += std::fabs(Column(ws, j, 0));
    for (int j = 0; j < n; ++j) ws.weight[j] = ChemMax(ChemMax(Column(ws, j, 0), total * kWeightFloor), kTiny);
    if (GearStep(ws) != kGearAccepted) {
      ws.startMode = -1;
      ws.step = ws.step / kGearFailureDivisor;
    }
    if (ws.time + ws.step == ws.time) ws.precisionLost = 1;
    ws.stepCount += 1;
  }
  if (ws.stepCount == kMaxNodeSteps) ws.precisionLost = 1;
  if (ws.precisionLost) return;

  // The last accepted step passed endTime: evaluate the Nordsieck polynomial
  // (scaled to the current step) at s = (endTime - time) / step <= 0.
  const double s = (ws.endTime - ws.time) / ws.step;
  for (int j = 0; j < n; ++j) {
    double value = 0.0;
    double power = 1.0;
    for (int k = 0; k <= ws.startMode; ++k) {
      value += power * Column(ws, j, k);
      power *= s;
    }
    ws.outConc[j] = static_cast<float>(value / ws.scale);
  }
}

// One Adams-Moulton call as the drivers count it: four steps.
void CountedAdamsMoultonStep(ThreadWorkspace& ws) {
  AdamsMoultonStep(ws);
  ws.stepCount += 1;
}

void CopyColumn(ThreadWorkspace& ws, int from, int to) {
  for (int j = 0; j < ws.activeCount; ++j) Column(ws, j, to) = Column(ws, j, from);
}

// Finds the step H of the fixed-step loop, starting from the whole interval E.
// Returns the time that history column 0 belongs to when the search ends.
//
// When the search ends without an agreeing pass, time and column 0 must still
// match: if no halving pass was made, column 0 is the start state (time 0);
// otherwise column 0 is the result of two steps of the present H over the
// previous interval 2H (time 2H), which the fixed-step loop continues with
// its own step H. An agreeing pass leaves the state at time H.
double SearchAdamsMoultonStep(ThreadWorkspace& ws, double& H, int& subIntervals) {
  const Mechanism& m = *ws.mechanism;
  const int n = ws.activeCount;
  // The reference of a pass: the result of one step over the pass's H.
  float* reference = ws.outConc;  // scratch until the final result is stored
  CopyColumn(ws, 0, kStartColumn);

  for (;;) {  // first trial over the whole H
    ws.endTime = H;
    ws.step = H;
    CountedAdamsMoultonStep(ws);
    for (int j = 0; j < n; ++j) reference[j] = static_cast<float>(Column(ws, j, 0));
    CopyColumn(ws, kStartColumn, 0);
    if (!ws.stageFailed) break;
    H = H / 2;
    subIntervals *= 2;
  }

  double stateTime = 0.0;
  bool agreed = false;
  while (H > m.ChemFirstStep) {
    if (2 * subIntervals >= kMaxNodeSteps || agreed) break;
    CopyColumn(ws, kStartColumn, 0);
    ws.time = 0.0;
    ws.endTime = ws.step = H / 2;
    CountedAdamsMoultonStep(ws);
    // The half-step result becomes the next pass's single-step reference; the
    // Gear-only correction vector holds it until the comparison below is done.
    for (int j = 0; j < n; ++j) ws.correction[j] = static_cast<float>(Column(ws, j, 0));
    ws.time = 0.0;
    ws.step = ws.endTime;
    CountedAdamsMoultonStep(ws);
    stateTime = H;

    double largest = 0.0;
    for (int j = 0; j < n; ++j) largest = ChemMax(largest, std::fabs(Column(ws, j, 0)));
    agreed = true;
    for (int j = 0; j < n; ++j) {
      if (!(std::fabs(Column(ws, j, 0) - reference[j]) <= kSearchAgreement * largest)) agreed = false;
    }
    for (int j = 0; j < n; ++j) reference[j] = static_cast<float>(ws.correction[j]);
    if (!agreed) {
      H = H / 2;
      subIntervals *= 2;
    }
  }
  return stateTime;
}

void RunAdamsMoulton(ThreadWorkspace& ws) {
  const Mechanism& m = *ws.mechanism;
  const int n = ws.activeCount;
  const double E = ws.endTime;
  int subIntervals = 1;
  double H = ChemMax(E, m.ChemFirstStep);
  ws.stepCount = 0;
  ws.precisionLost = 0;
  LoadScaledStart(ws);
  ws.time = 0.0;
  if (H > m.ChemFirstStep) ws.time = SearchAdamsMoultonStep(ws, H, subIntervals);

  ws.endTime = E;
  ws.step = ChemMax(H, m.ChemFirstStep);
  ws.precisionLost = 0;
  while (ws.endTime > ws.time && ws.stepCount < kMaxNodeSteps && !ws.precisionLost) CountedAdamsMoultonStep(ws);
  if (ws.stepCount >= kMaxNodeSteps) ws.precisionLost = 1;
  if (ws.precisionLost) return;
  for (int j = 0; j < n; ++j) ws.outConc[j] = static_cast<float>(Column(ws, j, 0) / ws.scale);
}

}  // namespace

int ScaleExponentOf(double cmax) { return static_cast<int>(-std::log10(cmax)); }

void IntegrateNode(ThreadWorkspace& ws, int useGear) {
  const int n = ws.activeCount;
  ws.rt = static_cast<double>(ws.temperature) * kGasConstant;
  for (int j = 0; j < n; ++j) {
    if (ws.inConc[j] < 0.0f) ws.inConc[j] = 0.0f;
  }
  ws.stepCount = 0;
  double cmax = kTiny;
  bool finite = std::isfinite(ws.rt);
  for (int j = 0; j < n; ++j) {
    cmax = ChemMax(static_cast<double>(ws.inConc[j]), cmax);
    finite = finite && std::isfinite(ws.inConc[j]);
  }
  // Nothing to integrate, or nothing that can be: a non-finite value would
  // make the scale exponent about 2^31 and the step shrink forever.
  if (!finite || !(ws.rt > kTiny) || !(cmax > kTiny)) {
    for (int j = 0; j < n; ++j) ws.outConc[j] = ws.inConc[j];
    return;
  }
  ws.scaleExponent = ScaleExponentOf(cmax);
  ws.scale = PowerOfTen(ws.scaleExponent);
  ComputeRateConstants(ws);
  if (useGear != 0) {
    RunGear(ws);
  } else {
    RunAdamsMoulton(ws);
  }
}
