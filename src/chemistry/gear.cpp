// Backward differentiation formulas of order q = 1..5 in Nordsieck form for
// dy/dt = f(y) (the rates of one node):
//
//   z_n(j) = h^j / j! * y^(j)(t_n),   j = 0..q
//   predict  z_n^(0) = P z_(n-1)      (Pascal triangle, PredictHistory)
//   correct  z_n = z_n^(0) + l * e_n, where e_n solves
//            h f(z_n(0)) - z_n^(0)(1) - e_n = 0  by modified Newton:
//            (I - h l0 J) de = h f(y) - z^(0)(1) - e,   y = z^(0)(0) + l0 e
//
// Local error test ||e_n||_w^2 <= (tq1 eps)^2 with the caller's weights w; the
// step ratio for orders q-1, q, q+1 comes from the error estimates with safety
// factors 1.3, 1.2, 1.4, as in Gear's DIFSUB routine (stiff option).
#include "chemistry/gear.h"

#include <cmath>

#include "chemistry/kinetics.h"

namespace {

constexpr int kMaxOrder = 5;
constexpr double kGuard = 1e-18;              // added to every step-ratio denominator
constexpr int kCorrectorIterations = 3;       // the third unconverged iteration fails
constexpr int kErrorFailsBeforeRestart = 3;   // the third error-test failure restarts at order 1
constexpr double kJacobianDrift = 0.3;        // re-form when |jacobianRatio - 1| exceeds it
constexpr double kConvRateDecay = 0.9;        // convRate = max(0.9 convRate, D / D_prev)
constexpr double kMaxRatioFirst = 10000.0;    // maxRatio after the first call
constexpr double kMaxRatioAfterFail = 2.0;    // maxRatio after any failed attempt
constexpr double kMaxRatioAfterCheck = 10.0;  // maxRatio after an order check
constexpr double kRatioAfterNoConvergence = 0.25;
constexpr double kRestartRatio = 0.1;         // smallest step ratio of a restart
constexpr int kRestartOrderCheckDelay = 10;   // stepsToOrderCheck after a restart
constexpr double kSafetyLower = 1.3;          // ratio estimate safety for order q-1
constexpr double kSafetySame = 1.2;           // ... for order q
constexpr double kSafetyHigher = 1.4;         // ... for order q+1
constexpr double kStepFloor = 1.00001 * kChemHmin;  // a failure at or below it gives up

// Corrector coefficients l0..l5 per order q (row q-1); l1 is always 1.
constexpr double kEl[kMaxOrder][6] = {
    {1.0, 1.0, 0, 0, 0, 0},
    {0.6666666666667, 1.0, 0.3333333333333, 0, 0, 0},
    {0.5454545454546, 1.0, 0.5454545454546, 0.09090909090909, 0, 0},
    {0.48, 1.0, 0.7, 0.2, 0.02, 0},
    {0.4379562043796, 1.0, 0.8211678832117, 0.3102189781022, 0.05474452554745, 0.003649635036496},
};
// Error constants for orders q-1, q, q+1 per order q (row q-1).
constexpr double kTq[kMaxOrder][3] = {
    {1.0, 2.0, 3.0},
    {1.0, 4.5, 6.0},
    {0.5, 7.3333333, 9.1666667},
    {0.1666667, 10.4166667, 12.5},
    {0.04166667, 13.7, 1.0},
};

inline double& Column(ThreadWorkspace& ws, int i, int j) { return ws.history[i * kHistoryStride + j]; }

// sum over i of (history column j of i / weight_i)^2
double ColumnNorm2(ThreadWorkspace& ws, int j) {
  double sum = 0.0;
  for (int i = 0; i < ws.activeCount; ++i) {
    const double v = Column(ws, i, j) / ws.weight[i];
    sum += v * v;
  }
  return sum;
}

double CorrectionNorm2(const ThreadWorkspace& ws) {
  double sum = 0.0;
  for (int i = 0; i < ws.activeCount; ++i) {
    const double v = ws.correction[i] / ws.weight[i];
    sum += v * v;
  }
  return sum;
}

// Step ratio that would bring an error norm E (squared) to its bound at the
// given exponent, with a safety factor.
double RatioEstimate(double safety, double errorNorm2, double bound, double exponent) {
  return 1.0 / (safety * std::pow(errorNorm2 / bound, exponent) + kGuard);
}

// Column 1 from the rates at column 0: the first-order history of a (re)start.
void StartHistoryFromRates(ThreadWorkspace& ws) {
  ComputeRates(ws, ws.history, kHistoryStride, ws.work);
  for (int i = 0; i < ws.activeCount; ++i) Column(ws, i, 1) = ws.step * ws.work[i];
}

void SetOrderOne(ThreadWorkspace& ws) {
  ws.order = 1;
  ws.columns = 2;
  SetOrderCoefficients(ws, 1);
  SetBounds(ws);
}

// Iteration matrix I - step l0 J at column 0, factored.
void FormIterationMatrix(ThreadWorkspace& ws) {
  const int n = ws.activeCount;
  ComputeJacobian(ws);
  const double factor = -(ws.el[0] * ws.step);
  for (int i = 0; i < n * n; ++i) ws.matrix[i] *= factor;
  for (int i = 0; i < n; ++i) ws.matrix[i * n + i] += 1.0;
  ws.jacobianRatio = 1.0;
  ws.refreshJacobian = 0;
  ws.jacobianAged = 0;
  FactorMatrix(ws, ws.pivot);
}

// Modified Newton corrector on the predicted history. Returns true when it
// converged (correction holds e_n); false when it failed with a matrix formed
// in this attempt. A failure with an older matrix re-forms it and starts again.
bool RunCorrector(ThreadWorkspace& ws) {
  const int n = ws.activeCount;
  for (;;) {
    for (int i = 0; i < n; ++i) ws.correction[i] = 0.0;
    ComputeRates(ws, ws.history, kHistoryStride, ws.rates);
    if (ws.refreshJacobian) FormIterationMatrix(ws);
    double previous = 0.0;
    for (int iteration = 0;;) {
      for (int i = 0; i < n; ++i) ws.rates[i] = ws.rates[i] * ws.step - Column(ws, i, 1) - ws.correction[i];
      SolveFactored(ws, ws.pivot, ws.rates, ws.work);
      double d = 0.0;
      for (int i = 0; i < n; ++i) {
        const double v = ws.work[i] / ws.weight[i];
        d += v * v;
        ws.correction[i] += ws.work[i];
        ws.work[i] = ws.correction[i] * ws.el[0] + Column(ws, i, 0);
      }
      if (iteration > 0) ws.convRate = ChemMax(kConvRateDecay * ws.convRate, d / previous);
      if (d * ChemMin(1.0, 2.0 * ws.convRate) <= ws.convBound) return true;
      ++iteration;
      previous = d;
      if (iteration == kCorrectorIterations) break;
      ComputeRates(ws, ws.work, 1, ws.rates);
    }
    if (!ws.jacobianAged) return false;
    ws.refreshJacobian = 1;  // same step, same prediction, fresh matrix
  }
}

// Order check after an accepted step (E = squared norm of its correction):
// pick the order among q-1, q, q+1 that allows the largest step and rescale.
// Raising needs r3 strictly largest; keeping wins a tie with lowering.
void ChooseOrderAndStep(ThreadWorkspace& ws, double errorNorm2) {
  const int n = ws.activeCount;
  const int saved = ws.maxColumns - 1;  // column holding the previous step's correction
  double r3 = kGuard;
  if (ws.order < ws.maxOrder) {
    double e3 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = (ws.correction[i] - Column(ws, i, saved)) / ws.weight[i];
      e3 += v * v;
    }
    r3 = RatioEstimate(kSafetyHigher, e3, ws.errBound[2], 0.5 / (ws.columns + 1));
  }
  const double r2 = RatioEstimate(kSafetySame, errorNorm2, ws.errBound[1], 0.5 / ws.columns);
  double r1 = kGuard;
  if (ws.order > 1) r1 = RatioEstimate(kSafetyLower, ColumnNorm2(ws, ws.order), ws.errBound[0], 0.5 / ws.order);

