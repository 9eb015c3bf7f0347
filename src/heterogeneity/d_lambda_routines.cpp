// R side of the D and lambda heterogeneity calibrations: reads every crown
// record (converting non-list elements with as.list) and its data in the
// caller's order, runs the kernels with R's generator and interrupt check,
// and builds the result lists. Record ids stay as R holds them (1-based);
// the readers convert.
#include "heterogeneity/d_lambda_routines.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/frame.h"
#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "heterogeneity/bootstrap_routines.h"
#include "heterogeneity/d_calibrate.h"
#include "heterogeneity/lambda_calibrate.h"
#include "boundary/record_r.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::heterogeneity;
using namespace tarnwick::rvalues;

// Crown `c` as a list; other objects go through the host's as.list.
Rcpp::List crown_list(const Rcpp::List& crowns, R_xlen_t c) {
    // Each call converts anew, so the reads for the D and lambda routines are independent.
    return Rcpp::List(as_list_value(crowns[c]));
}

template <typename T, typename V>
CrownSpan<T> span(const V& v) {
    // The span holds the vector's start and length, so the vector must stay alive while the span
    // is used.
    return CrownSpan<T>{v.begin(), static_cast<std::size_t>(v.size())};
}

// Field `name` of a crown record by the host's lookup; its errors, and those
// of converting the field, name the crown ("crowns[[2]]$n_tip: ...").
template <typename T>
T crown_field(const Rcpp::List& r, const char* name, const std::string& label) {
    SEXP element = R_NilValue;
    try {
        // Rcpp's lookup throws for a missing name or for a list without names.
        element = r[name];
    } catch (const Rcpp::LongjumpException&) {
        // An R-level jump is rethrown unchanged so that R's own unwinding proceeds.
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(label + ": " + e.what());
    }
    // Conversion errors carry the full path, such as "crowns[[2]]$n_tip".
    return tarnwick::frame::convert_named<T>(element, label + "$" + name);
}

// The record's fields, converted (and kept alive) by Rcpp.
struct BinaryCrownFields {
    Rcpp::IntegerVector parent, preorder, postorder, child_ptr, children;
    Rcpp::NumericVector branch_length;
    BinaryCrownRecord record;

    BinaryCrownFields(Rcpp::List r, const std::string& label) {
        // Fields are read in this order, so the first missing or bad field is the one reported.
        record.n_tip = crown_field<int>(r, "n_tip", label);
        record.n_total = crown_field<int>(r, "n_total", label);
        record.root = crown_field<int>(r, "root", label);
        parent = crown_field<Rcpp::IntegerVector>(r, "parent", label);
        preorder = crown_field<Rcpp::IntegerVector>(r, "preorder", label);
        postorder = crown_field<Rcpp::IntegerVector>(r, "postorder", label);
        branch_length = crown_field<Rcpp::NumericVector>(r, "branch_length_by_node", label);
        child_ptr = crown_field<Rcpp::IntegerVector>(r, "child_ptr", label);
        children = crown_field<Rcpp::IntegerVector>(r, "children", label);
        // The spans are taken from the stored members, which keep them valid for as long as this
        // object lives.
        record.parent = span<int>(parent);
        record.preorder = span<int>(preorder);
        record.postorder = span<int>(postorder);
        record.child_ptr = span<int>(child_ptr);
        record.children = span<int>(children);
        record.branch_length = span<double>(branch_length);
    }
};

// The pointer-to-member picks one double per crown, such as &CrownD::p_random. Values are passed
// on as stored, with no NaN-to-NA step.
SEXP crown_numbers(const std::vector<CrownD>& crowns, double CrownD::*field) {
    std::vector<double> out;
    for (const CrownD& c : crowns) out.push_back(c.*field);
    return numeric(out);
}

}  // namespace

