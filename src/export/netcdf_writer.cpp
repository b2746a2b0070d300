#include "export/netcdf_writer.h"

#include <fcntl.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "export/fail.h"
#include "export/progress_bar.h"

namespace {

// Target size of one chunk of a data variable: whole x-y layers of one frame.
constexpr size_t kChunkTargetBytes = 4u << 20;
// Chunk cache of one data variable, in chunks.
constexpr size_t kCacheChunks = 2;
// Shortest magnitude of a special-value reference (2^99 is about 6.3e29; the
// decoder looks only at floats of 1e25 and above).
constexpr float kReferenceMagnitude = 1e25f;

struct NcFile {
  int id = -1;
  std::string path;
};

void Check(const NcFile& f, int status, const char* what) {
  if (status == NC_NOERR) return;
  if (f.id >= 0) nc_abort(f.id);
  ExportFail(kExitOutput, "NetCDF file '%s': %s: %s", f.path.c_str(), what, nc_strerror(status));
}

void PutText(const NcFile& f, int var, const char* name, const std::string& text) {
  Check(f, nc_put_att_text(f.id, var, name, text.size(), text.c_str()), name);
}

// "seconds since YYYY-MM-DD hh:mm:ss" from the configured Date and GMTHour
// when Date reads as a calendar date; plain seconds otherwise.
std::string TimeUnits(const ModelState& m) {
  int year, month, day;
  char extra;
  if (std::sscanf(m.Date, "%d-%d-%d%c", &year, &month, &day, &extra) != 3 || month < 1 || month > 12 || day < 1 ||
      day > 31 || m.GMTHour < 0 || m.GMTHour >= 24)
    return "s";
  const long seconds = std::lround(m.GMTHour * 3600.0);
  char text[80];
  std::snprintf(text, sizeof text, "seconds since %04d-%02d-%02d %02ld:%02ld:%02ld", year, month, day,
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

int DefineAxis(const NcFile& f, int dim, const char* name, const char* axis, const char* longName) {
  int var;
  Check(f, nc_def_var(f.id, name, NC_FLOAT, 1, &dim, &var), name);
  PutText(f, var, "units", "m");
  PutText(f, var, "axis", axis);
  PutText(f, var, "long_name", longName);
  if (axis[0] == 'Z') PutText(f, var, "positive", "up");
  return var;
}

bool ReadFully(int fd, void* buffer, size_t bytes, off_t offset) {
  char* p = static_cast<char*>(buffer);
  while (bytes > 0) {
    const ssize_t got = pread(fd, p, bytes, offset);
    if (got <= 0) return false;
    p += got;
    bytes -= (size_t)got;
    offset += got;
  }
  return true;
}

}  // namespace

bool IsEncodedValue(float v) {
  if (v == kMarkerValue) return true;
  if (!(std::fabs(v) >= kReferenceMagnitude) || !std::isfinite(v)) return false;
  int e = 0;
  std::frexp(v, &e);
  return e >= 100 && e <= 109;
}

bool ExportedFrameRange(const Experiment& ex, int32_t requestedFirst, int32_t requestedLast, int32_t& first,
                        int32_t& last) {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const ExportVariable& v : ex.variables) {
    const HistorySource& s = ex.sources[v.source];
    if (s.framesOnDisk == 0) continue;
    lo = std::min<int64_t>(lo, s.firstFrame);
    hi = std::max<int64_t>(hi, s.firstFrame + s.framesOnDisk - 1);
  }
  lo = std::max<int64_t>(lo, requestedFirst);
  hi = std::min<int64_t>(hi, requestedLast);
  if (lo > hi) return false;
  first = (int32_t)lo;
  last = (int32_t)hi;
  return true;
}

void WriteNetcdf(const Experiment& ex, const WriteRequest& request, const std::string& path) {
  const ModelState& m = *ex.model;
  const size_t nx = (size_t)m.NX, ny = (size_t)m.NY, nz = (size_t)m.NZ, n = (size_t)m.N;
  const size_t records = (size_t)(request.lastFrame - request.firstFrame + 1);
  NcFile f;
  f.path = path;
  Check(f, nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &f.id), "create");