  if (r3 > r1 && r3 > r2) {
    ws.ratio = r3;
    const int c = ws.columns;
    for (int i = 0; i < n; ++i) Column(ws, i, c) = ws.el[c - 1] * ws.correction[i] / c;
    ChangeOrder(ws, ws.order + 1);
  } else if (r2 >= r1) {
    ws.ratio = r2;
  } else {
    ws.ratio = r1;
    ChangeOrder(ws, ws.order - 1);
  }
  RescaleHistory(ws);
  ws.maxRatio = kMaxRatioAfterCheck;
}

// Error-test failure number `fails` (1, 2, ...) of this call, history already
// retracted: shrink the step (maybe lowering the order), or at the third and
// later failures restart at order 1 from the rates at the last accepted point.
void RecoverFromErrorFailure(ThreadWorkspace& ws, double errorNorm2, int fails) {
  if (fails < kErrorFailsBeforeRestart) {
    const double r2 = RatioEstimate(kSafetySame, errorNorm2, ws.errBound[1], 0.5 / ws.columns);
    if (ws.order == 1) {
      ws.ratio = r2;
    } else {
      const double r1 = RatioEstimate(kSafetyLower, ColumnNorm2(ws, ws.order), ws.errBound[0], 0.5 / ws.order);
      if (r2 < r1) {
        ChangeOrder(ws, ws.order - 1);
        ws.ratio = r1;
      } else {
        ws.ratio = r2;
      }
    }
    RescaleHistory(ws);
    return;
  }
  ws.ratio = ChemMax(kChemHmin / std::fabs(ws.step), kRestartRatio);
  ws.step = ws.ratio * ws.step;
  StartHistoryFromRates(ws);
  ws.refreshJacobian = 1;
  ws.stepsToOrderCheck = kRestartOrderCheckDelay;
  if (ws.order != 1) SetOrderOne(ws);
}

}  // namespace