SEXP heterogeneity_d_calibrate_cpp(Rcpp::List crowns, Rcpp::List data, int nsim, int n_null,
                                   bool count_conditioned, bool return_null) {
    DCalibrationOptions opt;
    opt.nsim = nsim;
    opt.n_null = n_null;
    opt.count_conditioned = count_conditioned;
    opt.return_null = return_null;
    // The dimensions are checked before any crown is read.
    check_d_dimensions(crowns.size(), data.size(), opt);

    std::vector<BinaryCrown> read;
    std::vector<CrownStates> states;
    for (R_xlen_t c = 0; c < crowns.size(); ++c) {
        r_interrupt().check();
        const std::string index = "[[" + std::to_string(c + 1) + "]]";
        // A label such as "crowns[[3]]" prefixes every error from this crown's record.
        const BinaryCrownFields fields(crown_list(crowns, c), "crowns" + index);
        read.push_back(BinaryCrown::read(fields.record));
        const auto x = tarnwick::frame::convert_named<Rcpp::NumericVector>(data[c], "data" + index);
        states.push_back(code_minority(read.back(), x.begin(), x.size()));
        // The size check runs after the crown's data is coded, so a bad data vector is reported
        // before a too-large crown.
        check_count_conditioned_size(read.back(), opt);
    }
    const DCalibration r = d_calibrate(read, states, opt, r_rng(), r_interrupt());

    std::vector<double> estimate;
    std::vector<std::string> status;
    for (const CrownD& c : r.crowns) {
        // Invalid crowns report NA and the undefined status, keeping one entry per crown in the
        // caller's order.
        estimate.push_back(c.valid ? c.D : NA_REAL);
        status.push_back(c.valid ? kCrownOk : kCrownUndefined);
    }
    // Nine fields follow the summary: estimate, status, contrast, the two D means, dispersion,
    // q_common and the two P values.
    NamedList out(bootstrap_summary_size + 9);
    add_bootstrap_summary(out, r.summary);
    out.add("estimate", numeric(estimate));
    out.add("status", Rcpp::wrap(status));
    out.add("contrast", crown_numbers(r.crowns, &CrownD::observed));
    out.add("D_mean_random", crown_numbers(r.crowns, &CrownD::mean_random));
    out.add("D_mean_Brownian", crown_numbers(r.crowns, &CrownD::mean_brownian));
    // A NaN dispersion or rate reaches R as NA.
    out.add("dispersion", numeric(na_if_nan(r.dispersion)));
    out.add("q_common", numeric(na_if_nan(r.q_common)));
    out.add("P_random", crown_numbers(r.crowns, &CrownD::p_random));
    out.add("P_Brownian", crown_numbers(r.crowns, &CrownD::p_brownian));
    return out.finish();
}

SEXP heterogeneity_lambda_calibrate_cpp(Rcpp::List crowns, Rcpp::List data, double observed,
                                        int nsim, bool return_null, bool reml,
                                        double reference_lambda) {
    check_lambda_dimensions(crowns.size(), data.size(), nsim, observed);
    std::vector<LambdaCrown> read;
    for (R_xlen_t c = 0; c < crowns.size(); ++c) {
        lambda::LambdaTree tree = lambda::read_lambda_tree(tarnwick::tree::record_view(crown_list(crowns, c)));
        const auto x = tarnwick::frame::convert_named<Rcpp::NumericVector>(
            data[c], "data[[" + std::to_string(c + 1) + "]]");
        read.emplace_back(std::move(tree), x.begin(), static_cast<std::size_t>(x.size()));
    }
    // ISNAN is true for both NA and NaN, and either one means no reference lambda.
    const std::optional<double> reference =
        ISNAN(reference_lambda) ? std::nullopt : std::optional<double>(reference_lambda);
    const LambdaCalibration r = lambda_calibrate(read, observed, nsim, return_null, reml,
                                                 reference, r_rng(), r_interrupt());

    // Three fields follow the summary.
    NamedList out(bootstrap_summary_size + 3);
    add_bootstrap_summary(out, r.summary);
    out.add("lambda_common", numeric(r.lambda_common));
    out.add("null_logLik", numeric(r.null_logLik));
    // This field records whether REML or ML was the fitting mode.
    out.add("reference_fit", string(reml ? "REML" : "ML"));
    return out.finish();
}
