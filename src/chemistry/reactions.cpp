// Reaction storage and the reaction text parser. A reaction
//   a1 R1 + a2 R2 + ... -> b1 P1 + b2 P2 + ...
// is kept as a list of entries (reactants first, then products), one entry per
// unit of stoichiometry: every entry removes (reactant) or adds (product) one
// rate unit of its substance, and a reactant entry with a non-zero power enters
// the rate with that exponent instead of 1.
#include "chemistry/reactions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/support.h"

namespace {

// Bytes of a cache line: the unit of every small per-thread scratch block.
constexpr size_t kLineBytes = 64;
// From this size on a block comes zero-filled from the system, page by page
// as it is used, and its first and last lines are a negligible share of it.
constexpr size_t kLargeBlock = 1 << 20;

// Zero-filled block of `count` elements; true when obtained (a count of 0
// always succeeds). Used inside the parallel regions, where the run must not
// be ended from a worker thread. A small block starts on a cache line and
// fills whole lines: a thread's scratch, written at every integration step,
// then shares no line with what other threads read (the reaction tables
// beside it on the heap). Sharing one made the chemistry phase on 15 threads
// a third slower in some heap layouts.
template <typename T>
bool TryAlloc(T*& block, size_t count) {
  block = nullptr;
  if (count == 0) return true;
  if (count >= kLargeBlock / sizeof(T)) {
    block = static_cast<T*>(std::calloc(count, sizeof(T)));
    return block != nullptr;
  }
  const size_t bytes = (count * sizeof(T) + kLineBytes - 1) / kLineBytes * kLineBytes;
  block = static_cast<T*>(std::aligned_alloc(kLineBytes, bytes));
  if (block == nullptr) return false;
  std::memset(static_cast<void*>(block), 0, bytes);
  return true;
}

template <typename T>
void Release(T*& block) {
  std::free(block);
  block = nullptr;
}

// Same end as a failed CheckedAlloc, taken on the main thread after a parallel
// allocation region reported a failure.
[[noreturn]] void OutOfMemory() {
  std::printf("There is not enough memory for malloc\n");
  Terminate(10);
}

void ReleaseScratch(ThreadWorkspace& ws) {
  Release(ws.inConc);
  Release(ws.outConc);
  Release(ws.history);
  Release(ws.weight);
  Release(ws.correction);
  Release(ws.matrix);
  Release(ws.work);
  Release(ws.rates);
  Release(ws.pivot);
}

// Index of the first of the first NSubst names equal to text[0..length), or -1.
int FindSubstance(const ModelState& m, const char* text, size_t length) {
  const int count = m.NSubst < kMaxSubst ? m.NSubst : kMaxSubst;
  for (int k = 0; k < count; ++k) {
    const char* name = m.Names[k];
    if (strnlen(name, kNameSlot) == length && std::memcmp(name, text, length) == 0) return k;
  }
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int AllocateReactionStorage(ModelState& m) {
  std::memset(m.SubstanceReacts, 0, sizeof m.SubstanceReacts);
  // A second set-up replaces the first one.
  Release(m.EA);
  Release(m.A);
  Release(m.Tn);
  Release(m.reactions);
  const size_t reactions = m.NReact > 0 ? (size_t)m.NReact : 0;
  m.EA = CheckedArray<double>(reactions);
  m.A = CheckedArray<double>(reactions);
  m.Tn = CheckedArray<double>(reactions);
  m.reactions = CheckedArray<Reaction>(reactions);
  m.reactionCounter = 0;

  int ok = 1;
  const int count = m.ProcessorCount;
#pragma omp parallel for schedule(static) reduction(&& : ok) num_threads(m.ProcessorCount)
  for (int w = 0; w < count; ++w) {
    Release(m.workspaces[w].rateConstant);
    ok = TryAlloc(m.workspaces[w].rateConstant, reactions) && ok;
  }
  if (!ok) OutOfMemory();
  return 1;
}

int ParseReaction(ModelState& m, int index, const char* text) {
  if (m.reactions == nullptr || index < 0 || index >= m.NReact) return 0;
  const size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] == '+' || text[length - 1] == '-') return 0;
  Reaction& reaction = m.reactions[index];
  int entries = 0;
  int reactants = 0;  // 0 until the arrow has been seen
  size_t p = 0;
  while (p < length) {
    // Coefficient: [-]digits[.digits]
    const size_t start = p;
    size_t u = p;
    if (text[u] == '-') ++u;
    while (u < length && IsDigit(text[u])) ++u;
    if (u < length && text[u] == '.') {
      ++u;
      while (u < length && IsDigit(text[u])) ++u;
    }
    int repeat = 1;
    double power = 0.0;
    if (u > start) {
      const double value = std::strtod(std::string(text + start, u - start).c_str(), nullptr);
      if (value == 0.0) return 0;
      if (value > 0.0 && value == std::floor(value)) {
        if (entries + value > kMaxEntries) return 0;
        repeat = (int)value;
      } else {
        power = value;
      }
    }
    if (entries + repeat > kMaxEntries) return 0;

    // Name: up to the next '+' or '-'.
    size_t q = u;
    while (q < length && text[q] != '+' && text[q] != '-') ++q;
    const int substance = FindSubstance(m, text + u, q - u);
    if (substance < 0) return 0;
    for (int i = 0; i < repeat; ++i) {
      reaction.species[entries + i] = substance;
      reaction.power[entries + i] = power;
    }
    entries += repeat;
    m.SubstanceReacts[substance] = 1;

    // Separator: '+' or the one arrow "->".
    if (q < length - 1 && text[q] == '-') {
      if (text[q + 1] != '>' || reactants != 0) return 0;
      reactants = entries;
      ++q;
    }
    p = q + 1;
  }
  reaction.reactantCount = reactants;
  reaction.productCount = entries - reactants;
  return reactants;
}