void SetOrderCoefficients(ThreadWorkspace& ws, int q) {
  ws.el[1] = 1.0;
  if (ws.maxOrder > kMaxOrder) ws.maxOrder = kMaxOrder;
  for (int j = 0; j <= q; ++j) ws.el[j] = kEl[q - 1][j];
  for (int k = 0; k < 3; ++k) ws.tq[k] = kTq[q - 1][k];
  ws.convConstant = 0.5 / (q + 2);
}

void SetBounds(ThreadWorkspace& ws) {
  ws.oldL0 = ws.el[0];
  ws.maxColumns = ws.maxOrder + 1;
  for (int k = 0; k < 3; ++k) {
    const double b = ws.tq[k] * kChemEps;
    ws.errBound[k] = b * b;
  }
  const double c = ws.convConstant * kChemEps;
  ws.convBound = c * c;
}

void ChangeOrder(ThreadWorkspace& ws, int q) {
  const double previousL0 = ws.oldL0;
  ws.order = q;
  ws.columns = q + 1;
  SetOrderCoefficients(ws, q);
  SetBounds(ws);
  ws.jacobianRatio = ws.el[0] / previousL0 * ws.jacobianRatio;
}

void RescaleHistory(ThreadWorkspace& ws) {
  // endTime, the length of the whole interval, is also the largest step.
  const double h = std::fabs(ws.step);
  ws.ratio = ChemMin(ChemMin(ChemMax(ws.ratio, kChemHmin / h), ws.endTime / h), ws.maxRatio);
  double power = 1.0;
  for (int j = 1; j < ws.columns; ++j) {
    power *= ws.ratio;
    for (int i = 0; i < ws.activeCount; ++i) Column(ws, i, j) *= power;
  }
  ws.stepsToOrderCheck = ws.columns + 1;
  ws.step = ws.step * ws.ratio;
  ws.jacobianRatio = ws.jacobianRatio * ws.ratio;
}

