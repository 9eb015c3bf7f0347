/*
 * Builds R values from C++ scalars and vectors, finds list elements by name, and assembles a named
 * list one element at a time. Apart from `strings`, none of these functions protects what it
 * returns, so a caller protects each result before allocating again. A NamedList fills its list
 * and names vectors in order, and `finish` attaches the names only once every declared slot is
 * filled.
 */
#include "boundary/r_values.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwick::rvalues {

SEXP integer(int value) { return Rf_ScalarInteger(value); }
SEXP numeric(double value) { return Rf_ScalarReal(value); }
SEXP logical(bool value) { return Rf_ScalarLogical(value ? TRUE : FALSE); }
SEXP string(const std::string& value) { return Rf_mkString(value.c_str()); }

SEXP integer(const std::vector<int>& values) {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
    std::copy(values.begin(), values.end(), INTEGER(out));
    return out;
}

SEXP numeric(const std::vector<double>& values) {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
    std::copy(values.begin(), values.end(), REAL(out));
    return out;
}

SEXP strings(std::initializer_list<const char*> values) {
    // PROTECT keeps the vector alive while each Rf_mkChar allocates. It is released before the
    // return, so the caller must protect the result.
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(values.size())));
    R_xlen_t i = 0;
    for (const char* v : values) SET_STRING_ELT(out, i++, Rf_mkChar(v));
    UNPROTECT(1);
    return out;
}

// Returns the first element whose name matches exactly. It returns R_NilValue for a non-list, a
// list without names, or no match, so a NULL element cannot be told apart from a missing one.
SEXP element(SEXP list, const char* name) {
    if (TYPEOF(list) != VECSXP) return R_NilValue;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    }
    return R_NilValue;
}

// Any other object is bound as `x` in a new environment whose parent is base. The as.list call is
// evaluated there, so the name as.list is looked up in base.
SEXP as_list_value(SEXP x) {
    if (TYPEOF(x) == VECSXP) return x;
    Rcpp::Shield<SEXP> env(R_NewEnv(R_BaseEnv, FALSE, 0));
    Rf_defineVar(Rf_install("x"), x, env);
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), Rf_install("x")));
    return Rcpp::Rcpp_eval(call, env);
}

NamedList::NamedList(R_xlen_t size)
    : list_(Rf_allocVector(VECSXP, size)), names_(Rf_allocVector(STRSXP, size)), size_(size) {}

SEXP NamedList::add(const char* name, SEXP value) {
    // `add` refuses the element past the declared size and `finish` refuses fewer elements, so the
    // count must match exactly. For example, NamedList(3) needs three `add` calls before `finish`.
    if (next_ >= size_) throw std::logic_error("NamedList: more elements than declared");
    SET_VECTOR_ELT(list_, next_, value);
    SET_STRING_ELT(names_, next_, Rf_mkChar(name));
    ++next_;
    return value;
}

SEXP NamedList::finish() {
    if (next_ != size_) throw std::logic_error("NamedList: fewer elements than declared");
    Rf_setAttrib(list_, R_NamesSymbol, names_);
    return list_;
}

}  // namespace tarnwick::rvalues
