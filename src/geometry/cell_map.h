// Cell maps: the text maps that give every cell of the grid one character, and
// the value files that give the letters of a map their numbers.
//   ReadCellMap    reads one map (domain, field or substance) and its value files
//   FillField      start values of one field from its map and letter values
//   FillSubstance  start values of one substance from the substance map
// Every failure prints its message on standard output, one line with the
// file's own line number and what was expected on standard error, and ends the
// run with Terminate(1); a missing substance value file only warns and gives
// zeros. A value that is not a finite number (nan, inf, 1e39) is an error.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_state.h"

// Reads the map ReplaceExtension(configPath, extension) [+ "m"] of NX*NY*NZ
// cells and returns its bytes in storage order (CheckedAlloc). A map file
// lists NZ blocks from the top layer down, each of NY words of NX characters
// from the highest row y down.
//
// values == nullptr (domain map): no value files; every byte is the character
// minus '0' (modulo 256). Otherwise the map file name gets a final "m", the
// bytes are the characters as read, and the value files of the letters 'A' up
// to the highest letter are read: setCount sets (setCount > 0, files "<base>0",
// "<base>1", ...) or one set (setCount == 0, file "<base>v", followed by the
// decimal suffix when suffix >= 0). *values receives letterCount*sets floats,
// set s at s*letterCount, or nullptr when the map holds no letter;
// *letterCount (when given) the count.
uint8_t* ReadCellMap(const ModelState& m, int setCount, int suffix, const std::string& configPath,
                     const std::string& extension, float** values, int* letterCount);

// The file ReadCellMap reads for this extension: with values (field and
// substance maps) the name gets a final "m".
std::string CellMapFileName(const std::string& configPath, const std::string& extension, bool withValues);

// Every cell of dest: letterValues[code - 'A'] for the codes 'A' to 127,
// otherwise initialValue(m, suffix, x, y, z, code) with the code as a signed byte.
void FillField(const ModelState& m, int suffix, float* dest, const uint8_t* codes, const float* letterValues,
               InitialValueFn initialValue);

// Every cell of dest: values[code - 'A'] for the codes 'A' to 127, otherwise defaultValue.
void FillSubstance(const ModelState& m, float* dest, const uint8_t* codes, const float* values, float defaultValue);
