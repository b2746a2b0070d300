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
#include "model/run_files.h"

namespace {

// Target size of one chunk of a data variable: whole x-y layers of one frame.
constexpr size_t kChunkTargetBytes = 4u << 20;
// Chunk cache of one data variable, in chunks.
constexpr size_t kCacheChunks = 2;
// Shortest magnitude of a special-value reference (2^99 is about 6.3e29; the
// decoder looks only at floats of 1e25 and above).
constexpr float kReferenceMagnitude = 1e25f;
// The exported model time is given to the microsecond.
constexpr double kTimeTicksPerSecond = 1e6;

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
  // x and y carry no "axis" attribute: ParaView's CF reader takes axis X and
  // Y for longitude and latitude and draws the box on a sphere. They are
  // coordinate variables (named like their dimensions) all the same.
  if (axis[0] == 'Z') {
    PutText(f, var, "axis", axis);
    PutText(f, var, "positive", "up");
  }
  PutText(f, var, "long_name", longName);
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

namespace {

// The ids of everything defined in the file.
struct Layout {
  int dimT = -1, dimZ = -1, dimY = -1, dimX = -1, dimBounds = -1;
  int axis[3] = {-1, -1, -1};    // x, y, z
  int bounds[3] = {-1, -1, -1};  // x_bnds, y_bnds, z_bnds
  int iteration = -1, time = -1, mask = -1;
  std::vector<int> data;         // one per exported variable
};

// Iteration and model time of every record of the file.
struct RecordTimes {
  std::vector<uint32_t> iterations;
  std::vector<double> times;
  std::vector<uint8_t> known;
  size_t knownCount = 0;
};

RecordTimes FindRecordTimes(const Experiment& ex, const WriteRequest& request) {
  RecordTimes rt;
  const size_t records = (size_t)(request.lastFrame - request.firstFrame + 1);
  rt.iterations.resize(records);
  for (size_t r = 0; r < records; ++r) rt.iterations[r] = FrameIteration(ex, request.firstFrame + (int32_t)r);
  FrameTimes(ex, rt.iterations, rt.times, rt.known);
  // A sum of steps such as 0.1 carries rounding noise (4.999999999 for 5 s);
  // no step is shorter than a microsecond, so the time is given to that.
  for (double& t : rt.times) t = std::round(t * kTimeTicksPerSecond) / kTimeTicksPerSecond;
  rt.knownCount = (size_t)std::count(rt.known.begin(), rt.known.end(), 1);
  return rt;
}

// Dimensions in C order (x fastest, as in the HistoryFiles), the node
// coordinates and the cell bounds: node i's cell reaches half a step to
// either side (the first node's lower step is the one that closes the axis).
void DefineGrid(const NcFile& f, const ModelState& m, Layout& l) {
  Check(f, nc_def_dim(f.id, "time", NC_UNLIMITED, &l.dimT), "time");
  Check(f, nc_def_dim(f.id, "z", (size_t)m.NZ, &l.dimZ), "z");
  Check(f, nc_def_dim(f.id, "y", (size_t)m.NY, &l.dimY), "y");
  Check(f, nc_def_dim(f.id, "x", (size_t)m.NX, &l.dimX), "x");
  Check(f, nc_def_dim(f.id, "nv", 2, &l.dimBounds), "nv");
  const int dims[3] = {l.dimX, l.dimY, l.dimZ};
  const char* names[3] = {"x", "y", "z"};
  const char* bounds[3] = {"x_bnds", "y_bnds", "z_bnds"};
  const char* axes[3] = {"X", "Y", "Z"};
  const char* longNames[3] = {"x position of the cell centre (along the inflow)", "y position of the cell centre",
                              "height of the cell centre above the ground layer's node"};
  for (int a = 0; a < 3; ++a) {
    l.axis[a] = DefineAxis(f, dims[a], names[a], axes[a], longNames[a]);
    PutText(f, l.axis[a], "bounds", bounds[a]);
    const int bdims[2] = {dims[a], l.dimBounds};
    Check(f, nc_def_var(f.id, bounds[a], NC_FLOAT, 2, bdims, &l.bounds[a]), bounds[a]);
    PutText(f, l.bounds[a], "units", "m");
    PutText(f, l.bounds[a], "long_name", std::string("cell bounds along ") + names[a]);
  }
}

void DefineTime(const NcFile& f, const ModelState& m, const RecordTimes& rt, Layout& l) {
  Check(f, nc_def_var(f.id, "iteration", NC_INT, 1, &l.dimT, &l.iteration), "iteration");
  PutText(f, l.iteration, "long_name", "iterations completed when the frame was saved");
  PutText(f, l.iteration, "units", "1");
  // Model time: a coordinate variable when every frame's time is known, an
  // auxiliary variable with missing values when only some are, else none.
  if (rt.knownCount == 0) return;
  const bool all = rt.knownCount == rt.iterations.size();
  Check(f, nc_def_var(f.id, all ? "time" : "model_time", NC_DOUBLE, 1, &l.dimT, &l.time), "time");
  PutText(f, l.time, "units", TimeUnits(m));
  PutText(f, l.time, "long_name", "model time since the start of the experiment");
  PutText(f, l.time, "comment", "the run's own sum of its time steps, to the microsecond");
  if (all) {
    PutText(f, l.time, "axis", "T");
    PutText(f, l.time, "standard_name", "time");
  } else {
    const double missing = NC_FILL_DOUBLE;
    Check(f, nc_def_var_fill(f.id, l.time, 0, &missing), "model_time fill");
  }
}

void DefineMask(const NcFile& f, Layout& l) {
  const int dims3[3] = {l.dimZ, l.dimY, l.dimX};
  Check(f, nc_def_var(f.id, "mask", NC_BYTE, 3, dims3, &l.mask), "mask");
  PutText(f, l.mask, "long_name", "cell kind");
  PutText(f, l.mask, "units", "1");
  const signed char flags[4] = {kCellSolid, kCellFluid, kCellBoundary, kCellSpecial};
  Check(f, nc_put_att_schar(f.id, l.mask, "flag_values", NC_BYTE, 4, flags), "flag_values");
  PutText(f, l.mask, "flag_meanings", "solid fluid boundary special_boundary");
  PutText(f, l.mask, "comment",
          "fluid: solved cell; boundary: non-fluid cell touching fluid on one side, holding its boundary value; "
          "special_boundary: touching fluid on several sides, its values are missing; solid: interior of a body, "
          "missing");
}

// One float variable per exported array; a chunk is a stack of whole x-y layers of one frame.
void DefineDataVariables(const NcFile& f, const Experiment& ex, const WriteRequest& request,
                         const std::string& coordinates, Layout& l) {
  const ModelState& m = *ex.model;
  const size_t nx = (size_t)m.NX, ny = (size_t)m.NY, nz = (size_t)m.NZ;
  const size_t layerBytes = nx * ny * 4;
  const size_t chunkLayers = std::max<size_t>(1, std::min(nz, kChunkTargetBytes / std::max<size_t>(1, layerBytes)));
  const size_t chunk[4] = {1, chunkLayers, ny, nx};
  const int dims4[4] = {l.dimT, l.dimZ, l.dimY, l.dimX};
  l.data.resize(ex.variables.size());
  for (size_t i = 0; i < ex.variables.size(); ++i) {
    const ExportVariable& v = ex.variables[i];
    int& id = l.data[i];
    Check(f, nc_def_var(f.id, v.ncName.c_str(), NC_FLOAT, 4, dims4, &id), v.ncName.c_str());
    Check(f, nc_def_var_chunking(f.id, id, NC_CHUNKED, chunk), "chunking");
    Check(f, nc_set_var_chunk_cache(f.id, id, kCacheChunks * chunkLayers * layerBytes, 1009, 0.75f), "chunk cache");
    if (request.compression > 0) Check(f, nc_def_var_deflate(f.id, id, 1, 1, request.compression), "deflate");
    // NaN as the fill value: readers that ignore _FillValue still see holes.
    const float missing = kMissingValue;
    Check(f, nc_def_var_fill(f.id, id, 0, &missing), "fill value");
    Check(f, nc_put_att_float(f.id, id, "missing_value", NC_FLOAT, 1, &missing), "missing_value");
    PutText(f, id, "long_name", v.longName);
    PutText(f, id, "units", v.units.empty() ? "1" : v.units);
    if (!v.standardName.empty()) PutText(f, id, "standard_name", v.standardName);
    if (!v.description.empty()) PutText(f, id, "description", v.description);
    if (v.substance >= 0 && v.units == "1")
      PutText(f, id, "comment", "concentration in the unit of the experiment's value files (see --units)");
    PutText(f, id, "coordinates", coordinates);
  }
}

void PutGlobalAttributes(const NcFile& f, const Experiment& ex, const WriteRequest& request) {
  const ModelState& m = *ex.model;
  PutText(f, NC_GLOBAL, "Conventions", "CF-1.8");
  PutText(f, NC_GLOBAL, "title", "airbox experiment " + ex.configPath);
  PutText(f, NC_GLOBAL, "source", "airbox HistoryFiles of " + ex.folder + "/" + ex.configPath);
  PutText(f, NC_GLOBAL, "history", request.history);
  PutText(f, NC_GLOBAL, "comment",
          "x runs along the inflow (x = 0 the inflow boundary), y across it, z up; solid and special cells are "
          "missing (NaN)");
  const unsigned saveInterval = ex.saveInterval;
  Check(f, nc_put_att_uint(f.id, NC_GLOBAL, "save_interval", NC_UINT, 1, &saveInterval), "save_interval");
  Check(f, nc_put_att_double(f.id, NC_GLOBAL, "TAU", NC_DOUBLE, 1, &m.TAU), "TAU");
}

void WriteGrid(const NcFile& f, const Experiment& ex, const Layout& l) {
  const ModelState& m = *ex.model;
  for (int a = 0; a < 3; ++a) {
    const AxisTables& t = m.axis[a];
    Check(f, nc_put_var_float(f.id, l.axis[a], t.coord), "coordinates");
    std::vector<float> b(2 * (size_t)t.n);
    for (int i = 0; i < t.n; ++i) {
      const double below = t.step[i > 0 ? i - 1 : t.n - 1], above = t.step[i];
      b[2 * i] = (float)((double)t.coord[i] - 0.5 * below);
      b[2 * i + 1] = (float)((double)t.coord[i] + 0.5 * above);
    }
    Check(f, nc_put_var_float(f.id, l.bounds[a], b.data()), "bounds");
  }
  Check(f, nc_put_var_schar(f.id, l.mask, reinterpret_cast<const signed char*>(ex.cellClass.data())), "mask");
}

void WriteTimes(const NcFile& f, const RecordTimes& rt, const Layout& l) {
  std::vector<int> iterationValues(rt.iterations.begin(), rt.iterations.end());
  size_t start = 0, count = rt.iterations.size();
  Check(f, nc_put_vara_int(f.id, l.iteration, &start, &count, iterationValues.data()), "iteration");
  if (l.time < 0) return;
  std::vector<double> times = rt.times;
  for (size_t r = 0; r < times.size(); ++r)
    if (!rt.known[r]) times[r] = NC_FILL_DOUBLE;
  Check(f, nc_put_vara_double(f.id, l.time, &start, &count, times.data()), "time");
}

// Bytes the frames of the request hold, for the progress bar.
int64_t FrameBytes(const Experiment& ex, const WriteRequest& request) {
  int64_t total = 0;
  for (size_t s = 0; s < ex.sources.size(); ++s) {
    const HistorySource& src = ex.sources[s];
    for (const ExportVariable& v : ex.variables) {
      if (v.source != (int)s) continue;
      for (int64_t j = 0; j < src.framesOnDisk; ++j) {
        const int64_t frame = src.firstFrame + j;
        if (frame >= request.firstFrame && frame <= request.lastFrame) total += ex.model->N * 4;
      }
    }
  }
  return total;
}

// Frames: file by file, oldest first, the arrays of a frame in file order, so
// every HistoryFile is read front to back with one frame buffer. Solid and
// special cells and encoded values become missing.
void WriteFrames(const NcFile& f, const Experiment& ex, const WriteRequest& request, const Layout& l) {
  const ModelState& m = *ex.model;
  const size_t n = (size_t)m.N;
  ProgressBar bar;
  const int64_t totalBytes = FrameBytes(ex, request);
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
        const off_t offset = (off_t)(kHistoryHeaderBytes + j * src.frameBytes + (int64_t)v.component * (int64_t)n * 4);
        if (!ReadFully(fd, buffer.data(), n * 4, offset))
          ExportFail(kExitInput, "HistoryFile '%s' ended while frame %lld was read", src.path.c_str(),
                     (long long)frame);
        for (size_t c = 0; c < n; ++c) {
          const uint8_t cls = ex.cellClass[c];
          if (cls == kCellSolid || cls == kCellSpecial || IsEncodedValue(buffer[c])) buffer[c] = kMissingValue;
        }
        const size_t start[4] = {(size_t)(frame - request.firstFrame), 0, 0, 0};
        const size_t count[4] = {1, (size_t)m.NZ, (size_t)m.NY, (size_t)m.NX};
        Check(f, nc_put_vara_float(f.id, l.data[i], start, count, buffer.data()), v.ncName.c_str());
        AdvanceProgress(bar, (int64_t)n * 4);
      }
    }
    if (fd >= 0) close(fd);
  }
  FinishProgress(bar);
}

}  // namespace

void WriteNetcdf(const Experiment& ex, const WriteRequest& request, const std::string& path) {
  NcFile f;
  f.path = path;
  Check(f, nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &f.id), "create");
  const RecordTimes rt = FindRecordTimes(ex, request);
  const std::string coordinates =
      rt.knownCount > 0 && rt.knownCount < rt.iterations.size() ? "iteration model_time" : "iteration";
  Layout l;
  DefineGrid(f, *ex.model, l);
  DefineTime(f, *ex.model, rt, l);
  DefineMask(f, l);
  DefineDataVariables(f, ex, request, coordinates, l);
  PutGlobalAttributes(f, ex, request);
  Check(f, nc_enddef(f.id), "define");
  WriteGrid(f, ex, l);
  WriteTimes(f, rt, l);
  WriteFrames(f, ex, request, l);
  Check(f, nc_close(f.id), "close");
}
