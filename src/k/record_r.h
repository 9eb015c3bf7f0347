// Builds the R-free view of a named R list (a compiled tree record) that the
// K tree readers take. Calling thread only; the list must outlive the view.
#ifndef TARNWICK_K_RECORD_R_H
#define TARNWICK_K_RECORD_R_H

#include <Rinternals.h>

#include "k/record.h"

namespace kperm {

Record record_view(SEXP list);

}  // namespace kperm

#endif
