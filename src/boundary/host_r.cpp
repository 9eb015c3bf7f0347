#include "boundary/host_r.h"

#include <Rcpp.h>
#include <Rmath.h>

namespace tarnwick {

void RInterrupt::check() { Rcpp::checkUserInterrupt(); }

void RWarningSink::warn(const std::string& text) { r_warning(text); }

double RRng::unif() { return unif_rand(); }
double RRng::runif(double a, double b) { return Rf_runif(a, b); }
double RRng::rnorm(double mean, double sd) { return Rf_rnorm(mean, sd); }
double RRng::rexp(double scale) { return Rf_rexp(scale); }
Rng::UnifFunction RRng::unif_function() const { return &unif_rand; }

Interrupt& r_interrupt() {
    static RInterrupt instance;
    return instance;
}

WarningSink& r_warnings() {
    static RWarningSink instance;
    return instance;
}

Rng& r_rng() {
    static RRng instance;
    return instance;
}

// Under options(warn = 2) a warning is an R error, which would long-jump over
// the native frames; unwind-protecting it turns the jump into a C++ exception
// that unwinds them (closing the random-number scope) before the frame
// resumes the R error.
void r_warning(const std::string& text) {
    Rcpp::unwindProtect([&text]() -> SEXP {
        Rf_warning("%s", text.c_str());
        return R_NilValue;
    });
}

}  // namespace tarnwick
