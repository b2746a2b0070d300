// The exporter's HistoryFile reader over arbitrary contents of two substance
// HistoryFiles of the street canyon's grid (40 x 6 x 16). Input: a 4-byte
// length, the first file of that length (or what there is), the second file.
#include <cstring>

#include "export/experiment.h"
#include "export/netcdf_writer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  InstallEndHooks();
  uint32_t first = 0;
  std::memcpy(&first, data, 4);
  data += 4;
  size -= 4;
  if (first > size) first = (uint32_t)size;
  WriteScratch("canyon.d0", data, first);
  WriteScratch("canyon.d1", data + first, size - first);

  Experiment ex;
  ex.configPath = "canyon.cfg";
  ex.model.reset(new ModelState());
  ModelState& m = *ex.model;
  m.NX = 40, m.NY = 6, m.NZ = 16;
  m.N = (long long)m.NX * m.NY * m.NZ;
  m.NSubst = 2;
  m.SaveDn[0] = m.SaveDn[1] = 1;
  std::strcpy(m.Names[0], "NO");
  std::strcpy(m.Names[1], "NO2");
  m.SubstanceHistoryPrefix = ScratchFolder() + "/canyon.d";
  try {
    ScanHistoryFiles(ex);
    int32_t lo = 0, hi = 0;
    ExportedFrameRange(ex, 1, INT32_MAX, lo, hi);
  } catch (const InputEnded&) {
  }
  return 0;
}
