// Classic stiff kinetics written as reactions and integrated over one time
// step by both node integrators, against an accurate implicit integrator in
// this file (adaptive two-stage Radau IIA with step doubling at 1e-10), which
// is itself checked against published and exact values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "chemistry/chemistry_phase.h"
#include "chemistry/gear.h"
#include "chemistry/node_integration.h"
#include "model/support.h"
#include "test_support.h"
#include "chemistry_fixture.h"

namespace {

using Vec = std::vector<double>;
using Rhs = std::function<void(const Vec& y, Vec& f)>;

// ---------------------------------------------------------------------------
// Reference integrator: two-stage Radau IIA (order 3, L-stable),
//   Y1 = y + h (5/12 F1 - 1/12 F2),  Y2 = y + h (3/4 F1 + 1/4 F2),  y_new = Y2,
// full Newton with a difference Jacobian, step doubling for error control.

std::vector<double> DifferenceJacobian(const Rhs& f, const Vec& y) {
  const int n = static_cast<int>(y.size());
  std::vector<double> J(n * n);
  Vec yp = y, ym = y, fp(n), fm(n);
  for (int j = 0; j < n; ++j) {
    const double h = 1e-7 * std::max(std::fabs(y[j]), 1e-12);
    yp[j] = y[j] + h;
    ym[j] = y[j] - h;
    f(yp, fp);
    f(ym, fm);
    for (int i = 0; i < n; ++i) J[i * n + j] = (fp[i] - fm[i]) / (2 * h);
    yp[j] = ym[j] = y[j];
  }
  return J;
}

// One Radau IIA step; false when Newton does not converge.
bool RadauStep(const Rhs& f, const Vec& y, double h, Vec& out) {
  const int n = static_cast<int>(y.size());
  const double A[2][2] = {{5.0 / 12, -1.0 / 12}, {3.0 / 4, 1.0 / 4}};
  Vec z(2 * n, 0.0), Y(n), F1(n), F2(n);
  double scale = 0.0;
  for (double v : y) scale = std::max(scale, std::fabs(v));
  for (int it = 0; it < 40; ++it) {
    for (int i = 0; i < n; ++i) Y[i] = y[i] + z[i];
    f(Y, F1);
    const std::vector<double> J1 = DifferenceJacobian(f, Y);
    for (int i = 0; i < n; ++i) Y[i] = y[i] + z[n + i];
    f(Y, F2);
    const std::vector<double> J2 = DifferenceJacobian(f, Y);
    Vec g(2 * n);
    std::vector<Vec> M(2 * n, Vec(2 * n, 0.0));
    for (int s = 0; s < 2; ++s) {
      for (int i = 0; i < n; ++i) {
        g[s * n + i] = -(z[s * n + i] - h * (A[s][0] * F1[i] + A[s][1] * F2[i]));
        M[s * n + i][s * n + i] += 1.0;
        for (int j = 0; j < n; ++j) {
          M[s * n + i][j] -= h * A[s][0] * J1[i * n + j];
          M[s * n + i][n + j] -= h * A[s][1] * J2[i * n + j];
        }
      }
    }
    g = DenseSolve(M, g);
    double change = 0.0;
    for (int k = 0; k < 2 * n; ++k) {
      z[k] += g[k];
      change = std::max(change, std::fabs(g[k]));
    }
    if (!std::isfinite(change)) return false;
    if (change <= 1e-15 * std::max(scale, 1e-30)) {
      out.resize(n);
      for (int i = 0; i < n; ++i) out[i] = y[i] + z[n + i];
      return true;
    }
  }
  return false;
}

Vec ReferenceSolve(const Rhs& f, Vec y, double T, double rtol = 1e-10) {
  double t = 0.0, h = T * 1e-9;
  double atol = 0.0;
  for (double v : y) atol = std::max(atol, std::fabs(v));
  atol *= 1e-14;
  Vec big, half, two;
  while (t < T) {
    h = std::min(h, T - t);
    bool ok = RadauStep(f, y, h, big) && RadauStep(f, y, h / 2, half) && RadauStep(f, half, h / 2, two);
    double err = 1e30;
    if (ok) {
      err = 0.0;
      for (size_t i = 0; i < y.size(); ++i)
        err = std::max(err, std::fabs(two[i] - big[i]) / 7.0 / (rtol * std::fabs(two[i]) + atol));
    }
    if (err <= 1.0) {
      t = (T - t <= h) ? T : t + h;
      for (size_t i = 0; i < y.size(); ++i) y[i] = two[i] + (two[i] - big[i]) / 7.0;
      h *= std::min(2.0, 0.9 * std::pow(std::max(err, 1e-12), -0.25));
    } else {
      h *= ok ? std::max(0.2, 0.9 * std::pow(err, -0.25)) : 0.25;
    }
  }
  return y;
}

// ---------------------------------------------------------------------------
// The problems: reactions in field units and the same ODE written by hand.

struct StiffProblem {
  std::string name;
  std::function<void(ReactionSystem&)> build;  // adds the reactions
  int n;
  Rhs rhs;   // field-unit rates, written independently of the reactions
  Vec start; // field concentrations
  double T;  // the time step
  // Adams-Moulton accuracy, as a share of the largest concentration: the
  // search tolerance 0.01 where the stages are accurate; several times that
  // where a fast transfer between substances dominates, because the stages
  // take production from other substances at the start of each sub-step
  // (first order, and not mass-conserving, in the coupling).
  double amTolerance = 0.01;
};

// Robertson's problem with concentrations 1e-3 of the textbook ones: the
// bimolecular rate constants are 1e3 times larger in field units, and the
// scale exponent 3 brings them back to 3e7 and 1e4 inside the integrator.
StiffProblem Robertson(double T) {
  StiffProblem p;
  p.name = "Robertson to " + std::to_string(T);
  p.n = 3;
  p.build = [](ReactionSystem& s) {
    s.React({{0}}, {{1}}, std::log10(0.04))                 // A -> B
        .React({{1}, {1}}, {{1}, {2}}, std::log10(3e10))    // 2B -> B + C
        .React({{1}, {2}}, {{0}, {2}}, std::log10(1e7));    // B + C -> A + C
  };
  p.rhs = [](const Vec& c, Vec& f) {
    f[0] = -0.04 * c[0] + 1e7 * c[1] * c[2];
    f[2] = 3e10 * c[1] * c[1];
    f[1] = -f[0] - f[2];
  };
  p.start = {1e-3, 0.0, 0.0};
  p.T = T;
  return p;
}

// A fast decay feeding a slow one whose rate constant carries an activation
// energy; concentrations near 3e-6 give the scale exponent 5.
constexpr double kChainEA = 2.5;      // kcal/mol
constexpr double kNodeKelvin = 300.0f;
double ChainSlowRate() { return std::pow(10.0, 0.5) * std::exp(-kChainEA / (0.001987 * kNodeKelvin)); }
StiffProblem Chain(double T) {
  StiffProblem p;
  p.name = "fast-slow chain to " + std::to_string(T);
  p.n = 3;
  p.build = [](ReactionSystem& s) {
    s.React({{0}}, {{1}}, 4.0)               // A -> B, 1e4
        .React({{1}}, {{2}}, 0.5, kChainEA); // B -> C, 10^0.5 exp(-EA/RT)
  };
  p.rhs = [](const Vec& c, Vec& f) {
    const double k2 = ChainSlowRate();
    f[0] = -1e4 * c[0];
    f[1] = 1e4 * c[0] - k2 * c[1];
    f[2] = k2 * c[1];
  };
  p.start = {3e-6, 1e-6, 0.0};
  p.T = T;
  return p;
}

// A fast reversible dimerisation with a slow reaction of power 1.5 draining
// the monomer (concentrations near 2: scale exponent 0).
StiffProblem Dimerisation(double T) {
  StiffProblem p;
  p.name = "dimerisation to " + std::to_string(T);
  p.n = 3;
  p.build = [](ReactionSystem& s) {
    s.React({{0}, {0}}, {{1}}, 3.0)       // 2A -> D, 1e3
        .React({{1}}, {{0}, {0}}, 2.0)    // D -> 2A, 1e2
        .React({{0, 1.5}}, {{2}}, 0.0);   // 1.5A -> E, 1
  };
  p.rhs = [](const Vec& c, Vec& f) {
    const double fwd = 1e3 * c[0] * c[0], back = 1e2 * c[1], drain = std::pow(c[0], 1.5);
    f[0] = -2 * fwd + 2 * back - drain;
    f[1] = fwd - back;
    f[2] = drain;
  };
  p.start = {2.0, 0.0, 0.0};
  p.T = T;
  return p;
}

struct NodeResult {
  Vec conc;
  int precisionLost;
  int stepCount;
  double time, endTime;
};

NodeResult RunNode(const StiffProblem& p, int useGear) {
  ReactionSystem s(p.n);
  p.build(s);
  s.Ready();
  s.m.ChemFirstStep = std::min(1e-7, 0.001 * p.T);
  ThreadWorkspace& ws = s.ws();
  ws.temperature = static_cast<float>(kNodeKelvin);
  ws.endTime = p.T;
  ws.precisionLost = 0;
  for (int i = 0; i < p.n; ++i) ws.inConc[i] = static_cast<float>(p.start[i]);
  IntegrateNode(ws, useGear);
  NodeResult r;
  for (int i = 0; i < p.n; ++i) r.conc.push_back(ws.outConc[i]);
  r.precisionLost = ws.precisionLost;
  r.stepCount = ws.stepCount;
  r.time = ws.time;
  r.endTime = ws.endTime;
  return r;
}

Vec Reference(const StiffProblem& p) {
  Vec start;
  for (double v : p.start) start.push_back(static_cast<float>(v));  // the integrators start from floats
  return ReferenceSolve(p.rhs, start, p.T);
}

// ---------------------------------------------------------------------------

TEST(ReferenceIntegrator, ReproducesPublishedRobertsonValues) {
  // Robertson at t = 40 (Hairer & Wanner), scaled by 1e-3 here.
  const Vec y = ReferenceSolve(Robertson(40).rhs, {1e-3, 0.0, 0.0}, 40.0);
  EXPECT_NEAR(y[0] / 0.7158270687e-3, 1.0, 1e-7);
  EXPECT_NEAR(y[1] / 0.9185534764e-8, 1.0, 1e-6);
  EXPECT_NEAR(y[2] / 0.2841637457e-3, 1.0, 1e-7);
}

TEST(ReferenceIntegrator, ReproducesTheExactChainSolution) {
  const StiffProblem p = Chain(0.5);
  const Vec y = ReferenceSolve(p.rhs, p.start, p.T);
  const double k1 = 1e4, k2 = ChainSlowRate(), a0 = 3e-6, b0 = 1e-6;
  const double a = a0 * std::exp(-k1 * p.T);
  const double b = b0 * std::exp(-k2 * p.T) + a0 * k1 / (k2 - k1) * (std::exp(-k1 * p.T) - std::exp(-k2 * p.T));
  EXPECT_NEAR(y[0], a, 1e-20);
  EXPECT_NEAR(y[1] / b, 1.0, 1e-8);
  EXPECT_NEAR(y[2] / (a0 + b0 - a - b), 1.0, 1e-8);
}

// Lotka-Volterra oscillations (X -> 2X, X + Y -> 2Y, Y ->) with a period of
// about 6e-3 over a step of 100: far more than 30000 steps for any integrator.
StiffProblem Oscillator() {
  StiffProblem p;
  p.name = "oscillator";
  p.n = 2;
  p.build = [](ReactionSystem& s) {
    s.React({{0}}, {{0}, {0}}, 3.0).React({{0}, {1}}, {{1}, {1}}, 3.0).React({{1}}, {}, 3.0);
  };
  p.rhs = [](const Vec& c, Vec& f) {
    f[0] = 1e3 * c[0] - 1e3 * c[0] * c[1];
    f[1] = 1e3 * c[0] * c[1] - 1e3 * c[1];
  };
  p.start = {0.5, 1.5};
  p.T = 100.0;
  return p;
}

// Problems both integrators finish within 30000 steps. (The Adams-Moulton
// stages take production from other substances explicitly, so a fast transfer
// limits their steps to a few times its time scale: the chain to 0.05 needs
// some 2000 of them, the chain to 0.5 and the dimerisation to 2 over 30000.)
std::vector<StiffProblem> AllProblems() {
  std::vector<StiffProblem> problems = {Robertson(0.4), Robertson(40), Chain(0.05), Dimerisation(0.02)};
  problems[2].amTolerance = 0.05;
  problems[3].amTolerance = 0.05;
  return problems;
}

// The Gear method controls the local error of every substance relative to its
// own size (tolerance 0.01; weights no smaller than 1e-10 of the total), so
// each substance is checked relative to itself, with that floor.
TEST(StiffKinetics, GearMatchesTheReferenceForEverySubstance) {
  std::vector<StiffProblem> problems = AllProblems();
  problems.push_back(Robertson(4000));
  problems.push_back(Chain(0.5));
  problems.push_back(Dimerisation(2.0));
  for (const StiffProblem& p : problems) {
    const Vec ref = Reference(p);
    const NodeResult got = RunNode(p, 1);
    ASSERT_EQ(got.precisionLost, 0) << p.name;
    double total = 0.0;
    for (double v : ref) total += std::fabs(v);
    for (int i = 0; i < p.n; ++i)
      EXPECT_NEAR(got.conc[i], ref[i], 0.03 * std::fabs(ref[i]) + 1e-9 * total) << p.name << " substance " << i;
    // The loop ends with the first accepted step past the end; the result is interpolated back.
    EXPECT_GT(got.time, p.T) << p.name;
  }
}

// The Adams-Moulton search accepts a step when one step and two half steps
// agree to 1 % of the largest concentration, so substances are checked
// against that scale.
TEST(StiffKinetics, AdamsMoultonMatchesTheReferenceOnTheLargestScale) {
  for (const StiffProblem& p : AllProblems()) {
    const Vec ref = Reference(p);
    const NodeResult got = RunNode(p, 0);
    ASSERT_EQ(got.precisionLost, 0) << p.name;
    double largest = 0.0;
    for (double v : ref) largest = std::max(largest, std::fabs(v));
    for (int i = 0; i < p.n; ++i)
      EXPECT_NEAR(got.conc[i], ref[i], p.amTolerance * largest) << p.name << " substance " << i;
    // A stiff start makes the trial over the whole step disagree: the search
    // halves (more than the trial and one pass of 4 + 8 counted steps).
    EXPECT_GT(got.stepCount, 12) << p.name;
    EXPECT_EQ(got.time, p.T) << p.name;
  }
}

TEST(StiffKinetics, AdamsMoultonTakesTheWholeStepWhenOneStepAgrees) {
  // A slow decay: the first halving pass agrees, so the trial (4 counted steps)
  // and one pass of two half steps (8) end the step with the state at TAU.
  StiffProblem p;
  p.name = "slow decay";
  p.n = 2;
  p.build = [](ReactionSystem& s) { s.React({{0}}, {{1}}, -3.0); };
  p.rhs = [](const Vec& c, Vec& f) { f[0] = -1e-3 * c[0]; f[1] = 1e-3 * c[0]; };
  p.start = {1.0, 0.25};
  p.T = 1.0;
  const NodeResult got = RunNode(p, 0);
  ASSERT_EQ(got.precisionLost, 0);
  EXPECT_EQ(got.stepCount, 12);
  EXPECT_NEAR(got.conc[0], std::exp(-1e-3), 1e-6);
  EXPECT_NEAR(got.conc[1], 1.25 - std::exp(-1e-3), 1e-6);
}

TEST(StiffKinetics, MoreThan30000StepsLosePrecision) {
  struct Case {
    StiffProblem problem;
    int useGear;
  };
  // Robertson over 4000 needs fixed Adams-Moulton steps of the size its stiff start allows.
  const Case cases[] = {{Oscillator(), 1}, {Oscillator(), 0}, {Robertson(4000), 0}};
  for (const Case& c : cases) {
    const NodeResult got = RunNode(c.problem, c.useGear);
    EXPECT_EQ(got.precisionLost, 1) << c.problem.name << " gear " << c.useGear;
    EXPECT_EQ(got.stepCount, kMaxNodeSteps) << c.problem.name << " gear " << c.useGear;
  }
}

// ---------------------------------------------------------------------------
// Scaling and the cells that skip the kinetics.

TEST(NodeIntegration, ScaleExponentTruncatesMinusLog10OfTheLargestConcentration) {
  struct Case {
    float largest;
    int g;
    double scale;
  };
  const Case cases[] = {{3e-6f, 5, 1e5}, {2.0f, 0, 1.0}, {50.0f, -1, 0.1}, {4e-12f, 11, 1e11}};
  for (const Case& c : cases) {
    ReactionSystem s(2);
    s.React({{0}}, {{1}}, -6.0).Ready();
    ThreadWorkspace& ws = s.ws();
    ws.temperature = 300.0f;
    ws.endTime = 1.0;
    ws.inConc[0] = c.largest / 3;
    ws.inConc[1] = c.largest;
    IntegrateNode(ws, 1);
    EXPECT_EQ(ws.scaleExponent, c.g) << c.largest;
    EXPECT_NEAR(ws.scale / c.scale, 1.0, 1e-15) << c.largest;
    EXPECT_EQ(ws.precisionLost, 0);
  }
}

TEST(NodeIntegration, InsignificantOrFrozenCellsOnlyLoseTheirNegativeValues) {
  struct Case {
    float kelvin, a, b;
  };
  const Case cases[] = {
      {300.0f, -0.5f, 1e-19f},  // nothing above 1e-18
      {0.0f, -0.5f, 2.0f},      // absolute zero
  };
  for (int useGear = 0; useGear <= 1; ++useGear) {
    for (const Case& c : cases) {
      ReactionSystem s(2);
      s.React({{0}}, {{1}}, 3.0).Ready();
      ThreadWorkspace& ws = s.ws();
      ws.temperature = c.kelvin;
      ws.endTime = 1.0;
      ws.inConc[0] = c.a;
      ws.inConc[1] = c.b;
      IntegrateNode(ws, useGear);
      EXPECT_EQ(ws.inConc[0], 0.0f);
      EXPECT_EQ(ws.outConc[0], 0.0f);
      EXPECT_EQ(ws.outConc[1], c.b);
    }
  }
}

// ---------------------------------------------------------------------------
// The chemistry phase over a small grid.

// Lotka-Volterra kinetics with an activation energy: slow in cold cells,
// far too fast for 30000 steps in a hot one. Substance 1 takes no part.
constexpr double kOscillatorEA = 20.0;
double OscillatorLog10A() { return 3.0 + kOscillatorEA / (0.001987 * 300.0) * 0.4342944819032518; }  // k = 1e3 at 300 K

struct Grid {
  ReactionSystem s{2};
  std::vector<float> subst[3];
  float* substPointers[3];
  std::vector<float> temperature;
  std::vector<uint8_t> codes;
  std::vector<LineRunEntry> noRuns;
  static constexpr int NX = 5, NY = 4, NZ = 3, N = NX * NY * NZ;
  static constexpr int hotCell = (2 * NY + 1) * NX + 3;  // (3,1,2)

