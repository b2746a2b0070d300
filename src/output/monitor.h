// The monitor of a run: a CSV file beside the HistoryFiles (the configuration
// path with the extension ".mon") with one line after the experiment's first
// iteration (frame 0) and one line per saved frame. A line holds the frame
// number, iteration, model time, TAU, wall-clock seconds of this run, the
// pressure iterations of the last step, the largest and mean |div v| over the
// fluid cells where the divergence is defined, for every field and substance
// its minimum, maximum and mean over the fluid cells (the cells the transport
// solves), and for every substance its total amount (sum of value times cell
// volume, the volume of node i being half the steps on either side).
//
// On a restart the file is cut back to the frames the checkpoint counts, like
// the HistoryFiles, so every frame has exactly one line with its true model
// time. The monitor only reads the model state (it recomputes m.divergence,
// which every pass computes afresh before using it): results do not change.
#pragma once

#include <string>

#include "model/model_state.h"

// Opens (restart: continues) the monitor; nothing is written when it cannot be opened.
void OpenMonitor(ModelState& m);

// Called after every iteration: writes a line after a save and after the
// experiment's first iteration.
void MonitorIteration(ModelState& m);

void CloseMonitor(ModelState& m);

// The header line (without newline), and the line of the current state
// printed to `f` (with its newline).
std::string MonitorHeader(const ModelState& m);
void PrintMonitorLine(FILE* f, ModelState& m, int frame);
