// The delta sampler: node entropies H_i ~ Beta(alpha, beta) with independent
// Exponential(lambda0) priors on alpha and beta; two Metropolis chains with a
// random walk on the log scale, one component at a time. Delta is the
// posterior mean of beta / alpha.
//
// The data enter only through m = n, S1 = sum ln H_i and S2 = sum ln(1 - H_i),
// so an iteration costs O(1) whatever the number of nodes. Draws come from
// the host generator in a fixed order (see delta_chain), so R's seed
// reproduces every chain.
#ifndef TARNWICK_DELTA_MCMC_H
#define TARNWICK_DELTA_MCMC_H

#include "core/arma.h"

#include "core/host.h"
#include "delta/entropy.h"

namespace tarnwick::delta {

struct DeltaMcmcOptions {
    double lambda0 = 0.1;
    double proposal_sd = 0.5;
    int sim = 10000;
    int thin = 10;
    int burn = 100;
    int entropy_type = entropy_shannon;
    bool keep_chains = false;
};

// Sufficient statistics of the Beta likelihood with the prior folded in:
// rate_alpha = lambda0 - S1, rate_beta = lambda0 - S2.
struct BetaTarget {
    double m = 0.0;
    double rate_alpha = 0.0;
    double rate_beta = 0.0;
};

struct ChainSummary {
    int saved = 0;
    double sum_alpha = 0.0;
    double sum_beta = 0.0;
    double sum_ratio = 0.0;  // sum of beta / alpha
};

// Number of saved iterations per chain: burn, burn + thin, ... up to sim.
int saved_per_chain(int sim, int thin, int burn);

// One chain from (alpha0, beta0). Per iteration: alpha then beta, each one
// normal draw plus uniform draws only when the log ratio is finite and
// negative. When `alpha_out` / `beta_out` are given they receive the saved
// values in order (room for saved_per_chain() values).
ChainSummary delta_chain(double alpha0, double beta0, const BetaTarget& target,
                         const DeltaMcmcOptions& options, Rng& rng, Interrupt& interrupt,
                         double* alpha_out, double* beta_out);

struct DeltaMcmcResult {
    double delta = 0.0;
    double alpha_mean = 0.0;
    double beta_mean = 0.0;
    double n_saved = 0.0;
    arma::vec entropy;
    EntropyRecovery recovery;
    arma::mat alpha_chain;  // saved x 2 with keep_chains, else 0 x 0
    arma::mat beta_chain;
};

// Argument checks (before any draw), entropies, then chain 1 and chain 2,
// each started from rexp(1) for alpha then rexp(1) for beta.
DeltaMcmcResult delta_mcmc(const arma::mat& probs, const DeltaMcmcOptions& options, Rng& rng,
                           WarningSink& warnings, Interrupt& interrupt);

}  // namespace tarnwick::delta

#endif