  explicit Grid(int threads, int useGear) {
    const double a = OscillatorLog10A();
    s.React({{0}}, {{0}, {0}}, a, kOscillatorEA).React({{0}, {1}}, {{1}, {1}}, a, kOscillatorEA).React({{1}}, {}, a,
                                                                                                            kOscillatorEA);
    s.Ready(threads);
    ModelState& m = s.m;
    m.NX = NX, m.NY = NY, m.NZ = NZ, m.N = N;
    m.NSubst = 3;
    m.ActiveCount = 2;
    m.ActiveSubstance[0] = 0;
    m.ActiveSubstance[1] = 2;
    m.UseGear = useGear;
    m.TAU = 0.01;
    m.phase.tRow = 4;
    for (int k = 0; k < 3; ++k) {
      subst[k].resize(N);
      substPointers[k] = subst[k].data();
    }
    m.live.subst = substPointers;
    temperature.resize(N);
    codes.assign(N, '0');
    for (int c = 0; c < N; ++c) {
      subst[0][c] = 0.2f + 0.01f * c;
      subst[1][c] = 7.0f;
      subst[2][c] = 1.5f - 0.02f * c;
      temperature[c] = -60.0f + 2.0f * c;  // k from about 1e-3 to 4e2
      if (c % 7 == 3) codes[c] = '1';
    }
    codes[8] = '2';
    subst[0][8] = -4.0f;  // a boundary cell keeps even a negative value
    temperature[hotCell] = 200.0f;
    codes[hotCell] = '0';
    m.live.field[4] = temperature.data();
    m.substCodes = codes.data();
    noRuns.assign(N, LineRunEntry{});  // no bounded runs: the refresh has nothing to do
    for (int axis = 0; axis < 3; ++axis) m.runs[axis].entries = noRuns.data();
  }
};

TEST(ChemistryPhase, IntegratesReactingCellsIdenticallyForAnyThreadCount) {
  for (int useGear = 0; useGear <= 1; ++useGear) {
    TempDir dir;
    FILE* log = std::fopen(dir.File("log").c_str(), "w+");
    ASSERT_NE(log, nullptr);
    SetRunLog(log);
    Grid one(1, useGear), many(4, useGear);
    const Grid before(1, useGear);
    ChemistryPhase(one.s.m, one.s.m.TAU);
    ChemistryPhase(many.s.m, many.s.m.TAU);
    SetRunLog(nullptr);
    std::fclose(log);

    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(std::memcmp(one.subst[k].data(), many.subst[k].data(), Grid::N * sizeof(float)), 0) << k;

    for (int c = 0; c < Grid::N; ++c) {
      const bool reacting = before.codes[c] == '0' && c != Grid::hotCell;
      EXPECT_EQ(many.subst[1][c], 7.0f) << "substance 1 takes no part, cell " << c;
      if (!reacting) {
        EXPECT_EQ(many.subst[0][c], before.subst[0][c]) << c;
        EXPECT_EQ(many.subst[2][c], before.subst[2][c]) << c;
        continue;
      }
      // Each reacting cell gets exactly what a lone IntegrateNode gives it.
      ReactionSystem lone(2);
      const double a = OscillatorLog10A();
      lone.React({{0}}, {{0}, {0}}, a, kOscillatorEA).React({{0}, {1}}, {{1}, {1}}, a, kOscillatorEA).React(
          {{1}}, {}, a, kOscillatorEA);
      lone.Ready();
      lone.m.ChemFirstStep = 1e-7;
      ThreadWorkspace& ws = lone.ws();
      ws.temperature = static_cast<float>(before.temperature[c] + 273.0);
      ws.endTime = 0.01;
      ws.inConc[0] = before.subst[0][c];
      ws.inConc[1] = before.subst[2][c];
      IntegrateNode(ws, useGear);
      ASSERT_EQ(ws.precisionLost, 0) << c;
      EXPECT_EQ(many.subst[0][c], ws.outConc[0]) << c;
      EXPECT_EQ(many.subst[2][c], ws.outConc[1]) << c;
    }
    EXPECT_NE(many.subst[0][20], before.subst[0][20]) << "a warm cell reacts";

    // The hot cell needs more than 30000 steps: reported by each run, kept as it was.
    EXPECT_EQ(many.subst[0][Grid::hotCell], before.subst[0][Grid::hotCell]);
    EXPECT_EQ(ReadFile(dir.File("log")), "Loss precision in node (3,1,2)\nLoss precision in node (3,1,2)\n");
  }
}

TEST(ChemistryPhase, FirstStepNeverExceedsAThousandthOfTheStep) {
  Grid g(2, 1);
  g.s.m.TAU = 1e-5;
  g.codes.assign(Grid::N, '1');
  ChemistryPhase(g.s.m, g.s.m.TAU);
  EXPECT_DOUBLE_EQ(g.s.m.ChemFirstStep, 1e-8);
  g.s.m.TAU = 1.0;
  ChemistryPhase(g.s.m, g.s.m.TAU);
  EXPECT_DOUBLE_EQ(g.s.m.ChemFirstStep, 1e-8) << "never raised again";
}

}  // namespace

