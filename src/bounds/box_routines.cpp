// R side of the rate-box bound: the nuisance handle, the rate vectors and
// the result list (fixed elements, then the optional ones by condition).
#include "bounds/box_routines.h"

#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "boundary/bounds_handle.h"
#include "boundary/bounds_interval.h"
#include "bounds/nuisance.h"
#include "bounds/rate_box.h"

// Resolves the workspace handle, runs the rate-box bound on copies of the two rate vectors, and
// packs the result into a named R list. The list's length is counted up front from the same flags
// that choose the optional groups, so each count must match the number of add calls in its group.
SEXP heterogeneity_nuisance_box_cpp(SEXP workspace, Rcpp::NumericVector rate_lower,
                                    Rcpp::NumericVector rate_upper, double gamma,
                                    bool return_log_likelihood, int boundary_power, bool sharpen,
                                    int correlation) {
    namespace rv = tarnwick::rvalues;
    // The handle is resolved through live_handle with the type tag and the messages for the
    // invalid and the released cases. The bound is then run on the object it points to.
    auto* ws = tarnwick::bounds::live_handle<tarnwick::bounds::NuisanceWorkspace>(
        workspace, "tarnwick_nuisance_workspace", "invalid nuisance workspace",
        "released nuisance workspace");
    tarnwick::bounds::RateBoxOptions o;
    o.gamma = gamma;
    o.return_log_likelihood = return_log_likelihood;
    o.boundary_power = boundary_power;
    o.sharpen = sharpen;
    o.correlation = correlation;
    // The R vectors are copied into std::vector. The interrupt object from r_interrupt is passed
    // along so the bound can poll it while it runs.
    const tarnwick::bounds::RateBoxResult r = tarnwick::bounds::rate_box_bound(
        *ws, std::vector<double>(rate_lower.begin(), rate_lower.end()),
        std::vector<double>(rate_upper.begin(), rate_upper.end()), o, tarnwick::r_interrupt());

    // The correlation groups need the workspace's rates to be unequal. With equal rates only the
    // fixed elements and, at most, the log likelihood are returned.
    const bool three_state = !ws->equal_rates;
    // An early exit from the bound drops the log likelihood and all three correlation groups,
    // whatever was requested.
    const bool with_log = return_log_likelihood && !r.early_exit;
    const bool with_taylor = three_state && correlation != 0 && !r.early_exit;
    // A correlation of 1 adds both the forest and the transient groups, 3 adds only the forest
    // group, and 4 adds only the transient group. Any other non-zero value adds only the four
    // Taylor fields.
    const bool with_forest = with_taylor && (correlation == 1 || correlation == 3);
    const bool with_transient = with_taylor && (correlation == 1 || correlation == 4);
    // Fixed 7, plus 1, 4, 6 and 12 for the optional groups. For example, three states, correlation
    // 1, a requested log likelihood and no early exit give 7 + 1 + 4 + 6 + 12 = 30 elements.
    rv::NamedList out(7 + (with_log ? 1 : 0) + (with_taylor ? 4 : 0) + (with_forest ? 6 : 0) +
                      (with_transient ? 12 : 0));
    out.add("lower", rv::numeric(r.lower));
    out.add("upper", rv::numeric(r.upper));
    out.add("excluded", rv::logical(r.excluded));
    out.add("included", rv::logical(r.included));
    out.add("observed_weight_upper", rv::numeric(r.observed_weight_upper));
    out.add("ESS_lower", rv::numeric(r.ESS_lower));
    out.add("n_unique_patterns", rv::integer(r.n_unique_patterns));
    // The log likelihood is converted with bounds::matrix rather than rv::numeric, unlike the
    // scalar fields.
    if (with_log) out.add("log_likelihood", tarnwick::bounds::matrix(r.log_likelihood));
    if (with_taylor) {
        out.add("correlation_used", rv::logical(r.correlation_used));
        out.add("correlation_fallback", rv::logical(r.correlation_fallback));
        out.add("correlation_likelihood_tightened", rv::integer(r.correlation_likelihood_tightened));
        out.add("P_upper_before_separator", rv::numeric(r.P_upper_before_separator));
    }
    if (with_forest) {
        out.add("forest_used", rv::logical(r.forest_used));
        out.add("forest_fallback", rv::logical(r.forest_fallback));
        out.add("forest_cells", rv::integer(r.forest_cells));
        out.add("P_upper_before_forest", rv::numeric(r.P_upper_before_forest));
        out.add("forest_beta", rv::numeric(r.forest_beta));
        out.add("forest_tip_error", rv::numeric(r.forest_tip_error));
    }
    if (with_transient) {
        out.add("transient_used", rv::logical(r.transient_used));
        out.add("transient_fallback", rv::logical(r.transient_fallback));
        out.add("transient_cells", rv::integer(r.transient_cells));
        out.add("transient_delta", rv::numeric(r.transient_delta));
        out.add("transient_error", rv::numeric(r.transient_error));
        out.add("P_upper_before_transient", rv::numeric(r.P_upper_before_transient));
        out.add("transient_messages", rv::numeric(r.transient_messages));
        out.add("transient_reuses", rv::numeric(r.transient_reuses));
        out.add("mass_used", rv::logical(r.mass_used));
        out.add("mass_fallback", rv::logical(r.mass_fallback));
        out.add("mass_constant_floor", rv::numeric(r.mass_constant_floor));
        out.add("P_upper_before_mass", rv::numeric(r.P_upper_before_mass));
    }
    return out.finish();
}
