// The one R adapter of the tree readers: plain views of R vectors and of a
// named R list (a compiled tree record), read in place; and the compiled
// tree record written from the tree core. Calling thread only;
// the R objects must outlive the views.
#ifndef TARNWICK_BOUNDARY_RECORD_R_H
#define TARNWICK_BOUNDARY_RECORD_R_H

#include <Rinternals.h>

#include "tree/record.h"
#include "tree/tree_core.h"

namespace tarnwick::tree {

// Integer or double storage is viewed; NULL is Storage::null and anything
// else Storage::other.
VectorInput vector_input(SEXP x);
// As vector_input, plus the `dim` attribute when it has two elements.
MatrixInput matrix_input(SEXP x);
// Every element of a named list, in list order; a list without names, or
// anything that is not a list, gives an empty record.
Record record_view(SEXP list);

// The validated tree core of an edge matrix, its branch lengths and tip
// count as R passes them; throws with the core's messages.
TreeCore read_tree_core(SEXP edge, SEXP edge_length, SEXP n_tip);

// The compiled tree record of a core: the documented fields (1-based ids
// and offsets), their aliases (the same vectors) and attributes.
SEXP compiled_record(const TreeCore& core);

}  // namespace tarnwick::tree

#endif
