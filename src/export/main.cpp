// airbox-export: writes the HistoryFiles of an airbox experiment as one CF
// NetCDF file. The configuration and maps are read with the simulator's own
// code, so the grid is the simulator's grid. Exit code 0 on success; 2 bad
// command line, 3 bad or missing input, 4 the NetCDF file could not be
// written (map errors end with the simulator's own message and code 1).
#include <cstdio>
#include <string>

#include "export/experiment.h"
#include "export/fail.h"
#include "export/netcdf_writer.h"
#include "export/options.h"

int main(int argc, char** argv) {
  const ExportOptions options = ParseOptions(argc, argv);
  Experiment ex = OpenExperiment(options);
  SelectVariables(ex, options.fields);

  WriteRequest request;
  if (!ExportedFrameRange(ex, options.firstFrame, options.lastFrame, request.firstFrame, request.lastFrame))
    ExportFail(kExitInput, "no frame to export%s", options.firstFrame > 1 || options.lastFrame != kLastFrame
                                                       ? " in the requested range"
                                                       : ": the HistoryFiles hold none");
  request.compression = options.compression;
  request.progress = options.progress;
  for (int i = 0; i < argc; ++i) request.history += std::string(i ? " " : "") + argv[i];

  // Written under a temporary name and renamed when complete.
  const std::string partial = ex.outputPath + ".part";
  SetPendingOutput(partial);
  WriteNetcdf(ex, request, partial);
  if (std::rename(partial.c_str(), ex.outputPath.c_str()) != 0)
    ExportFail(kExitOutput, "cannot rename '%s' to '%s'", partial.c_str(), ex.outputPath.c_str());
  SetPendingOutput("");
  std::fprintf(stderr, "airbox-export: %s: %zu variables, frames %i to %i\n", ex.outputPath.c_str(),
               ex.variables.size(), request.firstFrame, request.lastFrame);
  return 0;
}
