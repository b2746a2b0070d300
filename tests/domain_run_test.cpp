// End-to-end: the domain of an experiment read by the real program — every
// map and value-file failure with its exact message and exit code, the
// descriptor bytes, and the limits a domain must respect.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct MapCase {
  const char* name;
  void (*spoil)(const TempDir&);  // turns the valid box experiment into the faulty one
  std::string stdoutText;         // expected standard output
  int exitStatus;
};

void RemoveFile(const TempDir& d, const char* name) { std::remove(d.File(name).c_str()); }

const MapCase kMapCases[] = {
    {"domain map missing", [](const TempDir& d) { RemoveFile(d, "exp.map"); },
     "File 'exp.map' does not exist\nexit(1)\n", 1},
    {"field map missing", [](const TempDir& d) { RemoveFile(d, "exp.vym"); },
     "File 'exp.vym' does not exist\nexit(1)\n", 1},
    {"short line in the first block",
     [](const TempDir& d) {
       std::string m = ReadFile(d.File("exp.map"));
       m.replace(0, 5, "11 11");  // a blank splits the first line into two short words
       WriteFile(d.File("exp.map"), m);
     },
     "Error in 'exp.map' line (z=0):(y=0)\nexit(1)\n", 1},
    {"map ends after its first block",
     [](const TempDir& d) {
       const std::string m = ReadFile(d.File("exp.km"));
       WriteFile(d.File("exp.km"), m.substr(0, 5 * 6));  // one block of 5 lines of 5 characters
     },
     "Error in 'exp.km' line (z=1):(y=0)\nexit(1)\n", 1},
    {"value file of a field map with letters missing", [](const TempDir& d) { RemoveFile(d, "exp.ev"); },
     "File 'exp.ev' does not exist\nexit(1)\n", 1},
    {"value file with too few numbers",
     [](const TempDir& d) {
       std::string m = ReadFile(d.File("exp.tm"));
       m[m.find('2')] = 'C';  // the highest letter C needs three values
       WriteFile(d.File("exp.tm"), m);
       WriteFile(d.File("exp.tv"), "20 21\n");
     },
     "Error in 'exp.tv' item 2\nexit(1)\n", 1},
};

TEST(DomainRun, EveryMapAndValueFileFailureEndsWithItsMessageAndCode1) {
  for (const MapCase& c : kMapCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBoxExperiment(dir.path, 5, 5, 5, 2, 1, 1);
    c.spoil(dir);
    const RunResult r = RunAirbox(dir.path);
    EXPECT_EQ(r.exitCode, c.exitStatus);
    EXPECT_EQ(r.output, c.stdoutText);
  }
}

TEST(DomainRun, MissingSubstanceValueFileWarnsAndTheRunGoesOn) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 5, 5, 5, 2, 1, 2);
  std::string cm = ReadFile(dir.File("exp.cm"));
  cm[cm.find('2')] = 'A';
  WriteFile(dir.File("exp.cm"), cm);
  WriteFile(dir.File("exp.c0"), "3.5\n");
  const RunResult r = RunAirbox(dir.path);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "Warning: file 'exp.c1' does not exist => Values = 0.0 by default\n");
}

TEST(DomainRun, DescriptorListsTheSavedGroupsInCp1251) {
  struct Case {
    const char* saveKeys;
    std::string text;
  };
  const std::string head = "[Descriptor]\n";
  const std::string tail = "[Coordinates]\n[Parallel]\n[Default]\n";
  const std::string e = "\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC \xE4\xE8\xF1\xF1\xE8\xEF\xE0\xF6\xE8\xE8=e 1\n";
  const std::string k = "\xDD\xED\xE5\xF0\xE3\xE8\xFF \xEF\xF3\xEB\xFC\xF1\xE0\xF6\xE8\xE9=k 1\n";
  const std::string nu = "\xD2\xF3\xF0\xE1\xF3\xEB\xE5\xED\xF2\xED\xE0\xFF \xE2\xFF\xE7\xEA\xEE\xF1\xF2\xFC=nu 1\n";
  const std::string p = "\xC4\xE0\xE2\xEB\xE5\xED\xE8\xE5=p 1\n";
  const std::string t =
      "\xD2\xE5\xEC\xEF\xE5\xF0\xE0\xF2\xF3\xF0\xE0 (\xE3\xF0\xE0\xE4\xF3\xF1\xFB \xD6\xE5\xEB\xFC\xF1\xE8\xFF)=t 1\n";
  const std::string v = "\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC=v 3\n";
  const Case cases[] = {
      {"", head + e + k + nu + p + t + v + tail},
      {"Savep=0\nSavev=0\n", head + e + k + nu + t + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saveKeys);
    TempDir dir;
    WriteBoxExperiment(dir.path, 5, 5, 5, 1, 1);
    std::string config = ReadFile(dir.File("exp.cfg"));
    config.replace(config.find("[Save]\n"), 7, std::string("[Save]\n") + c.saveKeys);
    WriteFile(dir.File("exp.cfg"), config);
    ASSERT_EQ(RunAirbox(dir.path).exitCode, 1);
    EXPECT_EQ(ReadFile(dir.File("exp.dsc")), c.text);
  }
}

TEST(DomainRun, GridWiderThanAMapLineIsRefusedAtConfiguration) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 5, 5, 5, 1, 1);
  WriteFile(dir.File("exp.cfg"), SetKey(ReadFile(dir.File("exp.cfg")), "NX", "513"));
  const RunResult r = RunAirbox(dir.path);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.output, "exit(-1)\n");
  EXPECT_NE(ReadRunLog(dir.path).find("NX = 513 is outside the range 1 to 512\n"), std::string::npos);
}

// A 512 x 512 x 6 box with 40 substances whose inner layers are a pattern of
// solid cells (every `period`-th cell of a row, shifted by one per row) among fluid.
void WritePatternedBox(const TempDir& dir, int period) {
  const int nx = 512, ny = 512, nz = 6;
  WriteFile(dir.File("exp.cfg"), ConfigText(nx, ny, nz, 40));
  auto pattern = [&](char solid) {
    std::string map;
    for (int b = 0; b < nz; ++b) {
      for (int l = 0; l < ny; ++l) {
        for (int x = 0; x < nx; ++x) map.push_back(b == 0 || b == nz - 1 || (x + l) % period == 0 ? solid : '0');
        map.push_back('\n');
      }
    }
    return map;
  };
  WriteFile(dir.File("exp.map"), pattern('1'));
  for (const char* f : {"em", "km", "num", "pm", "tm", "vxm", "vym", "vzm", "cm"})
    WriteFile(dir.File(std::string("exp.") + f), pattern('2'));
  WriteFile(dir.File("tolvar.mvs"), "exp.cfg 1 1\n");
}

TEST(DomainRun, DomainsBeyondTheIndexLimitsAreRefused) {
  struct Case {
    int period;
    const char* message;
  };
  const Case cases[] = {
      // Every third cell solid: each touches fluid on four sides, so
      // (NSubst + 8) * special cells exceeds the 9999999 references.
      {3, "Too many special cells: "},
      // Every second cell solid: 256 runs on one line, more than its count holds.
      {2, "Line (1,0) of 512 cells has 256 fluid runs, more than 255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    TempDir dir;
    WritePatternedBox(dir, c.period);
    const RunResult r = RunAirbox(dir.path, {"OMP_NUM_THREADS=2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

}  // namespace
