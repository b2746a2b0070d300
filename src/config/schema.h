// The experiment configuration schema: every section and key an experiment
// file may contain, registered in a fixed order (the final check for missing
// keys walks this order and the hooks address keys by their position), the
// Save keys generated from the FieldTable, the key hooks, the checks run once
// the whole file was read, and the post-load hook that derives sizes.
#pragma once

#include "model/model_state.h"

// Positions of the keys the hooks and callers refer to, in registration order.
enum SchemaKey {
  kKeyNX = 0,
  kKeyNY = 1,
  kKeyNZ = 2,
  kKeyHX = 15,
  kKeyHY = 16,
  kKeyHZ = 17,
  kKeyNSubst = 19,
  kKeyNames = 20,
  kKeyNReact = 23,
  kKeyEA = 24,
  kKeyA = 25,
  kKeyTn = 26,
  kKeyReaction = 27,
  kKeySaveFirst = 34,  // Savee; the generated Save keys follow it
  kKeyAlpha = 41,
  kKeyDefaultT = 55,
  kSchemaKeyCount = 56,
};
constexpr int kSchemaSectionCount = 9;

// Resets the process-wide registry and registers all sections and keys bound
// to m's storage; sets m.fields[r].saveGroup, m.saveFlag and m.ringSlots.
// Registers ReleaseRegistry to run at process exit (once per process).
void RegisterSchema(ModelState& m);

// Most cells a grid may have (a field of 4 TiB); more is refused at start-up.
constexpr long long kMaxCellCount = 1LL << 40;

// Derived sizes after a successful load: N, fieldBytes, lineBufferBytes (uses
// m.ProcessorCount) and maxAxis; N is 0 when NX*NY*NZ is not a count from 1
// to kMaxCellCount.
void PostLoadHook(ModelState& m);
