// Line runs: runs of fluid cells on closed lines, the direction bits of the
// bounding cells, the entry of every line and the three axis layouts.
#include "geometry/line_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A line written as codes from position 0 ('0' fluid, '1' non-fluid) as map bytes.
std::vector<uint8_t> Line(const std::string& codes) {
  std::vector<uint8_t> bytes;
  for (char c : codes) bytes.push_back((uint8_t)(c - '0'));
  return bytes;
}

LineRunIndex BuildSingleLine(std::vector<uint8_t>& line, int minusBit, int plusBit) {
  return BuildLineRuns(line.data(), 1, 1, (int)line.size(), 0, 0, 1, minusBit, plusBit);
}

TEST(LineRuns, FiveCellLinesGiveTheirRunsAndBits) {
  constexpr uint8_t kMinus = 16, kPlus = 8;
  struct Case {
    const char* codes;
    std::vector<LineRun> runs;
    std::vector<uint8_t> after;  // map bytes after the call
  } cases[] = {
      {"00000", {{-1, -1}}, {0, 0, 0, 0, 0}},
      {"11111", {}, {1, 1, 1, 1, 1}},
      // (1,2) marks 0 minus and 3 plus; (4,4) marks 3 minus and 0 plus.
      {"10010", {{1, 2}, {4, 4}}, {1 | kMinus | kPlus, 0, 0, 1 | kMinus | kPlus, 0}},
      // One run around the end, bounded on both sides by position 2.
      {"00100", {{3, 1}}, {0, 0, 1 | kMinus | kPlus, 0, 0}},
      {"01111", {{0, 0}}, {0, 1 | kPlus, 1, 1, 1 | kMinus}},
      {"10000", {{1, 4}}, {1 | kMinus | kPlus, 0, 0, 0, 0}},
      {"00001", {{0, 3}}, {0, 0, 0, 0, 1 | kMinus | kPlus}},
      {"01010", {{2, 2}, {4, 0}}, {0, 1 | kPlus | kMinus, 0, 1 | kPlus | kMinus, 0}},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> line = Line(k.codes);
    LineRunIndex index = BuildSingleLine(line, kMinus, kPlus);
    ASSERT_EQ(index.lineCount, 1);
    const LineRunEntry& e = index.entries[0];
    ASSERT_EQ(e.runCount, k.runs.size()) << k.codes;
    if (k.runs.empty()) {
      EXPECT_EQ(e.runs, nullptr) << k.codes;
    }
    for (size_t r = 0; r < k.runs.size(); ++r) {
      EXPECT_EQ(e.runs[r].first, k.runs[r].first) << k.codes << " run " << r;
      EXPECT_EQ(e.runs[r].last, k.runs[r].last) << k.codes << " run " << r;
    }
    EXPECT_EQ(line, k.after) << k.codes;
    FreeLineRuns(index);
    EXPECT_EQ(index.entries, nullptr);
  }
}

TEST(LineRuns, EndCodesFollowFromTheBits) {
  struct Case {
    int minusBit, plusBit, minusCode, plusCode;
  } cases[] = {{16, 8, 3, 2}, {2, 4, 0, 1}, {32, 64, 4, 5}, {0, 0, 0, 0}};
  for (const Case& k : cases) {
    std::vector<uint8_t> line = Line("0110");
    LineRunIndex index = BuildSingleLine(line, k.minusBit, k.plusBit);
    EXPECT_EQ(index.entries[0].minusCode, k.minusCode);
    EXPECT_EQ(index.entries[0].plusCode, k.plusCode);
    FreeLineRuns(index);
  }
}

// The driver's three calls on a fluid box with one solid cell: only the
// three lines through that cell have a run (wrapping around it), each at its
// own entry, and the cell collects all six direction bits.
TEST(LineRuns, AxisLayoutsPutEveryLineAtItsEntry) {
  const int NX = 4, NY = 3, NZ = 5;
  const int sx = 1, sy = 2, sz = 3;
  std::vector<uint8_t> map((size_t)NX * NY * NZ, 0);
  const long solid = ((long)sz * NY + sy) * NX + sx;
  map[solid] = 1;

  struct Axis {
    const char* name;
    int outer, middle, inner;
    long outerStride, middleStride, innerStride;
    int minusBit, plusBit;
    int solidEntry, solidPosition;
  } axes[] = {
      {"x", NZ, NY, NX, NX * NY, NX, 1, 16, 8, sz * NY + sy, sx},
      {"y", NZ, NX, NY, NX * NY, 1, NX, 2, 4, sz * NX + sx, sy},
      {"z", NY, NX, NZ, NX, 1, NX * NY, 32, 64, sy * NX + sx, sz},
  };
  for (const Axis& a : axes) {
    LineRunIndex index = BuildLineRuns(map.data(), a.outer, a.middle, a.inner, a.outerStride, a.middleStride,
                                       a.innerStride, a.minusBit, a.plusBit);
    ASSERT_EQ(index.lineCount, a.outer * a.middle) << a.name;
    for (int k = 0; k < index.lineCount; ++k) {
      const LineRunEntry& e = index.entries[k];
      ASSERT_EQ(e.runCount, 1) << a.name << " entry " << k;
      if (k == a.solidEntry) {
        EXPECT_EQ(e.runs[0].first, (a.solidPosition + 1) % a.inner) << a.name;
        EXPECT_EQ(e.runs[0].last, (a.solidPosition - 1 + a.inner) % a.inner) << a.name;
      } else {
        EXPECT_EQ(e.runs[0].first, -1) << a.name << " entry " << k;
        EXPECT_EQ(e.runs[0].last, -1) << a.name << " entry " << k;
      }
    }
    FreeLineRuns(index);
  }
  EXPECT_EQ(map[solid], 1 | 2 | 4 | 8 | 16 | 32 | 64);
  for (size_t i = 0; i < map.size(); ++i)
    if ((long)i != solid) {
      EXPECT_EQ(map[i], 0) << i;
    }
}

