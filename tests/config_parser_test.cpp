// The configuration file parser over the experiment schema: syntax, value
// conversion, line numbering (overlong lines, CR LF, missing final newline) and
// every failure message word for word.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/parser.h"
#include "config/registry.h"
#include "config/schema.h"
#include "model/model_state.h"
#include "test_support.h"

namespace {

// A complete experiment without chemistry; line i of the file is entry i-1.
std::vector<std::string> BaseLines() {
  return {
      "[Area]",          "NX=4",          "NY=3",          "NZ=2",           "HXmin=1",     "HXmax=1",
      "HYmin=1",         "HYmax=1",       "HZmin=1",       "HZmax=1",        "TAU=0.5",     "[Substances]",
      "NSubst=2",        "Names=NO NO2",  "Uw=0 0",        "ZeroC=1 2",      "[Equations]", "NReact=0",
      "EA=",             "A=",            "Tn=",           "Reaction=none",  "UseGear=1",   "[Accuracy]",
      "CheckTau=0",      "DecreaseOnly=1", "Period=10",    "Eps=0.01",       "EpsP=0.5",    "[Save]",
      "SaveDn=1 1",      "[Parameters]",  "Alpha=0",       "ZeroT=20",       "T0=20",       "D=1.5e-5",
      "BT=0.0034",       "RO=1.2",        "[Coordinates]", "Date=2026-06-21", "GMTHour=12", "Altitude=55.75",
      "Longitude=37.6",  "Angle=0",       "[Parallel]",    "UseSHMEM=0",
  };
}
// Physical line numbers in BaseLines().
constexpr int kLineNX = 2;
constexpr int kLineNames = 14;
constexpr int kLineUseSHMEM = 46;

// The last line gets its terminator too, so a test that wants a file without a final newline has
// to strip it.
std::string Join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// The base file with line `number` (1-based) replaced by `text`.
std::vector<std::string> Replaced(int number, const std::string& text) {
  // `number` must lie between 1 and 46, because it indexes the vector directly.
  std::vector<std::string> lines = BaseLines();
  lines[number - 1] = text;
  return lines;
}

// The base file with `text` inserted so that it becomes line `number`.
std::vector<std::string> Inserted(int number, const std::string& text) {
  // One past the end is allowed: 47 appends after UseSHMEM. The base lines from `number` on move
  // down by one.
  std::vector<std::string> lines = BaseLines();
  lines.insert(lines.begin() + (number - 1), text);
  return lines;
}

std::vector<std::string> Removed(int number) {
  std::vector<std::string> lines = BaseLines();
  lines.erase(lines.begin() + (number - 1));
  return lines;
}

// The model sits on the heap because registered keys hold addresses inside it, and these must not
// change when a Loaded is returned. The initial -1 differs from both parser results tested here, 1
// for success and 0 for failure.
struct Loaded {
  std::unique_ptr<ModelState> m = std::make_unique<ModelState>();
  int result = -1;
  std::string message;
};

// The schema is registered on a fresh model before parsing, since the parser finds its keys in the
// registry. That registry is shared, so afterwards it describes the latest Load.
Loaded Load(const std::string& content) {
  TempDir dir;
  const std::string path = dir.File("exp.cfg");
  WriteFile(path, content);
  Loaded r;
  RegisterSchema(*r.m);
  r.result = LoadConfiguration(*r.m, path, PostLoadHook, r.message);
  return r;
}

// Tests read maxCount from the returned record to see how many values the latest line supplied. An
// unknown name records a test failure and yields the first key, so the caller still gets a valid
// reference.
const ConfigKey& KeyNamed(const char* name) {
  const ConfigRegistry& reg = Registry();
  for (int i = 0; i < reg.keyCount; ++i)
    if (std::string(reg.keys[i].name) == name) return reg.keys[i];
  ADD_FAILURE() << "no key " << name;
  return reg.keys[0];
}

// The other tests load edited copies of this file, so a failure there can be pinned on the edit as
// long as this test passes.
TEST(ConfigParser, BaseFileLoads) {
  Loaded r = Load(Join(BaseLines()));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_EQ(r.m->NX, 4);
  EXPECT_EQ(r.m->NZ, 2);
  EXPECT_DOUBLE_EQ(r.m->TAU, 0.5);
  EXPECT_STREQ(r.m->Names[1], "NO2");
  EXPECT_DOUBLE_EQ(r.m->ZeroC[1], 2.0);
  EXPECT_STREQ(r.m->Date, "2026-06-21");
  EXPECT_DOUBLE_EQ(r.m->D, 1.5e-5);
}

TEST(ConfigParser, FailureMessagesNameTheLine) {
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  // When the file ends before a header was found, the reported number is one past the last line:
  // no lines give 1, two empty lines give 3. Errors found after reading the whole file, such as a
  // missing mandatory key, name the key and its section instead of a line.
  const std::vector<Case> cases = {
      {"empty file", "", "'[' expected in line 1\n"},
      {"two empty lines", "\n\n", "'[' expected in line 3\n"},
      {"blank lines only", "  \n\t\n \n", "'[' expected in line 4\n"},
      {"key before any section", "NX=4\n[Area]\n", "'[' expected in line 1\n"},
      {"unknown section", "\n[Bogus]\nNX=1\n", "Unknown section identifier 'Bogus' in line 2\n"},
      {"empty section name", "[ ]\n", "Unknown section identifier '' in line 1\n"},
      {"missing bracket", "[Area\nNX=1\n", "']' expected in line 1\n"},
      {"blank-only line in a section", Join(Inserted(3, "   ")), "'Identifier of constant' expected in line 3\n"},
      {"line without a name", Join(Inserted(3, "=5")), "'Identifier of constant' expected in line 3\n"},
      {"missing equals sign", Join(Replaced(kLineNX, "NX 4")), "'=' expected in line 2\n"},
      {"unknown key", Join(Inserted(5, "Foo=1")), "Unknown constant 'Foo' in line 5\n"},
      {"key of another section", Join(Inserted(3, "NSubst=2")), "Unknown constant 'NSubst' in line 3\n"},
      {"HX before NX", Join(Inserted(2, "HX=1 2")), "Initialization error of 'HX' in line 2 : NX not defined\n"},
      {"hz before NZ, name as written", Join(Inserted(4, "hz=1")),
       "Initialization error of 'hz' in line 4 : NX not defined\n"},
      {"no value", Join(Replaced(kLineNX, "NX=")), "Value of 'NX' is undefined in line 2\n"},
      {"value that does not convert", Join(Replaced(kLineNX, "nx = abc")), "Value of 'nx' is undefined in line 2\n"},
      {"integer out of range", Join(Replaced(kLineNX, "NX=99999999999")),
       "Initialization error of 'NX' in line 2 : value out of range\n"},
      {"name longer than its slot", Join(Replaced(kLineNames, "Names=NO ABCDEFGHIJKLMNOPQRSTU")),
       "Initialization error of 'Names' in line 14 : word longer than 20 characters\n"},
      {"date longer than its slot", Join(Replaced(40, "Date=" + std::string(40, 'd'))),
       "Initialization error of 'Date' in line 40 : word longer than 39 characters\n"},
      {"Division needs a value", Join(Inserted(47, "Division=")), "Value of 'Division' is undefined in line 47\n"},
      {"mandatory key missing", Join(Removed(11)), "'TAU' not defined in the section 'Area'\n"},
      {"mandatory section missing", Join(Removed(kLineUseSHMEM)), "'UseSHMEM' not defined in the section 'Parallel'\n"},
  };
  // Both checks are non-fatal, so one wrong message does not hide the cases after it; `what` tells
  // which case failed.
  for (const Case& c : cases) {
    Loaded r = Load(c.file);
    EXPECT_EQ(r.result, 0) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(ConfigParser, MissingFileIsReported) {
  ModelState* m = new ModelState();
  RegisterSchema(*m);
  std::string message;
  // EXPECT rather than ASSERT here, because a fatal failure would return before the delete below.
  EXPECT_EQ(LoadConfiguration(*m, "/nonexistent/dir/exp.cfg", PostLoadHook, message), 0);
  EXPECT_EQ(message, "Error opening configuration file\n");
  delete m;
}

TEST(ConfigParser, IntegerValueForms) {
  struct Case {
    std::string line;
    int nx;
  };
  // Integers read as in C source: 010 is octal 8 and 0x10 is 16. Conversion stops at the first
  // character that does not fit, so 12abc gives 12.
  const std::vector<Case> cases = {
      {"NX=10", 10},      {"nx = 10", 10},  {"NX = 10 20", 10}, {"NX    =   10     20   30", 10},
      {"NX=010", 8},      {"NX=0x10", 16},  {"NX=-7", -7},      {"NX=12abc", 12},
      {"  NX=\t7", 7},    {"Nx=+5", 5},
  };
  for (const Case& c : cases) {
    Loaded r = Load(Join(Replaced(kLineNX, c.line)));
    // -7 is stored: the parser does not judge ranges of NX.
    ASSERT_EQ(r.result, 1) << c.line << ": " << r.message;
    EXPECT_EQ(r.m->NX, c.nx) << c.line;
    EXPECT_EQ(KeyNamed("NX").maxCount, 1) << c.line;
  }
}

TEST(ConfigParser, ValuesStopAtTheFirstPieceThatDoesNotConvert) {
  Loaded r = Load(Join(Inserted(12, "TimeIters=100 200 x 300")));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_DOUBLE_EQ(r.m->TimeIters[0], 100.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[1], 200.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[2], 0.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[3], 0.0);
  EXPECT_EQ(KeyNamed("TimeIters").maxCount, 2);
}

TEST(ConfigParser, OnlySpacesSeparateValues) {
  // The tab stays inside the first piece, which converts as 1.
  Loaded r = Load(Join(Inserted(12, "TimeIters=1\t2 3")));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_DOUBLE_EQ(r.m->TimeIters[0], 1.0);
  // The pieces are "1\t2" and "3", so the 2 is lost and 3 lands in slot 1.
  EXPECT_DOUBLE_EQ(r.m->TimeIters[1], 3.0);
  EXPECT_EQ(KeyNamed("TimeIters").maxCount, 2);
}

TEST(ConfigParser, RepeatedKeyTakesAtMostThePreviousCount) {
  std::vector<std::string> lines = BaseLines();
  // maxCount goes from 50 to 3, then 1, and stays 1. Slot 0 holds 1, then 9, then 5, while 6 7 8
  // are dropped.
  lines.insert(lines.begin() + 11, {"TimeIters=1 2 3", "TimeIters=9", "TimeIters=5 6 7 8"});
  Loaded r = Load(Join(lines));
  ASSERT_EQ(r.result, 1) << r.message;
  // Line two leaves slots 1 and 2 alone and limits line three to one value.
  EXPECT_DOUBLE_EQ(r.m->TimeIters[0], 5.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[1], 2.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[2], 3.0);
  EXPECT_DOUBLE_EQ(r.m->TimeIters[3], 0.0);
  EXPECT_EQ(KeyNamed("TimeIters").maxCount, 1);
}

// Blanks around the brackets and the name are ignored, as is the text after ']', and letter case
// does not matter.
TEST(ConfigParser, HeaderWithBlanksAndTrailingWordsOpensTheSection) {
  Loaded r = Load(Join(Replaced(1, "  [ area ]  other words here")));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_EQ(r.m->NX, 4);
}

TEST(ConfigParser, SectionsMayRepeatAndComeInAnyOrder) {
  std::vector<std::string> lines = BaseLines();
  lines.push_back("[AREA]");
  lines.push_back("FastTAU=0.125");
  lines.push_back("");
  lines.push_back("[substances]");
  // One value for a key that had two: slot 0 is overwritten and slot 1 keeps the 0 from the first
  // Uw line.
  lines.push_back("Uw=0.5");
  Loaded r = Load(Join(lines));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_DOUBLE_EQ(r.m->FastTAU, 0.125);
  EXPECT_DOUBLE_EQ(r.m->Uw[0], 0.5);
  EXPECT_DOUBLE_EQ(r.m->Uw[1], 0.0);
}

TEST(ConfigParser, EmptyLinesAreSkippedAndCounted) {
  // Blank lines before the first header and empty lines inside sections.
  std::vector<std::string> lines = BaseLines();
  // This goes between NX and NY; the insertion at the front then moves it from index 2 to index 5.
  lines.insert(lines.begin() + 2, "");
  // The line of blanks is accepted because it stands before the first header; inside a section it
  // would be refused for lacking a name.
  lines.insert(lines.begin(), {"", "  \t", ""});
  EXPECT_EQ(Load(Join(lines)).result, 1);
  // A bad key put before HXmin: 3 lines before the header and one empty line
  // after NX make it physical line 9.
  lines.insert(lines.begin() + 8, "Bad=1");
  EXPECT_EQ(Load(Join(lines)).message, "Unknown constant 'Bad' in line 9\n");
}

TEST(ConfigParser, FileWithoutFinalNewline) {
  // The shortened line must be the last entry, so that its value touches the end of the file.
  std::string text = Join(Replaced(kLineUseSHMEM, "UseSHMEM=7"));
  text.pop_back();
  Loaded r = Load(text);
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_EQ(r.m->UseSHMEM, 7);
}

TEST(ConfigParser, CarriageReturnsBeforeNewlinesAreRemoved) {
  // An empty line inside a section would be a blank-only line if its CR stayed.
  std::vector<std::string> lines = Inserted(3, "");
  lines.push_back("MinGap=3");
  Loaded r = Load(Join(lines, "\r\n"));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_EQ(r.m->MinGap, 3);
  // A carriage return left in place would make this word "NO2\r".
  EXPECT_STREQ(r.m->Names[1], "NO2");
  // Line numbers stay physical.
  lines.push_back("Bad=1");
  EXPECT_EQ(Load(Join(lines, "\r\n")).message, "Unknown constant 'Bad' in line 49\n");
}

TEST(ConfigParser, OverlongLineContinuesAsANewLine) {
  // 999 characters are read at once; the rest of the line is read as a line of
  // its own and counts for the line number.
  const std::string head = "TimeIters=";
  // The padding fills the first read exactly, leaving TimeIters without a value. That is accepted
  // because its minCount is 0, and the next read starts at FastTAU.
  const std::string chunk = head + std::string(kLineChunk - head.size(), ' ');
  ASSERT_EQ(chunk.size(), 999u);
  std::vector<std::string> lines = Inserted(12, chunk + "FastTAU=0.25");
  Loaded r = Load(Join(lines));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_DOUBLE_EQ(r.m->FastTAU, 0.25);

  // The continuation shifts every later line number by one: the base line 12
  // (the [Substances] header) is now physical line 13, read as line 14.
  lines.insert(lines.begin() + 13, "Bad=1");
  EXPECT_EQ(Load(Join(lines)).message, "Unknown constant 'Bad' in line 15\n");
}

// The first read takes the 999 characters and leaves the newline, which then counts as an empty
// line. Bad is therefore reported as 14 instead of 13.
TEST(ConfigParser, LineOfExactly999CharactersReadsItsNewlineAsAnEmptyLine) {
  const std::string head = "TimeIters=5";
  std::vector<std::string> lines = Inserted(12, head + std::string(kLineChunk - head.size(), ' '));
  lines.insert(lines.begin() + 12, "Bad=1");  // physical line 13
  Loaded r = Load(Join(lines));
  EXPECT_EQ(r.message, "Unknown constant 'Bad' in line 14\n");
  // Values stored before the failing line stay in the model; a failed load does not undo them.
  EXPECT_DOUBLE_EQ(r.m->TimeIters[0], 5.0);
}

TEST(ConfigParser, ContinuationOfAValueIsNotAKeyLine) {
  const std::string head = "TimeIters=";
  const std::string chunk = head + std::string(kLineChunk - head.size() - 1, ' ') + "1";
  Loaded r = Load(Join(Inserted(12, chunk + "2 3")));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.message, "'=' expected in line 13\n");
}

// These are the longest words that fit, one character shorter than those refused in
// FailureMessagesNameTheLine. The X after the full name shows that slot 0 does not run into slot
// 1.
TEST(ConfigParser, WordSlotsTakeTheirFullLength) {
  const std::string name20(20, 'N');
  const std::string date39(39, 'd');
  std::vector<std::string> lines = Replaced(kLineNames, "Names=" + name20 + " X");
  lines[39] = "Date=" + date39;
  Loaded r = Load(Join(lines));
  ASSERT_EQ(r.result, 1) << r.message;
  EXPECT_EQ(std::string(r.m->Names[0]), name20);
  EXPECT_STREQ(r.m->Names[1], "X");
  EXPECT_EQ(std::string(r.m->Date), date39);
}

}  // namespace
