// R side of the D and lambda heterogeneity calibrations: reads every crown
// record (converting non-list elements with as.list) and its data in the
// caller's order, runs the kernels with R's generator and interrupt check,
// and builds the result lists. Record ids stay as R holds them (1-based);
// the readers convert.
#include "heterogeneity/d_lambda_routines.h"

#include <cmath>
#include <optional>
#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "heterogeneity/bootstrap_routines.h"
#include "heterogeneity/d_calibrate.h"
#include "heterogeneity/lambda_calibrate.h"
#include "boundary/record_r.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::rvalues;

// Crown `c` as a list; other objects go through the host's as.list.
Rcpp::List crown_list(const Rcpp::List& crowns, R_xlen_t c) {
    SEXP element = crowns[c];
    if (TYPEOF(element) == VECSXP) return Rcpp::List(element);
    Rcpp::Function as_list("as.list", R_BaseNamespace);
    return Rcpp::List(as_list(element));
}

template <typename T, typename V>
CrownSpan<T> span(const V& v) {
    return CrownSpan<T>{v.begin(), static_cast<std::size_t>(v.size())};
}

// The record's fields, converted (and kept alive) by Rcpp.
struct BinaryCrownFields {
    Rcpp::IntegerVector parent, preorder, postorder, child_ptr, children;
    Rcpp::NumericVector branch_length;
    BinaryCrownRecord record;

    explicit BinaryCrownFields(Rcpp::List r) {
        record.n_tip = Rcpp::as<int>(r["n_tip"]);
        record.n_total = Rcpp::as<int>(r["n_total"]);
        record.root = Rcpp::as<int>(r["root"]);
        parent = r["parent"];
        preorder = r["preorder"];
        postorder = r["postorder"];
        branch_length = r["branch_length_by_node"];
        child_ptr = r["child_ptr"];
        children = r["children"];
        record.parent = span<int>(parent);
        record.preorder = span<int>(preorder);
        record.postorder = span<int>(postorder);
        record.child_ptr = span<int>(child_ptr);
        record.children = span<int>(children);
        record.branch_length = span<double>(branch_length);
    }
};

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
    check_d_dimensions(crowns.size(), data.size(), opt);

    std::vector<BinaryCrown> read;
    std::vector<CrownStates> states;
    for (R_xlen_t c = 0; c < crowns.size(); ++c) {
        r_interrupt().check();
        const BinaryCrownFields fields(crown_list(crowns, c));
        read.push_back(BinaryCrown::read(fields.record));
        const Rcpp::NumericVector x = Rcpp::as<Rcpp::NumericVector>(data[c]);
        states.push_back(code_minority(read.back(), x.begin(), x.size()));
        check_count_conditioned_size(read.back(), opt);
    }
    const DCalibration r = d_calibrate(read, states, opt, r_rng(), r_interrupt());

    std::vector<double> estimate;
    std::vector<std::string> status;
    for (const CrownD& c : r.crowns) {
        estimate.push_back(c.valid ? c.D : NA_REAL);
        status.push_back(c.valid ? kCrownOk : kCrownUndefined);
    }
    NamedList out(bootstrap_summary_size + 9);
    add_bootstrap_summary(out, r.summary);
    out.add("estimate", numeric(estimate));
    out.add("status", Rcpp::wrap(status));
    out.add("contrast", crown_numbers(r.crowns, &CrownD::observed));
    out.add("D_mean_random", crown_numbers(r.crowns, &CrownD::mean_random));
    out.add("D_mean_Brownian", crown_numbers(r.crowns, &CrownD::mean_brownian));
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
        const Rcpp::NumericVector x = Rcpp::as<Rcpp::NumericVector>(data[c]);
        read.emplace_back(std::move(tree), x.begin(), static_cast<std::size_t>(x.size()));
    }
    const std::optional<double> reference =
        ISNAN(reference_lambda) ? std::nullopt : std::optional<double>(reference_lambda);
    const LambdaCalibration r = lambda_calibrate(read, observed, nsim, return_null, reml,
                                                 reference, r_rng(), r_interrupt());

    NamedList out(bootstrap_summary_size + 3);
    add_bootstrap_summary(out, r.summary);
    out.add("lambda_common", numeric(r.lambda_common));
    out.add("null_logLik", numeric(r.null_logLik));
    out.add("reference_fit", string(reml ? "REML" : "ML"));
    return out.finish();
}
