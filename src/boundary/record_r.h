// The one R adapter of the tree readers: plain views of R vectors and of a
// named R list (a compiled tree record), read in place. Calling thread only;
// the R objects must outlive the views.
#ifndef TARNWICK_BOUNDARY_RECORD_R_H
#define TARNWICK_BOUNDARY_RECORD_R_H

#include <Rinternals.h>

#include "tree/record.h"

namespace tarnwick::tree {

// Integer or double storage is viewed; NULL is Storage::null and anything
// else Storage::other.
VectorInput vector_input(SEXP x);
// As vector_input, plus the `dim` attribute when it has two elements.
MatrixInput matrix_input(SEXP x);
// Every element of a named list, in list order; a list without names, or
// anything that is not a list, gives an empty record.
Record record_view(SEXP list);

}  // namespace tarnwick::tree

#endif
