// The search for the first non-finite value (NaN or infinity) of a state: the
// eight fields, the substances and the six special-value planes. References
// of special cells and the sink marker are finite floats and never count. The
// scan is parallel, all arrays in one region, and reports the first value in array order,
// then storage order, so its answer does not depend on the thread count.
#pragma once

#include <string>

#include "model/model_state.h"

struct NonFiniteValue {
  bool found = false;
  int array = -1;  // 0..7 the FieldTable rows, 8.. the substances
  int plane = -1;  // -1 the array itself; 0..5 the special-value plane that holds the cell's value
  long cell = -1;  // storage index of the cell (-1 when it cannot be told)
  long entry = -1; // entry of the special-value plane
};

// The first non-finite value of `s`, searched with up to `threads` threads.
// fieldsKnownFinite: the eight fields were found finite and have not changed
// since (their special-value entries are searched all the same).
NonFiniteValue FindNonFinite(const ModelState& m, const StateSet& s, int threads, bool fieldsKnownFinite);

// "field e at cell (x, y, z)", "substance NO2 at cell ...", with the plane
// named when the value lies in a special-value plane.
std::string DescribeNonFinite(const ModelState& m, const NonFiniteValue& v);
