// What airbox-export knows about one experiment, rebuilt with the simulator's
// own code: the configuration, the grid (node coordinates of every axis and
// the class of every cell), the HistoryFiles present with the variables they
// hold, and the iteration number and model time of every frame.
//
//   OpenExperiment    configuration, grid, descriptor, HistoryFiles, counters
//   FrameIteration    iteration after which a frame was saved
//   FrameTimes        model time of frames, where it is known
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/model_state.h"
#include "export/options.h"

// What a cell is, for the mask and for the missing values.
enum CellClass : uint8_t {
  kCellSolid = 0,     // non-fluid, touching no fluid: no value of its own (missing)
  kCellFluid = 1,     // solved cell
  kCellBoundary = 2,  // non-fluid, touching fluid on one side: holds the boundary value
  kCellSpecial = 3,   // non-fluid, touching fluid on two or more sides: holds an encoded reference (missing)
};

// One HistoryFile: an 8-byte header and whole frames of `components` arrays.
struct HistorySource {
  std::string path;
  int components = 1;        // arrays per frame (3 for the velocity)
  int64_t frameBytes = 0;    // components*N*4
  int64_t framesOnDisk = 0;  // whole frames in the file
  int32_t countWord = 0;     // frame count of the header
  int32_t firstFrame = 1;    // experiment frame number of the file's first frame
};

// One NetCDF variable: one array of every frame of one source.
struct ExportVariable {
  std::string ncName;        // vx, t, NO2, ...
  std::string longName;      // English
  std::string description;   // the descriptor's cp1251 description, decoded to UTF-8 ("" none)
  std::string units;         // UDUNITS text ("1": dimensionless or the experiment's own unit)
  int substance = -1;        // substance index, -1 for a field
  std::string standardName;  // "" : none
  std::string selectName;    // name the field list of --fields matches ("v" for vx, vy, vz)
  int source = 0;            // index in Experiment::sources
  int component = 0;         // array within the frame
};

// Frees the arrays OpenExperiment gave the model state, then the record.
struct ReleaseExportModel {
  void operator()(ModelState* m) const;
};

struct Experiment {
  std::unique_ptr<ModelState, ReleaseExportModel> model;  // configuration and axis tables (coord, step)
  std::string configPath;             // as the simulator uses it, relative to the experiment folder
  std::string folder;                 // the experiment folder (working directory of the export)
  std::string outputPath;             // absolute
  std::vector<uint8_t> cellClass;     // CellClass of every cell, storage order
  long specialCount = 0;
  std::vector<HistorySource> sources;
  std::vector<ExportVariable> variables;
  uint32_t saveInterval = 0;
  std::string saveIntervalOrigin;              // the file (or option) it came from
  std::map<uint32_t, double> checkpointTimes;  // iteration -> ModelTime, from the checkpoints present
  std::map<uint32_t, double> monitorTimes;     // iteration -> ModelTime, from the monitor file
};

// Reads everything above; changes the working directory to the experiment
// folder (the simulator's file names are relative to it). Ends the process
// with a message on any inconsistency.
Experiment OpenExperiment(const ExportOptions& options);

inline uint32_t FrameIteration(const Experiment& ex, int32_t frame) {
  return (uint32_t)frame * ex.saveInterval;
}

// Model time of each iteration in `iterations` (ascending); `known` tells which
// were found. The monitor's times (the run's own ModelTime at every frame)
// come first, then checkpoint times as written; otherwise, when the step is not
// controlled (CheckTau 0), the time loop's sum of TAU with its schedule and
// fast sub-steps is replayed.
void FrameTimes(const Experiment& ex, const std::vector<uint32_t>& iterations, std::vector<double>& times,
                std::vector<uint8_t>& known);

// Keeps the variables named in `names` (a quantity such as "v" or "NO2", or
// one variable such as "vx"), in the order they are held; fails on an
// unknown name. An empty list keeps everything.
void SelectVariables(Experiment& ex, const std::vector<std::string>& names);

// Pieces used by the above, open for tests.
void ReadDescriptor(Experiment& ex, const std::string& path);
// Iteration -> model time of every line of the monitor file at `path` (none when it is missing).
void ReadMonitorTimes(Experiment& ex, const std::string& path);
// The units given with --units NAME=UNIT; fails on a name that is no saved substance.
void ApplySubstanceUnits(Experiment& ex, const std::vector<std::pair<std::string, std::string>>& units);
void ScanHistoryFiles(Experiment& ex);
