/*
 * Sets up small airbox experiments on disk, runs the binary on them as a child process and reads
 * back what it leaves. A test typically writes a configuration and text maps into a temporary
 * folder, may edit them through SetKey or HeatFloor, then starts the program there and inspects
 * its output and files. The layout of the maps is shared knowledge between BoxMap, which writes
 * them, and HeatFloor, which finds the floor by byte position. Child runs take their thread
 * settings from one helper, so blocking and background runs get the same defaults. A dense linear
 * solver stands apart from this as a numerical reference.
 */
#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, otherwise the folder would be created directly under the
  // root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/airbox-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy of the name.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path = buf.data();
}

TempDir::~TempDir() {
  // The variable's mere presence keeps the folder, whatever its value.
  if (std::getenv("AIRBOX_KEEP_TEST_DIRS")) return;
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file and an empty one look the same here; FileSize tells them apart with -1 and 0.
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return (long)st.st_size;
}

// Names come in readdir's order, which is not sorted, and a folder that cannot be opened gives an
// empty list.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

namespace {

// Matches at position 0 only; callers include the '=' in the prefix so that a longer variable name
// does not count as a match.
bool Sets(const std::vector<std::string>& env, const std::string& prefix) {
  for (const std::string& e : env)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

// The environment of a child run: `env`, plus kDefaultThreads and kWaitPolicy
// where `env` does not set them itself.
std::vector<std::string> WithThreadCount(const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  // Only `env` is searched, not the test process's own environment, so a thread count exported in
  // the shell is overridden by the default.
  if (!Sets(env, "OMP_NUM_THREADS=")) all.push_back(kDefaultThreads);
  if (!Sets(env, "OMP_WAIT_POLICY=")) all.push_back(kWaitPolicy);
  return all;
}

}  // namespace

RunResult RunWithArgs(const std::string& dir, const std::string& binary, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  const std::vector<std::string> childEnv = WithThreadCount(env);
  int pipefd[2];
  if (pipe(pipefd) != 0) std::abort();
  // Standard error goes to a file of its own, so that neither pipe can fill up unread.
  char errorsName[] = "/tmp/airbox-stderr-XXXXXX";
  const int errorsFd = mkstemp(errorsName);
  if (errorsFd < 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    dup2(pipefd[1], 1);
    close(pipefd[1]);
    dup2(errorsFd, 2);
    close(errorsFd);
    FILE* devnull = std::fopen("/dev/null", "r");
    if (devnull) dup2(fileno(devnull), 0);
    // The folder changes before execv, so a relative `binary` is resolved against `dir`. A failure
    // here or in execv reaches the caller as exit code 127.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // putenv keeps the pointer it is given, hence the copies, which must live until execv.
    for (const std::string& e : childEnv) putenv(strdup(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed a second time.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(pipefd[1]);
  close(errorsFd);
  RunResult r{-1, "", ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit, and
  // both processes would hang.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.errors = ReadFile(errorsName);
  unlink(errorsName);
  return r;
}

RunResult RunIn(const std::string& dir, const std::string& binary, const std::vector<std::string>& env) {
  return RunWithArgs(dir, binary, {}, env);
}

RunResult RunAirbox(const std::string& dir, const std::vector<std::string>& env) {
  return RunIn(dir, AIRBOX_BINARY, env);
}

std::string ReadRunLog(const std::string& dir) {
  // The newest RunLog: the largest start time among the names "tolvar.<seconds>",
  // and of one second the largest suffix "tolvar.<seconds>.<n>" (runs started within it).
  std::string newest;
  // Times and suffixes are compared as numbers, since as text "9" would beat "10". No suffix
  // counts as 0, so tolvar.100 < tolvar.100.9 < tolvar.100.10 < tolvar.101.
  long long newestTime = 0, newestSuffix = -1;
  for (const std::string& name : ListDir(dir)) {
    if (name.rfind("tolvar.", 0) != 0 || name == "tolvar.mvs" || name.size() <= 7) continue;
    const size_t dot = name.find('.', 7);
    const std::string time = name.substr(7, dot == std::string::npos ? std::string::npos : dot - 7);
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot + 1);
    // A name with a second dot but nothing after it, such as "tolvar.12.", is rejected.
    bool digits = !time.empty() && (dot == std::string::npos || !suffix.empty());
    for (size_t i = 0; i < time.size(); ++i)
      if (!(std::isdigit((unsigned char)time[i]) || (i == 0 && time[i] == '-'))) digits = false;
    for (char c : suffix)
      if (!std::isdigit((unsigned char)c)) digits = false;
    if (!digits) continue;
    const long long t = std::atoll(time.c_str());
    const long long n = suffix.empty() ? 0 : std::atoll(suffix.c_str());
    if (newest.empty() || t > newestTime || (t == newestTime && n > newestSuffix)) {
      newest = name;
      newestTime = t;
      newestSuffix = n;
    }
  }
  return newest.empty() ? "" : ReadFile(dir + "/" + newest);
}

std::string ConfigText(int nx, int ny, int nz, int nsubst) {
  std::ostringstream c;
  c << "[Area]\nNX=" << nx << "\nNY=" << ny << "\nNZ=" << nz
    << "\nHXmin=1\nHXmax=1\nHYmin=1\nHYmax=1\nHZmin=1\nHZmax=1\nTAU=0.1\n\n";
  c << "[Substances]\nNSubst=" << nsubst << "\nNames=";
  for (int s = 0; s < nsubst; ++s) c << (s ? " " : "") << "S" << s;
  c << "\nUw=";
  for (int s = 0; s < nsubst; ++s) c << (s ? " " : "") << "0";
  c << "\nZeroC=";
  for (int s = 0; s < nsubst; ++s) c << (s ? " " : "") << "1";
  c << "\n\n[Equations]\nNReact=0\nEA=\nA=\nTn=\nReaction=\nUseGear=1\n\n";
  c << "[Accuracy]\nCheckTau=0\nDecreaseOnly=0\nPeriod=1\nEps=0.01\nEpsP=0.5\n\n";
  c << "[Save]\nSaveDn=";
  for (int s = 0; s < nsubst; ++s) c << (s ? " " : "") << "1";
  c << "\n\n[Parameters]\nAlpha=0\nZeroT=20\nT0=20\nD=1.5e-5\nBT=0.0034\nRO=1.2\n\n";
  c << "[Coordinates]\nDate=2026-12-18\nGMTHour=12\nAltitude=0\nLongitude=0\nAngle=0\n\n";
  c << "[Parallel]\nUseSHMEM=0\n";
  return c.str();
}

namespace {

// Layers are written from the top down and rows from the highest y, so the first character is cell
// (0, ny-1, nz-1) and the floor z = 0 is the last block. A blank line ends each layer.
std::string BoxMap(int nx, int ny, int nz, char inner, char shell) {
  std::string text;
  for (int b = 0; b < nz; ++b) {
    const int z = nz - 1 - b;
    for (int l = 0; l < ny; ++l) {
      const int y = ny - 1 - l;
      for (int x = 0; x < nx; ++x) {
        const bool edge = x == 0 || y == 0 || z == 0 || x == nx - 1 || y == ny - 1 || z == nz - 1;
        text.push_back(edge ? shell : inner);
      }
      text.push_back('\n');
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace

void WriteBoxMaps(const std::string& dir, int nx, int ny, int nz, int nsubst) {
  WriteFile(dir + "/exp.map", BoxMap(nx, ny, nz, '0', '1'));
  // This also writes exp.em with '0' inside; the later write replaces it, so their order matters.
  for (const char* f : {"e", "k", "nu", "p", "t"}) WriteFile(dir + "/exp." + f + "m", BoxMap(nx, ny, nz, '0', '2'));
  for (const char* f : {"vx", "vy", "vz"}) WriteFile(dir + "/exp." + f + "m", BoxMap(nx, ny, nz, '0', '9'));
  // e starts near what k = 0.033 implies for a metre cell.
  WriteFile(dir + "/exp.em", BoxMap(nx, ny, nz, 'A', '2'));
  WriteFile(dir + "/exp.ev", "0.001\n");
  if (nsubst > 0) WriteFile(dir + "/exp.cm", BoxMap(nx, ny, nz, '0', '2'));
}

void WriteBoxExperiment(const std::string& dir, int nx, int ny, int nz, int iterations, int interval, int nsubst) {
  WriteFile(dir + "/exp.cfg", ConfigText(nx, ny, nz, nsubst));
  WriteBoxMaps(dir, nx, ny, nz, nsubst);
  WriteFile(dir + "/tolvar.mvs", "exp.cfg " + std::to_string(iterations) + " " + std::to_string(interval) + "\n");
}

// Needs the sizes the maps were written with, and must follow WriteBoxMaps, which would overwrite
// exp.tm. For 8 x 6 x 6 a block is 9*6+1 = 55 bytes, so the floor occupies bytes 275 to 329.
void HeatFloor(const std::string& dir, int nx, int ny, int nz, const std::string& celsius) {
  std::string tm = ReadFile(dir + "/exp.tm");
  const size_t block = (size_t)(nx + 1) * ny + 1;  // NY lines of NX characters and a blank line
  for (size_t i = (size_t)(nz - 1) * block; i < (size_t)nz * block && i < tm.size(); ++i)
    if (tm[i] == '2') tm[i] = 'A';
  WriteFile(dir + "/exp.tm", tm);
  WriteFile(dir + "/exp.tv", celsius + "\n");
}

std::string SetKey(const std::string& config, const std::string& key, const std::string& value) {
  // The leading newline ties the key to a line start: without it, "A=" would match inside "EA=".
  // An absent key leaves the text unchanged. `value` may itself contain newlines, which adds
  // further lines after the key.
  const std::string pattern = "\n" + key + "=";
  size_t at = config.find(pattern);
  if (at == std::string::npos) return config;
  // Starts one past the match to skip the pattern's own newline and find the one ending the line.
  const size_t end = config.find('\n', at + 1);
  return config.substr(0, at) + pattern + value + config.substr(end);
}

int StartAirbox(const std::string& dir, const std::vector<std::string>& env) {
  const std::vector<std::string> childEnv = WithThreadCount(env);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened for reading and writing because one descriptor serves as both input and output;
    // standard error stays the caller's.
    FILE* devnull = std::fopen("/dev/null", "r+");
    if (devnull) {
      dup2(fileno(devnull), 0);
      dup2(fileno(devnull), 1);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const std::string& e : childEnv) putenv(strdup(e.c_str()));
    execl(AIRBOX_BINARY, AIRBOX_BINARY, (char*)nullptr);
    _exit(127);
  }
  return (int)pid;
}

// Both arguments are by-value copies, overwritten during elimination. A must be square and
// non-singular. With A = {{0,2},{1,1}} and b = {4,3}, the rows swap because the first pivot is 0,
// then x[1] = 4/2 = 2 and x[0] = (3-2)/1 = 1.
std::vector<double> DenseSolve(std::vector<std::vector<double>> A, std::vector<double> b) {
  const int n = (int)b.size();
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
    // b is swapped along with the rows, so each right-hand side stays with its equation.
    std::swap(A[c], A[p]);
    std::swap(b[c], b[p]);
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r][c] / A[c][c];
      for (int k = c; k < n; ++k) A[r][k] -= f * A[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  // Runs from the last row up, as each unknown needs those after it.
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= A[r][k] * x[k];
    x[r] = s / A[r][r];
  }
  return x;
}

void WriteWarmBox(const std::string& dir, int total, int interval, int nx, int ny, int nz) {
  // The box comes first because HeatFloor edits the exp.tm written here. Note the argument order:
  // sizes precede the iteration counts here, unlike in this function's own signature.
  WriteBoxExperiment(dir, nx, ny, nz, total, interval, 1);
  HeatFloor(dir, nx, ny, nz, "30");
}
