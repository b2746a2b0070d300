// Map reader and start-value fills: layout of the map words in the grid,
// line errors, value files and their messages, letters and non-letters.
#include "geometry/cell_map.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

struct ExitResult {
  int exitCode;        // exit status, or -1 when the child did not exit normally
  std::string output;  // standard output of the child
  std::string errors;  // standard error of the child
};

// Runs `body` in a child process whose standard output goes to a file; the
// map reader ends the process on every error, so this is how it is observed.
ExitResult RunInChild(const std::function<void()>& body) {
  TempDir out;
  const std::string outName = out.File("stdout");
  const std::string errName = out.File("stderr");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(outName.c_str(), "w", stdout) == nullptr) _exit(99);
    if (std::freopen(errName.c_str(), "w", stderr) == nullptr) _exit(99);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(outName), ReadFile(errName)};
}

ModelState Grid(int nx, int ny, int nz) {
  ModelState m;
  m.NX = nx;
  m.NY = ny;
  m.NZ = nz;
  m.N = (long long)nx * ny * nz;
  return m;
}

long Index(const ModelState& m, int x, int y, int z) { return ((long)z * m.NY + y) * m.NX + x; }

// A start value that shows which cell and code it was asked for.
double CellTag(const ModelState&, int, int x, int y, int z, int code) {
  return 1000.0 * (x + 10 * y + 100 * z) + code;
}

TEST(CellMap, WordsLandInTheirCellsTopLayerFirstAndHighestRowFirst) {
  TempDir dir;
  WriteFile(dir.File("exp.map"), "abc\ndef\nghi\njkl\n");
  ModelState m = Grid(3, 2, 2);
  uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".map", nullptr, nullptr);
  // Block 0 is the top layer z = 1, its first line the row y = 1.
  struct Case {
    char c;
    int x, y, z;
  } cases[] = {{'a', 0, 1, 1}, {'b', 1, 1, 1}, {'c', 2, 1, 1}, {'d', 0, 0, 1}, {'e', 1, 0, 1}, {'f', 2, 0, 1},
               {'g', 0, 1, 0}, {'h', 1, 1, 0}, {'i', 2, 1, 0}, {'j', 0, 0, 0}, {'k', 1, 0, 0}, {'l', 2, 0, 0}};
  for (const Case& k : cases)
    EXPECT_EQ(map[Index(m, k.x, k.y, k.z)], (uint8_t)(k.c - '0')) << k.c;
  std::free(map);
}

TEST(CellMap, DomainCodesAreCharactersMinusZeroWrappingBelowZero) {
  TempDir dir;
  // Indentation, blank lines between blocks and text after the last block are allowed.
  WriteFile(dir.File("exp.map"), "  08#\n\n\n\t190 \n\n  0A0\r\n000\ntrailing words here\n");
  ModelState m = Grid(3, 2, 2);
  uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".map", nullptr, nullptr);
  EXPECT_EQ(map[Index(m, 0, 1, 1)], 0);
  EXPECT_EQ(map[Index(m, 1, 1, 1)], 8);
  EXPECT_EQ(map[Index(m, 2, 1, 1)], 243);  // '#' is 35
  EXPECT_EQ(map[Index(m, 0, 0, 1)], 1);
  EXPECT_EQ(map[Index(m, 1, 0, 1)], 9);
  EXPECT_EQ(map[Index(m, 1, 1, 0)], 17);  // 'A' is 65
  EXPECT_EQ(map[Index(m, 2, 0, 0)], 0);
  std::free(map);
}

