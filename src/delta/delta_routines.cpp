// R side of the delta statistic: entropies, the two-chain sampler, the
// convergence diagnostics of its saved chains and the warning text built
// from them. Matrices arrive as dense views of R storage; results are
// written back as R vectors, matrices and named lists.
#include "core/arma.h"

#include "delta/routines.h"

#include "boundary/frame.h"
#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "delta/diagnostics.h"
#include "delta/entropy.h"
#include "delta/mcmc.h"
#include "delta/warnings.h"

#include <Rmath.h>

#include <stdexcept>

using namespace tarnwick;
using namespace tarnwick::delta;

namespace {

SEXP numeric_matrix(const arma::mat& m) { return Rcpp::wrap(m); }

// The quantile has lower tail true and log scale false. It is the function delta_diagnostics
// receives for its quantiles.
double standard_normal_quantile(double p) { return Rf_qnorm5(p, 0.0, 1.0, 1, 0); }

// Three entries are added per call: suffix "alpha" gives rank_Rhat_alpha, ESS_bulk_alpha and
// ESS_tail_alpha.
void add_rank(rvalues::NamedList& out, const char* suffix, const RankDiagnostics& r) {
    const std::string s(suffix);
    out.add(("rank_Rhat_" + s).c_str(), rvalues::numeric(r.rhat));
    out.add(("ESS_bulk_" + s).c_str(), rvalues::numeric(r.ess_bulk));
    out.add(("ESS_tail_" + s).c_str(), rvalues::numeric(r.ess_tail));
}

}  // namespace

arma::mat delta_entropy_cpp(const arma::mat& probs, int entropy_type) {
    // Non-finite probabilities are rejected before any entropy or draw is computed.
    if (!probs.is_finite()) throw std::runtime_error("probabilities must be finite.");
    arma::vec h = delta_entropies(probs, entropy_type, r_rng(), r_warnings());
    // The entropies come back as one column vector, returned as a one-column matrix.
    return arma::mat(h);
}

SEXP delta_mcmc_cpp(const arma::mat& probs, double lambda0, double proposal_sd, int sim,
                    int thin, int burn, int entropy_type, bool keep_chains) {
    DeltaMcmcOptions options;
    options.lambda0 = lambda0;
    options.proposal_sd = proposal_sd;
    options.sim = sim;
    options.thin = thin;
    options.burn = burn;
    options.entropy_type = entropy_type;
    options.keep_chains = keep_chains;
    const DeltaMcmcResult fit = delta_mcmc(probs, options, r_rng(), r_warnings(), r_interrupt());

    const bool repaired = fit.recovery.repaired();
    // Seven entries always appear; the eighth slot holds entropy_recovery, which is added only
    // when the recovery reports a repair.
    rvalues::NamedList out(repaired ? 8 : 7);
    out.add("delta", rvalues::numeric(fit.delta));
    out.add("alpha_mean", rvalues::numeric(fit.alpha_mean));
    out.add("beta_mean", rvalues::numeric(fit.beta_mean));
    out.add("n_saved", rvalues::numeric(fit.n_saved));
    out.add("entropy", numeric_matrix(arma::mat(fit.entropy)));
    if (repaired) {
        rvalues::NamedList rec(4);
        // The counts of entries below and above are returned as integers. The correction and
        // tolerance are returned as doubles.
        rec.add("below", rvalues::integer(fit.recovery.below));
        rec.add("above", rvalues::integer(fit.recovery.above));
        rec.add("maximum_correction", rvalues::numeric(fit.recovery.maximum_correction));
        rec.add("tolerance", rvalues::numeric(fit.recovery.tolerance));
        out.add("entropy_recovery", rec.finish());
    }
    // The chains come after the optional recovery list, so the element order depends on whether a
    // repair happened.
    out.add("alpha_chain", numeric_matrix(fit.alpha_chain));
    out.add("beta_chain", numeric_matrix(fit.beta_chain));
    return out.finish();
}

