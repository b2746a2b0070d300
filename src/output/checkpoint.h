// The experiment checkpoint (CheckpointPath, ".sav"): everything a later start
// needs to continue the experiment. Layout (little-endian, packed; N cells):
//   IterationTotal, SaveInterval, IterationCount   3 x uint32
//   the eight live field arrays, FieldTable order   8 x N floats
//   the live substance arrays                       NSubst x N floats
//   the six special-value planes (if specialBytes)  6 x specialBytes
//   ModelTime                                       double
// The file carries no sizes: the reader must be configured as the writer was.
//
// WriteCheckpoint replaces the checkpoint atomically: the new one is written
// under CheckpointPath + ".tmp", synced, and renamed over the old one, so a
// complete checkpoint exists at every moment. A superseded checkpoint that is
// kept gets the name CheckpointPath + "." + IterationCount.
#pragma once

#include <cstdint>
#include <cstdio>

#include "model/model_state.h"

// Suffix of the file a new checkpoint is written to before it replaces the old one.
constexpr const char* kCheckpointTempSuffix = ".tmp";

// Restores IterationTotal, SaveInterval, IterationCount, the live StateSet and
// ModelTime from the open checkpoint `file`, derives FrameCount and
// StepsSinceSave, logs the continuation and keeps `file` as m.RestartFile.
// A file whose size does not fit the current configuration, that holds
// SaveInterval 0, an IterationCount at or past its IterationTotal, a
// non-finite value in a field, substance or special-value plane, or a
// non-finite ModelTime, ends the run with code -30.
void ReadCheckpoint(ModelState& m, FILE* file);

// Closes m.RestartFile (if open), then writes the checkpoint of the live state
// with the given counters, unless iterationCount == iterationTotal (a completed
// experiment leaves no checkpoint). With `keepOld` the previous checkpoint is
// kept under its numbered name (unless that name is taken); otherwise it is
// dropped. History files in m.history / m.substHistory are synced first, so a
// checkpoint never counts frames that are not on disk. When the new checkpoint
// cannot be written (or the history files cannot be synced), this is logged,
// the previous one is left in place and the result is false.
bool WriteCheckpoint(ModelState& m, uint32_t iterationTotal, uint32_t saveInterval, uint32_t iterationCount,
                     int keepOld);
