// Reads the fields of a compiled tree record that the bound routines use.
// Calling thread only.
#ifndef TARNWICK_BOUNDARY_BOUNDS_RECORD_H
#define TARNWICK_BOUNDARY_BOUNDS_RECORD_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include "bounds/tree.h"

namespace tarnwick::bounds {

// n_tip, n_total, root, preorder, parent (ids made 0-based) and
// branch_length_by_node. A missing or malformed field is read as a value
// that the Tree's and the workspace's checks reject: a count of -1, an empty
// vector, or INT_MIN for an id that is not a whole number.
TreeFields tree_fields(SEXP record);

}  // namespace tarnwick::bounds

#endif
