// Start-up warnings about the maps on a grid of several thousand cells: the
// first cell of every unlisted code and the solved non-fluid cells are found
// wherever they lie, reported in storage order, and the rest counted.
#include "geometry/map_checks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/support.h"
#include "test_support.h"

namespace {

constexpr int kNX = 32, kNY = 16, kNZ = 24;  // 12288 cells

ModelState Grid() {
  ModelState m;
  m.NX = kNX;
  m.NY = kNY;
  m.NZ = kNZ;
  m.N = (long long)kNX * kNY * kNZ;
  return m;
}

std::string CellText(long i) {
  return "(" + std::to_string(i % kNX) + "," + std::to_string((i / kNX) % kNY) + "," +
         std::to_string(i / ((long)kNX * kNY)) + ")";
}

// The RunLog lines `body` writes.
template <typename Body>
std::string LoggedBy(Body body) {
  FILE* log = std::tmpfile();
  SetRunLog(log);
  body();
  SetRunLog(nullptr);
  std::fflush(log);
  std::rewind(log);
  std::string text;
  for (int c; (c = std::fgetc(log)) != EOF;) text.push_back((char)c);
  std::fclose(log);
  return text;
}

TEST(MapChecks, EveryUnlistedCodeIsReportedOnceWithItsFirstCellWhereverItLies) {
  ModelState m = Grid();
  // Listed codes everywhere, in a pattern: '0' to '3', '8', '9', letters and high bytes.
  const char listed[] = {'0', '1', '2', '3', '8', '9', 'A', 'z', '\x7f', '\xc8'};
  std::vector<uint8_t> codes((size_t)m.N);
  for (long i = 0; i < m.N; ++i) codes[(size_t)i] = (uint8_t)listed[i % 10];
  struct Placed {
    long cell;
    uint8_t code;
  } placed[] = {
      {9000, '5'}, {12000, '5'},               // only late in the grid
      {4095, '#'}, {11, '#'},   {100, '#'},    // first at cell 11
      {12287, 0x01},                           // the very last cell
      {8191, '@'},                             // alone among some thousand listed cells
  };
  for (const Placed& p : placed) codes[(size_t)p.cell] = p.code;
  int found = -1;
  const std::string log = LoggedBy([&] { found = WarnUnlistedCodes(m, "exp.tm", codes.data()); });
  EXPECT_EQ(found, 4);
  const std::string tail = ", which has no meaning of its own, first at cell ";
  EXPECT_EQ(log, "Warning: 'exp.tm' holds the code byte 0x01" + tail + CellText(12287) + "\n" +
                     "Warning: 'exp.tm' holds the code '#'" + tail + CellText(11) + "\n" +
                     "Warning: 'exp.tm' holds the code '5'" + tail + CellText(9000) + "\n" +
                     "Warning: 'exp.tm' holds the code '@'" + tail + CellText(8191) + "\n");
}

TEST(MapChecks, SolvedNonFluidCellsAreReportedInStorageOrderAndTheRestCounted) {
  struct Case {
    const char* name;
    std::vector<long> cells;  // non-fluid cells that the map solves, ascending
  } cases[] = {
      {"the tenth at the end of a stretch of cells", {5, 100, 4095, 4096, 5000, 6000, 7000, 8000, 8190, 8191, 8192,
                                                     9000, 12287}},
      {"many close together after the first",
       {10, 4100, 4101, 4102, 4103, 4104, 4105, 4106, 4107, 4108, 4109, 4110, 4111, 4112, 4113, 4114, 4115, 12000}},
      {"exactly ten", {0, 1, 4095, 4096, 8191, 8192, 9999, 12000, 12286, 12287}},
      {"only the last cell", {12287}},
      {"none", {}},
  };
  for (const Case& k : cases) {
    ModelState m = Grid();
    std::vector<uint8_t> domain((size_t)m.N), codes((size_t)m.N);
    // Fluid cells solved, non-fluid ones given other codes; and '0' only in fluid cells but for the listed ones.
    for (long i = 0; i < m.N; ++i) {
      domain[(size_t)i] = i % 7 == 0 ? 1 : 0;
      codes[(size_t)i] = domain[(size_t)i] != 0 ? (i % 2 ? '1' : 'B') : '0';
    }
    for (long c : k.cells) {
      domain[(size_t)c] = 1;
      codes[(size_t)c] = '0';
    }
    m.domainMap = domain.data();
    long count = -1;
    const std::string log =
        LoggedBy([&] { count = WarnSolvedNonFluidCells(m, "exp.map", "exp.cm", codes.data()); });
    EXPECT_EQ(count, (long)k.cells.size()) << k.name;
    std::string expected;
    for (size_t r = 0; r < k.cells.size() && r < (size_t)kReportedCells; ++r)
      expected += "Warning: cell " + CellText(k.cells[r]) + " is not fluid in 'exp.map' but '0' in 'exp.cm'\n";
    if ((long)k.cells.size() > kReportedCells)
      expected += "Warning: " + std::to_string(k.cells.size() - kReportedCells) +
                  " more cells are not fluid in 'exp.map' but '0' in 'exp.cm'\n";
    EXPECT_EQ(log, expected) << k.name;
    m.domainMap = nullptr;
  }
}

}  // namespace