SEXP delta_diagnostics_cpp(const arma::mat& alpha_chain, const arma::mat& beta_chain) {
    const DeltaDiagnostics d = delta_diagnostics(alpha_chain, beta_chain, standard_normal_quantile);
    // The count is 4 totals, 8 per-chain matrices, 3 ESS, 5 Rhat, 4 covariance and MCSE entries, 9
    // rank entries and 4 more, making 37.
    rvalues::NamedList out(37);
    out.add("alpha_mean", rvalues::numeric(d.alpha_mean));
    out.add("beta_mean", rvalues::numeric(d.beta_mean));
    out.add("alpha_sd", rvalues::numeric(d.alpha_sd));
    out.add("beta_sd", rvalues::numeric(d.beta_sd));
    // Per-chain summaries appear twice under both naming schemes.
    for (int copy = 0; copy < 2; ++copy) {
        const bool first = copy == 0;
        out.add(first ? "chain_alpha_mean" : "alpha_chain_mean", numeric_matrix(d.chain_alpha_mean));
        out.add(first ? "chain_beta_mean" : "beta_chain_mean", numeric_matrix(d.chain_beta_mean));
        out.add(first ? "chain_alpha_sd" : "alpha_chain_sd", numeric_matrix(d.chain_alpha_sd));
        out.add(first ? "chain_beta_sd" : "beta_chain_sd", numeric_matrix(d.chain_beta_sd));
    }
    out.add("ESS_alpha", rvalues::numeric(d.ess_alpha));
    out.add("ESS_beta", rvalues::numeric(d.ess_beta));
    out.add("ESS_Delta", rvalues::numeric(d.ess_delta));
    out.add("split_Rhat_Delta", rvalues::numeric(d.split_rhat_delta));
    out.add("split_Rhat_alpha", rvalues::numeric(d.split_rhat_alpha));
    out.add("split_Rhat_beta", rvalues::numeric(d.split_rhat_beta));
    // Rhat_alpha and Rhat_beta repeat the split Rhat values under the older names.
    out.add("Rhat_alpha", rvalues::numeric(d.split_rhat_alpha));
    out.add("Rhat_beta", rvalues::numeric(d.split_rhat_beta));
    out.add("alpha_beta_cov", rvalues::numeric(d.alpha_beta_cov));
    out.add("mean_covariance", numeric_matrix(d.mean_covariance));
    out.add("sample_alpha_beta_cov", rvalues::numeric(d.sample_alpha_beta_cov));
    out.add("MCSE_Delta", rvalues::numeric(d.mcse_delta));
    add_rank(out, "alpha", d.rank_alpha);
    add_rank(out, "beta", d.rank_beta);
    add_rank(out, "Delta", d.rank_delta);
    out.add("relative_MCSE_Delta", rvalues::numeric(d.relative_mcse_delta));
    out.add("n_saved", rvalues::numeric(d.n_saved));
    // n_chains and n_iter are returned as integers, while n_saved above is a double.
    out.add("n_chains", rvalues::integer(d.n_chains));
    out.add("n_iter", rvalues::integer(d.n_iter));
    return out.finish();
}

SEXP delta_warning_reason_cpp(double delta, Rcpp::List diagnostics) {
    // Element access raises the host's error for a list without names or
    // without the requested element, after the argument's name.
    const auto reason = delta_warning_reason(delta, [&diagnostics](const std::string& name) {
        SEXP element = R_NilValue;
        try {
            element = diagnostics[name];
        } catch (const std::exception& e) {
            // A failed lookup is rethrown with the argument name in front of the host's message.
            throw std::runtime_error(std::string("diagnostics: ") + e.what());
        }
        return tarnwick::frame::convert_named<double>(element, "diagnostics$" + name);
    });
    // No reason gives a single NA string rather than an empty vector.
    if (!reason) return Rcpp::CharacterVector::create(NA_STRING);
    return rvalues::string(*reason);
}
