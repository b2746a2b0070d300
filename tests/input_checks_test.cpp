// Start-up checks of an experiment's input: configuration values that cannot
// make a run, pointer-file counts, value files, maps that disagree, the
// one-line reports on standard error and the command line.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/schema.h"
#include "driver/run.h"
#include "model/model_state.h"
#include "test_support.h"

namespace {

// Box experiments in this file use this grid, and several expected messages spell its numbers out:
// "4 expected", layer z=3 for the first block, 56 shell cells. Changing a size means changing
// those texts too.
constexpr int kNX = 4, kNY = 4, kNZ = 4;
// A process status keeps only the low eight bits, so -1 reaches the parent as 255.
constexpr int kConfigRefused = 255;  // exit(-1)

// The line number (from 1) of the first line of `text` that starts with `prefix`.
int LineOf(const std::string& text, const std::string& prefix) {
  // Callers pass the key together with its '=', so that "HX=" does not match the line of HXmin,
  // nor "TAU=" the line of TAUU.
  int line = 1;
  // The loop step counts the lines while the body moves `at` past each newline. A text that ends
  // in a newline stops here with `at` equal to the size, so no empty last line is examined.
  for (size_t at = 0; at < text.size(); ++line) {
    if (text.compare(at, prefix.size(), prefix) == 0) return line;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Callers rely on the result being below 1 when no line matches; the test of configuration
  // values uses that to choose between replacing a line and adding one.
  return -1;
}

// The configuration text with `line` inserted after the TAU line.
std::string WithLineAfterTau(const std::string& config, const std::string& line) {
  // "TAU=0.1\n" has 8 characters, so `at` is the start of the following line. The text must still
  // hold exactly this line: without it npos + 8 wraps round to 7 and the insertion would go there.
  // Call this before giving TAU another value.
  const size_t at = config.find("TAU=0.1\n") + 8;
  return config.substr(0, at) + line + "\n" + config.substr(at);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `line` must begin with `key` and one '=', because the test cuts the value out by the length of
// the key.
struct ConfigCase {
  const char* key;    // key whose line is refused
  const char* line;   // the whole line; replaces the key's line, or is added after TAU
};

TEST(ConfigurationValues, ValuesThatCannotMakeARunAreRefusedWithKeyAndLine) {
  // The rows cover zero, negative, NaN and infinite values, and numbers such as 1e999 that are too
  // large for a double. The list rows put the bad number second or third, so checking only the
  // first number of a list would not pass. T0, D and ZeroT appear with non-finite values only.
  const ConfigCase cases[] = {
      {"TAU", "TAU=0"},         {"TAU", "TAU=-0.1"},        {"TAU", "TAU=nan"},        {"TAU", "TAU=inf"},
      {"HXmin", "HXmin=0"},     {"HZmax", "HZmax=-1"},      {"HYmin", "HYmin=1e999"},  {"RO", "RO=0"},
      {"T0", "T0=inf"},         {"D", "D=-nan"},            {"ZeroT", "ZeroT=1e400"},
      {"HX", "HX=1 0 1 1"},     {"HY", "HY=1 -2 1 1"},      {"HZ", "HZ=1 1 inf 1"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
    const std::string key = c.key;
    std::string config = ReadFile(dir.File("exp.cfg"));
    // For "HXmin=0" the key has 5 characters, so the value starts at offset 6 and is "0".
    const std::string value = std::string(c.line).substr(key.size() + 1);
    // A key that already has a line is replaced in place. Adding a second line for it would leave
    // the good value in the file as well, and LineOf could then find the wrong one of the two.
    if (LineOf(config, key + "=") > 0)
      config = SetKey(config, key, value);
    else
      config = WithLineAfterTau(config, c.line);
    WriteFile(dir.File("exp.cfg"), config);
    // Taken from the final text, since an inserted line shifts the numbers of those below it.
    const int line = LineOf(config, key + "=");

    const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
    EXPECT_EQ(r.exitCode, kConfigRefused) << r.output;
    // The run log and standard error word the position differently: the log says "in line N : "
    // after the key, while standard error puts the file name and N in front of the message.
    const std::string expected = "Initialization error of '" + key + "' in line " + std::to_string(line) + " : ";
    EXPECT_TRUE(Contains(ReadRunLog(dir.path), expected)) << ReadRunLog(dir.path);
    EXPECT_TRUE(Contains(r.errors, "airbox: error: exp.cfg:" + std::to_string(line) + ": Initialization error of '" +
                                       key + "'"))
        << r.errors;
  }
}

TEST(ConfigurationValues, NumbersStillReadByTheirPrefixAndListsEndAtTheFirstNonNumber) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  // The list gives four numbers for the four cells of the axis and ends at "then", so the 0 and
  // the nan behind it must not be judged. This insertion comes before TAU is changed, because it
  // looks for the line TAU=0.1.
  std::string config = WithLineAfterTau(ReadFile(dir.File("exp.cfg")), "HX=1 1 1 1 then 0 nan");
  config = SetKey(config, "TAU", "0.1s");
  WriteFile(dir.File("exp.cfg"), config);
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  // A refused configuration would end with 255, so 1 shows that both lines were accepted.
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
}

TEST(ConfigurationErrors, StandardErrorNamesTheFileAndItsLine) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  const std::string config = WithLineAfterTau(ReadFile(dir.File("exp.cfg")), "TAUU=1");
  WriteFile(dir.File("exp.cfg"), config);
  const int line = LineOf(config, "TAUU=");
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, kConfigRefused);
  EXPECT_TRUE(Contains(ReadRunLog(dir.path), "Unknown constant 'TAUU' in line " + std::to_string(line) + "\n"));
  // Comparing the whole of standard error, not just a part, also proves that nothing else was
  // written there.
  EXPECT_EQ(r.errors, "airbox: error: exp.cfg:" + std::to_string(line) + ": Unknown constant 'TAUU'\n");
  EXPECT_TRUE(Contains(r.output, "exit(-1)\n"));
}

TEST(PointerFile, IterationCountsThatTheLoopCannotReachAreRefused) {
  // Each row is the two counts that follow the configuration name in the pointer file. The values
  // just outside the range matter most: cut to 32 unsigned bits, 4294967297 would become 1 and -1
  // would become 4294967295, both of which look valid. The row of many nines does not fit in 64
  // bits either, so its expected text stops before the number is repeated.
  const struct {
    const char* counts;
    const char* message;
  } cases[] = {
      {"0 1", "IterationTotal must lie between 1 and 4294967295, not 0"},
      {"-5 1", "IterationTotal must lie between 1 and 4294967295, not -5"},
      {"4294967296 1", "IterationTotal must lie between 1 and 4294967295, not 4294967296"},
      {"99999999999999999999999 1", "IterationTotal must lie between 1 and 4294967295"},
      {"3 0", "SaveInterval must lie between 1 and 4294967295, not 0"},
      {"3 -1", "SaveInterval must lie between 1 and 4294967295, not -1"},
      {"3 4294967297", "SaveInterval must lie between 1 and 4294967295, not 4294967297"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    TempDir dir;
    WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
    // Replaces the pointer file that came with the experiment, leaving its other files as they
    // were.
    WriteFile(dir.File("tolvar.mvs"), std::string("exp.cfg ") + c.counts + "\n");
    const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
    // Pointer-file errors end with 100, which sets them apart from the 255 of a refused
    // configuration.
    EXPECT_EQ(r.exitCode, 100);
    EXPECT_TRUE(Contains(ReadRunLog(dir.path), c.message)) << ReadRunLog(dir.path);
    EXPECT_TRUE(Contains(r.errors, c.message)) << r.errors;
    // The refusal has to come before any history file is opened.
    EXPECT_FALSE(FileExists(dir.File("exp.e"))) << "no HistoryFile is written";
  }
}

TEST(ValueFiles, NonFiniteValuesAreRefusedNamingTheFileAndItem) {
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so it becomes
  // infinite once stored as a float.
  for (const char* value : {"nan", "inf", "-inf", "1e39"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
    WriteFile(dir.File("exp.ev"), std::string("\n") + value + "\n");
    const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.output, "Error in 'exp.ev' item 0\nexit(1)\n")) << r.output;
    EXPECT_TRUE(Contains(r.errors, "airbox: error: exp.ev:2: item 0 (letter 'A') is ")) << r.errors;
    EXPECT_TRUE(Contains(r.errors, "a finite number expected")) << r.errors;
  }
}

TEST(ValueFiles, AnUnreadableItemReportsItsLineAndWhatWasFound) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  WriteFile(dir.File("exp.ev"), "\n\n  x0.001\n");
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.output, "Error in 'exp.ev' item 0\n")) << r.output;
  EXPECT_EQ(r.errors, "airbox: error: exp.ev:3: item 0 (letter 'A'): a number expected, found 'x0.001'\n");
}

