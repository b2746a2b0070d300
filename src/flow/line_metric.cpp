// Face weights of a non-uniform axis. With h0 the step from node i to i+1 and
// hm the step before it, a quantity u is taken to the plus face as
//   u+face = 0.5*(u0 + P_next*u(i+1) + P_self*u0 + P_prev*u(i-1))
// and to the minus face with the M weights; on the finer side of a node the
// weights reduce to plain averaging, on the coarser side they extrapolate
// quadratically. hloc is the step of the finer side.
#include "flow/line_metric.h"

void ComputeLineMetric(float hmf, float h0f, float out[kMetricSize]) {
  const double hm = hmf, h0 = h0f;
  if (hm <= h0) {
    out[kPNext] = (float)(2 * hm * hm / (h0 * (hm + h0)));
    out[kPSelf] = (float)(2 * (1 - hm / h0));
    out[kPPrev] = (float)((hm - h0) / (hm + h0));
    out[kMNext] = 0.0f;
    out[kMSelf] = 0.0f;
    out[kMPrev] = 1.0f;
    out[kHLoc] = hmf;
  } else {
    out[kPNext] = 1.0f;
    out[kPSelf] = 0.0f;
    out[kPPrev] = 0.0f;
    out[kMNext] = (float)((h0 - hm) / (hm + h0));
    out[kMSelf] = (float)(2 * (1 - h0 / hm));
    out[kMPrev] = (float)(2 * h0 * h0 / (hm * (hm + h0)));
    out[kHLoc] = h0f;
  }
}

void BuildAxisTables(AxisTables& a) {
  const int n = a.n;
  if (n <= 0) return;
  a.coord[0] = 0.0f;
  for (int i = 0; i + 1 < n; ++i) a.coord[i + 1] = (float)((double)a.coord[i] + (double)a.step[i]);
  for (int i = 0; i < n; ++i) {
    const double h0 = a.step[i];
    const double hm = a.step[i == 0 ? n - 1 : i - 1];
    a.stepProduct[i] = (float)(hm * h0);
    a.stepSum[i] = (float)(hm + h0);
    a.stepSquare[i] = (float)(h0 * h0);
    a.sumProduct[i] = (float)((hm + h0) * hm * h0);
    ComputeLineMetric((float)hm, (float)h0, a.metric + (long)kMetricSize * i);
  }
}
