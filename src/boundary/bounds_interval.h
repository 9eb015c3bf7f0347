// Interval vectors as R values. Calling thread only.
#ifndef TARNWICK_BOUNDARY_BOUNDS_INTERVAL_H
#define TARNWICK_BOUNDARY_BOUNDS_INTERVAL_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <vector>

#include "bounds/interval.h"

namespace tarnwick::bounds {

// A numeric matrix of v.size() rows and two columns named "lower" and
// "upper" (no row names): the form in which every interval vector reaches R.
SEXP matrix(const std::vector<I>& v);

}  // namespace tarnwick::bounds

#endif
