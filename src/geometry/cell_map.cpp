// Map reader and start-value fills.
//
// A map file holds NZ blocks of NY words of NX characters. Block b, line l
// lands at storage index ((NZ-1-b)*NY + (NY-1-l))*NX: the blocks are layers
// from the top down, each a plan view with y growing up the page. Words are
// separated by any white space, so blank lines and indentation are free, a
// blank inside a line splits it into two (too short) words, and text after
// the last expected word is ignored.
#include "geometry/cell_map.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/support.h"

namespace {

constexpr int kFirstLetter = 'A';     // letters are the codes 'A' .. 127
constexpr int kLastLetter = 127;
constexpr int kLetterBase = '@';      // letterCount = highest code - '@'

// White space between words, independent of the locale (the C locale's set).
bool IsBlank(int c) { return c == ' ' || (unsigned)(c - '\t') <= (unsigned)('\r' - '\t'); }  // ' ', \t \n \v \f \r

// The bytes of a map file, read in large chunks rather than one call per
// character; Peek and Skip walk them as fgetc would, a read error ending the
// bytes like the end of the file.
class ChunkReader {
 public:
  explicit ChunkReader(FILE* file) : file_(file), buffer_(static_cast<uint8_t*>(CheckedAlloc(kChunkBytes))) {}
  ~ChunkReader() { std::free(buffer_); }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next byte without taking it, or EOF.
  int Peek() {
    if (next_ == end_ && !Refill()) return EOF;
    return *next_;
  }
  void Skip() { ++next_; }
  // Bytes buffered after the next one: Peek and Skip each of them needs no refill.
  size_t Buffered() const { return (size_t)(end_ - next_); }
  const uint8_t* Next() const { return next_; }
  void Advance(size_t bytes) { next_ += bytes; }

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;  // below the size that malloc maps afresh each time

  bool Refill() {
    if (done_) return false;
    const size_t got = std::fread(buffer_, 1, kChunkBytes, file_);
    if (got < kChunkBytes) done_ = true;
    next_ = buffer_;
    end_ = buffer_ + got;
    return got > 0;
  }

