// Mass-action kinetics in scaled concentrations y = v * 10^g.
//
//   k_j     = exp((A_j - (n_j - 1) g) ln 10 - EA_j / (R T)) * T^Tn_j
//   r_j     = k_j * prod over reactant entries m of y_s(m)^p(m)   (p = 1 for plain entries)
//   dy_i/dt = sum_j r_j * (product entries of i in j - reactant entries of i in j)
//
// Every entry carries one unit of stoichiometry; the power of a reactant entry
// only changes the exponent of its concentration in r_j.
#include "chemistry/kinetics.h"

#include <cmath>

namespace {

constexpr double kLog10OfE = 0.4342944819032518;  // division by it multiplies by ln 10
constexpr double kExpCutoff = -80.0;              // exponent at or below which k is 0

// Factor of one reactant entry in the rate: y for a plain entry, y^p otherwise.
// The caller multiplies in the same order as the rate law (plain: r * y, else y^p * r).
inline double ApplyEntry(double r, double y, double p) { return p == 0.0 ? r * y : std::pow(y, p) * r; }

inline double& MatrixAt(ThreadWorkspace& ws, int row, int col) { return ws.matrix[row * ws.activeCount + col]; }

}  // namespace

void ComputeRateConstants(ThreadWorkspace& ws) {
  const Mechanism& m = *ws.mechanism;
  const double g = ws.scaleExponent;
  const double temperature = ws.temperature;
  for (int j = 0; j < m.NReact; ++j) {
    const int n = m.reactions[j].reactantCount;
    const double x = (m.A[j] - (n - 1) * g) / kLog10OfE - m.EA[j] / ws.rt;
    ws.rateConstant[j] = x > kExpCutoff ? std::exp(x) * std::pow(temperature, m.Tn[j]) : 0.0;
  }
}

void ComputeRates(ThreadWorkspace& ws, double* y, int stride, double* out) {
  const Mechanism& m = *ws.mechanism;
  for (int i = 0; i < ws.activeCount; ++i) {
    if (y[i * stride] < 0.0) y[i * stride] = 0.0;
    out[i] = 0.0;
  }
  for (int j = 0; j < m.NReact; ++j) {
    const Reaction& rc = m.reactions[j];
    double r = ws.rateConstant[j];
    for (int e = 0; e < rc.reactantCount; ++e) r = ApplyEntry(r, y[rc.species[e] * stride], rc.power[e]);
    for (int e = 0; e < rc.reactantCount; ++e) out[rc.species[e]] -= r;
    for (int e = rc.reactantCount; e < rc.reactantCount + rc.productCount; ++e) out[rc.species[e]] += r;
  }
}

void ComputeJacobian(ThreadWorkspace& ws) {
  const Mechanism& m = *ws.mechanism;
  const int n = ws.activeCount;
  for (int i = 0; i < n * n; ++i) ws.matrix[i] = 0.0;
  for (int j = 0; j < m.NReact; ++j) {
    const Reaction& rc = m.reactions[j];
    for (int e = 0; e < rc.reactantCount; ++e) {
      const int s = rc.species[e];
      const double p = rc.power[e];
      // d r_j / d y_s through entry e: the derivative of its own factor times
      // the factors of all other entries (a second entry of s counts as other).
      double d = ws.rateConstant[j];
      if (p != 0.0) d = std::pow(ws.history[s * kHistoryStride], p - 1.0) * p * d;
      for (int o = 0; o < rc.reactantCount; ++o) {
        if (o == e) continue;
        d = ApplyEntry(d, ws.history[rc.species[o] * kHistoryStride], rc.power[o]);
      }
      for (int r = 0; r < rc.reactantCount; ++r) MatrixAt(ws, rc.species[r], s) -= d;
      for (int q = rc.reactantCount; q < rc.reactantCount + rc.productCount; ++q) MatrixAt(ws, rc.species[q], s) += d;
    }
  }
}

