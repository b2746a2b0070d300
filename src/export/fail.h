// Messages and exit codes of airbox-export. Every message is one line on
// standard error, prefixed with the program name. A failure removes the
// half-written output file (registered with SetPendingOutput) before it exits,
// so a failed export never leaves a file that looks complete.
#pragma once

#include <string>

constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitInput = 3;   // missing or inconsistent experiment files
constexpr int kExitOutput = 4;  // the NetCDF file could not be written

[[noreturn]] void ExportFail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ExportWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The file a failure must remove ("" for none).
void SetPendingOutput(const std::string& path);

// For the fuzz target of the HistoryFile reader: a hook ExportFail calls
// before it exits, which ends the input by throwing. Unset in the exporter.
typedef void (*ExportExitHook)(int code);
void SetExportExitHook(ExportExitHook hook);