TEST(CellMap, BadLinesAreReportedWithBlockAndLineOfTheFile) {
  struct Case {
    const char* name;
    std::string content;
    const char* where;
  } cases[] = {
      {"blank inside the first line", "a c\ndef\nghi\njkl\n", "(z=0):(y=0)"},
      {"file ends after the first block", "abc\ndef\n\n", "(z=1):(y=0)"},
      {"empty file", "", "(z=0):(y=0)"},
      {"second line too long", "abc\ndefg\nghi\njkl\n", "(z=0):(y=1)"},
      {"last line too short", "abc\ndef\nghi\njk\n", "(z=1):(y=1)"},
      {"very long word", "abc\ndef\n" + std::string(100000, 'x') + "\njkl\n", "(z=1):(y=0)"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    WriteFile(dir.File("exp.map"), k.content);
    const ModelState m = Grid(3, 2, 2);
    const ExitResult r = RunInChild([&] { ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".map", nullptr, nullptr); });
    EXPECT_EQ(r.exitCode, 1) << k.name;
    EXPECT_EQ(r.output, "Error in '" + dir.File("exp.map") + "' line " + k.where + "\nexit(1)\n") << k.name;
  }
}

// A map of some hundred kilobytes, read in parts: with lines of 512 bytes
// (510 cells and CR LF), a part of any power-of-two size from 512 bytes up
// ends at the same place in a line, which the leading blank lines move from
// the start of a word over its CR LF into the word. A last line without a
// line end still counts. Cell (x, y, z) holds a byte that tells it apart from
// its neighbours, the 0 byte among them.
TEST(CellMap, LargeMapsLandInTheirCellsWhereverTheFileIsSplitUp) {
  const ModelState m = Grid(510, 9, 64);
  auto code = [](int x, int y, int z) { return (char)((x * 7 + y * 31 + z * 11) % 97 + (x % 5 == 0 ? 0 : 30)); };
  std::string words[64 * 9];
  for (int b = 0; b < m.NZ; ++b)
    for (int l = 0; l < m.NY; ++l) {
      std::string& w = words[b * m.NY + l];
      for (int x = 0; x < m.NX; ++x) {
        char c = code(x, m.NY - 1 - l, m.NZ - 1 - b);
        if (c == ' ' || (c >= '\t' && c <= '\r')) c = 'q';
        w.push_back(c);
      }
    }
  int highest = 0;
  for (const std::string& w : words)
    for (char c : w) highest = std::max(highest, (int)(uint8_t)c);
  std::string list;
  for (int k = 'A'; k <= highest; ++k) list += std::to_string(k) + "\n";
  for (int leading = 0; leading <= 8; ++leading) {
    std::string content(leading, '\n');
    for (const std::string& w : words) content += w + "\r\n";
    content.resize(content.size() - 2);  // no line end after the last line
    TempDir dir;
    WriteFile(dir.File("exp.tm"), content);
    WriteFile(dir.File("exp.tv"), list);
    float* values = nullptr;
    int count = 0;
    uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".t", &values, &count);
    long wrong = 0;
    for (int b = 0; b < m.NZ; ++b)
      for (int l = 0; l < m.NY; ++l)
        for (int x = 0; x < m.NX; ++x)
          if (map[Index(m, x, m.NY - 1 - l, m.NZ - 1 - b)] != (uint8_t)words[b * m.NY + l][(size_t)x]) ++wrong;
    EXPECT_EQ(wrong, 0) << leading << " leading blank lines";
    EXPECT_EQ(count, highest - '@') << leading;
    std::free(map);
    std::free(values);
  }
}