void PredictHistory(ThreadWorkspace& ws, int q) {
  for (int j = 0; j < q; ++j) {
    for (int k = q - 1; k >= j; --k) {
      for (int i = 0; i < ws.activeCount; ++i) Column(ws, i, k) += Column(ws, i, k + 1);
    }
  }
}

void RetractHistory(ThreadWorkspace& ws, int q) {
  for (int j = 0; j < q; ++j) {
    for (int k = q - 1; k >= j; --k) {
      for (int i = 0; i < ws.activeCount; ++i) Column(ws, i, k) -= Column(ws, i, k + 1);
    }
  }
}

int GearStep(ThreadWorkspace& ws) {
  const int n = ws.activeCount;
  const double tOld = ws.time;
  int errorFails = 0;
  int result = kGearAccepted;

  if (ws.startMode == 0) {
    // First call of the interval: order 1 from the rates at the start.
    StartHistoryFromRates(ws);
    SetOrderOne(ws);
    ws.stepsToOrderCheck = ws.columns + 1;
    ws.refreshJacobian = 1;
    ws.maxRatio = kMaxRatioFirst;
    ws.jacobianAged = 0;
    ws.convRate = 1.0;
    ws.jacobianRatio = 0.0;
    ws.lastStep = ws.step;
  } else if (ws.startMode < 0 && ws.lastStep != ws.step) {
    // The caller changed the step after a failure: bring the history to it.
    ws.ratio = ws.step / ws.lastStep;
    ws.step = ws.lastStep;
    RescaleHistory(ws);
  }

  for (;;) {  // one attempt per pass
    if (std::fabs(ws.jacobianRatio - 1.0) > kJacobianDrift) ws.refreshJacobian = 1;
    ws.time += ws.step;
    PredictHistory(ws, ws.order);

    if (!RunCorrector(ws)) {
      ws.time = tOld;
      ws.maxRatio = kMaxRatioAfterFail;
      RetractHistory(ws, ws.order);
      if (!(std::fabs(ws.step) > kStepFloor)) {  // a NaN step counts as below the floor
        result = kGearNoConvergence;
        break;
      }
      ws.ratio = kRatioAfterNoConvergence;
      RescaleHistory(ws);
      continue;
    }

    ws.jacobianAged = 1;
    const double errorNorm2 = CorrectionNorm2(ws);
    if (errorNorm2 > ws.errBound[1]) {
      ++errorFails;
      ws.time = tOld;
      RetractHistory(ws, ws.order);
      ws.maxRatio = kMaxRatioAfterFail;
      if (!(std::fabs(ws.step) > kStepFloor)) {  // a NaN step counts as below the floor
        result = kGearErrorTestFailed;
        break;
      }
      RecoverFromErrorFailure(ws, errorNorm2, errorFails);
      continue;
    }

    // Accepted: apply the correction to every history column in use.
    for (int j = 0; j < ws.columns; ++j) {
      for (int i = 0; i < n; ++i) Column(ws, i, j) += ws.el[j] * ws.correction[i];
    }
    if (ws.stepsToOrderCheck == 1) {
      ChooseOrderAndStep(ws, errorNorm2);
    } else {
      ws.stepsToOrderCheck -= 1;
      if (ws.stepsToOrderCheck <= 1 && ws.order < ws.maxOrder) {
        // Keep this correction for the order-raise estimate of the next check.
        for (int i = 0; i < n; ++i) Column(ws, i, ws.maxColumns - 1) = ws.correction[i];
      }
    }
    break;
  }

  ws.lastStep = ws.step;
  ws.startMode = ws.order;
  return result;
}
