/*
 * Runs the K side of the clade heterogeneity analysis on the K permutation driver and the batch K
 * kernel. Brownian traits are simulated on one tree in blocks, with the block size capped by a
 * memory estimate, and one kernel call gives each block's K. The calibration repeats that clade
 * after clade from one random stream. It folds log K into running moments per simulation and
 * counts how many of the resulting spreads reach the observed one.
 */
#include "heterogeneity/k_calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "d/contrasts.h"
#include "heterogeneity/bootstrap_summary.h"
#include "k/batch.h"

namespace tarnwick::heterogeneity {

namespace {

// Marks every undefined output: the summaries of a degenerate clade, the spread of a failed
// simulation, and the null statistics when the null is incomplete.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Mean with a correction pass, both in extended precision: m0 = sum / n,
// then m0 + sum(x - m0) / n.
double two_pass_mean(const double* x, std::size_t n) {
    // In exact arithmetic the deviations from m0 sum to zero, so the second pass only adds back
    // the rounding left in m0. n must be positive, and every call here passes nsim >= 2.
    ext_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    const ext_t m0 = sum / static_cast<ext_t>(n);
    ext_t correction = 0;
    for (std::size_t i = 0; i < n; ++i) correction += x[i] - m0;
    return static_cast<double>(m0 + correction / static_cast<ext_t>(n));
}

}  // namespace

tarnwick::k::PermutationResult hetero_k_signal_group(const tarnwick::tree::Record& tree, const double* X, int n, int g, int nsim,
                                               int simulation_chunk, double budget_bytes, Rng& rng,
                                               Interrupt& interrupt) {
    // Only the simulation chunk and the memory budget come from the caller; the trait chunk of 64
    // and the single thread are fixed.
    tarnwick::k::PermutationOptions options;
    options.nsim = nsim;
    options.trait_chunk = 64;
    options.include_observed = true;
    options.n_threads = 1;
    options.simulation_chunk = simulation_chunk;
    options.budget_bytes = budget_bytes;
    const tarnwick::k::PreparedTest test = tarnwick::k::prepare_permutation_test(tree, X, n, g, options);
    return tarnwick::k::run_permutation_test(test, nullptr, nullptr, rng, interrupt);
}

int bm_block_size(int bm_block, int nsim, int n_tip, int n_total) {
    // Per simulation: one trait column, up and down messages over all nodes,
    // and three per-trait scalars of the kernel.
    const long long bytes_per_sim = 8LL * (2LL * n_total + n_tip + 3);
    // Example: 100 tips and 199 nodes give 8 * (398 + 100 + 3) = 4008 bytes, so at most 67108864 /
    // 4008 = 16743 simulations fit in a block. A tree too large for even one still gets a block of
    // 1.
    const long long ceiling = std::max(1LL, 67108864LL / bytes_per_sim);
    return static_cast<int>(std::min<long long>({bm_block, nsim, ceiling}));
}

std::vector<double> hetero_bm_k(const tarnwick::tree::Record& record, int nsim, int bm_block, Rng& rng,
                                Interrupt& interrupt) {
    if (nsim < 2 || bm_block < 1) throw std::runtime_error("invalid BM simulation dimensions");
    const tarnwick::tree::Tree tree = tarnwick::k::read_batch_tree(record);
    const tarnwick::k::BatchCache cache = tarnwick::k::build_batch_cache(tree);
    const std::size_t n_tip = static_cast<std::size_t>(tree.n_tip);
    const int B = bm_block_size(bm_block, nsim, tree.n_tip, tree.n_total);

    // Non-root nodes in preorder with their parents and step deviations, so
    // the simulation loop reads three flat arrays.
    const std::size_t steps = tree.preorder.size() - 1;
    std::vector<int> node(steps), parent(steps);
    std::vector<double> sd(steps);
    for (std::size_t k = 0; k < steps; ++k) {
        const int v = tree.preorder[k + 1];
        node[k] = v;
        parent[k] = tree.parent[v];
        sd[k] = std::sqrt(tree.branch_length[v]);
    }

    std::vector<double> K(static_cast<std::size_t>(nsim));
    // The step loop never writes value[root], so the root stays 0 in every simulation. Preorder
    // puts each parent before its children, so each node's entry is rewritten before any child
    // reads it.
    std::vector<double> value(static_cast<std::size_t>(tree.n_total), 0.0);
    std::vector<double> X(n_tip * static_cast<std::size_t>(B));
    StandardNormal normal(rng);
    // Each block fills m columns of X, one simulation per column, with nodes 0..n_tip-1 as the
    // tips. The last block may be shorter: nsim 250 with B 100 gives blocks of 100, 100 and 50.
    for (int s0 = 0; s0 < nsim; s0 += B) {
        interrupt.check();
        const int m = std::min(B, nsim - s0);
        for (int j = 0; j < m; ++j) {
            for (std::size_t k = 0; k < steps; ++k) value[node[k]] = normal() * sd[k] + value[parent[k]];
            std::copy(value.begin(), value.begin() + n_tip, X.begin() + j * n_tip);
        }
        const tarnwick::k::BatchResult r = tarnwick::k::batch_k(tree, cache, X.data(), m, m);
        std::copy(r.K.begin(), r.K.end(), K.begin() + s0);
    }
    return K;
}

KCalibration hetero_k_calibrate(const std::vector<tarnwick::tree::Record>& trees, double observed, int nsim, int bm_block,
                                Rng& rng, Interrupt& interrupt) {
    const std::size_t C = trees.size();
    if (C < 2 || nsim < 2 || !std::isfinite(observed)) {
        throw std::runtime_error("invalid BM calibration dimensions");
    }
    const std::size_t n = static_cast<std::size_t>(nsim);
    KCalibration out;
    out.clade_mean.assign(C, nan);
    out.clade_lower.assign(C, nan);
    out.clade_upper.assign(C, nan);

    // Running mean and sum of squared deviations of log K, per simulation.
    std::vector<double> mean(n, 0.0), sum_sq(n, 0.0);
    std::vector<double> work;
    // Clades draw from rng in turn, so the simulations of clade c follow every earlier clade's
    // draws.
    for (std::size_t c = 0; c < C; ++c) {
        interrupt.check();
        const std::vector<double> K = hetero_bm_k(trees[c], nsim, bm_block, rng, interrupt);
        const double count = static_cast<double>(c + 1);
        bool complete = true;
        for (std::size_t j = 0; j < n; ++j) {
            double x = nan;
            // A K that is non-positive or not finite leaves x as NaN. The NaN then stays in
            // mean[j] and sum_sq[j] through every later clade, so the spread of simulation j is
            // undefined.
            if (std::isfinite(K[j]) && K[j] > 0) {
                x = std::log(K[j]);
            } else {
                complete = false;
            }
            // Welford update with count = c + 1. For log K of 0.1 and then 0.3: mean 0.1 and
            // sum_sq 0, then d = 0.2, mean 0.2 and sum_sq = 0.2 * 0.1 = 0.02.
            const double d = x - mean[j];
            mean[j] += d / count;
            sum_sq[j] += d * (x - mean[j]);
        }
        // The clade summaries are of K itself, not log K, and are filled only when all nsim values
        // of the clade are usable.
        if (!complete) continue;
        out.clade_mean[c] = two_pass_mean(K.data(), n);
        out.clade_lower[c] = type7_quantile(K.data(), n, 0.025, work);
        out.clade_upper[c] = type7_quantile(K.data(), n, 0.975, work);
    }

    out.null.assign(n, nan);
    std::size_t exceed = 0, finite = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (!std::isfinite(sum_sq[j])) continue;
        // This is the sample standard deviation across the C clades; the example above gives
        // sqrt(0.02 / 1) ≈ 0.141.
        const double s = std::sqrt(std::max(sum_sq[j] / static_cast<double>(C - 1), 0.0));
        out.null[j] = s;
        ++finite;
        if (s >= observed) ++exceed;
    }
    out.nsim_successful = static_cast<int>(finite);
    out.complete = finite == n;
    out.exceedance_count = static_cast<int>(exceed);
    // One NaN spread makes P and the BM summaries NaN, while nsim_successful still counts the
    // finite spreads.
    if (out.complete) {
        const MonteCarloP p = monte_carlo_p(exceed, n);
        out.P_BM = p.P;
        out.MCSE_P_BM = p.MCSE;
        out.BM_mean = two_pass_mean(out.null.data(), n);
        out.BM_upper = type7_quantile(out.null.data(), n, 0.95, work);
    } else {
        out.P_BM = out.MCSE_P_BM = out.BM_mean = out.BM_upper = nan;
    }
    return out;
}

}  // namespace tarnwick::heterogeneity
