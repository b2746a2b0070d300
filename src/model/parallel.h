// The one chunk rule of the dynamic-schedule loops over lines and rows: about
// four chunks per thread and at least twenty chunks, so that lines of unequal
// cost (runs broken by buildings) still spread over the team.
#pragma once

#include <algorithm>

inline int LoopChunk(int lines, int threads) { return std::max(1, lines / std::max(20, 4 * threads)); }
