#include "boundary/record_r.h"

namespace tarnwick::tree {

VectorInput vector_input(SEXP x) {
    VectorInput in;
    if (TYPEOF(x) == INTSXP) {
        in.storage = Storage::integer;
        in.ints = INTEGER(x);
    } else if (TYPEOF(x) == REALSXP) {
        in.storage = Storage::real;
        in.reals = REAL(x);
    } else if (x == R_NilValue) {
        in.storage = Storage::null;
    }
    in.length = static_cast<std::size_t>(Rf_xlength(x));
    return in;
}

MatrixInput matrix_input(SEXP x) {
    MatrixInput in;
    static_cast<VectorInput&>(in) = vector_input(x);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2) {
        in.has_dim2 = true;
        in.nrow = INTEGER(dim)[0];
        in.ncol = INTEGER(dim)[1];
    }
    return in;
}

Record record_view(SEXP list) {
    Record record;
    if (TYPEOF(list) != VECSXP) return record;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return record;
    const R_xlen_t n = Rf_xlength(list);
    for (R_xlen_t i = 0; i < n; ++i) {
        record.add(Rf_translateCharUTF8(STRING_ELT(names, i)), vector_input(VECTOR_ELT(list, i)));
    }
    return record;
}

}  // namespace tarnwick::tree
