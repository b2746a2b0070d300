// The files of an experiment and their layouts, shared by the simulator and the
// exporter: the pointer and stop files, the names derived from the
// configuration path, the HistoryFile header and the checkpoint's framing.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_state.h"
#include "model/support.h"

// The pointer file of every experiment folder.
constexpr const char* kInputPointerFile = "tolvar.mvs";
// The stop file: its presence halts the run after the current iteration.
constexpr const char* kStopFile = "stop";

// HistoryFile: byte 0 the format mark, bytes 1..3 the low 8 bits of NX, NY,
// NZ, bytes 4..7 the frame count (int32), then whole frames.
constexpr long kHistoryHeaderBytes = 8;
constexpr uint8_t kHistoryFormatMark = 2;

// The monitor: CSV beside the HistoryFiles, the configuration path with this
// extension; a header line naming the columns (frame, iteration, time, ...)
// and one line per frame (frame 0: after the first iteration).
constexpr const char* kMonitorExtension = ".mon";

// Checkpoint: IterationTotal, SaveInterval, IterationCount (uint32 each) in
// front, the fields, substances and special planes, ModelTime (double) last.
constexpr int kCheckpointCounterWords = 3;
constexpr long kCheckpointHeadBytes = kCheckpointCounterWords * 4;
constexpr long kCheckpointTailBytes = 8;

// Bytes of a checkpoint of the configuration held in m (special planes included).
inline int64_t CheckpointBytes(const ModelState& m) {
  return (int64_t)kCheckpointHeadBytes + (int64_t)(kFieldCount + m.NSubst) * (int64_t)m.N * 4 +
         6 * (int64_t)m.live.specialBytes + kCheckpointTailBytes;
}

// The names derived from the configuration path: HistoryFiles "<stem>.<x>",
// substance HistoryFiles "<stem>.d<name>", the checkpoint ".sav", the descriptor
// ".dsc", the continuation record ".cont" and the monitor ".mon".
inline void DeriveRunFileNames(ModelState& m, const std::string& configPath) {
  m.HistoryPrefix = ReplaceExtension(configPath, ".");
  m.SubstanceHistoryPrefix = ReplaceExtension(configPath, ".d");
  m.CheckpointPath = ReplaceExtension(configPath, ".sav");
  m.DescriptorPath = ReplaceExtension(configPath, ".dsc");
  m.ContinuationPath = ReplaceExtension(configPath, ".cont");
  m.MonitorPath = ReplaceExtension(configPath, kMonitorExtension);
}