// The report of a bad line names the file's own line on which the word starts,
// also far into a large file and after blank lines; a last line without a line
// end that is too short or too long is found too.
TEST(CellMap, BadLinesOfLargeMapsNameTheirLineOfTheFile) {
  const ModelState m = Grid(512, 9, 64);
  const std::string good(512, '0');
  struct Case {
    int badWord;          // word index (block * NY + line) that is wrong
    std::string text;     // the line written in its place
    int length;           // the length of the word reported
    const char* where;    // the (z=..):(y=..) of the standard output
    int line;             // the file's own line of the word
  } cases[] = {
      {0, std::string(511, 'A'), 511, "(z=0):(y=0)", 4},
      {300, std::string(513, 'A'), 513, "(z=33):(y=3)", 304},
      {575, std::string(511, 'A'), 511, "(z=63):(y=8)", 579},
      {575, std::string(5000, 'A'), 5000, "(z=63):(y=8)", 579},
      // A blank or a tab inside a line splits it.
      {17, std::string(200, 'A') + " " + std::string(311, 'A'), 200, "(z=1):(y=8)", 21},
      {18, std::string(509, 'A') + "\t" + std::string(2, 'A'), 509, "(z=2):(y=0)", 22},
  };
  for (const Case& k : cases) {
    std::string content = "\n\n \n";  // three blank lines first
    for (int w = 0; w < 576; ++w) {
      content += w == k.badWord ? k.text : good;
      if (w < 575) content += "\n";
    }
    TempDir dir;
    WriteFile(dir.File("exp.map"), content);
    const ExitResult r = RunInChild([&] { ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".map", nullptr, nullptr); });
    EXPECT_EQ(r.exitCode, 1) << k.badWord;
    EXPECT_EQ(r.output, "Error in '" + dir.File("exp.map") + "' line " + k.where + "\nexit(1)\n") << k.badWord;
    const std::string expected = dir.File("exp.map") + ":" + std::to_string(k.line) + ": line of " +
                                 std::to_string(k.length) + " characters, 512 expected";
    EXPECT_NE(r.errors.find(expected), std::string::npos) << k.badWord << ": " << r.errors;
  }
}

TEST(CellMap, MissingMapFileIsReported) {
  TempDir dir;
  const ModelState m = Grid(3, 2, 2);
  const ExitResult domain = RunInChild([&] { ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".map", nullptr, nullptr); });
  EXPECT_EQ(domain.exitCode, 1);
  EXPECT_EQ(domain.output, "File '" + dir.File("exp.map") + "' does not exist\nexit(1)\n");
  // A field map is the extension followed by "m".
  WriteFile(dir.File("exp.t"), "000\n000\n000\n000\n");
  const ExitResult field = RunInChild([&] {
    float* values = nullptr;
    int count = 0;
    ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".t", &values, &count);
  });
  EXPECT_EQ(field.exitCode, 1);
  EXPECT_EQ(field.output, "File '" + dir.File("exp.tm") + "' does not exist\nexit(1)\n");
}

TEST(CellMap, FieldMapWithoutLettersNeedsNoValueFile) {
  TempDir dir;
  WriteFile(dir.File("exp.tm"), "019\n23@\n000\n\x80\x90\xff\n");
  WriteFile(dir.File("exp.tv"), "garbage");  // present but never read
  ModelState m = Grid(3, 2, 2);
  float dummy = 0.0f;
  float* values = &dummy;  // must be overwritten with nullptr
  int count = -1;
  uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".t", &values, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(map[Index(m, 2, 1, 1)], '9');  // field maps keep the characters as read
  EXPECT_EQ(map[Index(m, 2, 0, 1)], '@');
  EXPECT_EQ(map[Index(m, 0, 0, 0)], 0x80);
  std::free(map);
}

