/*
 * Keeps the state that failure handling shares: the log file, a flag saying that an error line is
 * already out, and an optional hook. Failed allocations and LogAndTerminate both end in Terminate,
 * which adds a generic error line only while the flag is unset, so the specific message stays the
 * one shown. Log lines are dropped until SetRunLog has supplied a file.
 */
#include "model/support.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
FILE* g_runLog = nullptr;
bool g_errorReported = false;
TerminateHook g_terminateHook = nullptr;

void ReportV(const char* kind, const std::string& file, int line, const char* format, va_list args) {
  char text[1024];
  // Text beyond 1023 characters is cut here, whereas LogLineV keeps long messages whole.
  std::vsnprintf(text, sizeof text, format, args);
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
  std::string out = std::string("airbox: ") + kind + ": ";
  if (!file.empty()) {
    out += file;
    if (line > 0) out += ":" + std::to_string(line);
    out += ": ";
  }
  out += text;
  out += "\n";
  // Standard output is flushed first so that its buffered text comes out ahead of the error line
  // when both streams share a destination.
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void ReportError(const std::string& file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportV("error", file, line, format, args);
  va_end(args);
  g_errorReported = true;
}

void ReportWarning(const std::string& file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportV("warning", file, line, format, args);
  va_end(args);
}

bool ErrorReported() { return g_errorReported; }

void SetTerminateHook(TerminateHook hook) { g_terminateHook = hook; }

void Terminate(int code) {
  if (g_terminateHook != nullptr) {
    // Cleared before the call because a hook that throws never comes back here, and the next input
    // must start with no error reported.
    g_errorReported = false;
    g_terminateHook(code);
  }
  if (!g_errorReported) ReportError("", 0, "the run ended with exit code %i", code);
  std::printf("exit(%i)\n", code);
  std::fflush(stdout);
  std::exit(code);
}

void* CheckedAlloc(size_t bytes) {
  if (bytes == 0) return std::malloc(0);
  // Zero-filled, so that no part of the model state ever starts from garbage.
  void* p = std::calloc(1, bytes);
  if (p == nullptr) {
    std::printf("There is not enough memory for malloc\n");
    ReportError("", 0, "out of memory: a block of %zu bytes could not be allocated", bytes);
    Terminate(10);
  }
  return p;
}

void* CheckedAlignedAlloc(size_t bytes, size_t alignment) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  // 100 bytes at alignment 64 round up to 128; a size of 0 stays 0 and gives nullptr without an
  // error.
  void* p = rounded > 0 ? std::aligned_alloc(alignment, rounded) : nullptr;
  if (p == nullptr && rounded > 0) {
    std::printf("There is not enough memory for malloc\n");
    ReportError("", 0, "out of memory: a block of %zu bytes could not be allocated", bytes);
    Terminate(10);
  }
  if (p != nullptr) std::memset(p, 0, rounded);
  return p;
}

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ReplaceExtension(const std::string& path, const char* extension) {
  // Only the last dot counts: "a.b.cfg" with ".sav" gives "a.b.sav", and with "." gives "a.b.".
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return path + extension;
  return path.substr(0, dot) + extension;
}

void SetRunLog(FILE* log) { g_runLog = log; }
FILE* RunLog() { return g_runLog; }

namespace {

void LogLineV(const char* format, va_list args) {
  if (g_runLog == nullptr) return;
  char small[512];
  // The first vsnprintf uses up args, so formatting a long message again needs its own copy.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  // n leaves out the terminating zero: 511 characters still fit, 512 take the heap buffer of 513.
  if ((size_t)n < sizeof small) {
    std::fwrite(small, 1, (size_t)n, g_runLog);
  } else {
    std::vector<char> big((size_t)n + 1);
    std::vsnprintf(big.data(), big.size(), format, copy);
    std::fwrite(big.data(), 1, (size_t)n, g_runLog);
  }
  va_end(copy);
  std::fflush(g_runLog);
}

}  // namespace

void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineV(format, args);
  va_end(args);
}

void LogAndTerminate(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  LogLineV(format, args);
  va_end(args);
  // If an error line is already out, this message goes to the log alone.
  if (!g_errorReported) {
    ReportV("error", "", 0, format, copy);
    g_errorReported = true;
  }
  va_end(copy);
  CloseRunLog();
  Terminate(code);
}

void CloseRunLog() {
  if (g_runLog != nullptr) {
    std::fclose(g_runLog);
    // With the pointer cleared, a second close does nothing and later log lines are dropped
    // instead of reaching a closed file.
    g_runLog = nullptr;
  }
}
