// History files: header, frame growth, count word, and continuing after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/history.h"
#include "test_support.h"

namespace {

// The SaveGroup of each FieldTable row: e, k, nu, p, t, and v(x), v(y), v(z) together.
constexpr int kRowGroups[kFieldCount] = {0, 1, 2, 3, 4, 5, 5, 5};
constexpr int kVelocityGroup = 5;

struct Grid {
  ModelState m;
  Grid(int nx, int ny, int nz) {
    m.NX = nx;
    m.NY = ny;
    m.NZ = nz;
    m.N = (long long)nx * ny * nz;
    for (int r = 0; r < kFieldCount; ++r) m.fields[r].saveGroup = kRowGroups[r];
    for (int& flag : m.saveFlag) flag = 1;
  }
  long FrameBytes(int arrays) const { return arrays * (long)m.N * 4; }
};

int32_t CountWord(const std::string& bytes) {
  int32_t count;
  std::memcpy(&count, bytes.data() + 4, 4);
  return count;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

std::string Header(int nx, int ny, int nz, int32_t count) {
  const uint8_t head[4] = {2, (uint8_t)nx, (uint8_t)ny, (uint8_t)nz};
  return Bytes(head, 4) + Bytes(&count, 4);
}

// A frame of `arrays` arrays of n floats, every value equal to `label`.
std::string Frame(long n, int arrays, float label) {
  std::vector<float> v((size_t)(n * arrays), label);
  return Bytes(v.data(), v.size() * 4);
}

// Label of frame `index` (0-based) in the file bytes.
float FrameLabel(const std::string& bytes, long frameBytes, int index) {
  float label;
  std::memcpy(&label, bytes.data() + 8 + index * frameBytes, 4);
  return label;
}

// Stands for the open checkpoint of a restart; OpenHistory only tests it for presence.
struct RestartHandle {
  FILE* f = std::tmpfile();
  ~RestartHandle() { std::fclose(f); }
};

TEST(HistoryFile, HeaderKeepsLowEightBitsOfEachSize) {
  TempDir dir;
  Grid g(300, 20, 10);
  FILE* f = OpenHistory(g.m, nullptr, &g.m.saveFlag[0], dir.File("exp.e"), 0);
  ASSERT_NE(f, nullptr);
  CloseHistory(f, 0);
  const std::string bytes = ReadFile(dir.File("exp.e"));
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ((uint8_t)bytes[0], 2);
  EXPECT_EQ((uint8_t)bytes[1], 44);  // 300 - 256
  EXPECT_EQ((uint8_t)bytes[2], 20);
  EXPECT_EQ((uint8_t)bytes[3], 10);
  EXPECT_EQ(CountWord(bytes), 0);
}

TEST(HistoryFile, ScalarFrameIsOneArrayAndVelocityFrameThree) {
  TempDir dir;
  Grid g(3, 2, 2);
  std::vector<float> vx(12), vy(12), vz(12), e(12);
  for (int i = 0; i < 12; ++i) {
    e[i] = 0.5f * i;
    vx[i] = i;
    vy[i] = 100 + i;
    vz[i] = -1.0f - i;
  }
  FILE* fe = OpenHistory(g.m, nullptr, &g.m.saveFlag[0], dir.File("exp.e"), 0);
  FILE* fv = OpenHistory(g.m, nullptr, &g.m.saveFlag[kVelocityGroup], dir.File("exp.v"), 0);
  ASSERT_NE(fe, nullptr);
  ASSERT_NE(fv, nullptr);
  AppendFrame(g.m, e.data(), fe, 1);
  AppendFrame(g.m, vx.data(), fv, 1);
  AppendFrame(g.m, vy.data(), fv, 1);
  AppendFrame(g.m, vz.data(), fv, 1);

  // Flushed after every frame: a reader sees the frame and the count before the close.
  const std::string se = ReadFile(dir.File("exp.e"));
  const std::string sv = ReadFile(dir.File("exp.v"));
  EXPECT_EQ(se, Header(3, 2, 2, 1) + Bytes(e.data(), 48));
  EXPECT_EQ(sv, Header(3, 2, 2, 1) + Bytes(vx.data(), 48) + Bytes(vy.data(), 48) + Bytes(vz.data(), 48));
  CloseHistory(fe, 1);
  CloseHistory(fv, 1);
  EXPECT_EQ(FileSize(dir.File("exp.e")), 8 + 4 * 12);
  EXPECT_EQ(FileSize(dir.File("exp.v")), 8 + 12 * 12);
}

TEST(HistoryFile, CountWordFollowsEveryFrameAndTheClose) {
  TempDir dir;
  Grid g(2, 1, 1);
  const float a[2] = {1, 2};
  FILE* f = OpenHistory(g.m, nullptr, &g.m.saveFlag[0], dir.File("exp.e"), 0);
  ASSERT_NE(f, nullptr);
  for (int frame = 1; frame <= 3; ++frame) {
    AppendFrame(g.m, a, f, frame);
    const std::string bytes = ReadFile(dir.File("exp.e"));
    EXPECT_EQ(CountWord(bytes), frame);
    EXPECT_EQ((long)bytes.size(), 8 + frame * 8);
  }
  CloseHistory(f, 7);
  EXPECT_EQ(CountWord(ReadFile(dir.File("exp.e"))), 7);
}

// In a child process: files limited to 20 bytes beyond `before`; the first
// array of the next frame fits, the second fails with EFBIG; the file is then
// cut back. Exits with 0 when all of that happened as described.
void AppendUnderFileLimit(const ModelState& m, FILE* f, const float* a, int64_t before) {
  signal(SIGXFSZ, SIG_IGN);
  const rlim_t bytes = (rlim_t)(before + 20);
  const rlimit limit = {bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  const bool second = AppendArray(m, a, f);
  const bool third = AppendArray(m, a, f);
  if (!second || third || errno != EFBIG) std::exit(2);
  std::exit(CutToSize(f, before) ? 0 : 3);
}

// A frame of several arrays is counted once all of them are in the file; a
// write that fails (here: a file size limit, as on a full disk) is reported,
// and the file is cut back to its whole frames with their count.
TEST(HistoryFile, FailedFrameWriteIsReportedAndCutBackToWholeFrames) {
  TempDir dir;
  Grid g(4, 1, 1);
  const float a[4] = {1, 2, 3, 4};
  const std::string frame = Bytes(a, 16) + Bytes(a, 16) + Bytes(a, 16);
  FILE* f = OpenHistory(g.m, nullptr, &g.m.saveFlag[kVelocityGroup], dir.File("exp.v"), 0);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(AppendArray(g.m, a, f));
  EXPECT_EQ(CountWord(ReadFile(dir.File("exp.v"))), 0);  // one array of three: not yet a frame
  ASSERT_TRUE(AppendArray(g.m, a, f));
  ASSERT_TRUE(AppendArray(g.m, a, f));
  ASSERT_TRUE(WriteFrameCount(f, 1));
  EXPECT_EQ(ReadFile(dir.File("exp.v")), Header(4, 1, 1, 1) + frame);

  const int64_t before = HistorySize(f);
  EXPECT_EQ(before, 8 + 48);
  EXPECT_EXIT(AppendUnderFileLimit(g.m, f, a, before), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(dir.File("exp.v")), Header(4, 1, 1, 1) + frame);
  EXPECT_TRUE(CloseHistory(f, 1));
}

TEST(HistoryFile, FreshStartTruncatesAFileOfAnEarlierRun) {
  TempDir dir;
  Grid g(2, 1, 1);
  WriteFile(dir.File("exp.e"), Header(2, 1, 1, 2) + Frame(2, 1, 1) + Frame(2, 1, 2));
  FILE* f = OpenHistory(g.m, nullptr, &g.m.saveFlag[0], dir.File("exp.e"), 0);
  ASSERT_NE(f, nullptr);
  CloseHistory(f, 0);
  EXPECT_EQ(ReadFile(dir.File("exp.e")), Header(2, 1, 1, 0));
}

TEST(HistoryFile, FlagZeroOpensNothing) {
  TempDir dir;
  Grid g(2, 1, 1);
  g.m.saveFlag[1] = 0;
  EXPECT_EQ(OpenHistory(g.m, nullptr, &g.m.saveFlag[1], dir.File("exp.k"), 0), nullptr);
  EXPECT_EQ(g.m.saveFlag[1], 0);
  EXPECT_FALSE(FileExists(dir.File("exp.k")));
}

TEST(HistoryFile, FileThatCannotBeCreatedClearsItsFlag) {
  TempDir dir;
  Grid g(2, 1, 1);
  RestartHandle restart;
  for (FILE* restartFile : {(FILE*)nullptr, restart.f}) {
    g.m.SaveDn[0] = 1;
    EXPECT_EQ(OpenHistory(g.m, restartFile, &g.m.SaveDn[0], dir.File("missing/exp.d0"), 0), nullptr);
    EXPECT_EQ(g.m.SaveDn[0], 0);
  }
}

TEST(HistoryFile, HandlelessCallsDoNothing) {
  Grid g(2, 1, 1);
  const float a[2] = {1, 2};
  AppendFrame(g.m, a, nullptr, 1);
  CloseHistory(nullptr, 1);
}

// A restart with FrameCount F: the existing file keeps the frames numbered up
// to F, loses what a killed run wrote after its last checkpoint, and the count
// word becomes F.
struct RestartCase {
  const char* what;
  bool velocity;                // the file of the velocity group (three arrays per frame)
  bool exists;                  // the file is there at the restart
  int32_t count;                // count word in the file
  std::vector<float> frames;    // labels of the whole frames in the file
  long partialBytes;            // bytes of an unfinished frame after them; < 0: header cut short
  int32_t frameCount;           // FrameCount of the checkpoint
  std::vector<float> kept;      // labels of the frames left after the open
};

class HistoryRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(HistoryRestart, KeepsTheCountedFramesAndAppendsAfterThem) {
  const RestartCase& c = GetParam();
  TempDir dir;
  Grid g(3, 2, 1);
  const int arrays = c.velocity ? 3 : 1;
  const long frameBytes = g.FrameBytes(arrays);
  const std::string name = dir.File(c.velocity ? "exp.v" : "exp.e");
  if (c.exists) {
    std::string content = Header(3, 2, 1, c.count);
    for (float label : c.frames) content += Frame(g.m.N, arrays, label);
    if (c.partialBytes >= 0)
      content += std::string((size_t)c.partialBytes, '\x7');
    else
      content.resize((size_t)(8 + c.partialBytes));
    WriteFile(name, content);
  }
  int* flag = &g.m.saveFlag[c.velocity ? kVelocityGroup : 0];
  RestartHandle restart;
  FILE* f = OpenHistory(g.m, restart.f, flag, name, c.frameCount);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*flag, 1);

  std::string bytes = ReadFile(name);
  ASSERT_EQ((long)bytes.size(), 8 + (long)c.kept.size() * frameBytes);
  EXPECT_EQ(CountWord(bytes), c.frameCount);
  for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(FrameLabel(bytes, frameBytes, (int)i), c.kept[i]);

  // The next frame follows the kept ones and carries the next count.
  const std::vector<float> next((size_t)g.m.N, 99.0f);
  for (int a = 0; a < arrays; ++a) AppendFrame(g.m, next.data(), f, c.frameCount + 1);
  CloseHistory(f, c.frameCount + 1);
  bytes = ReadFile(name);
  ASSERT_EQ((long)bytes.size(), 8 + (long)(c.kept.size() + 1) * frameBytes);
  EXPECT_EQ(CountWord(bytes), c.frameCount + 1);
  EXPECT_EQ(FrameLabel(bytes, frameBytes, (int)c.kept.size()), 99.0f);
  EXPECT_EQ(bytes.substr(8, c.kept.size() * frameBytes),
            [&] {
              std::string s;
              for (float label : c.kept) s += Frame(g.m.N, arrays, label);
              return s;
            }());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRestart,
    ::testing::Values(
        RestartCase{"intact", false, true, 2, {1, 2}, 0, 2, {1, 2}},
        RestartCase{"frame after the checkpoint", false, true, 3, {1, 2, 3}, 0, 2, {1, 2}},
        RestartCase{"killed inside a frame", false, true, 2, {1, 2}, 13, 2, {1, 2}},
        RestartCase{"killed before the count word", false, true, 2, {1, 2, 3}, 0, 2, {1, 2}},
        RestartCase{"missing file", false, false, 0, {}, 0, 2, {}},
        RestartCase{"file begun by an earlier restart", false, true, 4, {3, 4}, 0, 3, {3}},
        RestartCase{"fewer frames than counted", false, true, 1, {1}, 0, 2, {1}},
        RestartCase{"shorter than a header", false, true, 0, {}, -5, 2, {}},
        RestartCase{"velocity with a later frame", true, true, 3, {1, 2, 3}, 20, 2, {1, 2}},
        RestartCase{"velocity intact", true, true, 2, {1, 2}, 0, 2, {1, 2}},
        // Killed after the first array of frame 3, which already raised the count.
        RestartCase{"velocity killed inside a counted frame", true, true, 3, {1, 2}, 3 * 2 * 1 * 4, 2, {1, 2}}),
    [](const ::testing::TestParamInfo<RestartCase>& info) {
      std::string s = info.param.what;
      for (char& ch : s)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
      return s;
    });

TEST(HistoryRestart, FileOfAnotherGridIsStartedAnew) {
  TempDir dir;
  Grid g(3, 2, 1);
  WriteFile(dir.File("exp.t"), Header(4, 2, 1, 1) + Frame(8, 1, 1));
  RestartHandle restart;
  FILE* f = OpenHistory(g.m, restart.f, &g.m.saveFlag[4], dir.File("exp.t"), 1);
  ASSERT_NE(f, nullptr);
  CloseHistory(f, 1);
  EXPECT_EQ(ReadFile(dir.File("exp.t")), Header(3, 2, 1, 1));
}

TEST(HistoryRestart, SubstanceFramesAreOneArray) {
  TempDir dir;
  Grid g(3, 2, 1);
  g.m.SaveDn[3] = 1;
  WriteFile(dir.File("exp.d3"), Header(3, 2, 1, 3) + Frame(6, 1, 1) + Frame(6, 1, 2) + Frame(6, 1, 3));
  RestartHandle restart;
  FILE* f = OpenHistory(g.m, restart.f, &g.m.SaveDn[3], dir.File("exp.d3"), 2);
  ASSERT_NE(f, nullptr);
  CloseHistory(f, 2);
  EXPECT_EQ(ReadFile(dir.File("exp.d3")), Header(3, 2, 1, 2) + Frame(6, 1, 1) + Frame(6, 1, 2));
}

}  // namespace