TEST(CellMap, HighestLetterSetsTheCountAndItsCellsGetTheirValue) {
  TempDir dir;
  // Only 'C' occurs: three values are needed; the fourth number is ignored.
  WriteFile(dir.File("exp.tm"), "0C1\n@C\xc8\n9C0\n000\n");
  WriteFile(dir.File("exp.tv"), "1.5\n-2.25 3.75   99\n");
  ModelState m = Grid(3, 2, 2);
  float* values = nullptr;
  int count = 0;
  uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".t", &values, &count);
  ASSERT_EQ(count, 3);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values[0], 1.5f);
  EXPECT_EQ(values[1], -2.25f);
  EXPECT_EQ(values[2], 3.75f);

  float field[12];
  FillField(m, -1, field, map, values, CellTag);
  EXPECT_EQ(field[Index(m, 1, 1, 1)], 3.75f);
  EXPECT_EQ(field[Index(m, 1, 0, 1)], 3.75f);
  EXPECT_EQ(field[Index(m, 1, 1, 0)], 3.75f);
  // Everything else takes the start value, with its own coordinates and code:
  // '@' (64) is no letter, nor is the byte 200 (a signed -56).
  EXPECT_EQ(field[Index(m, 0, 1, 1)], (float)CellTag(m, -1, 0, 1, 1, '0'));
  EXPECT_EQ(field[Index(m, 0, 0, 1)], (float)CellTag(m, -1, 0, 0, 1, '@'));
  EXPECT_EQ(field[Index(m, 2, 0, 1)], (float)CellTag(m, -1, 2, 0, 1, -56));
  EXPECT_EQ(field[Index(m, 0, 1, 0)], (float)CellTag(m, -1, 0, 1, 0, '9'));
  EXPECT_EQ(field[Index(m, 2, 0, 0)], (float)CellTag(m, -1, 2, 0, 0, '0'));
  std::free(map);
  std::free(values);
}

TEST(CellMap, ByteAboveLettersDoesNotRaiseTheCount) {
  TempDir dir;
  WriteFile(dir.File("exp.km"), "AB\xc8\n\xff\x7f" "0\n000\n000\n");
  // 127 is the highest letter: 127 - 64 = 63 values.
  std::string list;
  for (int k = 0; k < 63; ++k) list += std::to_string(k) + " ";
  WriteFile(dir.File("exp.kv"), list);
  ModelState m = Grid(3, 2, 2);
  float* values = nullptr;
  int count = 0;
  uint8_t* map = ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".k", &values, &count);
  EXPECT_EQ(count, 63);
  float field[12];
  FillField(m, -1, field, map, values, CellTag);
  EXPECT_EQ(field[Index(m, 0, 1, 1)], 0.0f);   // 'A'
  EXPECT_EQ(field[Index(m, 1, 1, 1)], 1.0f);   // 'B'
  EXPECT_EQ(field[Index(m, 1, 0, 1)], 62.0f);  // byte 127
  EXPECT_EQ(field[Index(m, 0, 0, 1)], (float)CellTag(m, -1, 0, 0, 1, -1));  // byte 255
  std::free(map);
  std::free(values);
}

TEST(CellMap, ShortValueFileNamesTheBaseNameAndTheItem) {
  TempDir dir;
  WriteFile(dir.File("exp.tm"), "C00\n000\n000\n000\n");
  const ModelState m = Grid(3, 2, 2);
  struct Case {
    const char* content;
    int item;
  } cases[] = {{"1 2", 2}, {"", 0}, {"1 x 3", 1}};
  for (const Case& k : cases) {
    WriteFile(dir.File("exp.tv"), k.content);
    const ExitResult r = RunInChild([&] {
      float* values = nullptr;
      int count = 0;
      ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".t", &values, &count);
    });
    EXPECT_EQ(r.exitCode, 1) << k.content;
    EXPECT_EQ(r.output, "Error in '" + dir.File("exp.tv") + "' item " + std::to_string(k.item) + "\nexit(1)\n");
  }
}

