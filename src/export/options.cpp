/*
 * Turns the argument list into one ExportOptions in a single left-to-right pass. Each option name
 * selects a branch that fetches its text and hands it to a small parser, which checks it and
 * writes into the shared options object. Fields no option touches keep their defaults from the
 * struct, and bad input ends in ExportFail with kExitUsage.
 */
#include "export/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export/fail.h"

namespace {

const char kUsage[] =
    "usage: airbox-export [options] EXPERIMENT\n"
    "Writes the HistoryFiles of an experiment as one CF NetCDF file.\n"
    "EXPERIMENT is an experiment folder (its tolvar.mvs names the configuration)\n"
    "or a configuration file.\n"
    "  -o, --output FILE      NetCDF file to write (default: the configuration path\n"
    "                         with the extension .nc)\n"
    "  -f, --fields LIST      comma-separated quantities: e, k, nu, p, t, v (all three\n"
    "                         components) or vx, vy, vz, and substance names\n"
    "  -r, --frames A:B       frames A to B, counted from 1; either end may be left out\n"
    "  -c, --compress LEVEL   deflate level 1-9 (default 0: no compression)\n"
    "  -s, --save-interval N  iterations between frames, when neither a checkpoint\n"
    "                         nor the pointer file gives it\n"
    "  -u, --units NAME=UNIT  unit of a substance (repeatable), e.g. NO2=ppb;\n"
    "                         default 1 (the experiment's own unit)\n"
    "      --progress         always show the progress bar on standard error\n"
    "      --no-progress      never show it\n"
    "  -h, --help             this text\n";

// Accepts the text only if strtoll consumes it to the end, so "5x" and an empty string are refused
// along with values outside low..high. The callers' narrowing casts rely on these bounds.
long long ParseInteger(const char* text, const char* what, long long low, long long high) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
    ExportFail(kExitUsage, "%s must be a whole number from %lld to %lld, not '%s'", what, low, high, text);
  return v;
}

// Without a colon both ends take the same text: "7" means frames 7 to 7. With one, an empty end
// keeps its current value, so "5:" runs from 5 to kLastFrame and ":5" from 1 to 5.
void ParseFrames(const std::string& text, ExportOptions& o) {
  const size_t colon = text.find(':');
  const std::string a = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string b = colon == std::string::npos ? text : text.substr(colon + 1);
  if (!a.empty()) o.firstFrame = (int32_t)ParseInteger(a.c_str(), "the first frame", 1, kLastFrame);
  if (!b.empty()) o.lastFrame = (int32_t)ParseInteger(b.c_str(), "the last frame", 1, kLastFrame);
  if (a.empty() && b.empty()) ExportFail(kExitUsage, "--frames needs A:B, A: or :B");
  // Compared only after both ends are stored, so an end left at its default is checked too.
  if (o.firstFrame > o.lastFrame)
    ExportFail(kExitUsage, "--frames %s: the first frame lies after the last", text.c_str());
}

void ParseFieldList(const std::string& text, ExportOptions& o) {
  size_t start = 0;
  // The <= lets a trailing comma give one more, empty name: "k," has size 2 and start reaches 2,
  // so it is refused. "k,p" ends with start at 4, past size 3.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string name = text.substr(start, comma - start);
    if (name.empty()) ExportFail(kExitUsage, "--fields '%s' holds an empty name", text.c_str());
    o.fields.push_back(name);
    start = comma + 1;
  }
}

// NAME=UNIT, both non-empty.
void ParseUnits(const std::string& text, ExportOptions& o) {
  // The first '=' separates, so a unit may itself contain one.
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
    ExportFail(kExitUsage, "--units needs NAME=UNIT, not '%s'", text.c_str());
  o.units.emplace_back(text.substr(0, eq), text.substr(eq + 1));
}

}  // namespace

ExportOptions ParseOptions(int argc, char** argv) {
  ExportOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value of an option: the next argument, or the text after '='.
    std::string value;
    std::string name = arg;
    const size_t eq = arg.find('=');
    const bool longForm = arg.rfind("--", 0) == 0;
    // Only long options split at '='. For --units=NO2=ppb the first '=' ends the name and leaves
    // NO2=ppb as the value.
    if (longForm && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Call at most once per option: without an attached value it advances i, so the loop does not
    // read the value again as an argument.
    auto takeValue = [&]() -> std::string {
      if (longForm && eq != std::string::npos) return value;
      if (i + 1 >= argc) ExportFail(kExitUsage, "%s needs a value", arg.c_str());
      return argv[++i];
    };
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (name == "-o" || name == "--output") {
      o.output = takeValue();
    } else if (name == "-f" || name == "--fields") {
      // Repeated lists append to the fields already collected.
      ParseFieldList(takeValue(), o);
    } else if (name == "-r" || name == "--frames") {
      ParseFrames(takeValue(), o);
    } else if (name == "-c" || name == "--compress") {
      o.compression = (int)ParseInteger(takeValue().c_str(), "the compression level", 0, 9);
    } else if (name == "-s" || name == "--save-interval") {
      o.saveInterval = (uint32_t)ParseInteger(takeValue().c_str(), "the save interval", 1, UINT32_MAX);
    } else if (name == "-u" || name == "--units") {
      ParseUnits(takeValue(), o);
    } else if (name == "--progress") {
      o.progress = 1;
    } else if (name == "--no-progress") {
      // Reached only when no known option matched, so a lone "-" is also refused here.
      o.progress = 0;
    } else if (!arg.empty() && arg[0] == '-') {
      ExportFail(kExitUsage, "unknown option '%s' (see --help)", arg.c_str());
    } else if (o.experiment.empty()) {
      o.experiment = arg;
    } else {
      ExportFail(kExitUsage, "more than one experiment given: '%s' and '%s'", o.experiment.c_str(), arg.c_str());
    }
  }
  if (o.experiment.empty()) {
    std::fputs(kUsage, stderr);
    ExportFail(kExitUsage, "no experiment given");
  }
  return o;
}
