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
};

// Runs `binary` without arguments in `dir` with the given extra environment
// (e.g. "OMP_NUM_THREADS=1"), standard input from /dev/null.
RunResult RunIn(const std::string& dir, const std::string& binary, const std::vector<std::string>& env = {});
// Runs the real airbox binary in `dir`.
RunResult RunAirbox(const std::string& dir, const std::vector<std::string>& env = {});

// The contents of the single RunLog ("tolvar.<seconds>") in dir; "" when there is none.
std::string ReadRunLog(const std::string& dir);
