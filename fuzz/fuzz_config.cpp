// The configuration loader over arbitrary file contents: every input either
// loads or ends with a message, never with a memory error or undefined behaviour.
#include <cstdlib>
#include <memory>

#include "chemistry/reactions.h"
#include "config/parser.h"
#include "config/schema.h"
#include "flow/field_table.h"
#include "fuzz_support.h"
#include "model/model_state.h"
#include "model/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallEndHooks();
  const std::string path = WriteScratch("exp.cfg", data, size);
  std::unique_ptr<ModelState> m(new ModelState());
  m->ProcessorCount = 1;
  m->workspaces = CheckedAlignedArray<ThreadWorkspace>(1);
  InitFieldTable(*m);
  RegisterSchema(*m);
  std::string message;
  try {
    LoadConfiguration(*m, path, PostLoadHook, message);
  } catch (const InputEnded&) {
    CloseStrayFiles();  // the loader's file
  }
  FreeChemistryStorage(*m);
  std::free(m->workspaces);
  return 0;
}
