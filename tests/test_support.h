// Helpers shared by the tests: temporary experiment folders, files, and runs
// of the real airbox binary.
#pragma once

#include <string>
#include <vector>

// A fresh empty folder under the system's temporary directory, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return path + "/" + name; }
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // whole file as bytes; "" if missing
bool FileExists(const std::string& path);
long FileSize(const std::string& path);          // -1 if missing
std::vector<std::string> ListDir(const std::string& dir);

struct RunResult {
  int exitCode;        // the process exit status (0..255), or -1 if it died by a signal
  std::string output;  // standard output
  std::string errors;  // standard error
};

// The thread count of every run of a binary whose `env` names none: the suite
// runs many programs at once, each declared to ctest as one processor
// (tests/CMakeLists.txt), so that a run never waits for cores it did not ask for.
constexpr const char* kDefaultThreads = "OMP_NUM_THREADS=1";
// Waiting threads sleep instead of spinning, unless `env` says otherwise: a
// run with more threads than free cores (16 threads on a 2-core machine, or
// beside other tests) then loses little time at its barriers. The results do
// not depend on it.
constexpr const char* kWaitPolicy = "OMP_WAIT_POLICY=passive";

// Runs `binary` without arguments in `dir` with the given extra environment
// (e.g. "OMP_NUM_THREADS=2"; kDefaultThreads unless it sets OMP_NUM_THREADS,
// kWaitPolicy unless it sets OMP_WAIT_POLICY), standard input from /dev/null.
RunResult RunIn(const std::string& dir, const std::string& binary, const std::vector<std::string>& env = {});
// Runs the real airbox binary in `dir`.
RunResult RunAirbox(const std::string& dir, const std::vector<std::string>& env = {});
// Runs `binary` with arguments in `dir` (standard input from /dev/null).
RunResult RunWithArgs(const std::string& dir, const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {});

// The contents of the newest RunLog ("tolvar.<seconds>", or "tolvar.<seconds>.<n>" for a later run
// started in the same second) in dir; "" when there is none.
std::string ReadRunLog(const std::string& dir);

// A small valid experiment: a closed box of NX x NY x NZ cells whose outer
// shell is non-fluid. `ConfigText` gives the configuration file text with the
// given sizes (keys may be edited by the caller before writing);
// `WriteBoxMaps` writes exp.map and the eight field maps (shell '2' for
// scalars, '9' for velocities) and, for nsubst > 0, exp.cm.
std::string ConfigText(int nx, int ny, int nz, int nsubst = 0);
void WriteBoxMaps(const std::string& dir, int nx, int ny, int nz, int nsubst = 0);
// Writes exp.cfg, the maps and tolvar.mvs ("exp.cfg <iterations> <interval>").
void WriteBoxExperiment(const std::string& dir, int nx, int ny, int nz, int iterations, int interval,
                        int nsubst = 0);
// Turns the bottom layer (z = 0) of a box experiment's temperature map into a
// heated floor: its '2' cells become 'A' with the value `celsius`.
void HeatFloor(const std::string& dir, int nx, int ny, int nz, const std::string& celsius);
// Replaces the first line starting with "key=" in a configuration text by "key=value".
std::string SetKey(const std::string& config, const std::string& key, const std::string& value);

// x with A x = b: dense Gaussian elimination with partial pivoting, the
// reference the solver tests compare against (A is a list of rows).
std::vector<double> DenseSolve(std::vector<std::vector<double>> A, std::vector<double> b);

// A small experiment with some motion: a box of nx x ny x nz cells (24 x 16 x
// 16 unless given) with a floor at 30 degrees and one substance
// (WriteBoxExperiment and HeatFloor).
void WriteWarmBox(const std::string& dir, int total, int interval, int nx = 24, int ny = 16, int nz = 16);

// Starts the real airbox binary in `dir` (standard output to /dev/null, the
// environment as for RunIn) and returns its process id without waiting.
int StartAirbox(const std::string& dir, const std::vector<std::string>& env = {});
