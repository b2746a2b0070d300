// airbox-export: HistoryFiles written by hand on a small stretched grid with
// a special cell are exported with the real binary and read back with the
// NetCDF C library; every bad input ends with its message and exit code.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "export/cp1251.h"
#include "geometry/boundary_values.h"
#include "test_support.h"

namespace {

// Missing cells are NaN (also their _FillValue and missing_value), so that
// readers which ignore the attributes still show holes.
bool IsMissing(float v) { return std::isnan(v); }
// Lies far below the smallest generated value, Value(1, 0, 0) = 1000, so a solid cell that slipped
// into the output would be easy to recognise in a failure message.
constexpr float kSolidValue = -7.0f;              // what the fake files hold in solid cells

// --- the experiment: 11 x 5 x 4 cells, a closed box with one obstacle cell ---

constexpr int NX = 11, NY = 5, NZ = 4, N = NX * NY * NZ;
// Cells are numbered with x running fastest, then y, then z: (2 * 5 + 2) * 11 + 5 = 137.
// ExpectedClass undoes the same numbering.
constexpr int kObstacle = (2 * NY + 2) * NX + 5;  // cell (5, 2, 2)

// Takes coordinates already inside the grid. Fluid cells are x 1 to 9, y 1 to 3 and z 1 to 2
// without the obstacle, which makes 9 * 3 * 2 - 1 = 53.
bool IsFluid(int x, int y, int z) {
  const bool shell = x == 0 || y == 0 || z == 0 || x == NX - 1 || y == NY - 1 || z == NZ - 1;
  return !shell && (z * NY + y) * NX + x != kObstacle;
}

// Cell class from the fluid neighbours along the axes (lines wrap around):
// 0 solid, 1 fluid, 2 boundary (one fluid side), 3 special (two or more).
int ExpectedClass(int i) {
  const int x = i % NX, y = i / NX % NY, z = i / (NX * NY);
  if (IsFluid(x, y, z)) return 1;
  // Adding the size minus one instead of subtracting one keeps the remainder non-negative at
  // coordinate 0. The obstacle counts 5 fluid sides (its upper neighbour is shell) and is special;
  // wall cell (0, 1, 1) counts one, (1, 1, 1), and is a boundary cell; the cell above the obstacle
  // counts none and is solid.
  const int sides = IsFluid((x + 1) % NX, y, z) + IsFluid((x + NX - 1) % NX, y, z) + IsFluid(x, (y + 1) % NY, z) +
                    IsFluid(x, (y + NY - 1) % NY, z) + IsFluid(x, y, (z + 1) % NZ) + IsFluid(x, y, (z + NZ - 1) % NZ);
  return sides == 0 ? 0 : sides == 1 ? 2 : 3;
}

// The value a fake HistoryFile holds for frame f (1-based), array c, cell i.
float Value(int f, int c, int i) { return 1000.0f * f + 100.0f * c + 0.5f * i; }

std::string DomainMap() {
  std::string text;
  // Blocks go from the top layer down and lines from the highest y down, while x runs left to
  // right. The text is therefore reversed in z and y against the cell numbering, and the obstacle
  // at z = 2 appears in the second block.
  for (int z = NZ - 1; z >= 0; --z) {
    for (int y = NY - 1; y >= 0; --y) {
      for (int x = 0; x < NX; ++x) text.push_back(IsFluid(x, y, z) ? '0' : '1');
      text.push_back('\n');
    }
    text.push_back('\n');
  }
  return text;
}

// x stretched between 0.5 and 2; y explicit; z uniform 1.
std::string Config() {
  std::string c = ConfigText(NX, NY, NZ, 1);
  c = SetKey(c, "HXmin", "0.5");
  c = SetKey(c, "HXmax", "2");
  // The searched text is 8 characters long including its newline, so the offset points to the
  // start of the following line, where the HY steps are inserted.
  const size_t at = c.find("TAU=0.1\n") + 8;
  return c.substr(0, at) + "HY=0.25 0.5 1 2 4\n" + c.substr(at);
}

// "Температура (градусы Цельсия)" and "Скорость" in cp1251.
const char kDescT[] =
    "\xD2\xE5\xEC\xEF\xE5\xF0\xE0\xF2\xF3\xF0\xE0 (\xE3\xF0\xE0\xE4\xF3\xF1\xFB \xD6\xE5\xEB\xFC\xF1\xE8\xFF)";
const char kDescV[] = "\xD1\xEA\xEE\xF0\xEE\xF1\xF2\xFC";

// Header (mark 2, sizes, count) and frames first..first+frames-1 of `arrays` arrays.
std::string HistoryBytes(int nx, int ny, int nz, int32_t count, int first, int frames, int arrays, int cells,
                         const std::function<int(int)>& cls) {
  // The header takes 8 bytes: the mark, three size bytes and a 4-byte count. The count is passed
  // separately from the number of frames written, so that tests can make the two disagree.
  std::string b;
  b.push_back(2);
  // Only the low 8 bits of a size fit here, so 257 is stored as 1.
  b.push_back((char)(nx & 0xFF));
  b.push_back((char)(ny & 0xFF));
  b.push_back((char)(nz & 0xFF));
  b.append(reinterpret_cast<const char*>(&count), 4);
  // Frame numbers start at `first`, so a file that begins late still carries the values of its
  // true frame: with first = 3 its opening value is 3000, not 1000.
  for (int f = first; f < first + frames; ++f)
    for (int c = 0; c < arrays; ++c)
      for (int i = 0; i < cells; ++i) {
        float v = Value(f, c, i);
        if (cls(i) == 0) v = kSolidValue;
        // The reference differs from cell to cell and replaces the plain value, so an exporter
        // that passed it through as a field value would fail the missing-cell check in
        // ExpectFrames.
        if (cls(i) == 3) v = EncodeSpecialValue(1 + i);  // a special cell holds its reference
        b.append(reinterpret_cast<const char*>(&v), 4);
      }
  return b;
}

// Lays out a complete valid experiment in its own temporary directory. Tests then overwrite or
// remove single files before calling Export, so each starts from an input that is known to export
// without error.
struct Experiment {
  TempDir dir;
  explicit Experiment(const std::string& config = Config()) {
    WriteFile(dir.File("exp.cfg"), config);
    WriteFile(dir.File("exp.map"), DomainMap());
    // The last number is the save interval: frames 1, 2 and 3 belong to iterations 2, 4 and 6.
    WriteFile(dir.File("tolvar.mvs"), "exp.cfg 10 2\n");
    // The number after each name is its component count, which must agree with the arrays per
    // frame in the matching file: one for t, three for v.
    WriteFile(dir.File("exp.dsc"), std::string("[Descriptor]\n") + kDescT + "=t 1\n" + kDescV +
                                       "=v 3\n[Coordinates]\n[Parallel]\n[Default]\n");
    WriteFile(dir.File("exp.t"), HistoryBytes(NX, NY, NZ, 3, 1, 3, 1, N, ExpectedClass));
    // Arrays 0, 1 and 2 of a frame come back as the variables vx, vy and vz.
    WriteFile(dir.File("exp.v"), HistoryBytes(NX, NY, NZ, 3, 1, 3, 3, N, ExpectedClass));
    // Created anew on a restart at frame 3: the count is the experiment's, one frame on disk.
    WriteFile(dir.File("exp.d0"), HistoryBytes(NX, NY, NZ, 3, 3, 1, 1, N, ExpectedClass));
  }
};

struct Result {
  int code;
  std::string output;  // standard output and standard error
};

Result RunShell(const std::string& dir, const std::string& command) {
  // Changing directory first lets the tests use bare file names, and messages name files the same
  // way. Joining standard error to standard output lets one string be searched for either.
  const std::string line = "cd '" + dir + "' && " + command + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
  const int status = pclose(p);
  // A shell that did not exit normally gives -1, which matches none of the expected codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

Result Export(const std::string& dir, const std::string& args) {
  return RunShell(dir, std::string(AIRBOX_EXPORT_BINARY) + " " + args);
}

// --- reading the NetCDF file back ---

struct Nc {
  int id = -1;
  // The object owns the open handle and its destructor closes it. Pass it by reference, as
  // ExpectFrames does, because a copy would close the same id a second time.
  explicit Nc(const std::string& path) { EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR) << path; }
  ~Nc() {
    if (id >= 0) nc_close(id);
  }
  // Lets a test state that a variable is absent; Var, in contrast, records a failure when the name
  // is not found.
  bool Has(const char* name) const {
    int v;
    return nc_inq_varid(id, name, &v) == NC_NOERR;
  }
  int Var(const char* name) const {
    int v = -1;
    EXPECT_EQ(nc_inq_varid(id, name, &v), NC_NOERR) << name;
    return v;
  }
  // Asks for the dimension "time", which is separate from the variable of that name. It still
  // gives the record count when the file has model_time instead of a time variable.
  size_t Records() const {
    int d;
    size_t n = 0;
    nc_inq_dimid(id, "time", &d);
    nc_inq_dimlen(id, d, &n);
    return n;
  }
  std::vector<float> Floats(const char* name) const {
    const int v = Var(name);
    int ndims;
    nc_inq_varndims(id, v, &ndims);
    std::vector<int> dims(ndims);
    nc_inq_vardimid(id, v, dims.data());
    // The buffer size is the product of all dimensions, so the same reader serves axes, the mask,
    // bounds and fields. For t in the full export that is 3 * 4 * 5 * 11 = 660 values.
    size_t total = 1;
    for (int d : dims) {
      size_t len;
      nc_inq_dimlen(id, d, &len);
      total *= len;
    }
    std::vector<float> out(total);
    EXPECT_EQ(nc_get_var_float(id, v, out.data()), NC_NOERR);
    return out;
  }
  std::vector<double> Doubles(const char* name) const {
    // Sized by the record count alone, so the variable must have time as its single dimension; the
    // library writes the whole variable into this buffer. The same holds for Ints.
    std::vector<double> out(Records());
    EXPECT_EQ(nc_get_var_double(id, Var(name), out.data()), NC_NOERR);
    return out;
  }
  std::vector<int> Ints(const char* name) const {
    std::vector<int> out(Records());
    EXPECT_EQ(nc_get_var_int(id, Var(name), out.data()), NC_NOERR);
    return out;
  }
  std::string Text(const char* var, const char* att) const {
    // A null variable name selects the attributes of the file as a whole, such as Conventions.
    const int v = var ? Var(var) : NC_GLOBAL;
    size_t len = 0;
    // A missing attribute gives a text that no expectation uses, so the comparison itself reports
    // it.
    if (nc_inq_attlen(id, v, att, &len) != NC_NOERR) return "<none>";
    std::string s(len, '\0');
    nc_get_att_text(id, v, att, s.data());
    return s;
  }
};

// Bell step of a stretch of length L at step l between hmin and hmax.
float Bell(float hmin, float hmax, int l, int L) {
  // xi runs from -15 at l = 0 to 15 at l = L. At both ends the exponential equals g15 and the step
  // is hmin; halfway it is 1 and the step is hmax. With 0.5, 2 and L = 4 the steps are about 0.5,
  // 0.729, 2, 0.729 and 0.5.
  const double xi = 30.0 * l / L - 15.0;
  const double g15 = std::exp(-7.5);
  return (float)(hmin + ((double)hmax - hmin) * (std::exp(-xi * xi / 30.0) - g15) / (1.0 - g15));
}

std::vector<float> CoordinatesOf(const std::vector<float>& steps) {
  std::vector<float> c(steps.size(), 0.0f);
  // Node i lies at the sum of the steps before it, so the last step moves no node: y steps 0.25,
  // 0.5, 1, 2, 4 give 0, 0.25, 0.75, 1.75, 3.75. Sums are kept in float because the x test
  // compares them for exact equality.
  for (size_t i = 1; i < steps.size(); ++i) c[i] = c[i - 1] + steps[i - 1];
  return c;
}

// Checks variable `name` of the file: record r holds frame firstFrame + r of
// array c, or nothing (all missing) when that frame is not in `present`.
void ExpectFrames(const Nc& nc, const char* name, int c, int firstFrame, const std::vector<int>& present) {
  const std::vector<float> data = nc.Floats(name);
  // A wrong size leaves the function here, before the loops index into the data.
  ASSERT_EQ(data.size(), nc.Records() * N);
  for (size_t r = 0; r < nc.Records(); ++r) {
    // Record 0 is the first exported frame, which need not be frame 1: with --frames 2:3, record 0
    // is compared with frame 2.
    const int f = firstFrame + (int)r;
    const bool has = std::find(present.begin(), present.end(), f) != present.end();
    for (int i = 0; i < N; ++i) {
      const int cls = ExpectedClass(i);
      // Fluid and boundary cells carry numbers. Solid and special cells must be missing even in a
      // frame that is present, since the history file holds a filler or a reference there.
      if (has && (cls == 1 || cls == 2))
        ASSERT_EQ(data[r * N + i], Value(f, c, i)) << name << " record " << r << " cell " << i << " class " << cls;
      else
        ASSERT_TRUE(IsMissing(data[r * N + i])) << name << " record " << r << " cell " << i << " class " << cls;
    }
  }
}

}  // namespace

