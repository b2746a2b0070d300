// End-to-end: the real program started in an experiment folder, its exit
// status, standard output and RunLog for a valid experiment and for each kind
// of start-up failure.
#include <gtest/gtest.h>

#include <ctime>

#include "test_support.h"

namespace {

struct StartCase {
  const char* name;
  std::string pointer;       // tolvar.mvs content; "<none>": no file
  std::string config;        // exp.cfg content ("" = no file)
  int exitStatus;            // process exit status (negative codes wrap: -1 -> 255)
  std::string stdoutText;    // expected standard output
  std::string runLog;        // expected RunLog
};

std::string Valid() { return ConfigText(5, 5, 5); }

std::vector<StartCase> Cases() {
  std::vector<StartCase> cases;
  cases.push_back({"missing pointer file", "<none>", "", 100, "exit(100)\n",
                   "Program started\nStdInput 'tolvar.mvs' not found\n"});
  cases.push_back({"pointer file without a word", "  \n\n", "", 100, "exit(100)\n",
                   "Program started\nStdInput 'tolvar.mvs' holds no configuration path\n"});
  cases.push_back({"configuration file missing", "nothere.cfg 5 1\n", "", 255, "exit(-1)\n",
                   "Program started\nError opening configuration file\n\n"});
  cases.push_back({"mandatory key missing", "exp.cfg 5 1\n", "[Area]\nNY=5\n", 255, "exit(-1)\n",
                   "Program started\n'NX' not defined in the section 'Area'\n\n"});
  {
    std::string c = Valid();
    // NReact > 0 before any NSubst line: the schema's hook ends the run with code 3.
    const size_t s = c.find("[Substances]");
    const size_t e = c.find("[Equations]");
    std::string subst = c.substr(s, e - s);
    c.erase(s, e - s);
    c = SetKey(c, "NReact", "1");
    c += subst;
    cases.push_back({"NReact before NSubst", "exp.cfg 5 1\n", c, 3, "exit(3)\n",
                     "Program started\nNSubst>0 must be defined before NReact>0\n"});
  }
  cases.push_back({"unknown section", "exp.cfg 5 1\n", "[Nowhere]\n", 255, "exit(-1)\n",
                   "Program started\nUnknown section identifier 'Nowhere' in line 1\n\n"});
  return cases;
}

TEST(StartUp, EachFailureEndsWithItsExitCodeStandardOutputAndRunLog) {
  for (const StartCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.pointer != "<none>") WriteFile(dir.File("tolvar.mvs"), c.pointer);
    if (!c.config.empty()) WriteFile(dir.File("exp.cfg"), c.config);
    const RunResult r = RunAirbox(dir.path);
    EXPECT_EQ(r.exitCode, c.exitStatus);
    EXPECT_EQ(r.output, c.stdoutText);
    EXPECT_EQ(ReadRunLog(dir.path), c.runLog);
  }
}

TEST(StartUp, RunLogIsNamedAfterTheStartTime) {
  TempDir dir;
  const long before = (long)std::time(nullptr);
  RunAirbox(dir.path);
  const long after = (long)std::time(nullptr);
  bool found = false;
  for (long t = before; t <= after; ++t) found = found || FileExists(dir.File("tolvar." + std::to_string(t)));
  EXPECT_TRUE(found);
}

TEST(StartUp, UncreatableRunLogIsReportedOnStandardOutput) {
  TempDir dir;
  // A name taken by an earlier run is skipped, not overwritten; no RunLog can
  // be created at all in a working folder that has been removed.
  WriteFile(dir.File("gone.sh"), "#!/bin/sh\nmkdir gone && cd gone && rmdir ../gone && exec " AIRBOX_BINARY "\n");
  ASSERT_EQ(std::system(("chmod +x '" + dir.File("gone.sh") + "'").c_str()), 0);
  const RunResult r = RunIn(dir.path, dir.File("gone.sh"));
  EXPECT_EQ(r.exitCode, 100);
  EXPECT_NE(r.output.find("StdOutput 'tolvar."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("' creation error\nexit(100)\n"), std::string::npos);
}

TEST(StartUp, ExhaustedMemoryEndsWithCode10) {
  TempDir dir;
  WriteFile(dir.File("exp.cfg"), ConfigText(512, 512, 100));
  WriteFile(dir.File("tolvar.mvs"), "exp.cfg 1 1\n");
  // Address space limited so that the model state cannot be allocated.
  WriteFile(dir.File("limited.sh"), "#!/bin/sh\nulimit -v 1500000\nexec " AIRBOX_BINARY "\n");
  ASSERT_EQ(std::system(("chmod +x '" + dir.File("limited.sh") + "'").c_str()), 0);
  const RunResult r = RunIn(dir.path, dir.File("limited.sh"), {"OMP_NUM_THREADS=2"});
  EXPECT_EQ(r.exitCode, 10);
  EXPECT_EQ(r.output, "There is not enough memory for malloc\nexit(10)\n");
}

TEST(StartUp, ValidExperimentRunsToItsNormalEnd) {
  TempDir dir;
  WriteBoxExperiment(dir.path, 5, 5, 5, 2, 1);
  const RunResult r = RunAirbox(dir.path);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "");
  const std::string log = ReadRunLog(dir.path);
  EXPECT_EQ(log.rfind("Program started\n", 0), 0u) << log;
  EXPECT_NE(log.find("Elapsed time = "), std::string::npos) << log;
}

}  // namespace
