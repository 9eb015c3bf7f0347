// R side of the delta statistic: entropies, the two-chain sampler, the
// convergence diagnostics of its saved chains and the warning text built
// from them. Matrices arrive as dense views of R storage; results are
// written back as R vectors, matrices and named lists.
#include "delta/routines.h"

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "delta/entropy.h"
#include "delta/mcmc.h"

#include <stdexcept>

using namespace tarnwick;
using namespace tarnwick::delta;

namespace {

SEXP numeric_matrix(const arma::mat& m) { return Rcpp::wrap(m); }

}  // namespace

arma::mat delta_entropy_cpp(const arma::mat& probs, int entropy_type) {
    if (!probs.is_finite()) throw std::runtime_error("probabilities must be finite.");
    arma::vec h = delta_entropies(probs, entropy_type, r_rng(), r_warnings());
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
    rvalues::NamedList out(repaired ? 8 : 7);
    out.add("delta", rvalues::numeric(fit.delta));
    out.add("alpha_mean", rvalues::numeric(fit.alpha_mean));
    out.add("beta_mean", rvalues::numeric(fit.beta_mean));
    out.add("n_saved", rvalues::numeric(fit.n_saved));
    out.add("entropy", numeric_matrix(arma::mat(fit.entropy)));
    if (repaired) {
        rvalues::NamedList rec(4);
        rec.add("below", rvalues::integer(fit.recovery.below));
        rec.add("above", rvalues::integer(fit.recovery.above));
        rec.add("maximum_correction", rvalues::numeric(fit.recovery.maximum_correction));
        rec.add("tolerance", rvalues::numeric(fit.recovery.tolerance));
        out.add("entropy_recovery", rec.finish());
    }
    out.add("alpha_chain", numeric_matrix(fit.alpha_chain));
    out.add("beta_chain", numeric_matrix(fit.beta_chain));
    return out.finish();
}