  FILE* file_;
  uint8_t* buffer_;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool done_ = false;
};

// Skips white space, counting the lines it passes; false at the end of the file.
bool SkipMapBlanks(ChunkReader& in, int& line) {
  for (;;) {
    const int c = in.Peek();
    if (c == EOF) return false;
    if (!IsBlank(c)) return true;
    if (c == '\n') ++line;
    in.Skip();
  }
}

// Reads the next word (bytes up to white space or the end of the file) after
// SkipMapBlanks found one: its first `limit` bytes go to dest, its whole
// length is returned. The white space after it stays unread.
size_t ReadMapWord(ChunkReader& in, uint8_t* dest, size_t limit) {
  size_t length = 0;
  for (;;) {
    // Whole buffered stretches at a time while the word still fits dest.
    size_t run = std::min(in.Buffered(), limit > length ? limit - length : 0);
    const uint8_t* from = in.Next();
    // Eight bytes at a time while none of them is below '!' (every blank is),
    // then byte by byte.
    size_t k = 0;
    while (k + 8 <= run) {
      uint64_t bytes;
      std::memcpy(&bytes, from + k, 8);
      if (((bytes - 0x2121212121212121ULL) & ~bytes & 0x8080808080808080ULL) != 0) break;
      k += 8;
    }
    while (k < run && !IsBlank(from[k])) ++k;
    std::memcpy(dest + length, from, k);
    length += k;
    in.Advance(k);
    if (k < run) return length;  // white space ends the word
    // The one-byte path: a refill, or bytes beyond the limit that are only counted.
    const int c = in.Peek();
    if (c == EOF || IsBlank(c)) return length;
    if (length < limit) dest[length] = (uint8_t)c;
    ++length;
    in.Skip();
  }
}

// Reads the map words into `map`; returns the highest code among the bytes
// 1..127, or -1 after reporting a missing or wrong line. `line` is the file's
// own line (counted from 1) on which the reported word starts.
int ReadMapWords(const ModelState& m, FILE* file, const std::string& mapName, uint8_t* map) {
  ChunkReader in(file);
  int line = 1;
  for (int b = 0; b < m.NZ; ++b) {
    for (int l = 0; l < m.NY; ++l) {
      const long long row = ((long long)(m.NZ - 1 - b) * m.NY + (m.NY - 1 - l)) * m.NX;
      const bool found = SkipMapBlanks(in, line);
      const size_t length = found ? ReadMapWord(in, map + row, (size_t)m.NX) : 0;
      if (!found || length != (size_t)m.NX) {
        std::printf("Error in '%s' line (z=%i):(y=%i)\n", mapName.c_str(), b, l);
        if (found)
          ReportError(mapName, line, "line of %zu characters, %i expected (layer z=%i, row y=%i)", length, m.NX,
                      m.NZ - 1 - b, m.NY - 1 - l);
        else
          ReportError(mapName, line, "the file ends; a line of %i characters expected (layer z=%i, row y=%i)", m.NX,
                      m.NZ - 1 - b, m.NY - 1 - l);
        return -1;
      }
    }
  }
  // Every cell has been written once: the highest code in one pass over them all.
  const long long n = (long long)m.NX * m.NY * m.NZ;
  uint8_t highest = 0;
#pragma omp simd reduction(max : highest)
  for (long long i = 0; i < n; ++i) {
    const uint8_t code = map[i] <= kLastLetter ? map[i] : 0;
    highest = code > highest ? code : highest;
  }
  return highest;
}

// Skips white space, counting the lines it passes.
void SkipBlanks(FILE* file, int& line) {
  int c = std::fgetc(file);
  while (c != EOF && IsBlank(c)) {
    if (c == '\n') ++line;
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
}

// Reads `count` numbers of one value set into `dest`. A value that is no
// number, or not a finite single-precision number (nan, inf, 1e39), is
// reported and gives false.
bool ReadValueSet(FILE* file, const std::string& valueName, const std::string& baseName, float* dest, int count) {
  int line = 1;
  for (int item = 0; item < count; ++item) {
    SkipBlanks(file, line);
    const bool read = std::fscanf(file, "%f", &dest[item]) == 1;
    if (read && std::isfinite(dest[item])) continue;
    std::string found;
    if (!read) {
      int c;
      while ((c = std::fgetc(file)) != EOF && !IsBlank(c) && found.size() < 40) found.push_back((char)c);
    }
    std::printf("Error in '%s' item %i\n", baseName.c_str(), item);
    if (read)
      ReportError(valueName, line, "item %i (letter '%c') is %g, a finite number expected", item, kFirstLetter + item,
                  (double)dest[item]);
    else if (found.empty())
      ReportError(valueName, line, "item %i (letter '%c'): a number expected, found the end of the file", item,
                  kFirstLetter + item);
    else
      ReportError(valueName, line, "item %i (letter '%c'): a number expected, found '%s'", item, kFirstLetter + item,
                  found.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string CellMapFileName(const std::string& configPath, const std::string& extension, bool withValues) {
  const std::string stem = ReplaceExtension(configPath, extension.c_str());
  return withValues ? stem + "m" : stem;
}

uint8_t* ReadCellMap(const ModelState& m, int setCount, int suffix, const std::string& configPath,
                     const std::string& extension, float** values, int* letterCount) {
  const bool wantValues = values != nullptr;
  const std::string stem = ReplaceExtension(configPath, extension.c_str());
  const std::string mapName = CellMapFileName(configPath, extension, wantValues);
  const std::string baseName = (wantValues && setCount == 0) ? stem + "v" : stem;

  const long long n = (long long)m.NX * m.NY * m.NZ;
  uint8_t* map = static_cast<uint8_t*>(CheckedAlloc((size_t)n));
  FILE* file = std::fopen(mapName.c_str(), "rt");
  if (file == nullptr) {
    std::printf("File '%s' does not exist\n", mapName.c_str());
    ReportError(mapName, 0, "the map cannot be opened: %s", std::strerror(errno));
    std::free(map);
    Terminate(1);
  }
  const int highest = ReadMapWords(m, file, mapName, map);
  std::fclose(file);
  if (highest < 0) {
    std::free(map);
    Terminate(1);
  }

  if (!wantValues) {
    // Domain map: '0' becomes 0, '8' becomes 8, '#' wraps to 243.
#pragma omp simd
    for (long long i = 0; i < n; ++i) map[i] = (uint8_t)(map[i] - '0');
  }
  if (!wantValues || highest < kFirstLetter) {
    if (letterCount != nullptr) *letterCount = 0;
    if (values != nullptr) *values = nullptr;
    return map;
  }

  const int count = highest - kLetterBase;
  const int sets = setCount > 0 ? setCount : 1;
  float* list = static_cast<float*>(CheckedAlloc(sizeof(float) * (size_t)count * (size_t)sets));
  *values = list;
  if (letterCount != nullptr) *letterCount = count;

  for (int s = 0; s < sets; ++s) {
    std::string valueName = baseName;
    if (setCount > 0)
      valueName += std::to_string(s);
    else if (suffix >= 0)
      valueName += std::to_string(suffix);
    float* set = list + (size_t)s * (size_t)count;
    FILE* valueFile = std::fopen(valueName.c_str(), "rt");
    if (valueFile != nullptr) {
      const bool read = ReadValueSet(valueFile, valueName, baseName, set, count);
      std::fclose(valueFile);
      if (!read) {
        std::free(list);
        std::free(map);
        *values = nullptr;
        Terminate(1);
      }
    } else if (setCount == 0) {
      std::printf("File '%s' does not exist\n", valueName.c_str());
      ReportError(valueName, 0, "the value file of the letters in '%s' cannot be opened: %s", mapName.c_str(),
                  std::strerror(errno));
      std::free(list);
      std::free(map);
      *values = nullptr;
      Terminate(1);
    } else {
      std::printf("Warning: file '%s' does not exist => Values = 0.0 by default\n", valueName.c_str());
      for (int k = 0; k < count; ++k) set[k] = 0.0f;
    }
  }
  return map;
}

// The fills are parallel over layers (over cells for a substance): every cell
// is written once from its own code, so no result depends on the thread count,
// and the threads of the time loop touch their part of the arrays first.
void FillField(const ModelState& m, int suffix, float* dest, const uint8_t* codes, const float* letterValues,
               InitialValueFn initialValue) {
  const long long plane = (long long)m.NX * m.NY;
#pragma omp parallel for num_threads(std::max(1, m.ProcessorCount)) schedule(static)
  for (int z = 0; z < m.NZ; ++z) {
    long long i = z * plane;
    for (int y = 0; y < m.NY; ++y)
      for (int x = 0; x < m.NX; ++x, ++i) {
        // Signed: the bytes 128..255 are negative and so never letters.
        const int code = (int8_t)codes[i];
        if (code >= kFirstLetter && letterValues != nullptr)
          dest[i] = letterValues[code - kFirstLetter];
        else
          dest[i] = (float)initialValue(m, suffix, x, y, z, code);
      }
  }
}

void FillSubstance(const ModelState& m, float* dest, const uint8_t* codes, const float* values, float defaultValue) {
  const long long n = (long long)m.NX * m.NY * m.NZ;
#pragma omp parallel for num_threads(std::max(1, m.ProcessorCount)) schedule(static)
  for (long long i = 0; i < n; ++i) {
    const int code = (int8_t)codes[i];
    dest[i] = (code >= kFirstLetter && values != nullptr) ? values[code - kFirstLetter] : defaultValue;
  }
}
