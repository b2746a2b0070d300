// The run driver: one straight sequence on the main thread.
//   StartUp            RunLog, processors, schema, pointer file, configuration, chemistry
//   AllocateModel      every array of the model state, maps, runs, grid tables, descriptor
//   PrepareInitialState restart from the checkpoint, or a fresh initial state from the maps
//   RunTimeLoop        history files, the iterations, stop file, saves
//   ShutDown           final checkpoint, files closed (the memory goes with the process)
#pragma once

#include "model/model_state.h"
#include "model/run_files.h"
#include "model/sub_steps.h"


void StartUp(ModelState& m);
void AllocateModel(ModelState& m);
void PrepareInitialState(ModelState& m);
void RunTimeLoop(ModelState& m);
// Returns the exit code of a normal end (1).
int ShutDown(ModelState& m);

// Pieces exposed for tests.
void BuildSubstanceOrder(ModelState& m);
long CountSpecialCells(const ModelState& m);
void AssignSpecialReferences(ModelState& m);