  // Dimensions in C order: x varies fastest, as in the HistoryFiles.
  int dimT, dimZ, dimY, dimX;
  Check(f, nc_def_dim(f.id, "time", NC_UNLIMITED, &dimT), "time");
  Check(f, nc_def_dim(f.id, "z", nz, &dimZ), "z");
  Check(f, nc_def_dim(f.id, "y", ny, &dimY), "y");
  Check(f, nc_def_dim(f.id, "x", nx, &dimX), "x");
  const int varX = DefineAxis(f, dimX, "x", "X", "x position of the cell");
  const int varY = DefineAxis(f, dimY, "y", "Y", "y position of the cell");
  const int varZ = DefineAxis(f, dimZ, "z", "Z", "height of the cell");

  int varIteration;
  Check(f, nc_def_var(f.id, "iteration", NC_INT, 1, &dimT, &varIteration), "iteration");
  PutText(f, varIteration, "long_name", "iterations completed when the frame was saved");
  PutText(f, varIteration, "units", "1");

  // Model time: a coordinate variable when every frame's time is known, an
  // auxiliary variable with missing values when only some are, else none.
  std::vector<uint32_t> iterations(records);
  for (size_t r = 0; r < records; ++r) iterations[r] = FrameIteration(ex, request.firstFrame + (int32_t)r);
  std::vector<double> times;
  std::vector<uint8_t> known;
  FrameTimes(ex, iterations, times, known);
  const size_t knownCount = (size_t)std::count(known.begin(), known.end(), 1);
  int varTime = -1;
  if (knownCount > 0) {
    const bool all = knownCount == records;
    Check(f, nc_def_var(f.id, all ? "time" : "model_time", NC_DOUBLE, 1, &dimT, &varTime), "time");
    PutText(f, varTime, "units", TimeUnits(m));
    PutText(f, varTime, "long_name", "model time since the start of the experiment");
    if (all) {
      PutText(f, varTime, "axis", "T");
      PutText(f, varTime, "standard_name", "time");
    } else {
      const double missing = NC_FILL_DOUBLE;
      Check(f, nc_def_var_fill(f.id, varTime, 0, &missing), "model_time fill");
      for (size_t r = 0; r < records; ++r)
        if (!known[r]) times[r] = missing;
    }
  }
  const std::string coordinates = knownCount > 0 && knownCount < records ? "iteration model_time" : "iteration";

  int dims3[3] = {dimZ, dimY, dimX};
  int varMask;
  Check(f, nc_def_var(f.id, "mask", NC_BYTE, 3, dims3, &varMask), "mask");
  PutText(f, varMask, "long_name", "cell kind");
  const signed char flags[4] = {kCellSolid, kCellFluid, kCellBoundary, kCellSpecial};
  Check(f, nc_put_att_schar(f.id, varMask, "flag_values", NC_BYTE, 4, flags), "flag_values");
  PutText(f, varMask, "flag_meanings", "solid fluid boundary special_boundary");
  PutText(f, varMask, "comment",
          "fluid: solved cell; boundary: non-fluid cell touching fluid on one side, holding its boundary value; "
          "special_boundary: touching fluid on several sides, its values are missing; solid: interior of a body, "
          "missing");

  // Data variables: one chunk is a stack of whole x-y layers of one frame.
  const size_t layerBytes = nx * ny * 4;
  const size_t chunkLayers = std::max<size_t>(1, std::min(nz, kChunkTargetBytes / std::max<size_t>(1, layerBytes)));
  const size_t chunk[4] = {1, chunkLayers, ny, nx};
  int dims4[4] = {dimT, dimZ, dimY, dimX};
  std::vector<int> varIds(ex.variables.size());
  for (size_t i = 0; i < ex.variables.size(); ++i) {
    const ExportVariable& v = ex.variables[i];
    int& id = varIds[i];
    Check(f, nc_def_var(f.id, v.ncName.c_str(), NC_FLOAT, 4, dims4, &id), v.ncName.c_str());
    Check(f, nc_def_var_chunking(f.id, id, NC_CHUNKED, chunk), "chunking");
    Check(f, nc_set_var_chunk_cache(f.id, id, kCacheChunks * chunkLayers * layerBytes, 1009, 0.75f), "chunk cache");
    if (request.compression > 0) Check(f, nc_def_var_deflate(f.id, id, 1, 1, request.compression), "deflate");
    const float missing = kMissingValue;
    Check(f, nc_def_var_fill(f.id, id, 0, &missing), "fill value");
    PutText(f, id, "long_name", v.longName);
    if (!v.units.empty()) PutText(f, id, "units", v.units);
    if (!v.standardName.empty()) PutText(f, id, "standard_name", v.standardName);
    PutText(f, id, "coordinates", coordinates);
  }