// Where the map word at block b, line l of a box map stands: its file line,
// and its offset (each block is NY lines and a blank line).
int BoxMapLine(int b, int l) { return b * (kNY + 1) + l + 1; }
size_t BoxMapOffset(int b, int l) { return (size_t)b * (kNY * (kNX + 1) + 1) + (size_t)l * (kNX + 1); }

TEST(MapErrors, StandardErrorGivesTheFileLineAndWhatWasExpected) {
  const struct {
    int block, line;
    std::string word;  // replaces that map line
    std::string report;
  } cases[] = {
      {1, 2, "111", "line of 3 characters, 4 expected (layer z=2, row y=1)"},
      {0, 0, "11111", "line of 5 characters, 4 expected (layer z=3, row y=3)"},
      {2, 1, "1 11", "line of 1 characters, 4 expected (layer z=1, row y=2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    TempDir dir;
    WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
    std::string map = ReadFile(dir.File("exp.map"));
    const size_t at = BoxMapOffset(c.block, c.line);
    // Exactly NX characters are taken out and the newline stays, so the file keeps its line
    // numbers even when the new word is shorter or longer.
    map = map.substr(0, at) + c.word + map.substr(at + kNX);
    WriteFile(dir.File("exp.map"), map);
    const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
    EXPECT_EQ(r.exitCode, 1);
    // Standard output gives the block and line as counted in the file under the names z and y,
    // whereas standard error gives the layer and row of the grid.
    EXPECT_TRUE(Contains(r.output, "Error in 'exp.map' line (z=" + std::to_string(c.block) + "):(y=" +
                                       std::to_string(c.line) + ")\nexit(1)\n"))
        << r.output;
    EXPECT_EQ(r.errors,
              "airbox: error: exp.map:" + std::to_string(BoxMapLine(c.block, c.line)) + ": " + c.report + "\n");
  }
}

TEST(MapErrors, AMapThatEndsEarlyReportsTheLayerAndRowMissing) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  const std::string map = ReadFile(dir.File("exp.tm"));
  WriteFile(dir.File("exp.tm"), map.substr(0, BoxMapOffset(2, 0)));  // two of four blocks
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.output, "Error in 'exp.tm' line (z=2):(y=0)\n")) << r.output;
  EXPECT_TRUE(Contains(r.errors, "airbox: error: exp.tm:")) << r.errors;
  EXPECT_TRUE(Contains(r.errors, "the file ends; a line of 4 characters expected (layer z=1, row y=3)")) << r.errors;
}

