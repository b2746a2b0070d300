// The command line of airbox-export:
//   airbox-export [options] EXPERIMENT
// EXPERIMENT is an experiment folder (its pointer file names the
// configuration) or a configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Frames are numbered from 1 since the experiment began (frame f is saved
// after iteration f*SaveInterval).
constexpr int32_t kLastFrame = INT32_MAX;

struct ExportOptions {
  std::string experiment;           // folder or configuration file, as given
  std::string output;               // "" : the configuration path with the extension ".nc"
  std::vector<std::string> fields;  // empty: everything saved
  int32_t firstFrame = 1;           // inclusive
  int32_t lastFrame = kLastFrame;   // inclusive
  int compression = 0;              // deflate level 0 (none) to 9
  uint32_t saveInterval = 0;        // 0: from the checkpoint or the pointer file
  int progress = -1;                // -1: when standard error is a terminal and the input is large
  std::vector<std::pair<std::string, std::string>> units;  // --units NAME=UNIT of substances
};

// Parses argv; prints the usage and exits 0 for --help, fails with
// kExitUsage on a bad command line.
ExportOptions ParseOptions(int argc, char** argv);
