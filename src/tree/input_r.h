// Plain views of R vectors for the tree validators: storage kind, pointer
// and length, read in place. Calling thread only.
#ifndef TARNWICK_TREE_INPUT_R_H
#define TARNWICK_TREE_INPUT_R_H

#include <Rinternals.h>

#include "tree/tree_core.h"

namespace tarnwick::tree {

// Integer or double storage is viewed; anything else is Storage::other.
VectorInput vector_input(SEXP x);
// As vector_input, plus the `dim` attribute when it has two elements.
MatrixInput matrix_input(SEXP x);

}  // namespace tarnwick::tree

#endif
