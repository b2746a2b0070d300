#include "config/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/registry.h"

namespace {

ConfigError g_lastError;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), (size_t)n + 1, format, copy);
  va_end(copy);
  return text;
}

// The message of an error in a line: "<text> in line <line><tail>\n", and the
// same error kept for the one-line report as "<text><tail>".
std::string LineError(int line, const std::string& text, const std::string& tail = "") {
  g_lastError.line = line;
  g_lastError.text = text + tail;
  return Format("%s in line %i%s\n", text.c_str(), line, tail.c_str());
}

// Reads the next line, at most kLineChunk characters, into `buffer` and drops
// its newline. A carriage return right before the newline belongs to the line
// end (files written on another platform). At the end of the file nothing is
// read, the buffer keeps its previous content and the result is false.
bool ReadLine(FILE* file, std::string& buffer) {
  int c = std::getc(file);
  if (c == EOF) return false;
  buffer.clear();
  while (c != EOF) {
    if (c == '\n') return true;
    if (c == '\r') {
      const int next = std::getc(file);
      if (next == '\n') return true;
      if (next != EOF) std::ungetc(next, file);
    }
    buffer.push_back((char)c);
    if ((int)buffer.size() == kLineChunk) return true;  // the rest is read as the next line
    c = std::getc(file);
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t SkipBlanks(const std::string& s, size_t p) {
  while (p < s.size() && IsBlank(s[p])) ++p;
  return p;
}

// Skips blanks, then copies a name; returns the position after it.
size_t ReadIdentifier(const std::string& s, size_t p, std::string& name) {
  p = SkipBlanks(s, p);
  const size_t start = p;
  while (p < s.size() && IsNameChar(s[p])) ++p;
  name.assign(s, start, p - start);
  return p;
}

// Skips blanks; consumes `expected` when it comes next.
bool ExpectChar(const std::string& s, size_t& p, char expected) {
  p = SkipBlanks(s, p);
  if (p < s.size() && s[p] == expected) {
    ++p;
    return true;
  }
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool CompareNoCase(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool HasNonBlank(const std::string& s) { return SkipBlanks(s, 0) < s.size(); }

// One value piece converted into slot `n` of the key. Returns 1 when it was
// converted, 0 when the conversion read nothing (the values end there), -1
// when the value cannot be stored (`refusal` says why).
int ConvertPiece(ConfigKey& key, const std::string& piece, int n, std::string& refusal) {
  const char* text = piece.c_str();
  char* end = nullptr;
  switch (key.type) {
    case kConfigInt: {  // "%i": decimal, octal after 0, hexadecimal after 0x
      errno = 0;
      const long long value = std::strtoll(text, &end, 0);
      if (end == text) return 0;
      if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        refusal = "value out of range";
        return -1;
      }
      static_cast<int32_t*>(key.storage)[(size_t)n * key.stride] = (int32_t)value;
      return 1;
    }
    case kConfigReal: {  // "%lf"
      const double value = std::strtod(text, &end);
      if (end == text) return 0;
      // "nan", "inf" and numbers beyond the double range convert, but no key can work with them.
      if (!std::isfinite(value)) {
        refusal = Format("'%s' is not a finite number", piece.c_str());
        return -1;
      }
      static_cast<double*>(key.storage)[(size_t)n * key.stride] = value;
      return 1;
    }
    case kConfigWord: {  // "%s": the piece up to its first white space
      size_t start = 0;
      while (start < piece.size() && IsBlank(piece[start])) ++start;
      size_t stop = start;
      while (stop < piece.size() && !IsBlank(piece[stop])) ++stop;
      if (stop == start) return 0;
      const size_t length = stop - start;
      if (length + 1 > (size_t)key.stride) {
        refusal = Format("word longer than %i characters", key.stride - 1);
        return -1;
      }
      char* slot = static_cast<char*>(key.storage) + (size_t)n * key.stride;
      std::memcpy(slot, piece.data() + start, length);
      slot[length] = '\0';
      return 1;
    }
    default:
      return 0;
  }
}

// Reads the values of a key of type 0, 1 or 2 from the value text: pieces
// separated by runs of spaces, at most maxCount of them, up to the first piece
// that does not convert. Returns the count, or -1 with `refusal` set.
int ReadValues(ConfigKey& key, const std::string& text, std::string& refusal) {
  if (key.storage == nullptr) return 0;
  int n = 0;
  size_t p = 0;
  std::string piece;
  while (n < key.maxCount) {
    while (p < text.size() && text[p] == ' ') ++p;
    if (p == text.size()) break;
    const size_t start = p;
    while (p < text.size() && text[p] != ' ') ++p;
    piece.assign(text, start, p - start);
    const int converted = ConvertPiece(key, piece, n, refusal);
    if (converted < 0) return -1;
    if (converted == 0) break;
    ++n;
  }
  return n;
}

int FindSection(const ConfigRegistry& r, const std::string& name) {
  for (int i = 0; i < r.sectionCount; ++i)
    if (CompareNoCase(name, r.sections[i].name)) return i;
  return -1;
}

int FindKey(const ConfigRegistry& r, const std::string& name) {
  for (int i = 0; i < r.keyCount; ++i)
    if (CompareNoCase(name, r.keys[i].name)) return i;
  return -1;
}

bool Refused(const char* text) { return text != nullptr && text[0] != '\0'; }

// One key line of the current section (the key name already read, `p` after
// it). Returns 1 when the line was accepted, 0 with the message set.
int ParseKeyLine(ModelState& m, const std::string& buffer, size_t p, const std::string& name, int section,
                 int line, std::string& message) {
  ConfigRegistry& r = Registry();
  if (!ExpectChar(buffer, p, '=')) {
    message = LineError(line, "'=' expected");
    return 0;
  }
  const int index = FindKey(r, name);
  if (index < 0 || r.keys[index].sectionIndex != section) {
    message = LineError(line, Format("Unknown constant '%s'", name.c_str()));
    return 0;
  }
  ConfigKey& key = r.keys[index];
  if (key.checkHook != nullptr) {
    const char* refusal = key.checkHook(m);
    if (Refused(refusal)) {
      message = LineError(line, Format("Initialization error of '%s'", name.c_str()), Format(" : %s", refusal));
      return 0;
    }
  }
  const std::string text = buffer.substr(SkipBlanks(buffer, p));
  key.defined = 1;
  int n = 0;
  if (key.type == kConfigHook) {
    n = key.parseHook != nullptr ? key.parseHook(m, text.c_str()) : 0;
  } else {
    std::string refusal;
    n = ReadValues(key, text, refusal);
    if (n < 0) {
      message = LineError(line, Format("Initialization error of '%s'", name.c_str()), Format(" : %s", refusal.c_str()));
      return 0;
    }
  }
  if (n < key.minCount) {
    message = LineError(line, Format("Value of '%s' is undefined", name.c_str()));
    return 0;
  }
  key.maxCount = n;
  if (key.postHook != nullptr) {
    const char* refusal = key.postHook(m);
    if (Refused(refusal)) {
      message = LineError(line, Format("Initialization error of '%s'", name.c_str()), Format(" : %s", refusal));
      return 0;
    }
  }
  return 1;
}

}  // namespace

int ParseSection(ModelState& m, FILE* file, int& line, std::string& buffer, std::string& message) {
  ConfigRegistry& r = Registry();
  if (buffer.empty()) {
    // First call: skip to the first line that is not blank.
    for (bool first = true;; first = false) {
      if (!first) ++line;
      if (!ReadLine(file, buffer) || HasNonBlank(buffer)) break;
    }
  }
  size_t p = 0;
  if (!ExpectChar(buffer, p, '[')) {
    message = LineError(line, "'[' expected");
    return 0;
  }
  std::string name;
  p = ReadIdentifier(buffer, p, name);
  const int section = FindSection(r, name);
  if (section < 0) {
    message = LineError(line, Format("Unknown section identifier '%s'", name.c_str()));
    return 0;
  }
  if (!ExpectChar(buffer, p, ']')) {
    message = LineError(line, "']' expected");
    return 0;
  }
  for (;;) {
    ++line;
    if (!ReadLine(file, buffer)) return 2;
    if (buffer.empty()) continue;
    p = ReadIdentifier(buffer, 0, name);
    if (name.empty()) {
      const size_t q = SkipBlanks(buffer, p);
      if (q < buffer.size() && buffer[q] == '[') return 1;  // the next header stays in the buffer
      message = LineError(line, "'Identifier of constant' expected");
      return 0;
    }
    if (!r.sections[section].active) continue;
    if (!ParseKeyLine(m, buffer, p, name, section, line, message)) return 0;
  }
}

const ConfigError& LastConfigError() { return g_lastError; }

int LoadConfiguration(ModelState& m, const std::string& path, void (*postLoad)(ModelState&), std::string& message) {
  g_lastError = ConfigError{};
  std::string buffer;
  int line = 1;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    message = "Error opening configuration file\n";
    g_lastError.text = Format("cannot open the configuration file: %s", std::strerror(errno));
    return 0;
  }
  int status;
  while ((status = ParseSection(m, file, line, buffer, message)) == 1) {
  }
  std::fclose(file);
  if (status == 0) return 0;

  const ConfigRegistry& r = Registry();
  for (int i = 0; i < r.keyCount; ++i) {
    if (!r.keys[i].defined) {
      message = Format("'%s' not defined in the section '%s'\n", r.keys[i].name, r.sections[r.keys[i].sectionIndex].name);
      g_lastError.text = message;
      return 0;
    }
  }
  if (r.finalCheck != nullptr) {
    const std::string refusal = r.finalCheck(m);
    if (!refusal.empty()) {
      message = refusal;
      g_lastError.text = message;
      return 0;
    }
  }
  if (postLoad != nullptr) postLoad(m);
  return 1;
}