TEST(ExportRoundTrip, CoordinatesMaskValuesAndIterations) {
  Experiment ex;
  const Result r = Export(ex.dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));

  // x: wall positions 0, 5 (the obstacle) and 10 give the stretches 1-4 and 6-9 (L = 4).
  std::vector<float> hx(NX, 0.5f);
  // Each pass sets the same bell value in both stretches, filling indices 0 to 4 and 5 to 9. Index
  // 10 keeps the initial 0.5, which closes the axis.
  for (int l = 0; l <= 4; ++l) hx[l] = hx[5 + l] = Bell(0.5f, 2.0f, l, 4);
  EXPECT_EQ(nc.Floats("x"), CoordinatesOf(hx));
  EXPECT_EQ(nc.Floats("y"), (std::vector<float>{0.0f, 0.25f, 0.75f, 1.75f, 3.75f}));
  EXPECT_EQ(nc.Floats("z"), (std::vector<float>{0, 1, 2, 3}));

  const std::vector<float> mask = nc.Floats("mask");
  ASSERT_EQ(mask.size(), (size_t)N);
  int special = 0;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ((int)mask[i], ExpectedClass(i)) << "cell " << i;
    special += ExpectedClass(i) == 3;
  }
  // The loop above has already compared each class; this makes sure the grid contains a special
  // cell at all, so that its handling is really exercised.
  EXPECT_GE(special, 1);  // the obstacle

  ASSERT_EQ(nc.Records(), 3u);
  // Iteration is frame number times save interval, 1 * 2, 2 * 2 and 3 * 2. With the constant step
  // of 0.1 the times below follow from it.
  EXPECT_EQ(nc.Ints("iteration"), (std::vector<int>{2, 4, 6}));
  const std::vector<double> t = nc.Doubles("time");
  EXPECT_NEAR(t[0], 0.2, 1e-12);
  EXPECT_NEAR(t[1], 0.4, 1e-12);
  EXPECT_NEAR(t[2], 0.6, 1e-12);

  ExpectFrames(nc, "t", 0, 1, {1, 2, 3});
  ExpectFrames(nc, "vx", 0, 1, {1, 2, 3});
  ExpectFrames(nc, "vy", 1, 1, {1, 2, 3});
  ExpectFrames(nc, "vz", 2, 1, {1, 2, 3});
  ExpectFrames(nc, "S0", 0, 1, {3});  // the recreated file holds frame 3 only

  EXPECT_EQ(nc.Text("t", "long_name"), "air temperature");
  // The description comes from the descriptor line, converted from cp1251 to UTF-8, while
  // long_name is in English. A vector's components share one descriptor line, so the component
  // letter is appended to it.
  EXPECT_EQ(nc.Text("t", "description"), "Температура (градусы Цельсия)");
  EXPECT_EQ(nc.Text("vx", "long_name"), "velocity, x component (along the inflow)");
  EXPECT_EQ(nc.Text("vx", "description"), "Скорость, x");
  EXPECT_EQ(nc.Text("t", "units"), "degC");
  EXPECT_EQ(nc.Text("vz", "units"), "m s-1");
  EXPECT_EQ(nc.Text("S0", "long_name"), "concentration of S0");
  EXPECT_EQ(nc.Text("S0", "units"), "1");
  EXPECT_EQ(nc.Text("mask", "units"), "1");
  EXPECT_EQ(nc.Text("iteration", "units"), "1");
  EXPECT_EQ(nc.Text(nullptr, "Conventions"), "CF-1.8");
  for (const char* attribute : {"_FillValue", "missing_value"}) {
    float fill = 0;
    EXPECT_EQ(nc_get_att_float(nc.id, nc.Var("t"), attribute, &fill), NC_NOERR) << attribute;
    // NaN is unequal to itself, so the fill value has to be tested with IsMissing and not by
    // comparison.
    EXPECT_TRUE(IsMissing(fill)) << attribute;
  }

  // Cell bounds: half a step to either side of every node, the first node's
  // lower step being the step that closes the axis.
  const std::vector<float> x = nc.Floats("x"), xb = nc.Floats("x_bnds");
  ASSERT_EQ(xb.size(), 2u * NX);
  EXPECT_EQ(nc.Text("x", "bounds"), "x_bnds");
  for (int i = 0; i < NX; ++i) {
    // For node 0 the index wraps to the last step, 0.5, which puts the lower bound at -0.25.
    EXPECT_FLOAT_EQ(xb[2 * i], x[i] - 0.5f * hx[i > 0 ? i - 1 : NX - 1]) << i;
    EXPECT_FLOAT_EQ(xb[2 * i + 1], x[i] + 0.5f * hx[i]) << i;
    if (i > 0) {
      // Neighbouring cells must meet without gap or overlap: the upper bound of node 0 is 0 + 0.25
      // and the lower bound of node 1 is 0.5 - 0.25. The two are reached by different sums, hence
      // the tolerant comparison.
      EXPECT_FLOAT_EQ(xb[2 * i], xb[2 * i - 1]) << i;
    }
  }
}

