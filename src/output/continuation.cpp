/*
 * Keeps a log of records beside the checkpoints, each holding the step length and sweep-order
 * flags in force at one save. Writer and reader derive the header and record size from the same
 * helpers, so both depend on the grid, the substance count and specialBytes being configured
 * alike. AppendContinuation trims the file to whole records and adds one; ReadContinuation scans
 * them for the one whose counters and ModelTime equal those already in the model, so the
 * checkpoint must be read first.
 */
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

constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kFixedBytes = 40;  // four counters, ModelTime, TAU, BaseTAU

// Rounds the flag count up to a multiple of 8: with 3 substances, 8 + 3 = 11 flags take 16 bytes,
// and a record is 40 + 16 + 8 = 64 bytes.
size_t FlagBytes(const ModelState& m) { return ((size_t)(kFieldCount + m.NSubst) + 7) / 8 * 8; }
size_t RecordBytes(const ModelState& m) { return kFixedBytes + FlagBytes(m) + 8; }
// The longest record (every substance slot in use): records are assembled in
// fixed buffers, so a save allocates nothing.
constexpr size_t kMaxRecordBytes = kFixedBytes + (kFieldCount + kMaxSubst + 7) / 8 * 8 + 8;

struct HeaderBytes {
  uint8_t bytes[kHeaderBytes];
};
struct RecordBuffer {
  uint8_t bytes[kMaxRecordBytes];
  size_t size;
};

uint64_t Checksum(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The copies fill all 32 bytes (4 + 4 + 16 + 8), so the uninitialised array can be written and
// compared whole.
HeaderBytes Header(const ModelState& m) {
  HeaderBytes h;
  const int32_t sizes[4] = {m.NX, m.NY, m.NZ, m.NSubst};
  const uint64_t special = m.live.specialBytes;
  std::memcpy(h.bytes, "CONT", 4);
  std::memcpy(h.bytes + 4, &kVersion, 4);
  std::memcpy(h.bytes + 8, sizes, sizeof sizes);
  std::memcpy(h.bytes + 24, &special, 8);
  return h;
}

RecordBuffer Record(const ModelState& m, uint32_t total, uint32_t interval, uint32_t count) {
  RecordBuffer r = {};
  const uint32_t counters[4] = {total, interval, count, 0};
  std::memcpy(r.bytes, counters, sizeof counters);
  std::memcpy(r.bytes + 16, &m.ModelTime, 8);
  std::memcpy(r.bytes + 24, &m.TAU, 8);
  std::memcpy(r.bytes + 32, &m.BaseTAU, 8);
  uint8_t* flags = r.bytes + kFixedBytes;  // zero-padded by the initialisation
  for (int f = 0; f < kFieldCount; ++f) flags[f] = m.fields[f].sweepOrderFlag;
  for (int s = 0; s < m.NSubst; ++s) flags[kFieldCount + s] = m.substSweepOrderFlag[s];
  r.size = kFixedBytes + FlagBytes(m);
  // The sum covers the padding too, and r.size grows by 8 only afterwards, so the checksum never
  // includes itself.
  const uint64_t sum = Checksum(r.bytes, r.size);
  std::memcpy(r.bytes + r.size, &sum, 8);
  r.size += 8;
  return r;
}

// A short write resumes where it stopped and an interrupted one is repeated; a result of 0 counts
// as failure, since retrying it could loop forever.
bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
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

bool AppendContinuation(const ModelState& m, uint32_t total, uint32_t interval, uint32_t count) {
  // Opened without O_TRUNC because earlier records must survive, and for reading as well because
  // the present header is compared below.
  const int fd = open(m.ContinuationPath.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return false;
  const HeaderBytes header = Header(m);
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  off_t end = ok ? st.st_size : 0;
  if (ok && end >= (off_t)kHeaderBytes) {
    uint8_t present[kHeaderBytes];
    ok = pread(fd, present, kHeaderBytes, 0) == (ssize_t)kHeaderBytes;
    if (ok && std::memcmp(present, header.bytes, kHeaderBytes) != 0) end = 0;  // another grid's file: begun anew
  } else {
    end = 0;
  }
  // With 64-byte records, a file of 170 bytes has 138 after the header; 138 % 64 = 10, so it is
  // cut to 160. The reader steps in fixed strides, so each record must start on such a boundary.
  if (ok && end > 0) end -= (end - (off_t)kHeaderBytes) % (off_t)RecordBytes(m);  // a partial record
  if (ok && end != st.st_size) ok = ftruncate(fd, end) == 0;
  ok = ok && lseek(fd, end, SEEK_SET) == end;
  if (ok && end == 0) ok = WriteAll(fd, header.bytes, kHeaderBytes);
  const RecordBuffer record = Record(m, total, interval, count);
  ok = ok && WriteAll(fd, record.bytes, record.size) && fsync(fd) == 0;
  // close stands first so that the descriptor is released even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  return ok;
}

ContinuationOutcome ReadContinuation(ModelState& m, double* tau, double* baseTau) {
  const std::string& path = m.ContinuationPath;
  struct stat st;
  // Only a file that does not exist counts as missing; other stat errors go on to the open.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return kContinuationMissing;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
  // rejects it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::vector<uint8_t> bytes;
  const bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, bytes);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!readable)
    LogAndTerminate(kExitFileIncomplete, "Continuation record file '%s' exists but can't be read (%s)\n",
                    path.c_str(), S_ISREG(st.st_mode) ? std::strerror(error) : "not a regular file");

  const HeaderBytes header = Header(m);
  if (bytes.size() < kHeaderBytes || std::memcmp(header.bytes, bytes.data(), kHeaderBytes) != 0)
    LogAndTerminate(kExitBadCheckpoint,
                    "Continuation record file '%s' does not belong to this grid and substance count\n",
                    path.c_str());

  const size_t size = RecordBytes(m);
  const uint32_t counters[3] = {m.IterationTotal, m.SaveInterval, m.IterationCount};
  const uint8_t* found = nullptr;
  // The scan does not stop at a match, so a later one replaces it; a partial record at the end
  // fails the bound and is ignored.
  for (size_t at = kHeaderBytes; at + size <= bytes.size(); at += size) {
    const uint8_t* r = bytes.data() + at;
    uint64_t sum;
    std::memcpy(&sum, r + size - 8, 8);
    // A damaged record is skipped by its full size, so those after it are still found.
    if (sum != Checksum(r, size - 8)) continue;
    if (std::memcmp(r, counters, sizeof counters) != 0) continue;
    if (std::memcmp(r + 16, &m.ModelTime, 8) != 0) continue;
    found = r;
  }
  // Returns before anything is assigned, leaving the flags, *tau and *baseTau as they were.
  if (found == nullptr) return kContinuationNoRecord;
  std::memcpy(tau, found + 24, 8);
  std::memcpy(baseTau, found + 32, 8);
  for (int f = 0; f < kFieldCount; ++f) m.fields[f].sweepOrderFlag = found[kFixedBytes + f];
  for (int s = 0; s < m.NSubst; ++s) m.substSweepOrderFlag[s] = found[kFixedBytes + kFieldCount + s];
  return kContinuationRestored;
}
