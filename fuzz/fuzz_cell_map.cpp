// The map and value-file readers and the map checks over arbitrary contents.
// Input: three bytes giving NX, NY, NZ (1 + byte % 64), one byte choosing the
// map kind (domain map, field map with one value file, substance map with two
// value files), then the map file; the text after the first "\n=\n" is the
// first value file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "geometry/cell_map.h"
#include "geometry/map_checks.h"
#include "model/model_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  InstallEndHooks();
  std::unique_ptr<ModelState> m(new ModelState());
  m->NX = 1 + data[0] % 64;
  m->NY = 1 + data[1] % 64;
  m->NZ = 1 + data[2] % 64;
  m->N = (long long)m->NX * m->NY * m->NZ;
  const int kind = data[3] % 3;
  const std::string body(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t split = body.find("\n=\n");
  const std::string map = body.substr(0, split);
  const std::string values = split == std::string::npos ? "" : body.substr(split + 3);
  const std::string config = ScratchFolder() + "/exp.cfg";
  const auto write = [](const char* name, const std::string& text) {
    WriteScratch(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  std::remove((ScratchFolder() + "/exp.c1").c_str());  // the second substance's file is missing: zeros

  uint8_t* codes = nullptr;
  float* letterValues = nullptr;
  int letterCount = 0;
  try {
    if (kind == 0) {
      write("exp.map", map);
      codes = ReadCellMap(*m, 0, -1, config, ".map", nullptr, nullptr);
    } else if (kind == 1) {
      write("exp.tm", map);
      write("exp.tv", values);
      codes = ReadCellMap(*m, 0, -1, config, ".t", &letterValues, &letterCount);
    } else {
      write("exp.cm", map);
      write("exp.c0", values);
      codes = ReadCellMap(*m, 2, -1, config, ".c", &letterValues, &letterCount);
    }
    if (kind != 0) {
      // The checks compare against a domain map: here the map itself read as one.
      m->domainMap = static_cast<uint8_t*>(std::malloc((size_t)m->N));
      for (long long i = 0; i < m->N; ++i) m->domainMap[i] = codes[i] != '0';
      WarnUnlistedCodes(*m, "exp.tm", codes);
      WarnSolvedNonFluidCells(*m, "exp.map", "exp.tm", codes);
      float* dest = static_cast<float*>(std::malloc(sizeof(float) * (size_t)m->N));
      FillSubstance(*m, dest, codes, letterValues, 1.0f);
      std::free(dest);
    }
  } catch (const InputEnded&) {
  }
  std::free(m->domainMap);
  std::free(codes);
  std::free(letterValues);
  return 0;
}
