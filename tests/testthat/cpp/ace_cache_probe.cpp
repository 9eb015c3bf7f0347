// Drives the three-state exponent cache directly, so that hits, evictions
// and environment resets can be counted.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <cfenv>

#include "ace/exponent_cache.cpp"

using tarnwick::ace::AceExponentCache;
using tarnwick::cplx;

// Runs the eigenvalue triples given as the rows of `re` (real eigenvalues);
// `rounding` switches the rounding mode upward before the runs marked TRUE.
// Returns, per run, the factor vectors computed so far, the generation and
// the number of map entries.
// [[Rcpp::export]]
Rcpp::NumericMatrix ace_cache_probe(Rcpp::NumericMatrix re, Rcpp::LogicalVector upward) {
    const double lengths[4] = {0.5, 1.0, 1.5, 2.0};
    AceExponentCache cache;
    cache.configure(4);
    Rcpp::NumericMatrix out(re.nrow(), 3);
    const int saved = std::fegetround();
    for (int r = 0; r < re.nrow(); ++r) {
        std::fesetround(upward[r] ? FE_UPWARD : saved);
        const cplx values[3] = {cplx(re(r, 0), 0.0), cplx(re(r, 1), 0.0), cplx(re(r, 2), 0.0)};
        cache.end_run();
        cache.begin_run(values, lengths);
        std::fesetround(saved);
        out(r, 0) = static_cast<double>(cache.fills());
        out(r, 1) = static_cast<double>(cache.generation());
        out(r, 2) = static_cast<double>(cache.entries());
    }
    return out;
}
