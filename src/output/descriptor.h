// The descriptor file (DescriptorPath, ".dsc"): an INI-like text file that
// names the saved field groups for a reader of the history files. Written once
// at start-up during the walk over the FieldTable:
//   [Descriptor]
//   <description or name>=<name>[suffix] <components>   one line per saved group
//   [Coordinates]  [Parallel]  [Default]                 one line each
// Descriptions are written as stored (cp1251 bytes).
#pragma once

#include <cstdio>

#include "model/model_state.h"

// Creates (truncates) DescriptorPath and writes "[Descriptor]\n". nullptr when
// the file cannot be created: the start-up then goes on without a descriptor.
FILE* OpenDescriptor(const ModelState& m);

// Writes the line of FieldTable row `row` when it opens a saved group (its
// component is 0 or negative and its group's saveFlag is set). Does nothing
// without a file.
void WriteDescriptorRow(const ModelState& m, FILE* f, int row);

// Writes the section lines and closes the file. Does nothing without a file.
void FinishDescriptor(const ModelState& m, FILE* f);
