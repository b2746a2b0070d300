// Start-up checks of the maps that warn without ending the run (RunLog and
// standard error): codes that the map format gives no meaning of their own,
// and cells that a field or substance map solves ('0') although the domain
// map makes them non-fluid (the pressure solve cannot converge over them).
#pragma once

#include <cstdint>
#include <string>

#include "model/model_state.h"

// Cells reported one by one before a summary line takes the rest.
constexpr long kReportedCells = 10;

// Warns once per code of a field or substance map that no code list names
// ('4' to '7', '@', other punctuation below 'A', control bytes), with the
// first cell holding it. Returns the number of distinct such codes.
int WarnUnlistedCodes(const ModelState& m, const std::string& mapName, const uint8_t* codes);

// Warns about each cell that is non-fluid in the domain map (domainMap != 0)
// but '0' in `codes`: the first kReportedCells one by one, then one summary
// line. Returns the number of such cells.
long WarnSolvedNonFluidCells(const ModelState& m, const std::string& domainName, const std::string& mapName,
                             const uint8_t* codes);
