/*
 * Runs the delta sampler. delta_mcmc checks its options and gets jittered entropies from
 * delta_entropies. It reduces those entropies to the count and two rates of a BetaTarget, sizes
 * the optional chain storage and runs two chains one after the other from the same generator. Each
 * delta_chain iteration updates alpha, then beta, through metropolis_update. That function keeps
 * each Parameter's caches and the shared ln Gamma(alpha + beta) in step whenever a move is
 * accepted. Saved draws feed running sums, from which delta and the two means are formed.
 */
#include "core/arma.h"

#include "delta/mcmc.h"
#include "core/allocation.h"

#include <cmath>
#include <stdexcept>

namespace tarnwick::delta {

namespace {

// One parameter of the chain with its cached ln Gamma(x) and ln x.
struct Parameter {
    double x;
    double lgamma_x;
    double log_x;

    // The caches match x from construction on; only an accepted move in metropolis_update changes
    // the three fields.
    explicit Parameter(double value)
        : x(value), lgamma_x(std::lgamma(value)), log_x(std::log(value)) {}
};

// Metropolis step for `p` given the other parameter `other`; `lgamma_sum`
// is the shared cache ln Gamma(alpha + beta). Proposals that overflow or
// give a non-finite log ratio are rejected.
void metropolis_update(Parameter& p, double other, double& lgamma_sum, double rate, double m,
                       double sd, Rng& rng) {
    // The proposal is exp(z) with z ~ N(ln x, sd), so it is always positive unless exp overflows
    // or underflows.
    const double z = rng.rnorm(p.log_x, sd);
    const double proposal = std::exp(z);
    if (!std::isfinite(proposal) || proposal <= 0.0) return;
    const double lgamma_proposal = std::lgamma(proposal);
    const double lgamma_sum_proposal = std::lgamma(proposal + other);
    // This is the conditional log posterior up to terms not involving p: m[ln Gamma(p + other) -
    // ln Gamma(p)] - rate × p. The rate already holds the prior and the sum of log entropies.
    const double log_target_proposal = m * (lgamma_sum_proposal - lgamma_proposal) - rate * proposal;
    const double log_target = m * (lgamma_sum - p.lgamma_x) - rate * p.x;
    // z - ln x is the Jacobian of the log-scale random walk.
    const double log_ratio = log_target_proposal - log_target + (z - p.log_x);
    if (!std::isfinite(log_ratio)) return;
    // A log ratio of zero or more is accepted with no uniform draw, so the number of draws per
    // iteration varies.
    if (log_ratio < 0.0) {
        double u;
        do {
            u = rng.unif();
        } while (!(u > 0.0 && u < 1.0));
        if (!(log_ratio > std::log(u))) return;
    }
    p.x = proposal;
    p.lgamma_x = lgamma_proposal;
    lgamma_sum = lgamma_sum_proposal;
    // ln x is recomputed from the proposal rather than reusing z.
    p.log_x = std::log(proposal);
}

}  // namespace

// For example, sim 10000, thin 10 and burn 100 give 9900 / 10 + 1 = 991 saves, at iterations 100,
// 110, …, 10000.
int saved_per_chain(int sim, int thin, int burn) { return (sim - burn) / thin + 1; }

ChainSummary delta_chain(double alpha0, double beta0, const BetaTarget& target,
                         const DeltaMcmcOptions& options, Rng& rng, Interrupt& interrupt,
                         double* alpha_out, double* beta_out) {
    Parameter alpha(alpha0);
    Parameter beta(beta0);
    double lgamma_sum = std::lgamma(alpha0 + beta0);
    ChainSummary summary;
    // The countdown reaches 1 on iteration burn, which gives the first save; it is then reset to
    // thin between saves.
    int countdown = options.burn;
    for (int it = 1; it <= options.sim; ++it) {
        metropolis_update(alpha, beta.x, lgamma_sum, target.rate_alpha, target.m,
                          options.proposal_sd, rng);
        metropolis_update(beta, alpha.x, lgamma_sum, target.rate_beta, target.m,
                          options.proposal_sd, rng);
        if (countdown == 1) {
            if (alpha_out != nullptr) {
                alpha_out[summary.saved] = alpha.x;
                beta_out[summary.saved] = beta.x;
            }
            ++summary.saved;
            summary.sum_alpha += alpha.x;
            summary.sum_beta += beta.x;
            // The ratio is summed for each saved draw, so delta is the mean of beta / alpha, not
            // the ratio of the means.
            summary.sum_ratio += beta.x / alpha.x;
            countdown = options.thin;
        } else {
            --countdown;
        }
        interrupt.every(static_cast<std::uint64_t>(it), 8191);
    }
    return summary;
}

DeltaMcmcResult delta_mcmc(const arma::mat& probs, const DeltaMcmcOptions& options, Rng& rng,
                           WarningSink& warnings, Interrupt& interrupt) {
    // These checks run before any random draw, so a rejected call leaves the generator untouched.
    if (!(options.sim >= 1 && options.thin >= 1 && options.burn >= 1 &&
          options.burn <= options.sim))
        throw std::runtime_error("sim, thin, and burn must satisfy 1 <= burn <= sim.");
    if (!(std::isfinite(options.lambda0) && options.lambda0 > 0.0 &&
          std::isfinite(options.proposal_sd) && options.proposal_sd > 0.0))
        throw std::runtime_error("lambda0 and proposal_sd must be finite and positive.");

    DeltaMcmcResult result;
    // This can take up to two uniforms from rng before the starting values are drawn.
    result.entropy = delta_entropies(probs, options.entropy_type, rng, warnings, &result.recovery);
    const arma::vec& h = result.entropy;
    // Both the jittered values and their logs used below must be finite.
    for (double v : h) {
        if (!(std::isfinite(v) && v > 0.0 && v < 1.0))
            throw std::runtime_error("Delta entropies must be finite and strictly inside (0, 1).");
    }

    // Two interleaved partial sums, added at the end.
    double s1[2] = {0.0, 0.0};
    double s2[2] = {0.0, 0.0};
    for (arma::uword i = 0; i < h.n_elem; ++i) {
        s1[i & 1] += std::log(h[i]);
        s2[i & 1] += std::log(1.0 - h[i]);
    }
    BetaTarget target;
    target.m = static_cast<double>(h.n_elem);
    // Each log entropy is negative, so both rates exceed lambda0 and stay positive.
    target.rate_alpha = options.lambda0 - (s1[0] + s1[1]);
    target.rate_beta = options.lambda0 - (s2[0] + s2[1]);

    const int per_chain = saved_per_chain(options.sim, options.thin, options.burn);
    if (options.keep_chains) {
        const std::uint64_t cells = 2 * static_cast<std::uint64_t>(per_chain);
        allocate_named("the saved alpha and beta chains", cells, [&] {
            result.alpha_chain.set_size(per_chain, 2);
            result.beta_chain.set_size(per_chain, 2);
        });
    }
    ChainSummary chains[2];
    for (int c = 0; c < 2; ++c) {
        // Chain 2's starting values are drawn after chain 1 has run, so they depend on every draw
        // chain 1 consumed.
        const double alpha0 = rng.rexp(1.0);
        const double beta0 = rng.rexp(1.0);
        chains[c] = delta_chain(alpha0, beta0, target, options, rng, interrupt,
                                options.keep_chains ? result.alpha_chain.colptr(c) : nullptr,
                                options.keep_chains ? result.beta_chain.colptr(c) : nullptr);
    }

    const int saved = chains[0].saved + chains[1].saved;
    if (saved <= 0) throw std::runtime_error("No MCMC samples were saved.");
    const double d = static_cast<double>(saved);
    // Sums are pooled over both chains and divided by the total number of saved draws.
    result.delta = (chains[0].sum_ratio + chains[1].sum_ratio) / d;
    result.alpha_mean = (chains[0].sum_alpha + chains[1].sum_alpha) / d;
    result.beta_mean = (chains[0].sum_beta + chains[1].sum_beta) / d;
    result.n_saved = d;
    return result;
}

}  // namespace tarnwick::delta
