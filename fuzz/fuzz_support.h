// Shared pieces of the fuzz targets: a scratch folder for the files a reader
// opens, and the hooks that turn the program's ends (Terminate, ExportFail)
// into an exception, so that one input ends and the next one runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct InputEnded {
  int code;
};

// A folder of its own under /tmp (made once per process).
const std::string& ScratchFolder();
// Writes `size` bytes to the file `name` in the scratch folder; returns its path.
std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size);
// Installs the hooks that throw InputEnded and silences the RunLog.
void InstallEndHooks();
// Closes the files opened since the first InstallEndHooks (a reader that was
// ended by the hook leaves its file open).
void CloseStrayFiles();
// Copies the shipped street canyon example into the scratch folder and enters it.
void EnterCanyonCopy();
