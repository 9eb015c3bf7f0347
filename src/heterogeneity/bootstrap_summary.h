// Monte Carlo p-values from a vector of null statistics: the summary that
// every heterogeneity calibration (K, D, lambda) reports, and bounds on the
// p-value when some null replicates failed (non-finite statistics).
//
// A replicate "exceeds" when its statistic is finite and >= the observed
// one. The p-value counts the observed statistic as one of the draws,
// (e + 1) / (B + 1), with B the number of replicates.
//
// Free of R: undefined numbers are NaN here; the routines turn them into NA.
#ifndef TARNWICK_HETEROGENEITY_BOOTSTRAP_SUMMARY_H
#define TARNWICK_HETEROGENEITY_BOOTSTRAP_SUMMARY_H

#include <cstddef>
#include <vector>

namespace tarnwick::heterogeneity {

// The p-value (e + 1) / (B + 1) of e exceedances among B replicates, and its
// Monte Carlo standard error sqrt(B q (1 - q)) / (B + 1) with q = e / B.
struct MonteCarloP {
    double P;
    double MCSE;
};
MonteCarloP monte_carlo_p(std::size_t exceed, std::size_t replicates);

struct BootstrapSummary {
    // Defined only when `valid` and the observed statistic is finite (else NaN).
    double P_heterogeneity;
    double MCSE_P_heterogeneity;
    double null_mean;
    double null_upper;      // 0.95 type-7 quantile of the null values
    int nsim_successful;    // number of finite null values
    int exceedance_count;   // meaningful only when `valid`
    bool valid;             // more than one value, and every value finite
    bool has_null;          // `null` holds a copy of every value (return_null)
    std::vector<double> null;
};

// The summary of `values[0..n)` against `observed`.
BootstrapSummary hetero_bootstrap_summary(const double* values, std::size_t n, double observed,
                                          bool return_null);
inline BootstrapSummary hetero_bootstrap_summary(const std::vector<double>& values, double observed,
                                                 bool return_null) {
    return hetero_bootstrap_summary(values.data(), values.size(), observed, return_null);
}

struct BootstrapBounds {
    bool defined;                  // at least two values and a finite observed statistic
    int finite_exceedance_count;
    double P_heterogeneity_lower;  // failed replicates counted as non-exceedances
    double P_heterogeneity_upper;  // failed replicates counted as exceedances
};

BootstrapBounds hetero_bootstrap_bounds(const double* values, std::size_t n, double observed);

}  // namespace tarnwick::heterogeneity

#endif