// Replaces the code of cell (x, y, z) in a box map text.
void SetCell(std::string& map, int x, int y, int z, char code) {
  const int b = kNZ - 1 - z, l = kNY - 1 - y;
  map[BoxMapOffset(b, l) + x] = code;
}

// A run stopped by its pointer file after the maps were read.
RunResult RunUpToTheCounts(const TempDir& dir) {
  // An IterationTotal of 0 is refused with exit code 100. The map warnings have been written by
  // then, so they can be tested without computing a single iteration.
  WriteFile(dir.File("tolvar.mvs"), "exp.cfg 0 1\n");
  return RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
}

TEST(MapAgreement, SolvedCellsThatTheDomainMakesNonFluidAreReported) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  std::string pm = ReadFile(dir.File("exp.pm"));
  // A cell with x=0 belongs to the non-fluid shell of the box, so marking it '0', solved,
  // contradicts exp.map.
  SetCell(pm, 0, 2, 1, '0');
  WriteFile(dir.File("exp.pm"), pm);
  const RunResult r = RunUpToTheCounts(dir);
  EXPECT_EQ(r.exitCode, 100);
  const std::string log = ReadRunLog(dir.path);
  EXPECT_TRUE(Contains(log, "Warning: cell (0,2,1) is not fluid in 'exp.map' but '0' in 'exp.pm'\n")) << log;
  EXPECT_TRUE(Contains(r.errors, "airbox: warning: exp.pm: cell (x=0, y=2, z=1) is '0' (solved) but not fluid in "
                                 "'exp.map'\n"))
      << r.errors;
  EXPECT_FALSE(Contains(log, "'exp.tm'")) << "a map that agrees gives no warning";
}

