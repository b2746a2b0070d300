// History files: one binary file per saved field group and per saved
// substance, holding the whole field once per save, oldest frame first.
//
// Layout (little-endian, packed): byte 0 the format mark 2, bytes 1..3 the low
// 8 bits of NX, NY, NZ, bytes 4..7 the frame count (int32), then the frames.
// A frame is the group's live arrays in FieldTable row order (three for the
// velocity), each NX*NY*NZ floats exactly as held in memory.
//
// OpenHistory opens (restart) or creates (fresh start) one file; AppendFrame
// adds one array and rewrites the count; CloseHistory rewrites the count and
// closes. On a restart a file is first cut back to the frames the checkpoint
// counts, so frames written after the last checkpoint are not duplicated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "model/model_state.h"
#include "model/run_files.h"


// Opens the history file `name` when *flag is non-zero. With `restartFile`
// (the run continues from a checkpoint) an existing file is continued: it is
// cut back to its header plus the frames numbered up to `frameCount`, and the
// count word is set to `frameCount`. Otherwise, or when the file cannot be
// continued, it is created (truncated) with a fresh header carrying
// `frameCount`. *flag becomes 1 when a file is open, 0 when not (the quantity
// is then not saved). Returns the handle, positioned at the end, or nullptr.
//
// The frame size used for the cut is found from `flag`: an element of
// m.saveFlag stands for that SaveGroup (all its rows), anything else for a
// single array (a substance).
FILE* OpenHistory(const ModelState& m, FILE* restartFile, int* flag, const std::string& name, int32_t frameCount);

// Appends one array of N floats, rewrites the count word with `frameCount`
// and flushes, so that a reader sees the frame and its count. Does nothing
// without a handle. False when a write or the flush failed.
bool AppendFrame(const ModelState& m, const float* array, FILE* handle, int32_t frameCount);

// The two halves of AppendFrame, for frames of several arrays: the count word
// is rewritten once the whole frame is in the file, so it counts whole frames
// only. Each flushes; false when a write or the flush failed.
bool AppendArray(const ModelState& m, const float* array, FILE* handle);
bool WriteFrameCount(FILE* handle, int32_t frameCount);

// Size of the file in bytes (-1 on failure), and the cut back to a size taken
// before a frame whose writing failed.
int64_t HistorySize(FILE* handle);
bool CutToSize(FILE* handle, int64_t bytes);

// Flushes and syncs the file to disk; false on failure.
bool SyncHistory(FILE* handle);

// Rewrites the count word, syncs and closes the file. Does nothing without a
// handle. False when anything of it failed.
bool CloseHistory(FILE* handle, int32_t frameCount);

// Number of arrays in one frame of the file opened with `flag` (see OpenHistory).
int HistoryFrameArrays(const ModelState& m, const int* flag);
