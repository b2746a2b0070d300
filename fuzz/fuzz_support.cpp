/*
 * Stores input bytes as files in a per-process folder and turns a program end into an InputEnded
 * exception for the caller to catch. The first InstallEndHooks records the open descriptors;
 * CloseStrayFiles closes those outside that record, so the hooks must be installed first.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <cstdio>
#include <cstdlib>

#ifdef AIRBOX_FUZZ_EXPORT
#include "export/fail.h"
#endif
#include "model/support.h"

namespace {

std::set<int> g_openAtStart;

std::set<int> OpenDescriptors() {
  std::set<int> open;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return open;
}

[[noreturn]] void ThrowEnd(int code) { throw InputEnded{code}; }

}  // namespace

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char name[] = "/tmp/airbox-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  // Empty input skips fwrite and leaves an empty file.
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

void CloseStrayFiles() {
  // Descriptors 0 to 2, the standard streams, stay open whatever the record holds.
  for (int fd : OpenDescriptors())
    if (fd > 2 && !g_openAtStart.count(fd)) close(fd);
}

void EnterCanyonCopy() {
  const std::string from = AIRBOX_EXAMPLES "/street_canyon";
  if (DIR* d = opendir(from.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(from + "/" + e->d_name, std::ios::binary);
      std::ofstream out(ScratchFolder() + "/" + e->d_name, std::ios::binary);
      out << in.rdbuf();
    }
    closedir(d);
  }
  // Relative file names now resolve inside the copy.
  if (chdir(ScratchFolder().c_str()) != 0) std::abort();
}

void InstallEndHooks() {
  static bool first = true;
  // Taken once: a later snapshot would include files left open by ended inputs, and they would
  // never be closed.
  if (first) {
    g_openAtStart = OpenDescriptors();
    first = false;
  }
  SetTerminateHook(ThrowEnd);
#ifdef AIRBOX_FUZZ_EXPORT
  SetExportExitHook(ThrowEnd);
#endif
  SetRunLog(nullptr);
}
