#include "boundary/host_r.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <cmath>

namespace tarnwick {

void RInterrupt::check() { Rcpp::checkUserInterrupt(); }

void RWarningSink::warn(const std::string& text) { r_warning(text); }

double RRng::unif() { return unif_rand(); }

// On ordinary arguments runif and rnorm are a + (b - a) u and
// mean + sd z of the draws they make; forming those here, bit for bit,
// spares R's argument checks, which cost as much as a uniform draw. Anything
// else (and so every warning and NaN) is R's own.
double RRng::runif(double a, double b) {
    if (!(std::isfinite(a) && std::isfinite(b) && b > a)) return Rf_runif(a, b);
    return a + (b - a) * runif_upto(unif_rand, 1.0);
}

double RRng::rnorm(double mean, double sd) {
    if (!(std::isfinite(mean) && std::isfinite(sd) && sd > 0)) return Rf_rnorm(mean, sd);
    return mean + sd * norm_rand();
}

double RRng::rexp(double scale) { return Rf_rexp(scale); }
Rng::UnifFunction RRng::unif_function() const { return &unif_rand; }
Rng::NormFunction RRng::norm_function() const { return &norm_rand; }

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
