/*
 * Walks a named R list once and records each element under its UTF-8 name. Integer and double
 * elements keep a pointer into R's own storage, NULL becomes Storage::null, and every other type
 * stays Storage::other with only its length.
 */
#include "k/record_r.h"

namespace kperm {

Record record_view(SEXP list) {
    Record record;
    if (TYPEOF(list) != VECSXP) return record;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    // A non-list, or a list without a character names attribute, gives an empty record, so every
    // later lookup misses.
    if (TYPEOF(names) != STRSXP) return record;
    const R_xlen_t n = Rf_xlength(list);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP value = VECTOR_ELT(list, i);
        Field field;
        field.length = static_cast<std::size_t>(Rf_xlength(value));
        if (TYPEOF(value) == INTSXP) {
            field.storage = Storage::integer;
            field.ints = INTEGER(value);
        } else if (TYPEOF(value) == REALSXP) {
            field.storage = Storage::real;
            field.reals = REAL(value);
        } else if (value == R_NilValue) {
            field.storage = Storage::null;
        }
        record.add(Rf_translateCharUTF8(STRING_ELT(names, i)), field);
    }
    return record;
}

}  // namespace kperm
