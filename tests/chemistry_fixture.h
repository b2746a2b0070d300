// Hand-built reaction systems for the chemistry tests: a ModelState with
// reactions filled directly (active indices 0..n-1), EA/A/Tn arrays and
// workspaces with their arrays allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "model/model_state.h"

// One reaction entry: active substance and power (0 = plain entry).
struct Entry {
  int species;
  double power = 0.0;
};

// The arrays of one ThreadWorkspace.
struct WorkspaceArrays {
  std::vector<float> inConc, outConc;
  std::vector<double> history, rateConstant, weight, correction, matrix, work, rates;
  std::vector<int32_t> pivot;

  void Bind(ThreadWorkspace& ws, const ModelState& m, int n) {
    inConc.assign(n, 0.0f);
    outConc.assign(n, 0.0f);
    history.assign(7 * n, 0.0);
    rateConstant.assign(m.NReact > 0 ? m.NReact : 1, 0.0);
    weight.assign(n, 0.0);
    correction.assign(n, 0.0);
    matrix.assign(n * n, 0.0);
    work.assign(n, 0.0);
    rates.assign(n, 0.0);
    pivot.assign(n, 0);
    ws = ThreadWorkspace{};
    ws.inConc = inConc.data();
    ws.outConc = outConc.data();
    ws.history = history.data();
    ws.rateConstant = rateConstant.data();
    ws.weight = weight.data();
    ws.correction = correction.data();
    ws.matrix = matrix.data();
    ws.work = work.data();
    ws.rates = rates.data();
    ws.pivot = pivot.data();
    ws.mechanism = &m;
    ws.activeCount = n;
    ws.maxOrder = 5;
  }
};

// A reaction system over n active substances. Add reactions with React(), then
// call Ready() once; the workspaces then point into this object (do not copy it).
struct ReactionSystem {
  ModelState m;
  int n;
  std::vector<Reaction> reactions;
  std::vector<double> ea, a, tn;
  std::vector<ThreadWorkspace> workspaces;
  std::vector<WorkspaceArrays> arrays;

  explicit ReactionSystem(int substances) : n(substances) {
    m.NSubst = n;
    m.ActiveCount = n;
    for (int j = 0; j < n; ++j) {
      m.SubstanceReacts[j] = 1;
      m.ActiveSubstance[j] = j;
    }
  }

  // Adds a reaction with rate constant 10^log10A * exp(-EA/RT) * T^Tn (field units).
  ReactionSystem& React(const std::vector<Entry>& reactants, const std::vector<Entry>& products, double log10A,
                        double activation = 0.0, double tempExponent = 0.0) {
    Reaction r{};
    r.reactantCount = static_cast<int32_t>(reactants.size());
    r.productCount = static_cast<int32_t>(products.size());
    int e = 0;
    for (const Entry& x : reactants) r.species[e] = x.species, r.power[e++] = x.power;
    for (const Entry& x : products) r.species[e] = x.species, r.power[e++] = x.power;
    reactions.push_back(r);
    a.push_back(log10A);
    ea.push_back(activation);
    tn.push_back(tempExponent);
    return *this;
  }

  void Ready(int threads = 1) {
    m.NReact = static_cast<int>(reactions.size());
    m.reactions = reactions.data();
    m.EA = ea.data();
    m.A = a.data();
    m.Tn = tn.data();
    m.ProcessorCount = threads;
    workspaces.assign(threads, ThreadWorkspace{});
    arrays.assign(threads, WorkspaceArrays{});
    for (int t = 0; t < threads; ++t) arrays[t].Bind(workspaces[t], m, n);
    m.workspaces = workspaces.data();
  }

  ThreadWorkspace& ws() { return workspaces[0]; }

  // History column `col` of every substance.
  void SetColumn(int col, const std::vector<double>& values) {
    for (int i = 0; i < n; ++i) ws().history[7 * i + col] = values[i];
  }
  double Column(int i, int col) { return ws().history[7 * i + col]; }
};

// One substance decaying linearly (A ->) with rate constant k.
struct LinearDecay {
  ReactionSystem s{1};
  explicit LinearDecay(double k) {
    s.React({{0}}, {}, 0.0).Ready();
    s.ws().rateConstant[0] = k;
  }
  ThreadWorkspace& ws() { return s.ws(); }
};
