// The configuration file parser: reads an INI-like file line by line against
// the configuration registry, stores every value through its key record, runs
// the key hooks, checks that every mandatory key appeared and finally runs the
// post-load operation. The first error stops the load and leaves one message,
// with the line number, ending in "\n".
//
// Syntax: "[ Section ]" header lines (text after ']' ignored); "Key = v1 v2 ..."
// lines, values separated by spaces; names of letters, digits and '_',
// compared without regard to case; empty lines skipped anywhere, blank-only
// lines only before the first header. Lines are read in chunks of at most
// kLineChunk characters; the rest of a longer line is read as a line of its own.
#pragma once

#include <cstdio>
#include <string>

struct ModelState;

constexpr int kLineChunk = 999;  // characters of one read; a longer line continues in the next

// The last load error in the parts a one-line report needs: the line of the
// file (0 when the error belongs to no line) and the text without the line.
struct ConfigError {
  int line = 0;
  std::string text;
};
const ConfigError& LastConfigError();

// 1 on success, 0 on failure with the message (ending in "\n") in `message`.
int LoadConfiguration(ModelState& m, const std::string& path, void (*postLoad)(ModelState&), std::string& message);

// Parses one section header and the key lines after it. `line` and `buffer`
// are shared between calls: a header that ends one section stays in the buffer
// for the next call. Returns 0 on error (message set), 1 when the next header
// waits in the buffer, 2 at the end of the file.
int ParseSection(ModelState& m, FILE* file, int& line, std::string& buffer, std::string& message);