TEST(CellMap, MissingFieldValueFileEndsTheRun) {
  TempDir dir;
  WriteFile(dir.File("exp.vxm"), "A00\n000\n000\n000\n");
  const ModelState m = Grid(3, 2, 2);
  const ExitResult r = RunInChild([&] {
    float* values = nullptr;
    ReadCellMap(m, 0, -1, dir.File("exp.ini"), ".vx", &values, nullptr);
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "File '" + dir.File("exp.vxv") + "' does not exist\nexit(1)\n");
}

TEST(CellMap, PhaseSuffixIsAppendedToTheValueFileButNotToTheMessage) {
  TempDir dir;
  WriteFile(dir.File("exp.tm"), "B00\n000\n000\n000\n");
  WriteFile(dir.File("exp.tv"), "7 8");  // the unsuffixed file is not the one read
  WriteFile(dir.File("exp.tv3"), "4.5 6.5");
  ModelState m = Grid(3, 2, 2);
  float* values = nullptr;
  int count = 0;
  uint8_t* map = ReadCellMap(m, 0, 3, dir.File("exp.ini"), ".t", &values, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(values[0], 4.5f);
  EXPECT_EQ(values[1], 6.5f);
  std::free(map);
  std::free(values);

  WriteFile(dir.File("exp.tv3"), "4.5");
  const ExitResult shortFile = RunInChild([&] {
    float* v = nullptr;
    ReadCellMap(m, 0, 3, dir.File("exp.ini"), ".t", &v, nullptr);
  });
  EXPECT_EQ(shortFile.output, "Error in '" + dir.File("exp.tv") + "' item 1\nexit(1)\n");
  std::remove(dir.File("exp.tv3").c_str());
  const ExitResult missing = RunInChild([&] {
    float* v = nullptr;
    ReadCellMap(m, 0, 3, dir.File("exp.ini"), ".t", &v, nullptr);
  });
  EXPECT_EQ(missing.output, "File '" + dir.File("exp.tv3") + "' does not exist\nexit(1)\n");
}

TEST(CellMap, MissingSubstanceValueFileWarnsAndGivesZeros) {
  TempDir dir;
  WriteFile(dir.File("exp.cm"), "0B9\nA10\n000\n000\n");
  WriteFile(dir.File("exp.c0"), "0.25 0.5");
  ModelState m = Grid(3, 2, 2);
  m.NSubst = 2;
  m.ZeroC[0] = 0.125;
  m.ZeroC[1] = 2.0;
  float* values = nullptr;
  int count = 0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  uint8_t* map = ReadCellMap(m, 2, -1, dir.File("exp.ini"), ".c", &values, &count);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Warning: file '" + dir.File("exp.c1") + "' does not exist => Values = 0.0 by default\n");
  ASSERT_EQ(count, 2);
  EXPECT_EQ(values[0], 0.25f);
  EXPECT_EQ(values[1], 0.5f);
  EXPECT_EQ(values[2], 0.0f);
  EXPECT_EQ(values[3], 0.0f);

  float c0[12], c1[12];
  FillSubstance(m, c0, map, values, (float)m.ZeroC[0]);
  FillSubstance(m, c1, map, values + count, (float)m.ZeroC[1]);
  EXPECT_EQ(c0[Index(m, 1, 1, 1)], 0.5f);  // 'B'
  EXPECT_EQ(c0[Index(m, 0, 0, 1)], 0.25f);  // 'A'
  EXPECT_EQ(c0[Index(m, 2, 1, 1)], 0.125f);  // '9'
  EXPECT_EQ(c1[Index(m, 1, 1, 1)], 0.0f);
  EXPECT_EQ(c1[Index(m, 0, 0, 1)], 0.0f);
  EXPECT_EQ(c1[Index(m, 2, 1, 1)], 2.0f);
  EXPECT_EQ(c1[Index(m, 0, 0, 0)], 2.0f);
  std::free(map);
  std::free(values);
}

TEST(CellMap, ShortSubstanceValueFileNamesTheBaseWithoutIndex) {
  TempDir dir;
  WriteFile(dir.File("exp.cm"), "00C\n000\n000\n000\n");
  WriteFile(dir.File("exp.c0"), "1 2 3");
  WriteFile(dir.File("exp.c1"), "1 2");
  ModelState m = Grid(3, 2, 2);
  m.NSubst = 2;
  const ExitResult r = RunInChild([&] {
    float* v = nullptr;
    int count = 0;
    ReadCellMap(m, 2, -1, dir.File("exp.ini"), ".c", &v, &count);
  });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Error in '" + dir.File("exp.c") + "' item 2\nexit(1)\n");
}

}  // namespace
