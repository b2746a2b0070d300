#include "output/continuation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "model/support.h"

namespace {

constexpr int kExitBadCheckpoint = -30;
constexpr int kExitFileIncomplete = 5;
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kFixedBytes = 40;  // four counters, ModelTime, TAU, BaseTAU

size_t FlagBytes(const ModelState& m) { return ((size_t)(kFieldCount + m.NSubst) + 7) / 8 * 8; }
size_t RecordBytes(const ModelState& m) { return kFixedBytes + FlagBytes(m) + 8; }

uint64_t Checksum(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void Put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

std::vector<uint8_t> Header(const ModelState& m) {
  std::vector<uint8_t> h;
  const int32_t sizes[4] = {m.NX, m.NY, m.NZ, m.NSubst};
  const uint64_t special = m.live.specialBytes;
  Put(h, "CONT", 4);
  Put(h, &kVersion, 4);
  Put(h, sizes, sizeof sizes);
  Put(h, &special, 8);
  return h;
}

std::vector<uint8_t> Record(const ModelState& m, uint32_t total, uint32_t interval, uint32_t count) {
  std::vector<uint8_t> r;
  const uint32_t counters[4] = {total, interval, count, 0};
  Put(r, counters, sizeof counters);
  Put(r, &m.ModelTime, 8);
  Put(r, &m.TAU, 8);
  Put(r, &m.BaseTAU, 8);
  std::vector<uint8_t> flags(FlagBytes(m), 0);
  for (int f = 0; f < kFieldCount; ++f) flags[f] = m.fields[f].sweepOrderFlag;
  for (int s = 0; s < m.NSubst; ++s) flags[kFieldCount + s] = m.substSweepOrderFlag[s];
  Put(r, flags.data(), flags.size());
  const uint64_t sum = Checksum(r.data(), r.size());
  Put(r, &sum, 8);
  return r;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool ReadAll(int fd, std::vector<uint8_t>& bytes) {
  bytes.clear();
  uint8_t chunk[1 << 14];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

}  // namespace

std::string ContinuationPath(const ModelState& m) { return ReplaceExtension(m.CheckpointPath, ".cont"); }

bool AppendContinuation(const ModelState& m, uint32_t total, uint32_t interval, uint32_t count) {
  const std::string path = ContinuationPath(m);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return false;
  const std::vector<uint8_t> header = Header(m);
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t end = ok ? st.st_size : 0;
  if (ok && end >= (off_t)kHeaderBytes) {
    std::vector<uint8_t> present(kHeaderBytes);
    ok = pread(fd, present.data(), kHeaderBytes, 0) == (ssize_t)kHeaderBytes;
    if (ok && present != header) end = 0;  // another grid's file: begun anew
  } else {
    end = 0;
  }
  if (ok && end > 0) end -= (end - (off_t)kHeaderBytes) % (off_t)RecordBytes(m);  // a partial record
  if (ok && end != st.st_size) ok = ftruncate(fd, end) == 0;
  ok = ok && lseek(fd, end, SEEK_SET) == end;
  if (ok && end == 0) ok = WriteAll(fd, header);
  ok = ok && WriteAll(fd, Record(m, total, interval, count)) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

ContinuationOutcome ReadContinuation(ModelState& m, double* tau, double* baseTau) {
  const std::string path = ContinuationPath(m);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return kContinuationMissing;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::vector<uint8_t> bytes;
  const bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, bytes);
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!readable)
    LogAndTerminate(kExitFileIncomplete, "Continuation record file '%s' exists but can't be read (%s)\n",
                    path.c_str(), S_ISREG(st.st_mode) ? std::strerror(error) : "not a regular file");

  const std::vector<uint8_t> header = Header(m);
  if (bytes.size() < kHeaderBytes || !std::equal(header.begin(), header.end(), bytes.begin()))
    LogAndTerminate(kExitBadCheckpoint,
                    "Continuation record file '%s' does not belong to this grid and substance count\n",
                    path.c_str());

  const size_t size = RecordBytes(m);
  const uint32_t counters[3] = {m.IterationTotal, m.SaveInterval, m.IterationCount};
  const uint8_t* found = nullptr;
  for (size_t at = kHeaderBytes; at + size <= bytes.size(); at += size) {
    const uint8_t* r = bytes.data() + at;
    uint64_t sum;
    std::memcpy(&sum, r + size - 8, 8);
    if (sum != Checksum(r, size - 8)) continue;
    if (std::memcmp(r, counters, sizeof counters) != 0) continue;
    if (std::memcmp(r + 16, &m.ModelTime, 8) != 0) continue;
    found = r;
  }
  if (found == nullptr) return kContinuationNoRecord;
  std::memcpy(tau, found + 24, 8);
  std::memcpy(baseTau, found + 32, 8);
  for (int f = 0; f < kFieldCount; ++f) m.fields[f].sweepOrderFlag = found[kFixedBytes + f];
  for (int s = 0; s < m.NSubst; ++s) m.substSweepOrderFlag[s] = found[kFixedBytes + kFieldCount + s];
  return kContinuationRestored;
}
