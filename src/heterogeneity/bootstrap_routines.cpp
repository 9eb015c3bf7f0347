// R side of the bootstrap summaries: plain vectors in, named lists out.
#include "heterogeneity/bootstrap_routines.h"

#include <cmath>

using namespace tarnwick::rvalues;

namespace tarnwick {

// NA_REAL is itself a NaN, so std::isnan also matches an incoming NA; every NaN leaves as NA_REAL.
double na_if_nan(double value) { return std::isnan(value) ? NA_REAL : value; }

// Builds the R vector first, then writes NA over each NaN in place.
SEXP numeric_na(const std::vector<double>& values) {
    SEXP out = numeric(values);
    double* x = REAL(out);
    for (R_xlen_t i = 0; i < Rf_xlength(out); ++i) x[i] = na_if_nan(x[i]);
    return out;
}

void add_bootstrap_summary(NamedList& out, const heterogeneity::BootstrapSummary& s) {
    out.add("P_heterogeneity", numeric(na_if_nan(s.P_heterogeneity)));
    out.add("MCSE_P_heterogeneity", numeric(na_if_nan(s.MCSE_P_heterogeneity)));
    out.add("null_mean", numeric(na_if_nan(s.null_mean)));
    out.add("null_upper", numeric(na_if_nan(s.null_upper)));
    out.add("nsim_successful", integer(s.nsim_successful));
    // exceedance_count is NA unless the summary is valid, whatever count it holds.
    out.add("exceedance_count", integer(s.valid ? s.exceedance_count : NA_INTEGER));
    // The values go back exactly as given (NA and NaN kept apart).
    out.add("null", s.has_null ? numeric(s.null) : R_NilValue);
}

}  // namespace tarnwick

using tarnwick::na_if_nan;

SEXP heterogeneity_bootstrap_summary_cpp(std::vector<double> null_values, double observed, bool return_null) {
    const tarnwick::heterogeneity::BootstrapSummary s = tarnwick::heterogeneity::hetero_bootstrap_summary(null_values, observed, return_null);
    // Sizes the list to bootstrap_summary_size, the exact number of elements add_bootstrap_summary
    // adds.
    NamedList out(tarnwick::bootstrap_summary_size);
    tarnwick::add_bootstrap_summary(out, s);
    return out.finish();
}

SEXP heterogeneity_bootstrap_bounds_cpp(std::vector<double> null_values, double observed) {
    const tarnwick::heterogeneity::BootstrapBounds b =
        tarnwick::heterogeneity::hetero_bootstrap_bounds(null_values.data(), null_values.size(), observed);
    NamedList out(3);
    // All three entries become NA when fewer than two values were given or the observed value was
    // not finite.
    out.add("finite_exceedance_count", integer(b.defined ? b.finite_exceedance_count : NA_INTEGER));
    out.add("P_heterogeneity_lower", numeric(b.defined ? b.P_heterogeneity_lower : NA_REAL));
    out.add("P_heterogeneity_upper", numeric(b.defined ? b.P_heterogeneity_upper : NA_REAL));
    return out.finish();
}
