// Lambda heterogeneity calibration (see lambda_calibrate.h). Nodes 0-based.
#include "heterogeneity/lambda_calibrate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "heterogeneity/spread.h"
#include "core/brent.h"
#include "lambda/chisq.h"

namespace tarnwick {

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Negative log-likelihood summed over the crowns at one lambda, +Inf as
// soon as one crown cannot be fitted.
double common_objective(std::vector<LambdaCrown>& crowns, double lambda, bool reml) {
    ext_t total = 0;
    for (LambdaCrown& crown : crowns) {
        const double ll = crown.loglik(lambda, reml);
        if (ll == -kInf) return kInf;
        total -= ll;
    }
    return static_cast<double>(total);
}

// The common lambda and its objective: Brent on the whole domain, then a
// 33-point grid and Brent refinements in the grid's local minima, each
// replacing the best point only when strictly better.
std::pair<double, double> fit_common_lambda(std::vector<LambdaCrown>& crowns, double upper,
                                            bool reml) {
    const auto f = [&](double lambda) { return common_objective(crowns, lambda, reml); };
    const double tol = 1e-7;
    BrentResult best = brent_search(0.0, upper, tol, f);
    const int steps = 32;
    std::vector<double> grid(steps + 1);
    for (int i = 0; i <= steps; ++i) {
        const double at = i * upper / steps;
        grid[i] = f(at);
        if (grid[i] < best.fx) best = BrentResult{at, grid[i]};
    }
    for (int i = 0; i + 2 <= steps; ++i) {
        const double mid = grid[i + 1];
        if (!(mid <= grid[i] && mid <= grid[i + 2] && (mid < grid[i] || mid < grid[i + 2])))
            continue;
        const BrentResult local = brent_search(i * upper / steps, (i + 2) * upper / steps, tol, f);
        if (local.fx < best.fx) best = local;
    }
    return {best.x, best.fx};
}

// Standard deviation of the edge above every non-root node when lambda
// scales the internal edges and stretches the terminal ones.
std::vector<double> branch_sd(const lambda::LambdaTree& t, double lambda) {
    std::vector<double> sd(t.n_total, 0.0);
    const ext_t l = lambda;
    for (int u = 0; u < t.n_total; ++u) {
        if (u == t.root) continue;
        const ext_t var = t.is_tip(u) ? l * t.branch_length[u] + (1.0L - l) * t.root_distance[u]
                                      : l * t.branch_length[u];
        if (!std::isfinite(var) || var < 0.0L)
            throw std::runtime_error("invalid fitted lambda branch variance");
        sd[u] = static_cast<double>(std::sqrt(var));
    }
    return sd;
}

}  // namespace

LambdaCrown::LambdaCrown(lambda::LambdaTree t, const double* data, std::size_t n)
    : tree(std::move(t)) {
    if (n != static_cast<std::size_t>(tree.n_tip))
        throw std::runtime_error("incompatible lambda crown data");
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(data[i])) throw std::runtime_error("lambda crown data must be finite");
    values.assign(data, data + n);
    bound = lambda::tree_boundary(tree);
}

double LambdaCrown::loglik(double lambda, bool reml) {
    const lambda::TraitMatrix x{values.data(), tree.n_tip, 1};
    const lambda::LambdaFit fit =
        lambda::fit_single_trait(tree, x, 0, lambda, bound, reml, state, scratch);
    return fit.valid && std::isfinite(fit.logLik) ? fit.logLik : -kInf;
}

void check_lambda_dimensions(std::size_t n_crowns, std::size_t n_data, int nsim, double observed) {
    if (n_crowns < 2 || n_data != n_crowns || nsim <= 1 || !std::isfinite(observed))
        throw std::runtime_error("invalid lambda heterogeneity dimensions");
}

LambdaCalibration lambda_calibrate(std::vector<LambdaCrown>& crowns, double observed, int nsim,
                                   bool return_null, bool reml,
                                   std::optional<double> reference_lambda, Rng& rng,
                                   Interrupt& interrupt) {
    double upper = kInf;
    for (const LambdaCrown& crown : crowns) upper = std::min(upper, crown.bound);

    double common = 0, objective = 0;
    if (reference_lambda) {
        common = *reference_lambda;
        if (!(std::isfinite(common) && common >= 0.0 && common <= upper))
            throw std::runtime_error("fixed reference lambda is outside the common domain");
        objective = common_objective(crowns, common, reml);
    } else {
        std::tie(common, objective) = fit_common_lambda(crowns, upper, reml);
    }

    LambdaCalibration out;
    std::vector<double> null(nsim, na_real());
    if (!std::isfinite(objective)) {
        out.lambda_common = na_real();
        out.null_logLik = na_real();
        out.summary = hetero_bootstrap_summary(null, observed, return_null);
        return out;
    }
    out.lambda_common = common;
    out.null_logLik = -objective;

    std::vector<std::vector<double>> sd;
    std::size_t widest = 0;
    for (const LambdaCrown& crown : crowns) {
        sd.push_back(branch_sd(crown.tree, common));
        widest = std::max(widest, static_cast<std::size_t>(crown.tree.n_total));
    }
    std::vector<double> node_value(widest), estimates(crowns.size());
    const double refit_tol = std::ldexp(1.0, -13);
    for (int s = 0; s < nsim; ++s) {
        interrupt.every(static_cast<std::uint64_t>(s), 15);
        for (std::size_t c = 0; c < crowns.size(); ++c) {
            const lambda::LambdaTree& t = crowns[c].tree;
            node_value[t.root] = 0.0;
            for (int v : t.preorder) {
                if (v == t.root) continue;
                node_value[v] = node_value[t.parent[v]] + rng.rnorm(0.0, 1.0) * sd[c][v];
            }
            std::copy(node_value.begin(), node_value.begin() + t.n_tip, crowns[c].values.begin());
        }
        bool all_fitted = true;
        for (std::size_t c = 0; c < crowns.size(); ++c) {
            LambdaCrown& crown = crowns[c];
            const BrentResult r = brent_search(0.0, crown.bound, refit_tol, [&](double lambda) {
                return -crown.loglik(lambda, false);
            });
            estimates[c] = r.x;
            all_fitted = all_fitted && std::isfinite(r.fx);
        }
        if (all_fitted) {
            const double spread = welford_sd(estimates.data(), estimates.size());
            if (!std::isnan(spread)) null[s] = spread;
        }
    }
    out.summary = hetero_bootstrap_summary(null, observed, return_null);
    return out;
}

}  // namespace tarnwick
