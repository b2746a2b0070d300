// The continuation record file (CheckpointPath with the extension ".cont"):
// what a checkpoint does not hold but an exact continuation needs, the step
// length TAU and the sweep-order flags of every field and substance, one
// record per save. Records are only appended, and each is written before the
// checkpoint it belongs to, so the record of the checkpoint on disk (and of
// every kept, numbered one) is always in the file.
//
// Layout (little-endian, packed): a 32-byte header, the four bytes "CONT",
// version 1 (uint32), NX, NY, NZ, NSubst (int32 each) and specialBytes
// (uint64); then records of
//   IterationTotal, SaveInterval, IterationCount, 0    4 x uint32
//   ModelTime, TAU, BaseTAU (the configured TAU)       3 x double
//   sweep-order flags of the 8 fields, then of the NSubst substances, one
//   byte each, zero-padded to a multiple of 8
//   FNV-1a checksum of the record bytes before it      uint64
// A record belongs to a checkpoint when its counters and ModelTime equal the
// checkpoint's; the last such record counts.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_state.h"

// The file is m.ContinuationPath (derived with the other file names).
// Appends the record of the live state (m.TAU, the flags, m.ModelTime) with the
// given counters and syncs it; a partial record left by a killed run is cut
// off first. False when the file cannot be written completely.
bool AppendContinuation(const ModelState& m, uint32_t total, uint32_t interval, uint32_t count);

enum ContinuationOutcome {
  kContinuationRestored,  // TAU and the flags come from the record
  kContinuationMissing,   // no record file
  kContinuationNoRecord,  // the file holds no record of this checkpoint
};

// After ReadCheckpoint: finds the record of the restored checkpoint, sets the
// sweep-order flags of m from it and gives its TAU and BaseTAU. A record file of another grid
// or substance count ends the run with code -30; one that exists but cannot be
// read (a folder of that name, an I/O error) with code 5.
ContinuationOutcome ReadContinuation(ModelState& m, double* tau, double* baseTau);