namespace {

// A value that is not finite cannot be integrated: today's scale of it alone
// would take 2^31 steps. The run ends with code 2 after the parallel loop,
// naming the value, the cell and the iteration, with any thread count.
TEST(ChemistryPhase, NonFiniteValueEndsTheRunWithCodeTwoNamingSubstanceCellAndIteration) {
  // The child runs OpenMP loops: it must start afresh, not fork a process whose thread pool exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    int substance;  // -1: the temperature
    float value;
    const char* message;
  } cases[] = {
      {"inf concentration", 0, inf, "Non-finite value inf of substance 'NO' in node (1,2,1) at iteration 7\n"},
      {"nan concentration", 2, nan, "Non-finite value nan of substance 'O3' in node (1,2,1) at iteration 7\n"},
      {"-inf concentration", 2, -inf, "Non-finite value -inf of substance 'O3' in node (1,2,1) at iteration 7\n"},
      {"nan temperature", -1, nan, "Non-finite value nan of the temperature in node (1,2,1) at iteration 7\n"},
  };
  // The child re-runs this test up to the death test, so the folder of the
  // logs comes to it through the environment.
  const char* inherited = std::getenv("AIRBOX_NONFINITE_LOGS");
  TempDir own;
  const std::string folder = inherited != nullptr ? inherited : own.path;
  setenv("AIRBOX_NONFINITE_LOGS", folder.c_str(), 1);
  for (int threads : {1, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      const std::string logPath = folder + "/log-" + std::to_string(&c - cases) + "-" + std::to_string(threads);
      const int cell = (1 * Grid::NY + 2) * Grid::NX + 1;  // (1,2,1), a reacting cell
      const int later = cell + 20;                           // a second one: the first in storage order is named
      EXPECT_EXIT(
          {
            FILE* log = std::fopen(logPath.c_str(), "w");
            SetRunLog(log);
            Grid g(threads, 1);
            std::snprintf(g.s.m.Names[0], kNameSlot, "NO");
            std::snprintf(g.s.m.Names[2], kNameSlot, "O3");
            g.s.m.IterationCount = 6;  // iteration 7 is being computed
            for (int k : {cell, later}) {
              g.codes[k] = '0';
              if (c.substance < 0)
                g.temperature[k] = c.value;
              else
                g.subst[c.substance][k] = c.value;
            }
            ChemistryPhase(g.s.m, g.s.m.TAU);
            std::exit(0);
          },
          ::testing::ExitedWithCode(2), "");
      // The grid's hot cell reports its lost precision first; the last line is the end.
      const std::string log = ReadFile(logPath);
      const std::string message = c.message;
      ASSERT_GE(log.size(), message.size()) << log;
      EXPECT_EQ(log.substr(log.size() - message.size()), message) << log;
    }
  }
  unsetenv("AIRBOX_NONFINITE_LOGS");
}