TEST(ExportOptions, FieldListFrameRangeAndCompression) {
  Experiment ex;
  const Result r = Export(ex.dir.path, "exp.cfg -f vy,S0 --frames 2:3 -c 5 -o sub.nc");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("sub.nc"));
  EXPECT_TRUE(nc.Has("vy"));
  EXPECT_TRUE(nc.Has("S0"));
  EXPECT_FALSE(nc.Has("t"));
  EXPECT_FALSE(nc.Has("vx"));
  EXPECT_EQ(nc.Ints("iteration"), (std::vector<int>{4, 6}));
  // Records 0 and 1 hold frames 2 and 3. S0 has data for frame 3 alone, so its record 0 must be
  // entirely missing.
  ExpectFrames(nc, "vy", 1, 2, {2, 3});
  ExpectFrames(nc, "S0", 0, 2, {3});
  int shuffle = 0, deflate = 0, level = 0;
  EXPECT_EQ(nc_inq_var_deflate(nc.id, nc.Var("vy"), &shuffle, &deflate, &level), NC_NOERR);
  EXPECT_EQ(deflate, 1);
  EXPECT_EQ(level, 5);
}

TEST(ExportTime, ScheduleChangesTheStep) {
  // TAU 0.1 for iterations 1 to 3, then 2*0.1.
  std::string c = Config();
  // The schedule keys go directly after the TAU line. Iteration 4 then lies at three steps of 0.1
  // plus one of 0.2, and iteration 6 at three of each.
  c = c.substr(0, c.find("TAU=0.1\n") + 8) + "TimeN=1\nTimeIters=3\nTimeTAUk=2\n" + c.substr(c.find("TAU=0.1\n") + 8);
  Experiment ex(c);
  const Result r = Export(ex.dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  const std::vector<double> t = nc.Doubles("time");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0], 0.2, 1e-12);        // iteration 2
  EXPECT_NEAR(t[1], 0.3 + 0.2, 1e-12);  // iteration 4
  EXPECT_NEAR(t[2], 0.3 + 0.6, 1e-12);  // iteration 6
}

