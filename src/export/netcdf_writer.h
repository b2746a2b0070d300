// The NetCDF file of an export (netCDF-4, CF conventions): dimensions
// time (unlimited), z, y, x; coordinate variables x, y, z of the node
// positions in metres with their cell bounds (x_bnds, y_bnds, z_bnds); the iteration number of every frame and its model time
// where known; the cell mask; one float variable per exported array. Special
// and solid interior cells are missing values (_FillValue), never their
// encoded references.
#pragma once

#include <cstdint>
#include <string>

#include "export/experiment.h"

// Missing value of every data variable, its _FillValue and missing_value: NaN,
// so that readers which ignore the attributes (ParaView by default) show holes.
constexpr float kMissingValue = __builtin_nanf("");

struct WriteRequest {
  int32_t firstFrame = 1;    // experiment frame numbers, inclusive; record 0 holds firstFrame
  int32_t lastFrame = 1;
  int compression = 0;       // deflate level, 0 none
  int progress = -1;         // progress bar on standard error: 1 always, 0 never, -1 for large inputs on a terminal
  std::string history;       // the command line, for the history attribute
};

// The frames any exported variable holds: [first, last] clipped to the
// requested range; false when none remains.
bool ExportedFrameRange(const Experiment& ex, int32_t requestedFirst, int32_t requestedLast, int32_t& first,
                        int32_t& last);

// A value that stands for no physical quantity: the sink marker, or a float
// that decodes as a special-value reference.
bool IsEncodedValue(float v);

// Writes the file at `path` (created anew). Fails with kExitOutput when the
// library refuses, kExitInput when a HistoryFile cannot be read.
void WriteNetcdf(const Experiment& ex, const WriteRequest& request, const std::string& path);
