// Special boundary values: a boundary cell that touches fluid on two or more
// sides (a special cell) holds, in the field array itself, a float that encodes
// a reference number r; the value seen from side d lives in entry r-1 of the
// special-value plane d. The marker 1e24 sends reads and writes to one shared
// sink value. Every solver read or write of a boundary neighbour goes through
// LookupSpecialValue and then LoadValue / StoreValue.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/model_state.h"

// The process-wide sink value (0.0 at start); written with relaxed atomic
// stores because several threads of one loop may write it.
extern float g_sinkValue;

// Entries in each special-value plane of the run ((NSubst + 8) * special
// cells), set once when the planes are created. A float that decodes beyond
// it (a diverging value passing through the reference range) is a plain value,
// never an address outside the planes.
extern long g_specialEntries;

// The float that stands in a cell for reference number r (1..9999999).
float EncodeSpecialValue(long r);

// A value the lookup leaves where it is: no special-value reference and not
// the marker (LookupSpecialValue returns the cell itself).
inline bool IsPlainValue(float v) { return std::fabs(v) < 1e25f && v != kMarkerValue; }

// Reference to the float that stands for the cell value *cell as seen from
// side d: the sink value, the cell value itself, or an entry of plane d.
inline float* LookupSpecialValue(float* const special[6], int d, float* cell) {
  const float x = *cell;
  if (x == kMarkerValue) return &g_sinkValue;
  if (std::fabs(x) < 1e25f) return cell;
  if (!std::isfinite(x)) return cell;  // frexp leaves the exponent unspecified
  int e = 0;
  const float f = std::frexp(x, &e);
  if (e < 100 || e > 109) return cell;
  long c;
  if (f > 0)
    c = (long)(f * 1e6 + 0.5);
  else
    c = (long)(-f * 1e6 + 0.5) - 500000;
  const long entry = (long)(e - 100) * 1000000 + c - 1;
  // -2^99 (and its neighbours within 1e-6) is no reference: it would name entry -1.
  if (entry < 0 || entry >= g_specialEntries) return cell;
  return special[d] + entry;
}

// Reads and writes through a looked-up reference; the sink is accessed atomically.
inline float LoadValue(const float* p) {
  if (p == &g_sinkValue) return std::atomic_ref<float>(g_sinkValue).load(std::memory_order_relaxed);
  return *p;
}
inline void StoreValue(float* p, float v) {
  if (p == &g_sinkValue) {
    std::atomic_ref<float>(g_sinkValue).store(v, std::memory_order_relaxed);
    return;
  }
  *p = v;
}

// Direction bits (2, 4, ..., 64) set in a DomainMap byte.
inline int DirectionBitCount(uint8_t g) {
  int bits = 0;
  for (int b = 2; b <= 64; b <<= 1)
    if (g & b) ++bits;
  return bits;
}

// A special cell: non-fluid, below 128, touching fluid on two or more sides.
inline bool IsSpecialCell(uint8_t g) { return g != 0 && g < 128 && DirectionBitCount(g) >= 2; }

// The boundary code of special cell i at a run end with direction code d: the
// code of the cell one step further away from the fluid across the run's axis,
// unless that cell is outside the grid or its code is '0' or 127.
int BoundaryNeighbourCode(int d, const uint8_t* domainMap, const uint8_t* codes, long i, int NX, int NY,
                          int NZ);

// What an array made now from field generation `fields` (with `offset`) is made from.
inline MadeFrom MadeFromNow(uint64_t fields, double offset) {
  MadeFrom made;
  made.fields = fields;
  made.offset = offset;
  made.sink = LoadValue(&g_sinkValue);
  return made;
}

// Bit-for-bit equality (-0 is not +0, a NaN equals its own bits).
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether what was made from `a` is what would be made from `b`.
inline bool SameMaking(const MadeFrom& a, const MadeFrom& b) {
  return a.fields != 0 && a.fields == b.fields && SameBits(a.offset, b.offset) && SameBits(a.sink, b.sink);
}
