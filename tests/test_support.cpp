#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/airbox-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path = buf.data();
}

TempDir::~TempDir() {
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

RunResult RunIn(const std::string& dir, const std::string& binary, const std::vector<std::string>& env) {
  int pipefd[2];
  if (pipe(pipefd) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    dup2(pipefd[1], 1);
    close(pipefd[1]);
    FILE* devnull = std::fopen("/dev/null", "r");
    if (devnull) dup2(fileno(devnull), 0);
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    execl(binary.c_str(), binary.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(pipefd[1]);
  RunResult r{-1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.output.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

RunResult RunAirbox(const std::string& dir, const std::vector<std::string>& env) {
  return RunIn(dir, AIRBOX_BINARY, env);
}

std::string ReadRunLog(const std::string& dir) {
  for (const std::string& name : ListDir(dir)) {
    if (name.rfind("tolvar.", 0) == 0 && name != "tolvar.mvs") {
      bool digits = name.size() > 7;
      for (size_t i = 7; i < name.size(); ++i)
        if (!(std::isdigit((unsigned char)name[i]) || (i == 7 && name[i] == '-'))) digits = false;
      if (digits) return ReadFile(dir + "/" + name);
    }
  }
  return "";
}
