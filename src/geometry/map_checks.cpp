#include "geometry/map_checks.h"

#include <algorithm>

#include "model/support.h"

namespace {

// Codes with a meaning of their own in a field or substance map: '0', '1',
// '2', '3', '8', '9', the letters 'A' to the byte 127 and the bytes 128 to 255.
bool IsListedCode(uint8_t code) {
  return code >= 'A' || (uint8_t)(code - '0') <= 3 || code == '8' || code == '9';
}

// Cells counted at a time before a block is searched cell by cell.
constexpr long long kScanBlock = 4096;

// A code as a person can read it: the character, or its byte value in hexadecimal.
std::string ShowCode(uint8_t code) {
  char text[16];
  if (code > ' ' && code < 127)
    std::snprintf(text, sizeof text, "'%c'", (char)code);
  else
    std::snprintf(text, sizeof text, "byte 0x%02X", code);
  return text;
}

struct Cell {
  int x, y, z;
};

Cell CellOf(const ModelState& m, long long i) {
  const long long plane = (long long)m.NX * m.NY;
  return Cell{(int)(i % m.NX), (int)((i % plane) / m.NX), (int)(i / plane)};
}

}  // namespace

int WarnUnlistedCodes(const ModelState& m, const std::string& mapName, const uint8_t* codes) {
  // Blocks without an unlisted code (nearly all) are passed over after one
  // count that the compiler vectorises; the others are searched cell by cell.
  long long first[256];
  for (long long& f : first) f = -1;
  const long long n = m.N;
  for (long long start = 0; start < n; start += kScanBlock) {
    const long long end = std::min(n, start + kScanBlock);
    int unlisted = 0;
#pragma omp simd reduction(+ : unlisted)
    for (long long i = start; i < end; ++i) unlisted += IsListedCode(codes[i]) ? 0 : 1;
    if (unlisted == 0) continue;
    for (long long i = start; i < end; ++i)
      if (!IsListedCode(codes[i]) && first[codes[i]] < 0) first[codes[i]] = i;
  }
  int found = 0;
  for (int code = 0; code < 256; ++code) {
    if (first[code] < 0 || IsListedCode((uint8_t)code)) continue;
    ++found;
    const Cell c = CellOf(m, first[code]);
    const std::string shown = ShowCode((uint8_t)code);
    LogLine("Warning: '%s' holds the code %s, which has no meaning of its own, first at cell (%i,%i,%i)\n",
            mapName.c_str(), shown.c_str(), c.x, c.y, c.z);
    ReportWarning(mapName, 0, "the code %s has no meaning of its own (treated as an unlisted code), first at cell "
                  "(x=%i, y=%i, z=%i)", shown.c_str(), c.x, c.y, c.z);
  }
  return found;
}

long WarnSolvedNonFluidCells(const ModelState& m, const std::string& domainName, const std::string& mapName,
                             const uint8_t* codes) {
  const uint8_t* domain = m.domainMap;
  const long long n = m.N;
  auto solvedNonFluid = [&](long long i) { return (domain[i] != 0) & (codes[i] == '0'); };
  long count = 0;
  for (long long start = 0; start < n; start += kScanBlock) {
    const long long end = std::min(n, start + kScanBlock);
    int hits = 0;
#pragma omp simd reduction(+ : hits)
    for (long long i = start; i < end; ++i) hits += solvedNonFluid(i);
    // The first kReportedCells cells are reported one by one, the others only counted.
    if (count >= kReportedCells || hits == 0) {
      count += hits;
      continue;
    }
    for (long long i = start; i < end; ++i) {
      if (!solvedNonFluid(i)) continue;
      if (++count > kReportedCells) continue;
      const Cell c = CellOf(m, i);
      LogLine("Warning: cell (%i,%i,%i) is not fluid in '%s' but '0' in '%s'\n", c.x, c.y, c.z, domainName.c_str(),
              mapName.c_str());
      ReportWarning(mapName, 0, "cell (x=%i, y=%i, z=%i) is '0' (solved) but not fluid in '%s'", c.x, c.y, c.z,
                    domainName.c_str());
    }
  }
  if (count > kReportedCells) {
    LogLine("Warning: %li more cells are not fluid in '%s' but '0' in '%s'\n", count - kReportedCells,
            domainName.c_str(), mapName.c_str());
    ReportWarning(mapName, 0, "%li more cells are '0' (solved) but not fluid in '%s'", count - kReportedCells,
                  domainName.c_str());
  }
  return count;
}