void BuildActiveSubstances(ModelState& m) {
  int shift[kMaxSubst] = {};  // substances before k that take part in no reaction
  int inactive = 0;
  m.ActiveCount = 0;
  const int substances = m.NSubst < kMaxSubst ? m.NSubst : kMaxSubst;
  for (int k = 0; k < substances; ++k) {
    if (m.SubstanceReacts[k]) {
      m.ActiveSubstance[m.ActiveCount++] = k;
      shift[k] = inactive;
    } else {
      ++inactive;
    }
  }
  if (m.reactions == nullptr) return;
  for (int j = 0; j < m.NReact; ++j) {
    Reaction& reaction = m.reactions[j];
    const int entries = reaction.reactantCount + reaction.productCount;
    for (int i = 0; i < entries; ++i) reaction.species[i] -= shift[reaction.species[i]];
  }
}

int AllocateChemistryScratch(ModelState& m) {
  const size_t n = m.ActiveCount > 0 ? (size_t)m.ActiveCount : 0;
  int ok = 1;
  const int count = m.ProcessorCount;
#pragma omp parallel for schedule(static) reduction(&& : ok) num_threads(m.ProcessorCount)
  for (int w = 0; w < count; ++w) {
    ThreadWorkspace& ws = m.workspaces[w];
    ws.mechanism = &m;
    ws.activeCount = (int)n;
    ReleaseScratch(ws);
    // Once this thread has met a failure it allocates nothing more.
    ok = ok && TryAlloc(ws.inConc, n) && TryAlloc(ws.outConc, n) && TryAlloc(ws.history, 7 * n) &&
         TryAlloc(ws.weight, n) && TryAlloc(ws.correction, n) && TryAlloc(ws.matrix, n * n) &&
         TryAlloc(ws.work, n) && TryAlloc(ws.rates, n) && TryAlloc(ws.pivot, n);
  }
  if (!ok) OutOfMemory();
  return 1;
}

void FreeChemistryStorage(ModelState& m) {
  Release(m.EA);
  Release(m.A);
  Release(m.Tn);
  Release(m.reactions);
  if (m.workspaces == nullptr) return;
  const int count = m.ProcessorCount;
#pragma omp parallel for schedule(static) num_threads(m.ProcessorCount)
  for (int w = 0; w < count; ++w) {
    ReleaseScratch(m.workspaces[w]);
    Release(m.workspaces[w].rateConstant);
  }
}