// Bytes of a checkpoint of this experiment: 1 substance, one special cell.
std::string Checkpoint(uint32_t interval, uint32_t iteration, double time, long extraBytes) {
  const long special = 1;
  // For 220 cells and one substance this is 12 + 7920 + 216 + 8 = 8156 bytes. The size has to
  // match the experiment exactly for the file to be accepted, so extraBytes = 4 makes one that is
  // refused.
  const long size = 12 + 4L * N * (8 + 1) + 6L * (1 + 8) * special * 4 + 8 + extraBytes;
  std::string b((size_t)size, '\0');
  const uint32_t head[3] = {10, interval, iteration};
  std::memcpy(b.data(), head, 12);
  // The model time occupies the last 8 bytes whatever the total size, so it moves along with any
  // extra bytes.
  std::memcpy(b.data() + size - 8, &time, 8);
  return b;
}

TEST(ExportTime, StepControlTakesOnlyCheckpointTimes) {
  Experiment ex(SetKey(Config(), "CheckTau", "1"));
  // Iteration 4 at interval 2 is frame 2, so 7.25 must appear in record 1.
  WriteFile(ex.dir.File("exp.sav"), Checkpoint(2, 4, 7.25, 0));
  // Had it been accepted, iteration 6 would put 99 into record 2. The expected fill value there,
  // together with the file's name in the output, shows that it was reported and left out.
  WriteFile(ex.dir.File("exp.sav.9"), Checkpoint(2, 6, 99.0, 4));  // does not fit: ignored
  const Result r = Export(ex.dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("exp.sav.9"), std::string::npos) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  EXPECT_FALSE(nc.Has("time"));
  const std::vector<double> t = nc.Doubles("model_time");
  EXPECT_EQ(t, (std::vector<double>{NC_FILL_DOUBLE, 7.25, NC_FILL_DOUBLE}));
}