TEST(LineRuns, XEntryOfLineY2Z3IsAtZTimesNYPlusY) {
  const int NX = 5, NY = 4, NZ = 4;
  std::vector<uint8_t> map((size_t)NX * NY * NZ, 0);
  // Line y = 2, z = 3 reads 10010 along x.
  const long row = (3L * NY + 2) * NX;
  map[row + 0] = 1;
  map[row + 3] = 1;
  LineRunIndex index = BuildLineRuns(map.data(), NZ, NY, NX, NX * NY, NX, 1, 16, 8);
  const LineRunEntry& e = index.entries[3 * NY + 2];
  ASSERT_EQ(e.runCount, 2);
  EXPECT_EQ(e.runs[0].first, 1);
  EXPECT_EQ(e.runs[0].last, 2);
  EXPECT_EQ(e.runs[1].first, 4);
  EXPECT_EQ(e.runs[1].last, 4);
  EXPECT_EQ(index.entries[2 * NY + 3].runs[0].first, -1);  // the transposed entry is untouched
  FreeLineRuns(index);
}

TEST(LineRuns, LineOf255RunsIsAccepted) {
  std::string codes;
  for (int k = 0; k < 255; ++k) codes += "01";
  std::vector<uint8_t> line = Line(codes);
  LineRunIndex index = BuildSingleLine(line, 16, 8);
  const LineRunEntry& e = index.entries[0];
  ASSERT_EQ(e.runCount, 255);
  // The run (0, 0) is found last, after the runs from the first solid cell on.
  EXPECT_EQ(e.runs[0].first, 2);
  EXPECT_EQ(e.runs[253].first, 508);
  EXPECT_EQ(e.runs[254].first, 0);
  EXPECT_EQ(e.runs[254].last, 0);
  FreeLineRuns(index);
}

// Lines of 12 cells: a solid stretch first (like a boundary layer), then
// fluid lines with one short run now and then.
std::vector<uint8_t> Lines(int lines, int solidFirst) {
  std::vector<uint8_t> map;
  for (int l = 0; l < lines; ++l) {
    const std::string codes = l < solidFirst ? "111111111111" : l % 5 == 0 ? "100000011111" : "000000000000";
    for (uint8_t b : Line(codes)) map.push_back(b);
  }
  return map;
}

TEST(LineRuns, ThreadSharesOfLinesAreContiguousAndOfAboutEqualCost) {
  struct Case {
    int lines, solidFirst, unitLines, threads;
  } cases[] = {{200, 30, 4, 15}, {200, 30, 1, 7}, {203, 0, 4, 3}, {10, 0, 4, 15}, {64, 64, 4, 5}, {1, 0, 1, 4}};
  for (const Case& k : cases) {
    std::vector<uint8_t> map = Lines(k.lines, k.solidFirst);
    LineRunIndex index = BuildLineRuns(map.data(), 1, k.lines, 12, 0, 12, 1, 0, 0);
    const int units = (k.lines + k.unitLines - 1) / k.unitLines;
    const long* cost = index.costPrefix;
    ASSERT_NE(cost, nullptr);
    auto costOf = [&](int u0, int u1) {
      return cost[std::min(k.lines, u1 * k.unitLines)] - cost[std::min(k.lines, u0 * k.unitLines)];
    };
    long dearestUnit = 0;
    for (int u = 0; u < units; ++u) dearestUnit = std::max(dearestUnit, costOf(u, u + 1));
    int previous = 0;
    for (int t = 0; t < k.threads; ++t) {
      const int first = FirstUnitOfThread(index, k.unitLines, units, t, k.threads);
      const int next = FirstUnitOfThread(index, k.unitLines, units, t + 1, k.threads);
      EXPECT_EQ(first, previous) << k.lines << " lines, thread " << t;  // contiguous, from unit 0 on
      EXPECT_LE(first, next);
      // Within one unit of an equal share.
      EXPECT_LE(costOf(first, next), cost[k.lines] / k.threads + dearestUnit) << k.lines << " lines, thread " << t;
      previous = next;
    }
    EXPECT_EQ(previous, units) << k.lines << " lines";  // every unit to some thread
    FreeLineRuns(index);
  }
  // The solid lines cost little: the first thread's share reaches past them.
  std::vector<uint8_t> map = Lines(200, 30);
  LineRunIndex index = BuildLineRuns(map.data(), 1, 200, 12, 0, 12, 1, 0, 0);
  EXPECT_GT(FirstUnitOfThread(index, 1, 200, 1, 15), 30 + 170 / 15 / 2);
  FreeLineRuns(index);
}

TEST(LineRuns, LineOfMoreThan255RunsEndsTheRun) {
  std::string codes;
  for (int k = 0; k < 256; ++k) codes += "01";
  std::vector<uint8_t> line = Line(codes);
  TempDir out;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(out.File("stdout").c_str(), "w", stdout) == nullptr) _exit(99);
    BuildSingleLine(line, 16, 8);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(out.File("stdout")), "Line (0,0) of 512 cells has 256 fluid runs, more than 255\nexit(1)\n");
}

}  // namespace
