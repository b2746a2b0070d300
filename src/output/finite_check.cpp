#include "output/finite_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "geometry/boundary_values.h"

namespace {

// The lowest index in [0, count) of a non-finite float, or LONG_MAX.
long FirstNonFinite(const float* values, long count, long layer, int threads) {
  if (values == nullptr || count <= 0) return LONG_MAX;
  const long layers = (count + layer - 1) / layer;
  long first = LONG_MAX;
#pragma omp parallel for schedule(static) reduction(min : first) num_threads(std::max(1, threads))
  for (long z = 0; z < layers; ++z) {
    const long end = std::min(count, (z + 1) * layer);
    for (long i = z * layer; i < end; ++i) {
      if (!std::isfinite(values[i])) {
        first = std::min(first, i);
        break;
      }
    }
  }
  return first;
}

// Storage index of the special cell whose values start plane entry `entry`:
// the entries run array by array, special cell by special cell.
long SpecialCellOfEntry(const ModelState& m, long entry, int* array) {
  if (m.specialCount <= 0 || m.domainMap == nullptr) return -1;
  *array = (int)(entry / m.specialCount);
  if (*array >= kFieldCount + m.NSubst) return -1;
  long wanted = entry % m.specialCount;
  for (long i = 0; i < m.N; ++i)
    if (IsSpecialCell(m.domainMap[i]) && wanted-- == 0) return i;
  return -1;
}

std::string ArrayName(const ModelState& m, int array) {
  if (array >= 0 && array < kFieldCount) {
    const FieldSpec& spec = m.fieldTable[array];
    std::string name = spec.name != nullptr ? spec.name : "row " + std::to_string(array);
    if (spec.name != nullptr && spec.component >= 0 && spec.component <= 2) name += "xyz"[spec.component];
    return "field " + name;
  }
  const int s = array - kFieldCount;
  if (s >= 0 && s < m.NSubst && m.Names[s][0] != '\0') return std::string("substance ") + m.Names[s];
  return "substance " + std::to_string(s);
}

}  // namespace

NonFiniteValue FindNonFinite(const ModelState& m, const StateSet& s, int threads) {
  NonFiniteValue v;
  const long layer = std::max(1L, (long)m.NX * m.NY);
  for (int a = 0; a < kFieldCount + m.NSubst; ++a) {
    const float* values = a < kFieldCount ? s.field[a] : s.subst[a - kFieldCount];
    const long i = FirstNonFinite(values, (long)m.N, layer, threads);
    if (i != LONG_MAX) {
      v.found = true;
      v.array = a;
      v.cell = i;
      return v;
    }
  }
  const long entries = (long)(s.specialBytes / sizeof(float));
  for (int d = 0; d < 6 && entries > 0; ++d) {
    const long i = FirstNonFinite(s.special[d], entries, layer, threads);
    if (i != LONG_MAX) {
      v.found = true;
      v.plane = d;
      v.entry = i;
      v.cell = SpecialCellOfEntry(m, i, &v.array);
      return v;
    }
  }
  return v;
}

std::string DescribeNonFinite(const ModelState& m, const NonFiniteValue& v) {
  if (v.plane >= 0 && v.cell < 0)
    return "special-value plane " + std::to_string(v.plane) + " entry " + std::to_string(v.entry);
  std::string text = ArrayName(m, v.array);
  if (v.cell >= 0 && m.NX > 0 && m.NY > 0) {
    const long x = v.cell % m.NX, y = (v.cell / m.NX) % m.NY, z = v.cell / ((long)m.NX * m.NY);
    text += " at cell (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ")";
  }
  if (v.plane >= 0) text += " as seen from side " + std::to_string(v.plane);
  return text;
}
