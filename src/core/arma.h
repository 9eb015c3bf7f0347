// Armadillo for the kernels. Every file of the package must see one
// Armadillo configuration, and the routines' argument conversion fixes it:
// RcppArmadillo's (32-bit uword, R's LAPACK and BLAS, R's generator and
// output streams, its extra Mat constructors). The standalone <armadillo>
// would define the same classes differently (64-bit uword by default) in the
// same library, so the kernels take Armadillo through this header instead;
// they use only arma types and never SEXP or Rcpp types.
#ifndef TARNWICK_CORE_ARMA_H
#define TARNWICK_CORE_ARMA_H

#include <RcppArmadillo.h>

#endif
