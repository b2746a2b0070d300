// airbox: started without arguments in an experiment folder; the pointer file
// "tolvar.mvs" names the configuration. Exit code 1 is the normal end.
// "--help" and "--version" print and end with 0 before anything is created;
// any other argument is refused with the usage and exit code 64.
#include <cstdio>
#include <cstring>

#include "driver/run.h"
#include "model/model_state.h"

ModelState g_model;  // the process-wide model state of the run

namespace {

constexpr int kExitUsage = 64;  // an argument the program does not take
constexpr char kVersion[] = "0.1";

const char kUsage[] =
    "usage: airbox [--help | --version]\n"
    "Runs the experiment named by the pointer file tolvar.mvs in the current folder:\n"
    "  <configuration file> <iteration total> <save interval>\n"
    "The run writes its RunLog tolvar.<seconds>, the HistoryFiles and the checkpoint there.\n"
    "Exit code 1 is the normal end; any other code is a failure, explained in the RunLog\n"
    "and in one line on standard error.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("airbox %s\n", kVersion);
      return 0;
    }
    std::fprintf(stderr, "airbox: error: unknown argument '%s'\n%s", argv[1], kUsage);
    return kExitUsage;
  }
  StartUp(g_model);
  AllocateModel(g_model);
  PrepareInitialState(g_model);
  RunTimeLoop(g_model);
  return ShutDown(g_model);
}
