/*
 * Reads the K block memory option from R and converts it from MiB to bytes, falling back to the K
 * kernels' default budget.
 */
#include "boundary/options.h"

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cmath>

#include "k/strategy.h"

namespace tarnwick::options {

double k_block_budget_bytes() {
    SEXP option = Rf_GetOption1(Rf_install("tarnwick.k_block_memory_mb"));
    double mb = NA_REAL;
    // Only a length-one double, or a length-one integer that is not NA, is read. Logical or longer
    // options leave `mb` as NA.
    if (option != R_NilValue && Rf_xlength(option) == 1) {
        if (TYPEOF(option) == REALSXP) mb = REAL(option)[0];
        if (TYPEOF(option) == INTSXP && INTEGER(option)[0] != NA_INTEGER) mb = INTEGER(option)[0];
    }
    // NA, infinite, zero or negative values fall back to the default. For example, 32 becomes 32 ×
    // 1048576 = 33554432 bytes.
    return std::isfinite(mb) && mb > 0 ? mb * 1048576.0 : tarnwick::k::default_budget;
}

}  // namespace tarnwick::options
