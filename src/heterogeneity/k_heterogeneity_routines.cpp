// R side of the K heterogeneity routines: reads the clade scan's caches and
// the compiled crowns into plain views, runs the kernels, builds the lists.
//
// Index convention: `eligible`, `P` and `nsim_successful` are clade-major,
// position c * m + t for 0-based clade c and trait t of m traits.
#include "heterogeneity/k_heterogeneity_routines.h"

#include <unordered_map>
#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "heterogeneity/bootstrap_routines.h"
#include "heterogeneity/k_calibration.h"
#include "boundary/record_r.h"
#include "boundary/options.h"
#include "k/tree_kernel.h"

using namespace tarnwick::rvalues;

using tarnwick::na_if_nan;
using tarnwick::numeric_na;

namespace {

// Traits of one clade that are tested on the same tree record object.
struct Group {
    SEXP core;
    std::vector<R_xlen_t> traits;
};

// The eligible traits of one clade grouped by the identity of their tree
// record (not equality), groups in order of their first trait. Only TRUE
// marks a trait eligible; NA does not.
std::vector<Group> group_by_core(SEXP cores, const int* eligible, R_xlen_t m) {
    std::vector<Group> groups;
    std::unordered_map<SEXP, std::size_t> index;
    for (R_xlen_t t = 0; t < m; ++t) {
        if (eligible[t] != TRUE) continue;
        SEXP core = VECTOR_ELT(cores, t);
        if (core == R_NilValue) Rcpp::stop("missing eligible local K core");
        const auto found = index.emplace(core, groups.size());
        if (found.second) groups.push_back(Group{core, {}});
        groups[found.first->second].traits.push_back(t);
    }
    return groups;
}

// The group's trait values as columns of an n x g matrix.
std::vector<double> group_matrix(SEXP values, const Group& group, int n) {
    std::vector<double> X;
    X.reserve(static_cast<std::size_t>(n) * group.traits.size());
    for (R_xlen_t t : group.traits) {
        SEXP y = VECTOR_ELT(values, t);
        if (Rf_xlength(y) != n || (TYPEOF(y) != REALSXP && TYPEOF(y) != INTSXP)) {
            Rcpp::stop("inconsistent local K trait cache");
        }
        for (int i = 0; i < n; ++i) {
            if (TYPEOF(y) == REALSXP) {
                X.push_back(REAL(y)[i]);
            } else {
                X.push_back(INTEGER(y)[i] == NA_INTEGER ? NA_REAL : INTEGER(y)[i]);
            }
        }
    }
    return X;
}

}  // namespace

SEXP heterogeneity_k_signal_cpp(Rcpp::List cores, Rcpp::List data, Rcpp::LogicalVector eligible, int nsim,
                                int simulation_chunk) {
    const R_xlen_t C = cores.size();
    if (C < 1 || data.size() != C || eligible.size() % C != 0 || nsim < 1) {
        Rcpp::stop("invalid local K signal dimensions");
    }
    const R_xlen_t m = eligible.size() / C;
    const double budget = tarnwick::options::k_block_budget_bytes();
    tarnwick::Rng& rng = tarnwick::r_rng();
    tarnwick::Interrupt& interrupt = tarnwick::r_interrupt();

    NamedList out(2);
    SEXP P = out.add("P", Rf_allocVector(REALSXP, C * m));
    SEXP successful = out.add("nsim_successful", Rf_allocVector(INTSXP, C * m));
    std::fill(REAL(P), REAL(P) + C * m, NA_REAL);
    std::fill(INTEGER(successful), INTEGER(successful) + C * m, 0);

    for (R_xlen_t c = 0; c < C; ++c) {
        interrupt.check();
        SEXP clade_cores = cores[c];
        if (clade_cores == R_NilValue) continue;
        SEXP clade_data = data[c];
        if (TYPEOF(clade_cores) != VECSXP || TYPEOF(clade_data) != VECSXP || Rf_xlength(clade_cores) != m ||
            Rf_xlength(clade_data) != m) {
            Rcpp::stop("inconsistent local K scan cache");
        }
        for (const Group& group : group_by_core(clade_cores, LOGICAL(eligible) + c * m, m)) {
            const tarnwick::tree::Record record = tarnwick::tree::record_view(group.core);
            // The canonical reading runs first, as in the permutation driver, so a
            // broken record reports the reader's message.
            const int n = tarnwick::k::parse_tree(record).n_tip;
            const std::vector<double> X = group_matrix(clade_data, group, n);
            const int g = static_cast<int>(group.traits.size());
            const tarnwick::k::PermutationResult r =
                tarnwick::heterogeneity::hetero_k_signal_group(record, X.data(), n, g, nsim, simulation_chunk, budget, rng, interrupt);
            for (int k = 0; k < g; ++k) {
                const R_xlen_t at = c * m + group.traits[k];
                REAL(P)[at] = na_if_nan(r.P[k]);
                INTEGER(successful)[at] = r.nsim_successful[k];
            }
        }
    }
    return out.finish();
}

SEXP heterogeneity_bm_k_cpp(Rcpp::List compiled_tree, int nsim, int bm_block) {
    return numeric(tarnwick::heterogeneity::hetero_bm_k(tarnwick::tree::record_view(compiled_tree), nsim, bm_block, tarnwick::r_rng(),
                                         tarnwick::r_interrupt()));
}

SEXP heterogeneity_calibrate_cpp(Rcpp::List trees, double observed, int nsim, int bm_block, bool return_null) {
    std::vector<tarnwick::tree::Record> records;
    records.reserve(trees.size());
    for (R_xlen_t c = 0; c < trees.size(); ++c) records.push_back(tarnwick::tree::record_view(trees[c]));
    const tarnwick::heterogeneity::KCalibration r =
        tarnwick::heterogeneity::hetero_k_calibrate(records, observed, nsim, bm_block, tarnwick::r_rng(), tarnwick::r_interrupt());
    NamedList out(10);
    out.add("clade_mean", numeric_na(r.clade_mean));
    out.add("clade_lower", numeric_na(r.clade_lower));
    out.add("clade_upper", numeric_na(r.clade_upper));
    out.add("nsim_successful", integer(r.nsim_successful));
    out.add("exceedance_count", integer(r.complete ? r.exceedance_count : NA_INTEGER));
    out.add("P_BM", numeric(na_if_nan(r.P_BM)));
    out.add("MCSE_P_BM", numeric(na_if_nan(r.MCSE_P_BM)));
    out.add("BM_mean", numeric(na_if_nan(r.BM_mean)));
    out.add("BM_upper", numeric(na_if_nan(r.BM_upper)));
    out.add("null", return_null ? numeric_na(r.null) : R_NilValue);
    return out.finish();
}
