// Small builders for R results: scalars, vectors copied from native arrays,
// and named lists filled in their fixed element order. Calling thread only.
#ifndef TARNWICK_BOUNDARY_R_VALUES_H
#define TARNWICK_BOUNDARY_R_VALUES_H

#include <Rcpp.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tarnwick::rvalues {

SEXP integer(int value);
SEXP numeric(double value);
SEXP logical(bool value);
SEXP string(const std::string& value);
SEXP integer(const std::vector<int>& values);
SEXP numeric(const std::vector<double>& values);
SEXP strings(std::initializer_list<const char*> values);

// The first element of a named list called `name` (as `[[name]]` in R), or
// R_NilValue when `list` is not a list or has no such element.
SEXP element(SEXP list, const char* name);

// `x` as R's as.list() returns it (a list unchanged). The value reaches
// as.list through a variable, so a call or symbol is converted, never
// evaluated.
SEXP as_list_value(SEXP x);

// A generic vector with a `names` attribute, filled element by element in
// the order the result fixes.
class NamedList {
public:
    explicit NamedList(R_xlen_t size);
    // Stores `value` as the next element and returns it (now protected by
    // the list).
    SEXP add(const char* name, SEXP value);
    // The list with its names; every element must have been added.
    SEXP finish();

private:
    Rcpp::Shield<SEXP> list_;
    Rcpp::Shield<SEXP> names_;
    R_xlen_t size_;
    R_xlen_t next_ = 0;
};

}  // namespace tarnwick::rvalues

#endif
