// Process-wide helpers of a run: the end of every failed run (Terminate), the
// checked allocation of every model array (CheckedAlloc), file-name derivation
// (ReplaceExtension), the RunLog writer (LogLine), the one-line reports on
// standard error (ReportError, ReportWarning) and a steady clock (SteadySeconds).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Exit codes of the failures the run guards against itself (the others are
// written where they arise): non-finite values, a solver that did not
// converge within its limit, a file that could not be written or read
// completely, a checkpoint that cannot be continued.
constexpr int kExitNonFinite = 2;
constexpr int kExitSolverLimit = 4;
constexpr int kExitFileIncomplete = 5;
constexpr int kExitBadCheckpoint = -30;

// Prints "exit(%i)\n" with the code on standard output and ends the process
// with that code; handlers registered with atexit still run.
[[noreturn]] void Terminate(int code);

// For programs that run the readers in-process over many inputs (the fuzz
// targets): a hook Terminate calls first, which ends the input by throwing.
// Unset (the default) in the simulator.
typedef void (*TerminateHook)(int code);
void SetTerminateHook(TerminateHook hook);

// A new zero-filled block of `bytes` bytes. When memory is exhausted for a non-zero size:
// "There is not enough memory for malloc\n" on standard output and Terminate(10).
// A request of size 0 is passed through unchecked (may return nullptr).
void* CheckedAlloc(size_t bytes);

// Typed convenience over CheckedAlloc: `count` zero-filled elements.
template <typename T>
T* CheckedArray(size_t count) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "use CheckedAlignedArray");
  return static_cast<T*>(CheckedAlloc(count * sizeof(T)));
}

// CheckedAlloc for blocks that start on an `alignment` boundary (a power of
// two); released with std::free like the others.
void* CheckedAlignedAlloc(size_t bytes, size_t alignment);

// `count` zero-filled elements of a type aligned beyond malloc's guarantee.
template <typename T>
T* CheckedAlignedArray(size_t count) {
  return static_cast<T*>(CheckedAlignedAlloc(count * sizeof(T), alignof(T)));
}

// Seconds on a steady clock (for intervals only: its origin is arbitrary).
double SteadySeconds();

// The path with the text from its last '.' replaced by `extension`, or with
// the extension appended when the path has no '.'.
std::string ReplaceExtension(const std::string& path, const char* extension);

// The RunLog of the run (set once at start-up). LogLine formats one message and
// writes it with a single write, then flushes, so that lines written by several
// threads never interleave and nothing is lost when the run is killed.
void SetRunLog(FILE* log);
FILE* RunLog();
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Closes the RunLog (idempotent).
void CloseRunLog();
// The end of a failed run that is reported in the RunLog: the message, the
// RunLog closed, then Terminate(code).
[[noreturn]] void LogAndTerminate(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One line on standard error in the compiler style, beside the messages the
// RunLog and standard output keep:
//   "airbox: error: FILE:LINE: TEXT\n"   (LINE <= 0: "FILE: TEXT", FILE "" : "TEXT")
// A trailing newline of TEXT is dropped. After ReportError, Terminate adds no
// line of its own; a failure that reported nothing gets one from Terminate.
void ReportError(const std::string& file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ReportWarning(const std::string& file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
// True once ReportError has written a line (the generic line of Terminate is then left out).
bool ErrorReported();