  PutText(f, NC_GLOBAL, "Conventions", "CF-1.8");
  PutText(f, NC_GLOBAL, "title", "airbox experiment " + ex.configPath);
  PutText(f, NC_GLOBAL, "source", "airbox HistoryFiles of " + ex.folder + "/" + ex.configPath);
  PutText(f, NC_GLOBAL, "history", request.history);
  const unsigned saveInterval = ex.saveInterval;
  Check(f, nc_put_att_uint(f.id, NC_GLOBAL, "save_interval", NC_UINT, 1, &saveInterval), "save_interval");
  Check(f, nc_put_att_double(f.id, NC_GLOBAL, "TAU", NC_DOUBLE, 1, &m.TAU), "TAU");
  Check(f, nc_enddef(f.id), "define");

  Check(f, nc_put_var_float(f.id, varX, m.axis[kAxisX].coord), "x");
  Check(f, nc_put_var_float(f.id, varY, m.axis[kAxisY].coord), "y");
  Check(f, nc_put_var_float(f.id, varZ, m.axis[kAxisZ].coord), "z");
  Check(f, nc_put_var_schar(f.id, varMask, reinterpret_cast<const signed char*>(ex.cellClass.data())), "mask");
  std::vector<int> iterationValues(iterations.begin(), iterations.end());
  size_t start1 = 0, count1 = records;
  Check(f, nc_put_vara_int(f.id, varIteration, &start1, &count1, iterationValues.data()), "iteration");
  if (varTime >= 0) Check(f, nc_put_vara_double(f.id, varTime, &start1, &count1, times.data()), "time");

  // Frames: file by file, oldest first, the arrays of a frame in file order,
  // so every HistoryFile is read front to back with one frame buffer.
  int64_t totalBytes = 0;
  for (size_t s = 0; s < ex.sources.size(); ++s) {
    const HistorySource& src = ex.sources[s];
    for (const ExportVariable& v : ex.variables) {
      if (v.source != (int)s) continue;
      for (int64_t j = 0; j < src.framesOnDisk; ++j) {
        const int64_t frame = src.firstFrame + j;
        if (frame >= request.firstFrame && frame <= request.lastFrame) totalBytes += (int64_t)n * 4;
      }
    }
  }
  ProgressBar bar;
  const bool showBar = request.progress == 1 || (request.progress < 0 && isatty(2) && totalBytes >= kProgressMinBytes);
  StartProgress(bar, totalBytes, showBar);
  std::vector<float> buffer(n);
  for (size_t s = 0; s < ex.sources.size(); ++s) {
    const HistorySource& src = ex.sources[s];
    int fd = -1;
    for (int64_t j = 0; j < src.framesOnDisk; ++j) {
      const int64_t frame = src.firstFrame + j;
      if (frame < request.firstFrame || frame > request.lastFrame) continue;
      for (size_t i = 0; i < ex.variables.size(); ++i) {
        const ExportVariable& v = ex.variables[i];
        if (v.source != (int)s) continue;
        if (fd < 0) {
          fd = open(src.path.c_str(), O_RDONLY);
          if (fd < 0) ExportFail(kExitInput, "HistoryFile '%s' cannot be opened", src.path.c_str());
          posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        const off_t offset = (off_t)(8 + j * src.frameBytes + (int64_t)v.component * (int64_t)n * 4);
        if (!ReadFully(fd, buffer.data(), n * 4, offset))
          ExportFail(kExitInput, "HistoryFile '%s' ended while frame %lld was read", src.path.c_str(),
                     (long long)frame);
        for (size_t c = 0; c < n; ++c) {
          const uint8_t cls = ex.cellClass[c];
          if (cls == kCellSolid || cls == kCellSpecial || IsEncodedValue(buffer[c])) buffer[c] = kMissingValue;
        }
        const size_t start[4] = {(size_t)(frame - request.firstFrame), 0, 0, 0};
        const size_t count[4] = {1, nz, ny, nx};
        Check(f, nc_put_vara_float(f.id, varIds[i], start, count, buffer.data()), v.ncName.c_str());
        AdvanceProgress(bar, (int64_t)n * 4);
      }
    }
    if (fd >= 0) close(fd);
  }
  FinishProgress(bar);
  Check(f, nc_close(f.id), "close");
}