TEST(MapAgreement, ManyDisagreeingCellsEndInOneSummaryLine) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1, 1);
  std::string cm = ReadFile(dir.File("exp.cm"));
  for (char& c : cm)
    if (c == '2') c = '0';  // the whole shell: 56 cells
  // The grid has 64 cells and its fluid interior 2 * 2 * 2 = 8, which leaves 56 disagreeing cells.
  WriteFile(dir.File("exp.cm"), cm);
  const RunResult r = RunUpToTheCounts(dir);
  const std::string log = ReadRunLog(dir.path);
  size_t lines = 0;
  // The summary line ends in the same words as the lines for single cells, so it is counted too.
  // Stepping `at` by one keeps the search from finding the same match again.
  for (size_t at = 0; (at = log.find("but '0' in 'exp.cm'\n", at)) != std::string::npos; ++at) ++lines;
  // Ten cells are named one by one and the other 56 - 10 = 46 share one line, which makes 11.
  EXPECT_EQ(lines, 11u) << log;
  EXPECT_TRUE(Contains(log, "Warning: cell (0,0,0) is not fluid in 'exp.map' but '0' in 'exp.cm'\n")) << log;
  EXPECT_TRUE(Contains(log, "Warning: 46 more cells are not fluid in 'exp.map' but '0' in 'exp.cm'\n")) << log;
  EXPECT_TRUE(Contains(r.errors, "airbox: warning: exp.cm: 46 more cells are '0' (solved) but not fluid")) << r.errors;
}

TEST(MapAgreement, UnlistedCodesStayAcceptedWithAWarningNamingTheirFirstCell) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  std::string tm = ReadFile(dir.File("exp.tm"));
  // Placed before the '5' at x=1 to show that the reported cell follows from storage order, where
  // x=1 comes before x=3, and not from the order of these calls.
  SetCell(tm, 3, 0, 0, '5');
  SetCell(tm, 1, 0, 0, '5');  // the first '5' in storage order
  SetCell(tm, 0, 3, 3, '#');
  // A control byte cannot be shown as a character, so its warning must print it as 0x01.
  SetCell(tm, 2, 3, 3, '\x01');
  SetCell(tm, 1, 1, 0, 'Z');  // a letter: listed (its value file is checked elsewhere)
  WriteFile(dir.File("exp.tm"), tm);
  std::string values;
  // One value for each letter from A to Z, so that the 'Z' in the map finds its value and does not
  // stop the run.
  for (int letter = 0; letter < 26; ++letter) values += "20\n";
  WriteFile(dir.File("exp.tv"), values);
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 1) << "unlisted codes do not stop the run: " << r.output << r.errors;
  const std::string log = ReadRunLog(dir.path);
  EXPECT_TRUE(Contains(log, "Warning: 'exp.tm' holds the code '5', which has no meaning of its own, first at cell "
                            "(1,0,0)\n"))
      << log;
  EXPECT_TRUE(Contains(log, "the code '#', which has no meaning of its own, first at cell (0,3,3)\n")) << log;
  EXPECT_TRUE(Contains(log, "the code byte 0x01, which has no meaning of its own, first at cell (2,3,3)\n")) << log;
  EXPECT_FALSE(Contains(log, "'Z'")) << log;
  EXPECT_TRUE(Contains(r.errors, "airbox: warning: exp.tm: the code '5' has no meaning of its own")) << r.errors;
}

TEST(CommandLine, HelpAndVersionPrintAndEndWithoutARunLog) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    // The directory is empty, without even a pointer file, so the option has to be answered before
    // any input is looked for; a normal start here would end with 100.
    const RunResult r = RunWithArgs(dir.path, AIRBOX_BINARY, {option});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Contains(r.output, "airbox")) << r.output;
    EXPECT_TRUE(ListDir(dir.path).empty()) << "nothing is created";
  }
}

// "--help" counts only when it stands alone: with a second argument the pair is refused and the
// message names the first. "--versio" shows that shortened options are not completed.
TEST(CommandLine, AnyOtherArgumentIsRefusedWithTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x"}, {"exp.cfg"}, {"--help", "extra"}, {"--versio"}}) {
    SCOPED_TRACE(args[0]);
    TempDir dir;
    // With a complete experiment in place, an argument that was merely ignored would start a run
    // and leave a log.
    WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
    const RunResult r = RunWithArgs(dir.path, AIRBOX_BINARY, args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_TRUE(Contains(r.errors, "airbox: error: unknown argument '" + args[0] + "'\nusage: airbox")) << r.errors;
    EXPECT_EQ(ReadRunLog(dir.path), "") << "no RunLog";
  }
}