void SplitProductionLoss(ThreadWorkspace& ws, int column) {
  const Mechanism& m = *ws.mechanism;
  const double* y = ws.history + column;  // y[s * kHistoryStride]
  for (int i = 0; i < ws.activeCount; ++i) {
    ws.work[i] = 0.0;
    ws.rates[i] = 0.0;
  }
  for (int j = 0; j < m.NReact; ++j) {
    const Reaction& rc = m.reactions[j];
    const double k = ws.rateConstant[j];
    bool isReactant[kMaxSubst] = {};  // exact membership over all active indices
    double r = k;
    for (int e = 0; e < rc.reactantCount; ++e) {
      const int s = rc.species[e];
      ws.weight[s] = k;
      isReactant[s] = true;
      r = ApplyEntry(r, y[s * kHistoryStride], rc.power[e]);
    }
    // weight[s] = r / y_s, formed without dividing: at the first entry of each
    // distinct reactant s that entry loses one power of y_s, the others stay.
    for (int e = 0; e < rc.reactantCount; ++e) {
      const int s = rc.species[e];
      bool firstOfSubstance = true;
      for (int o = 0; o < e; ++o) firstOfSubstance = firstOfSubstance && rc.species[o] != s;
      if (!firstOfSubstance) continue;
      double w = k;
      for (int o = 0; o < rc.reactantCount; ++o) {
        const double yo = y[rc.species[o] * kHistoryStride];
        const double p = rc.power[o];
        if (p != 0.0) {
          w *= o == e ? std::pow(yo, p - 1.0) : std::pow(yo, p);
        } else if (o != e) {
          w *= yo;
        }
      }
      ws.weight[s] = w;
    }
    for (int q = rc.reactantCount; q < rc.reactantCount + rc.productCount; ++q) {
      const int t = rc.species[q];
      if (isReactant[t]) {
        ws.rates[t] += ws.weight[t];
      } else {
        ws.work[t] += r;
      }
    }
    for (int e = 0; e < rc.reactantCount; ++e) ws.rates[rc.species[e]] -= ws.weight[rc.species[e]];
  }
}

void FactorMatrix(ThreadWorkspace& ws, int32_t* pivot) {
  const int n = ws.activeCount;
  if (n <= 0) return;
  if (n == 1) {
    ws.matrix[0] = 1.0 / ws.matrix[0];
    pivot[0] = 0;
    return;
  }
  for (int i = 0; i < n; ++i) pivot[i] = i;
  for (int i = 0; i < n - 1; ++i) {
    // First position with the strictly largest magnitude in column i wins.
    int best = i;
    for (int k = i + 1; k < n; ++k) {
      if (std::fabs(MatrixAt(ws, pivot[k], i)) > std::fabs(MatrixAt(ws, pivot[best], i))) best = k;
    }
    const int32_t swap = pivot[i];
    pivot[i] = pivot[best];
    pivot[best] = swap;
    const int pr = pivot[i];
    const double c = 1.0 / MatrixAt(ws, pr, i);
    MatrixAt(ws, pr, i) = c;
    for (int k = i + 1; k < n; ++k) {
      const int row = pivot[k];
      const double d = c * MatrixAt(ws, row, i);
      MatrixAt(ws, row, i) = d;
      for (int l = i + 1; l < n; ++l) MatrixAt(ws, row, l) -= d * MatrixAt(ws, pr, l);
    }
  }
  double& last = MatrixAt(ws, pivot[n - 1], n - 1);
  last = 1.0 / last;
}

void SolveFactored(ThreadWorkspace& ws, const int32_t* pivot, const double* b, double* x) {
  const int n = ws.activeCount;
  if (n <= 0) return;
  if (n == 1) {
    x[0] = ws.matrix[0] * b[0];
    return;
  }
  x[0] = b[pivot[0]];
  for (int i = 1; i < n; ++i) {
    double sum = b[pivot[i]];
    for (int j = 0; j < i; ++j) sum -= MatrixAt(ws, pivot[i], j) * x[j];
    x[i] = sum;
  }
  x[n - 1] = MatrixAt(ws, pivot[n - 1], n - 1) * x[n - 1];
  for (int i = n - 2; i >= 0; --i) {
    double sum = x[i];
    for (int j = i + 1; j < n; ++j) sum -= MatrixAt(ws, pivot[i], j) * x[j];
    x[i] = sum * MatrixAt(ws, pivot[i], i);
  }
}
