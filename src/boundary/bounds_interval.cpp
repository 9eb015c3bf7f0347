/*
 * Turns a vector of intervals into the two-column numeric matrix that the bound routines return to
 * R.
 */
#include "boundary/bounds_interval.h"

#include <Rcpp.h>

namespace tarnwick::bounds {

SEXP matrix(const std::vector<I>& v) {
    const R_xlen_t n = static_cast<R_xlen_t>(v.size());
    // The matrix is column-major: row i's lower bound is x[i] and its upper bound is x[n + i].
    // With three intervals, the second upper bound is x[4].
    Rcpp::Shield<SEXP> out(Rf_allocMatrix(REALSXP, static_cast<int>(n), 2));
    double* x = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) {
        x[i] = v[i].lo;
        x[n + i] = v[i].hi;
    }
    Rcpp::Shield<SEXP> columns(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(columns, 0, Rf_mkChar("lower"));
    SET_STRING_ELT(columns, 1, Rf_mkChar("upper"));
    // Only element 1 of dimnames is set, so the rows stay unnamed.
    Rcpp::Shield<SEXP> dimnames(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, columns);
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    return out;
}

}  // namespace tarnwick::bounds