TEST(FailureReports, EveryFailureWritesOneErrorLine) {
  // A failure without a message of its own (the missing pointer file) and one
  // from deep in the start-up (a missing map) each write one error line.
  TempDir none;
  // An empty directory, so the pointer file is the first thing found missing.
  RunResult r = RunAirbox(none.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 100);
  EXPECT_TRUE(Contains(r.errors, "airbox: error: tolvar.mvs: cannot open the pointer file")) << r.errors;
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;

  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  // The rest of the experiment is intact, so the start-up gets as far as opening this map.
  std::remove(dir.File("exp.vym").c_str());
  r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.output, "File 'exp.vym' does not exist\nexit(1)\n")) << r.output;
  EXPECT_TRUE(Contains(r.errors, "airbox: error: exp.vym: the map cannot be opened")) << r.errors;
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
}

TEST(PostLoadSizes, HugeAxesGiveNoOverflowInTheDerivedSizes) {
  // No files are involved: the hook derives the sizes from the axes and ProcessorCount, so these
  // must be set before each call.
  ModelState m;
  m.ProcessorCount = 3;
  // INT_MAX + 2 already overflows an int, so the buffer size must be computed in a wider type. Per
  // processor it is 2147483656 doubles after rounding up, plus 8 for the extra cache line.
  m.NX = INT_MAX, m.NY = 1, m.NZ = 1;
  PostLoadHook(m);
  EXPECT_EQ(m.N, (long long)INT_MAX);
  // (INT_MAX + 2 doubles rounded up to whole cache lines, and one line more) for each of 3 processors
  EXPECT_EQ(m.lineBufferBytes, ((size_t)INT_MAX + 9) / 8 * 8 * 3 * 8 + 8 * 3 * 8);

  // The product is near 1e28, far above the 64-bit limit of about 9.2e18. The hook must then leave
  // N and fieldBytes at 0 instead of a wrapped number.
  m.NY = INT_MAX, m.NZ = INT_MAX;  // more cells than any grid may have
  PostLoadHook(m);
  EXPECT_EQ(m.N, 0);
  EXPECT_EQ(m.fieldBytes, 0u);
}

TEST(PostLoadSizes, TooManyCellsAreRefusedAtStartUp) {
  TempDir dir;
  WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1);
  // With NX=4 the product is about 1.8e19, too large for a signed 64-bit count. The message
  // therefore shows the three factors and not their product.
  std::string config = SetKey(ReadFile(dir.File("exp.cfg")), "NY", "2147483647");
  WriteFile(dir.File("exp.cfg"), SetKey(config, "NZ", "2147483647"));
  const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=1"});
  EXPECT_EQ(r.exitCode, kConfigRefused);
  EXPECT_TRUE(Contains(ReadRunLog(dir.path), "NX*NY*NZ = 4*2147483647*2147483647 cells is more than")) << r.output;
}

// A grid too small for more than one thread keeps the rate constants of one
// workspace only: the others, set up while the file was read, are released.
TEST(ThreadCount, WorkspacesNoThreadUsesKeepNoRateConstants) {
  // The child runs OpenMP loops: it must start afresh, not fork a process whose thread pool exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process whose exit code tells what happened: 3 when the
  // directory cannot be entered, 4 when a workspace is not as expected, 0 otherwise. The directory
  // is entered before StartUp, which is given no path. Workspace 0 must keep its rate constants
  // while the ones after it, up to the smaller of 4 and the processor count, must hold none; with
  // two processors that is workspace 1 alone.
  EXPECT_EXIT(
      {
        TempDir dir;
        WriteBoxExperiment(dir.path, kNX, kNY, kNZ, 1, 1, 2);
        std::string config = ReadFile(dir.File("exp.cfg"));
        config = SetKey(config, "NReact", "1");
        config = SetKey(config, "EA", "0");
        config = SetKey(config, "A", "0");
        config = SetKey(config, "Tn", "0");
        config = SetKey(config, "Reaction", "S0->S1");
        WriteFile(dir.File("exp.cfg"), config);
        if (chdir(dir.path.c_str()) != 0) std::exit(3);
        omp_set_num_threads(4);
        ModelState& m = *new ModelState();
        StartUp(m);
        if (omp_get_num_procs() < 2) std::exit(0);  // one processor: nothing to release
        bool ok = m.ProcessorCount == 1 && m.workspaces[0].rateConstant != nullptr;
        for (int w = 1; w < std::min(4, omp_get_num_procs()); ++w) ok = ok && m.workspaces[w].rateConstant == nullptr;
        std::exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
