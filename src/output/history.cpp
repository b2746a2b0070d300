#include "output/history.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr off_t kCountOffset = 4;  // the frame count word follows the four mark and size bytes

// Rewrites the count word and returns to the end; false when a write or flush failed.
bool WriteCount(FILE* f, int32_t frameCount) {
  bool ok = fseeko(f, kCountOffset, SEEK_SET) == 0;
  ok = ok && std::fwrite(&frameCount, sizeof frameCount, 1, f) == 1;
  ok = fseeko(f, 0, SEEK_END) == 0 && ok;
  return ok;
}

void HeaderBytes(const ModelState& m, uint8_t out[4]) {
  out[0] = kHistoryFormatMark;
  out[1] = (uint8_t)(m.NX & 0xFF);
  out[2] = (uint8_t)(m.NY & 0xFF);
  out[3] = (uint8_t)(m.NZ & 0xFF);
}

// A new file: the mark, the three sizes and the count, no frames.
bool WriteHeader(const ModelState& m, FILE* f, int32_t frameCount) {
  uint8_t head[4];
  HeaderBytes(m, head);
  bool ok = fseeko(f, 0, SEEK_SET) == 0;
  ok = ok && std::fwrite(head, 1, sizeof head, f) == sizeof head;
  ok = ok && std::fwrite(&frameCount, sizeof frameCount, 1, f) == 1;
  return std::fflush(f) == 0 && ok;
}

// Prepares an existing file for appending after the frames the checkpoint
// counts. The count word names the last frame in the file; a file created by an
// earlier restart that found it missing starts at a later frame number, so
// `missing` = count - frames present is the number of frames it never had.
// Frames numbered above `frameCount` (written after the checkpoint) and a
// partial last frame are cut off. Returns false when the file is too short or
// its header belongs to another grid; the caller then starts it anew.
bool ContinueHistory(const ModelState& m, FILE* f, int arrays, int32_t frameCount) {
  fseeko(f, 0, SEEK_END);
  const off_t size = ftello(f);
  if (size < kHistoryHeaderBytes) return false;

  uint8_t head[4], expected[4];
  int32_t count = 0;
  fseeko(f, 0, SEEK_SET);
  if (std::fread(head, 1, sizeof head, f) != sizeof head) return false;
  if (std::fread(&count, sizeof count, 1, f) != 1) return false;
  HeaderBytes(m, expected);
  for (int i = 0; i < 4; ++i)
    if (head[i] != expected[i]) return false;

  const int64_t frameBytes = (int64_t)arrays * m.N * (int64_t)sizeof(float);
  const int64_t body = size - kHistoryHeaderBytes;
  const int64_t present = frameBytes > 0 ? body / frameBytes : 0;
  // A partial last frame has already raised the count with its first array,
  // so it counts as begun when the frames the file never had are worked out.
  // (A file recreated by an earlier restart and killed between a frame and its
  // count word cannot be told apart from one that had that frame counted.)
  const int64_t begun = frameBytes > 0 ? (body + frameBytes - 1) / frameBytes : 0;
  const int64_t missing = count > begun ? count - begun : 0;
  int64_t keep = (int64_t)frameCount - missing;
  if (keep < 0) keep = 0;
  if (keep > present) keep = present;

  // The count word first: a run killed before the cut then leaves a count that
  // is not above the frames present, which the next start reads as above.
  // (The other order would leave the old, higher count over fewer frames,
  // taken next time for frames the file never had.)
  const off_t wanted = (off_t)(kHistoryHeaderBytes + keep * frameBytes);
  if (!WriteCount(f, frameCount) || std::fflush(f) != 0) return false;
  return wanted == size || ftruncate(fileno(f), wanted) == 0;
}

}  // namespace

int HistoryFrameArrays(const ModelState& m, const int* flag) {
  for (int g = 0; g < kSaveGroupCount; ++g) {
    if (flag != &m.saveFlag[g]) continue;
    int rows = 0;
    for (int r = 0; r < kFieldCount; ++r)
      if (m.fields[r].saveGroup == g) ++rows;
    return rows > 0 ? rows : 1;
  }
  return 1;
}

FILE* OpenHistory(const ModelState& m, FILE* restartFile, int* flag, const std::string& name, int32_t frameCount) {
  if (*flag == 0) return nullptr;
  FILE* f = nullptr;
  if (restartFile != nullptr) {
    f = std::fopen(name.c_str(), "r+b");
    if (f != nullptr && ContinueHistory(m, f, HistoryFrameArrays(m, flag), frameCount)) {
      *flag = 1;
      return f;
    }
    // Missing, or not continuable (too short, another grid): start it afresh.
    if (f != nullptr) std::fclose(f);
  }
  f = std::fopen(name.c_str(), "w+b");
  *flag = f != nullptr ? 1 : 0;
  if (f == nullptr) return nullptr;
  if (!WriteHeader(m, f, frameCount)) {
    std::fclose(f);
    *flag = 0;
    return nullptr;
  }
  return f;
}

bool AppendArray(const ModelState& m, const float* array, FILE* handle) {
  if (handle == nullptr) return true;
  bool ok = fseeko(handle, 0, SEEK_END) == 0;
  ok = ok && std::fwrite(array, sizeof(float), (size_t)m.N, handle) == (size_t)m.N;
  ok = std::fflush(handle) == 0 && ok;
  if (ok) sync_file_range(fileno(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
  return ok;
}

bool WriteFrameCount(FILE* handle, int32_t frameCount) {
  if (handle == nullptr) return true;
  const bool ok = WriteCount(handle, frameCount);
  return std::fflush(handle) == 0 && ok;
}

bool AppendFrame(const ModelState& m, const float* array, FILE* handle, int32_t frameCount) {
  if (handle == nullptr) return true;
  const bool ok = AppendArray(m, array, handle);
  return ok && WriteFrameCount(handle, frameCount);
}

bool CutToSize(FILE* handle, int64_t bytes) {
  if (handle == nullptr) return true;
  __fpurge(handle);  // what could not be written is dropped, not retried at exit
  clearerr(handle);
  const bool ok = ftruncate(fileno(handle), (off_t)bytes) == 0;
  return fseeko(handle, 0, SEEK_END) == 0 && ok;
}

int64_t HistorySize(FILE* handle) {
  if (handle == nullptr || fseeko(handle, 0, SEEK_END) != 0) return -1;
  return (int64_t)ftello(handle);
}

bool SyncHistory(FILE* handle) {
  if (handle == nullptr) return true;
  return std::fflush(handle) == 0 && fsync(fileno(handle)) == 0;
}

bool CloseHistory(FILE* handle, int32_t frameCount) {
  if (handle == nullptr) return true;
  bool ok = WriteCount(handle, frameCount);
  ok = std::fflush(handle) == 0 && ok;
  ok = fsync(fileno(handle)) == 0 && ok;
  return std::fclose(handle) == 0 && ok;
}
