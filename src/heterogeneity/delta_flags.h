// Summaries of delta fits for the clade comparison of delta: 0/1 indicators
// of trouble across one set of fits (the whole-set fit and one per clade),
// and the among-clade spread of delta (sample standard deviation of log
// delta).
//
// Free of R: the routine reads the fits and records what it found here.
#ifndef TARNWICK_HETEROGENEITY_DELTA_FLAGS_H
#define TARNWICK_HETEROGENEITY_DELTA_FLAGS_H

#include <array>
#include <cstddef>

namespace tarnwick::heterogeneity {

// Indicators read from a fit's `details`, flag positions 0..5 in this order.
constexpr std::array<const char*, 6> delta_detail_indicators = {
    "MCMC_warning", "optimizer_warning", "numerical_recovery", "entropy_recovery", "other_warning",
    "calculation_failed"};

constexpr std::array<const char*, 8> delta_flag_names = {
    "nsim_MCMC_warning", "nsim_optimizer_warning", "nsim_numerical_recovery", "nsim_entropy_recovery",
    "nsim_other_warning", "nsim_calculation_failure", "nsim_unavailable", "nsim_single_state"};

constexpr std::size_t delta_flag_unavailable = 6;
constexpr std::size_t delta_flag_single_state = 7;

// Whether any fit showed each condition: flags only ever go from 0 to 1.
struct DeltaFlags {
    std::array<int, 8> flags{};
    bool optimizer_retry = false;
    bool optimizer_recovered = false;

    void set(std::size_t position) { flags[position] = 1; }
};

// Sample standard deviation of log x over x[0..m), Welford's recurrence in
// extended precision; NaN when m < 2 or some x is not a finite positive
// number.
double delta_between(const double* x, std::size_t m);

}  // namespace tarnwick::heterogeneity

#endif
