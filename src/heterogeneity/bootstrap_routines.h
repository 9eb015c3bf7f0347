// Registered routines of the bootstrap summaries, and the builder that the
// heterogeneity calibrations use to put a summary at the head of their
// result lists.
#ifndef TARNWICK_HETEROGENEITY_BOOTSTRAP_ROUTINES_H
#define TARNWICK_HETEROGENEITY_BOOTSTRAP_ROUTINES_H

#include <vector>

#include "boundary/r_values.h"
#include "heterogeneity/bootstrap_summary.h"

namespace tarnwick {

// Undefined numbers of the R-free summaries (NaN) as R's NA.
double na_if_nan(double value);
SEXP numeric_na(const std::vector<double>& values);

// Number of elements that add_bootstrap_summary adds.
constexpr R_xlen_t bootstrap_summary_size = 7;

// Adds, in order: P_heterogeneity, MCSE_P_heterogeneity, null_mean,
// null_upper, nsim_successful, exceedance_count, null (NULL unless the
// summary kept the values). Undefined numbers become NA.
void add_bootstrap_summary(rvalues::NamedList& out, const heterogeneity::BootstrapSummary& summary);

}  // namespace tarnwick

SEXP heterogeneity_bootstrap_summary_cpp(std::vector<double> null_values, double observed, bool return_null);
SEXP heterogeneity_bootstrap_bounds_cpp(std::vector<double> null_values, double observed);

#endif
