#include "output/finite_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <omp.h>

#include "geometry/boundary_values.h"

namespace {

// The lowest index in [begin, end) of a non-finite float, or LONG_MAX. The
// values go in blocks whose exponent bits are tested together (a block
// without an all-ones exponent holds only finite values); only a block that
// fails is searched value by value.
long FirstNonFiniteIn(const float* values, long begin, long end) {
  typedef uint32_t Bits __attribute__((vector_size(32)));
  constexpr long kBlock = 8 * 8;  // floats per block: eight vectors
  constexpr uint32_t kExponent = 0x7F800000u;
  long i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    Bits found = {};
    for (int k = 0; k < kBlock / 8; ++k) {
      Bits bits;
      std::memcpy(&bits, values + i + 8 * k, sizeof bits);
      found |= (bits & kExponent) == kExponent;
    }
    bool any = false;
    for (int lane = 0; lane < 8; ++lane) any = any || found[lane] != 0;
    if (!any) continue;
    for (long j = i; j < i + kBlock; ++j)
      if (!std::isfinite(values[j])) return j;
  }
  for (; i < end; ++i)
    if (!std::isfinite(values[i])) return i;
  return LONG_MAX;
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

NonFiniteValue FindNonFinite(const ModelState& m, const StateSet& s, int threads, bool fieldsKnownFinite) {
  NonFiniteValue v;
  // Every array is scanned in one parallel region: the fields and substances
  // (N values each), then the six planes. first[a] is the lowest non-finite
  // index of array a; the answer is the first array in that order that has one.
  constexpr int kMaxArrays = kFieldCount + kMaxSubst + 6;
  const int arrays = kFieldCount + std::min(std::max(m.NSubst, 0), kMaxSubst);
  const long entries = (long)(s.specialBytes / sizeof(float));
  const float* values[kMaxArrays];
  long counts[kMaxArrays], first[kMaxArrays];
  int total = 0;
  for (int a = 0; a < arrays; ++a) {
    const bool skip = a < kFieldCount && fieldsKnownFinite;
    values[total] = skip ? nullptr : a < kFieldCount ? s.field[a] : s.subst[a - kFieldCount];
    counts[total++] = (long)m.N;
  }
  for (int d = 0; d < 6; ++d) {
    values[total] = entries > 0 ? s.special[d] : nullptr;
    counts[total++] = entries;
  }
  for (int a = 0; a < total; ++a) first[a] = LONG_MAX;
#pragma omp parallel num_threads(std::max(1, threads))
  {
    const long thread = omp_get_thread_num(), team = omp_get_num_threads();
    for (int a = 0; a < total; ++a) {
      if (values[a] == nullptr || counts[a] <= 0) continue;
      const long begin = counts[a] * thread / team, end = counts[a] * (thread + 1) / team;
      const long i = FirstNonFiniteIn(values[a], begin, end);
      if (i != LONG_MAX) {
#pragma omp critical(airbox_first_non_finite)
        first[a] = std::min(first[a], i);
      }
    }
  }
  for (int a = 0; a < total; ++a) {
    if (first[a] == LONG_MAX) continue;
    v.found = true;
    if (a < arrays) {
      v.array = a;
      v.cell = first[a];
    } else {
      v.plane = a - arrays;
      v.entry = first[a];
      v.cell = SpecialCellOfEntry(m, first[a], &v.array);
    }
    return v;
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