TEST(IntegrateNode, NonFiniteInputIsLeftAsItIsAtOnce) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    for (int useGear : {0, 1}) {
      LinearDecay d(1.0);
      ThreadWorkspace& ws = d.ws();
      ws.temperature = 293.0f;
      ws.endTime = 0.1;
      ws.inConc[0] = bad;
      IntegrateNode(ws, useGear);
      EXPECT_EQ(ws.stepCount, 0) << useGear;
      EXPECT_TRUE(std::isnan(ws.outConc[0]) == std::isnan(bad)) << useGear;
    }
  }
}

}  // namespace

namespace {

// A step that turned NaN (from an overflow inside a cell) is given up at once,
// as a step below the floor is, instead of being retried forever.
TEST(GearStep, ANaNStepGivesUpInsteadOfShrinkingForever) {
  LinearDecay d(1.0);
  ThreadWorkspace& ws = d.ws();
  d.s.m.ChemFirstStep = 1e-7;
  d.s.SetColumn(0, {1.0});
  for (int c = 1; c <= 5; ++c) d.s.SetColumn(c, {0.0});
  ws.weight[0] = 1.0;
  ws.time = 0.0;
  ws.endTime = 1.0;
  ws.step = std::numeric_limits<double>::quiet_NaN();
  ws.maxOrder = 5;
  ws.startMode = 0;
  EXPECT_NE(GearStep(ws), kGearAccepted);
}

}  // namespace
