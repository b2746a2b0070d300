/*
 * Formats printf-style messages onto standard error; a fatal one also consults two file-wide
 * settings, the pending output path and the exit hook, before ending the process.
 */
#include "export/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The output being written; removed when the export fails half-way.
std::string g_pendingOutput;
ExportExitHook g_exitHook = nullptr;

void PrintLine(const char* prefix, const char* format, va_list args) {
  std::fprintf(stderr, "airbox-export: %s", prefix);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void SetPendingOutput(const std::string& path) { g_pendingOutput = path; }
void SetExportExitHook(ExportExitHook hook) { g_exitHook = hook; }

void ExportFail(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("", format, args);
  va_end(args);
  // The result is ignored, since a failure can come before the file is created.
  if (!g_pendingOutput.empty()) std::remove(g_pendingOutput.c_str());
  // Runs after the removal because a throwing hook never comes back here; if it returns, exit
  // still follows.
  if (g_exitHook != nullptr) g_exitHook(code);
  std::exit(code);
}

// Leaves the pending output registered and in place.
void ExportWarn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintLine("warning: ", format, args);
  va_end(args);
}
