// The checkpoint reader over arbitrary file contents, with the model state of
// the shipped street canyon (set up once, as a run's start-up does).
#include <omp.h>

#include <cstdio>

#include "driver/run.h"
#include "fuzz_support.h"
#include "model/model_state.h"
#include "output/checkpoint.h"

namespace {

ModelState& Canyon() {
  static ModelState* m = [] {
    omp_set_num_threads(1);
    EnterCanyonCopy();
    ModelState* state = new ModelState();
    StartUp(*state);
    AllocateModel(*state);
    return state;
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ModelState& m = Canyon();
  InstallEndHooks();
  const std::string path = WriteScratch("fuzz.sav", data, size);
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return 0;
  try {
    ReadCheckpoint(m, f);
  } catch (const InputEnded&) {
  }
  m.RestartFile = nullptr;
  std::fclose(f);
  return 0;
}
