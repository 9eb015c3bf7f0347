// R side of the delta summaries: reads delta fits (named lists) by name with
// Rcpp's lookup, whose messages report a missing name or a list without
// names after the fit they are about ("clade_fits[[2]]: ...").
#include "heterogeneity/delta_flags_routines.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "boundary/frame.h"
#include "boundary/r_values.h"
#include "heterogeneity/delta_flags.h"

namespace {

// Set only when a logical vector of length one holds TRUE.
bool is_set(SEXP value) {
    return TYPEOF(value) == LGLSXP && Rf_xlength(value) == 1 && LOGICAL(value)[0] == TRUE;
}

// Element `name` of a fit by the host's lookup; its errors, and those of
// converting the element, name the fit.
SEXP fit_element(const Rcpp::List& fit, const char* name, const std::string& label) {
    try {
        return fit[name];
    } catch (const Rcpp::LongjumpException&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(label + ": " + e.what());
    }
}

void read_fit(Rcpp::List fit, const std::string& label, tarnwick::heterogeneity::DeltaFlags& out) {
    SEXP details_element = fit_element(fit, "details", label);
    Rcpp::List details;
    try {
        details = tarnwick::rvalues::as_list_value(details_element);
    } catch (const Rcpp::LongjumpException&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(label + "$details: " + e.what());
    }
    const double estimate = tarnwick::frame::convert_named<double>(fit_element(fit, "estimate", label),
                                                                   label + "$estimate");
    // Details without names hold no indicator.
    for (std::size_t k = 0; k < tarnwick::heterogeneity::delta_detail_indicators.size(); ++k) {
        if (is_set(tarnwick::rvalues::element(details, tarnwick::heterogeneity::delta_detail_indicators[k]))) out.set(k);
    }
    if (!std::isfinite(estimate)) out.set(tarnwick::heterogeneity::delta_flag_unavailable);
    if (is_set(tarnwick::rvalues::element(fit, "single_state"))) out.set(tarnwick::heterogeneity::delta_flag_single_state);
    if (is_set(tarnwick::rvalues::element(details, "optimizer_retry"))) out.optimizer_retry = true;
    if (is_set(tarnwick::rvalues::element(details, "optimizer_recovered"))) out.optimizer_recovered = true;
}

}  // namespace

SEXP heterogeneity_delta_flags_cpp(Rcpp::List fit, Rcpp::List clade_fits) {
    tarnwick::heterogeneity::DeltaFlags flags;
    read_fit(fit, "fit", flags);
    for (R_xlen_t i = 0; i < clade_fits.size(); ++i) {
        const std::string label = "clade_fits[[" + std::to_string(i + 1) + "]]";
        Rcpp::List clade;
        try {
            clade = tarnwick::rvalues::as_list_value(clade_fits[i]);
        } catch (const Rcpp::LongjumpException&) {
            throw;
        } catch (const std::exception& e) {
            throw std::runtime_error(label + ": " + e.what());
        }
        read_fit(clade, label, flags);
    }

    Rcpp::IntegerVector out(flags.flags.begin(), flags.flags.end());
    out.names() = Rcpp::CharacterVector(tarnwick::heterogeneity::delta_flag_names.begin(), tarnwick::heterogeneity::delta_flag_names.end());
    if (flags.optimizer_retry) {
        Rcpp::IntegerVector retry = Rcpp::IntegerVector::create(
            Rcpp::Named("nsim_optimizer_retry") = 1,
            Rcpp::Named("nsim_optimizer_recovered") = flags.optimizer_recovered ? 1 : 0);
        out.attr("optimizer_retry") = retry;
    }
    return out;
}

double heterogeneity_delta_between_cpp(Rcpp::NumericVector estimates) {
    const double spread = tarnwick::heterogeneity::delta_between(estimates.begin(), static_cast<std::size_t>(estimates.size()));
    return std::isnan(spread) ? NA_REAL : spread;
}