TEST(ExportTime, CheckpointSaveIntervalWinsOverThePointerFile) {
  Experiment ex;
  // The checkpoint says interval 5 and tolvar.mvs says 2; the expected iterations 5, 10 and 15 are
  // multiples of the checkpoint's.
  WriteFile(ex.dir.File("exp.sav"), Checkpoint(5, 10, 1.0, 0));
  const Result r = Export(ex.dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  EXPECT_EQ(nc.Ints("iteration"), (std::vector<int>{5, 10, 15}));
}

TEST(ExportHistory, PartialLastFrameIsReportedAndSkipped) {
  Experiment ex;
  // A frame of t takes 220 cells * 4 bytes = 880, so 100 extra bytes cannot form a fourth one. The
  // export still succeeds with the three whole frames.
  WriteFile(ex.dir.File("exp.t"), ReadFile(ex.dir.File("exp.t")) + std::string(100, '\0'));
  const Result r = Export(ex.dir.path, ". -f t");
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("'exp.t': the last frame is incomplete (100 of 880 bytes) and is skipped"),
            std::string::npos)
      << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  ExpectFrames(nc, "t", 0, 1, {1, 2, 3});
}

TEST(ExportHistory, HeaderSizesAreCheckedInTheirLow8Bits) {
  // NX = 257 is 1 in the header's byte: accepted.
  const int nx = 257;
  TempDir dir;
  WriteFile(dir.File("exp.cfg"), ConfigText(nx, 1, 1));
  WriteFile(dir.File("exp.map"), std::string(nx, '0') + "\n");
  WriteFile(dir.File("tolvar.mvs"), "exp.cfg 4 1\n");
  WriteFile(dir.File("exp.dsc"), "[Descriptor]\nT=t 1\n");
  WriteFile(dir.File("exp.t"), HistoryBytes(nx, 1, 1, 2, 1, 2, 1, nx, [](int) { return 1; }));
  const Result r = Export(dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(dir.File("exp.nc"));
  const std::vector<float> x = nc.Floats("x");
  ASSERT_EQ(x.size(), (size_t)nx);
  // The full width must come from the configuration: taken from the header byte, the axis would
  // have a single node.
  EXPECT_EQ(x[256], 256.0f);
  const std::vector<float> t = nc.Floats("t");
  // Skips the 257 values of the first record to reach cell 200 of the second, 2000 + 0.5 * 200 =
  // 2100. A frame length based on the header's 1 would read another place.
  EXPECT_EQ(t[nx + 200], Value(2, 0, 200));
}

struct BadCase {
  const char* name;
  std::function<void(const TempDir&)> spoil;
  const char* args;
  // In the table, 1 stands for the missing domain map, 2 for options refused for what they say or
  // point at, and 3 for input that cannot be exported, which includes a frame range matching no
  // frame.
  int code;
  const char* message;
};

TEST(ExportBadInput, ClearMessageNonZeroExitAndNoFile) {
  const BadCase cases[] = {
      {"missing descriptor", [](const TempDir& d) { std::remove(d.File("exp.dsc").c_str()); }, ".", 3,
       "descriptor 'exp.dsc' does not exist"},
      {"header of another grid",
       [](const TempDir& d) {
         std::string b = ReadFile(d.File("exp.v"));
         // Byte 1 is the NX byte, 11 in a valid file.
         b[1] = 12;
         WriteFile(d.File("exp.v"), b);
       },
       ".", 3, "'exp.v' was written for another grid"},
      {"no format mark",
       [](const TempDir& d) {
         std::string b = ReadFile(d.File("exp.t"));
         b[0] = 7;
         WriteFile(d.File("exp.t"), b);
       },
       ".", 3, "format mark 7"},
      {"file shorter than a header", [](const TempDir& d) { WriteFile(d.File("exp.t"), "\x02\x0b"); }, ".", 3,
       "too short"},
      {"unknown quantity in the descriptor",
       [](const TempDir& d) { WriteFile(d.File("exp.dsc"), "[Descriptor]\nX=w 1\n"); }, ".", 3,
       "unknown quantity 'w'"},
      {"wrong component count",
       [](const TempDir& d) { WriteFile(d.File("exp.dsc"), "[Descriptor]\nV=v 1\n"); }, ".", 3,
       "'v' has 3 components, not 1"},
      {"unknown field option", [](const TempDir&) {}, ". -f t,w2", 2, "'w2' is not saved"},
      {"no save interval anywhere", [](const TempDir& d) { std::remove(d.File("tolvar.mvs").c_str()); }, "exp.cfg",
       3, "--save-interval"},
      {"frames outside the files", [](const TempDir&) {}, ". --frames 4:9", 3, "no frame"},
      {"bad frame range", [](const TempDir&) {}, ". --frames 3:1", 2, "first frame lies after the last"},
      {"missing experiment", [](const TempDir&) {}, "nowhere", 3, "'nowhere' does not exist"},
      {"missing domain map", [](const TempDir& d) { std::remove(d.File("exp.map").c_str()); }, ".", 1,
       "File 'exp.map' does not exist"},
      {"header count beyond every file's frames",
       [](const TempDir& d) {
         std::string b = ReadFile(d.File("exp.t"));
         const int32_t count = 100000;
         // Bytes 4 to 7 of the header hold the count. The three frames behind it stay untouched,
         // so the count and the file length contradict each other.
         std::memcpy(&b[4], &count, 4);
         WriteFile(d.File("exp.t"), b);
       },
       ".", 3, "'exp.t': its header counts 100000 frames, but it holds 3"},
      {"header count with no frame behind it",
       [](const TempDir& d) { WriteFile(d.File("exp.d0"), HistoryBytes(NX, NY, NZ, 4, 1, 0, 1, N, ExpectedClass)); },
       ".", 3, "'exp.d0': its header counts 4 frames, but it holds 0"},
      {"output onto the configuration", [](const TempDir&) {}, ". -o exp.cfg", 2,
       "is the experiment's own file 'exp.cfg'"},
      {"output onto the domain map", [](const TempDir&) {}, ". -o exp.map", 2, "own file 'exp.map'"},
      {"output onto a HistoryFile", [](const TempDir&) {}, ". -o ./exp.t", 2, "own file 'exp.t'"},
      {"output onto the pointer file", [](const TempDir&) {}, ". --output tolvar.mvs", 2, "own file 'tolvar.mvs'"},
      {"output onto a field map not yet written", [](const TempDir&) {}, ". -o exp.pm", 2, "own file 'exp.pm'"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the damage done by one does not carry over to the next.
    Experiment ex;
    c.spoil(ex.dir);
    const Result r = Export(ex.dir.path, c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(FileExists(ex.dir.File("exp.nc")));
    // The .part name is checked too, so a refused export may leave neither a finished result nor a
    // partial one behind.
    EXPECT_FALSE(FileExists(ex.dir.File("exp.nc.part")));
  }
}

TEST(ExportBadInput, SaveIntervalOptionStandsInForThePointerFile) {
  Experiment ex;
  std::remove(ex.dir.File("tolvar.mvs").c_str());
  const Result r = Export(ex.dir.path, "exp.cfg --save-interval 3");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  // With the pointer file gone, the option alone supplies the interval, giving 3 * 1, 3 * 2 and 3
  // * 3.
  EXPECT_EQ(nc.Ints("iteration"), (std::vector<int>{3, 6, 9}));
}

TEST(Cp1251, ConvertsCyrillicAndPunctuation) {
  const struct {
    const char* in;
    const char* out;
  } table[] = {
      {"\xC0\xDF\xE0\xFF", "АЯая"}, {"\xA8\xB8", "Ёё"}, {"\xB9 \x88", "№ €"}, {"\x96\x97", "–—"}, {"abc=1", "abc=1"},
  };
  // The pairs cover one cp1251 byte growing to two or three UTF-8 bytes, as the euro sign does,
  // and plain ASCII passing through unchanged.
  for (const auto& row : table) EXPECT_EQ(Cp1251ToUtf8(row.in), row.out) << row.out;
}

TEST(Quicklook, DrawsASliceWithArrowsToPng) {
  Experiment ex;
  ASSERT_EQ(Export(ex.dir.path, ".").code, 0);
  for (const char* cut : {"--z 1", "--y 2", "--x 3"}) {
    const Result r = RunShell(ex.dir.path, std::string("/usr/bin/python3 ") + AIRBOX_QUICKLOOK + " exp.nc t " + cut +
                                          " --arrows -o slice.png");
    ASSERT_EQ(r.code, 0) << cut << ": " << r.output;
    // The first four bytes of the PNG signature are enough to tell a picture from an empty or
    // textual file.
    EXPECT_EQ(ReadFile(ex.dir.File("slice.png")).substr(0, 4), "\x89PNG");
    // Removed after each cut, so that a picture left from the previous one cannot satisfy the next
    // check.
    std::remove(ex.dir.File("slice.png").c_str());
  }
  const Result bad = RunShell(ex.dir.path, std::string("/usr/bin/python3 ") + AIRBOX_QUICKLOOK + " exp.nc w --z 1");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.output.find("has no variable 'w'"), std::string::npos) << bad.output;
}

// The shipped example, run for two frames by the simulator itself, exported.
TEST(ExportEndToEnd, ShippedExample) {
  TempDir dir;
  ASSERT_EQ(RunShell(dir.path, std::string("cp ") + AIRBOX_EXAMPLES + "/street_canyon/* .").code, 0);
  WriteFile(dir.File("tolvar.mvs"), "canyon.cfg 2 1\n");
  const RunResult run = RunAirbox(dir.path);
  // Exit code 1 is the expected end of this run; the two frames it leaves are exported next.
  ASSERT_EQ(run.exitCode, 1) << run.output;
  const Result r = Export(dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(dir.File("canyon.nc"));
  EXPECT_EQ(nc.Ints("iteration"), (std::vector<int>{1, 2}));
  const std::vector<double> t = nc.Doubles("time");
  EXPECT_NEAR(t[1], 0.2, 1e-12);
  for (const char* name : {"e", "k", "nu", "p", "t", "vx", "vy", "vz", "NO", "NO2", "O3", "PM"}) {
    const std::vector<float> v = nc.Floats(name);
    // Two records of 40 * 6 * 16 = 3840 cells each.
    ASSERT_EQ(v.size(), 2u * 40 * 6 * 16) << name;
    // The simulated values are not known in advance, so the check is for plausibility: a cell is
    // either missing or below 1e20 in size, which also rules out infinities.
    for (float value : v) EXPECT_TRUE(IsMissing(value) || std::fabs(value) < 1e20f) << name << " " << value;
  }
}

// The monitor holds the run's own model time of every frame: it wins over the
// replayed sum of TAU and is given to the microsecond; a frame it lacks falls
// back to the replay.
TEST(ExportTime, MonitorTimesComeFirstToTheMicrosecond) {
  Experiment ex;
  // Rows are matched by iteration: 2 and 4 supply the first two records, iteration 1 belongs to no
  // saved frame, and iteration 6 is absent, so the third time is replayed. Rounding to the
  // microsecond turns 7.0000000001 into exactly 7.
  WriteFile(ex.dir.File("exp.mon"), "frame,iteration,time,tau\n0,1,0.1,0.1\n1,2,7.0000000001,0.1\n2,4,8.5,0.1\n");
  const Result r = Export(ex.dir.path, ".");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  const std::vector<double> t = nc.Doubles("time");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], 7.0);
  EXPECT_EQ(t[1], 8.5);
  EXPECT_EQ(t[2], 0.6);  // iteration 6: six steps of 0.1, rounding noise removed
}

TEST(ExportOptions, UnitsOfSubstancesAndTheirRefusals) {
  Experiment ex;
  const Result r = Export(ex.dir.path, "-u S0=ppb .");
  ASSERT_EQ(r.code, 0) << r.output;
  Nc nc(ex.dir.File("exp.nc"));
  EXPECT_EQ(nc.Text("S0", "units"), "ppb");
  const struct {
    const char* args;
    const char* message;
  } bad[] = {
      {"--units NO2=ppb .", "'NO2' is no saved substance"},
      {"--units S0 .", "--units needs NAME=UNIT"},
      {"--units =ppb .", "--units needs NAME=UNIT"},
      {"--units t=K .", "'t' is no saved substance"},
  };
  // The refusals cover a name the experiment lacks, a missing equals sign, an empty name, and t,
  // which is a saved field but not a substance.
  for (const auto& row : bad) {
    const Result b = Export(ex.dir.path, row.args);
    EXPECT_EQ(b.code, 2) << row.args << ": " << b.output;
    EXPECT_NE(b.output.find(row.message), std::string::npos) << row.args << ": " << b.output;
  }
}
