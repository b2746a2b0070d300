/*
 * Packs a reference number into a float's sign, mantissa and exponent for LookupSpecialValue to
 * unpack, and picks a special cell's boundary code for one axis.
 */
#include "geometry/boundary_values.h"

float g_sinkValue = 0.0f;
long g_specialEntries = 9999999;  // the whole encodable range until the planes exist

float EncodeSpecialValue(long r) {
  const long q = r / 1000000;
  const long mant = r % 1000000;
  float v;
  // Both branches keep |v| in [0.5, 1), as frexp returns it: r=1 becomes -0.500001 * 2^100 and
  // decodes to entry 0.
  if (mant >= 500000)
    v = (float)(mant * 1e-6);
  else
    v = (float)(-(mant + 500000) * 1e-6);
  return (float)std::ldexp((double)v, (int)(q + 100));
}

int BoundaryNeighbourCode(int d, const uint8_t* domainMap, const uint8_t* codes, long i, int NX, int NY,
                          int NZ) {
  const uint8_t g = domainMap[i];
  // Bit 8 marks the cell after an x run, so fluid lies at x-1 and +1 leads away.
  const int xs = (g & 8) ? 1 : (g & 16) ? -1 : 0;
  const int ys = (g & 4) ? 1 : (g & 2) ? -1 : 0;
  const int zs = (g & 64) ? 1 : (g & 32) ? -1 : 0;
  long offset;
  if (d == kXPlus || d == kXMinus)
    offset = (long)ys * NX + (long)zs * NX * NY;
  else if (d == kZMinus || d == kZPlus)
    offset = xs + (long)ys * NX;
  else
    offset = xs + (long)zs * NX * NY;
  const long n = (long)NX * NY * NZ;
  const long c = i + offset;
  if (c >= 0 && c < n && codes[c] != '0' && codes[c] != 127) return codes[c];
  return codes[i];
}
