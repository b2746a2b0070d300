// airbox: started without arguments in an experiment folder; the pointer file
// "tolvar.mvs" names the configuration. Exit code 1 is the normal end.
#include "model/model_state.h"
#include "driver/run.h"

ModelState g_model;  // the process-wide model state of the run

int main() {
  StartUp(g_model);
  AllocateModel(g_model);
  PrepareInitialState(g_model);
  RunTimeLoop(g_model);
  return ShutDown(g_model);
}
