// Armadillo for the kernels. Every file of the package must see one
// Armadillo configuration, and the routines' argument conversion fixes it:
// RcppArmadillo's (32-bit uword, R's LAPACK and BLAS, R's generator and
// output streams, its extra Mat constructors). The standalone <armadillo>
// would define the same classes differently (64-bit uword by default) in the
// same library, so the kernels take Armadillo through this header instead;
// they use only arma types and never SEXP or Rcpp types.
//
// Reading Armadillo and Rcpp is most of the compile time of every file that
// sees them, so src/Makevars precompiles this header once per build, and a
// source that sees Armadillo (directly or through a header) includes this
// header first, before anything else: GCC then loads core/arma.h.gch in its
// place. Included anywhere else it still works, read as plain text.
// tools/check-sources.sh keeps the list of such sources in src/Makevars.
#ifndef TARNWICK_CORE_ARMA_H
#define TARNWICK_CORE_ARMA_H

#include <RcppArmadillo.h>

#endif
