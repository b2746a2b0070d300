// The one loop of the cell-by-cell updates of a field (clamp, marker
// clearing, point-implicit update, copy of the viscosity): every cell whose
// code is '0', the NZ*NY rows of x lines shared out as `sharing` says.
#pragma once

#include <cstdint>

#include "model/model_state.h"
#include "model/work_sharing.h"

template <class Update>
void ForEachSolvedCell(const ModelState& m, const uint8_t* codes, int sharing, Update update) {
  const long nx = m.NX;
  ShareLoop(m.NZ * m.NY, sharing, m.ProcessorCount, [&](int begin, int end) {
    for (long i = begin * nx, last = end * nx; i < last; ++i)
      if (codes[i] == '0') update(i);
  });
}
