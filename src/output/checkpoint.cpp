#include "output/checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "model/run_files.h"
#include "model/support.h"
#include "output/finite_check.h"

namespace {

constexpr size_t kPathSlot = 4096 + 32;  // a path plus "." and a number, or ".tmp"
constexpr size_t kCopyChunk = 1 << 16;   // bytes per read when a kept checkpoint is copied

size_t FieldBytes(const ModelState& m) { return (size_t)m.N * sizeof(float); }

bool ReadBlock(FILE* f, void* p, size_t bytes) { return bytes == 0 || std::fread(p, 1, bytes, f) == bytes; }
bool WriteBlock(FILE* f, const void* p, size_t bytes) { return bytes == 0 || std::fwrite(p, 1, bytes, f) == bytes; }

// The eight fields, then the substances, of the live state.
bool ReadArrays(ModelState& m, FILE* f) {
  for (int r = 0; r < kFieldCount; ++r)
    if (!ReadBlock(f, m.live.field[r], FieldBytes(m))) return false;
  for (int s = 0; s < m.NSubst; ++s)
    if (!ReadBlock(f, m.live.subst[s], FieldBytes(m))) return false;
  return true;
}

// The whole layout; false when any part could not be written or synced.
bool WriteLayout(const ModelState& m, FILE* f, uint32_t total, uint32_t interval, uint32_t count) {
  const uint32_t counters[kCheckpointCounterWords] = {total, interval, count};
  bool ok = WriteBlock(f, counters, sizeof counters);
  for (int r = 0; ok && r < kFieldCount; ++r) ok = WriteBlock(f, m.live.field[r], FieldBytes(m));
  for (int s = 0; ok && s < m.NSubst; ++s) ok = WriteBlock(f, m.live.subst[s], FieldBytes(m));
  if (m.live.specialBytes != 0)
    for (int d = 0; ok && d < 6; ++d) ok = WriteBlock(f, m.live.special[d], m.live.specialBytes);
  ok = ok && WriteBlock(f, &m.ModelTime, sizeof m.ModelTime);
  ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  return ok;
}

// Puts the frames appended so far on disk before a checkpoint counts them.
bool SyncHistories(const ModelState& m) {
  bool ok = true;
  for (FILE* h : m.history)
    if (h != nullptr) ok = std::fflush(h) == 0 && fsync(fileno(h)) == 0 && ok;
  for (int s = 0; s < m.NSubst && s < kMaxSubst; ++s)
    if (m.substHistory[s] != nullptr)
      ok = std::fflush(m.substHistory[s]) == 0 && fsync(fileno(m.substHistory[s])) == 0 && ok;
  return ok;
}

// Makes the renames and removals in the folder of `path` durable.
void SyncFolder(const char* path) {
  char folder[kPathSlot];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == path) {
    std::strcpy(folder, "/");
  } else {
    const size_t n = (size_t)(slash - path);
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Copies `from` to the new file `to` (which must not exist); a partial copy is removed.
void CopyInto(const char* from, const char* to) {
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return;
  const int fd = open(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (out == nullptr) {
    if (fd >= 0) {
      close(fd);
      unlink(to);
    }
    std::fclose(in);
    return;
  }
  char chunk[kCopyChunk];
  bool ok = true;
  size_t n;
  while (ok && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0) ok = std::fwrite(chunk, 1, n, out) == n;
  ok = ok && !std::ferror(in) && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  std::fclose(in);
  if (!ok) unlink(to);
}

// Keeps the checkpoint `path` also under `kept` without ever removing `path`:
// a hard link, or a copy where the file system has none. Nothing is kept when
// there is no checkpoint or a file of the name `kept` already exists.
void KeepSuperseded(const char* path, const char* kept) {
  if (link(path, kept) == 0) return;
  if (errno == EEXIST || errno == ENOENT) return;
  CopyInto(path, kept);
}

// Writes the new checkpoint to `temp`; false (and nothing left behind) on failure.
bool WriteTemporary(const ModelState& m, const char* temp, uint32_t total, uint32_t interval, uint32_t count) {
  FILE* f = std::fopen(temp, "wb");  // a leftover of a killed run is truncated
  if (f == nullptr) return false;
  bool ok = WriteLayout(m, f, total, interval, count);
  ok = std::fclose(f) == 0 && ok;
  if (!ok) unlink(temp);
  return ok;
}

}  // namespace

void ReadCheckpoint(ModelState& m, FILE* file) {
  uint32_t counters[kCheckpointCounterWords] = {0, 0, 0};
  const bool countersRead = std::fread(counters, sizeof(uint32_t), kCheckpointCounterWords, file) == kCheckpointCounterWords;
  fseeko(file, 0, SEEK_END);
  const int64_t size = (int64_t)ftello(file);
  fseeko(file, (off_t)sizeof counters, SEEK_SET);

  // The size is checked before the arrays are read, so that a checkpoint of
  // another grid or substance count never fills the state with a short read.
  bool fits = countersRead && size == CheckpointBytes(m);
  fits = fits && ReadArrays(m, file);

  m.IterationTotal = counters[0];
  m.SaveInterval = counters[1];
  m.IterationCount = counters[2];
  LogLine("Experiment (%lu : %lu) continues\n", (unsigned long)m.IterationTotal, (unsigned long)m.SaveInterval);
  if (!fits) {
    LogLine("Can't read special boundary values from experiment file\n");
    Terminate(kExitBadCheckpoint);
  }
  if (m.SaveInterval == 0) {
    // Frames are counted in save intervals; a checkpoint of interval 0 has none to continue.
    LogLine("Experiment file '%s' has SaveInterval 0 and can't be continued\n", m.CheckpointPath.c_str());
    Terminate(kExitBadCheckpoint);
  }
  if (m.live.specialBytes != 0) {
    for (int d = 0; d < 6; ++d) {
      if (!ReadBlock(file, m.live.special[d], m.live.specialBytes)) {
        LogLine("Can't read special boundary values from experiment file\n");
        Terminate(kExitBadCheckpoint);
      }
    }
  }
  if (m.IterationCount >= m.IterationTotal) {
    // Such a checkpoint would never reach its end: the loop stops at equality.
    LogLine("Experiment file '%s' holds IterationCount %lu at or past its IterationTotal %lu and can't be continued\n",
            m.CheckpointPath.c_str(), (unsigned long)m.IterationCount, (unsigned long)m.IterationTotal);
    Terminate(kExitBadCheckpoint);
  }
  MarkFieldsWritten(m);
  const NonFiniteValue bad = FindNonFinite(m, m.live, m.ProcessorCount, false);
  if (bad.found) {
    LogLine("Experiment file '%s' holds a non-finite value in %s\n", m.CheckpointPath.c_str(),
            DescribeNonFinite(m, bad).c_str());
    Terminate(kExitBadCheckpoint);
  }
  m.FrameCount = (int32_t)(m.IterationCount / m.SaveInterval);
  m.StepsSinceSave = (int32_t)(m.IterationCount % m.SaveInterval);
  double time = 0.0;
  m.ModelTime = std::fread(&time, sizeof time, 1, file) == 1 ? time : 0.0;
  if (!std::isfinite(m.ModelTime)) {
    LogLine("Experiment file '%s' holds a non-finite ModelTime\n", m.CheckpointPath.c_str());
    Terminate(kExitBadCheckpoint);
  }
  LogLine("Time = %lf\n", m.ModelTime);
  m.RestartFile = file;
}

bool WriteCheckpoint(ModelState& m, uint32_t iterationTotal, uint32_t saveInterval, uint32_t iterationCount,
                     int keepOld) {
  if (m.RestartFile != nullptr) {
    std::fclose(m.RestartFile);
    m.RestartFile = nullptr;
  }
  const char* path = m.CheckpointPath.c_str();
  char kept[kPathSlot], temp[kPathSlot];
  const int keptLength = std::snprintf(kept, sizeof kept, "%s.%i", path, (int)iterationCount);
  const int tempLength = std::snprintf(temp, sizeof temp, "%s%s", path, kCheckpointTempSuffix);
  const bool namesFit = keptLength > 0 && (size_t)keptLength < sizeof kept && tempLength > 0 &&
                        (size_t)tempLength < sizeof temp;
  const bool completed = iterationCount == iterationTotal;

  // The new checkpoint is complete on disk before the old one is touched.
  if (!completed) {
    if (!namesFit || !SyncHistories(m) || !WriteTemporary(m, temp, iterationTotal, saveInterval, iterationCount)) {
      LogLine("Can't create experiment file '%s'\n", path);
      return false;
    }
  }
  if (keepOld && namesFit) KeepSuperseded(path, kept);
  if (completed) {
    unlink(path);
    SyncFolder(path);
    return true;
  }
  if (std::rename(temp, path) != 0) {
    unlink(temp);
    LogLine("Can't create experiment file '%s'\n", path);
    return false;
  }
  SyncFolder(path);
  LogLine("Experiment saved\n");
  return true;
}
