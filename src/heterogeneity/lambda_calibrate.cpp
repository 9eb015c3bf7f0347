// Lambda heterogeneity calibration (see lambda_calibrate.h). Nodes 0-based.
#include "heterogeneity/lambda_calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "heterogeneity/spread.h"
#include "core/brent.h"
#include "lambda/batch_search.h"
#include "core/na.h"
#include "lambda/global_check.h"

namespace tarnwick::heterogeneity {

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

// A Brownian trait on the crown: root 0, each node its parent's value
// plus a normal draw times the edge's standard deviation, in preorder; the
// tip values go to `tips` by tip id.
void simulate_tips(const lambda::LambdaTree& t, const std::vector<double>& sd, Rng& rng,
                   std::vector<double>& node_value, double* tips) {
    node_value.resize(t.n_total);
    node_value[t.root] = 0.0;
    StandardNormal normal(rng);
    for (int v : t.preorder) {
        if (v == t.root) continue;
        node_value[v] = node_value[t.parent[v]] + normal() * sd[v];
    }
    std::copy(node_value.begin(), node_value.begin() + t.n_tip, tips);
}

// The search of phylo_signal() and of the clade scan, whose estimates the
// observed spread is made of.
const double kRefitTol = 1e-8;

// ML re-fits of simulations first..first+count-1 of crown c's chunk
// (columns of traits[c]): estimates[i * crowns + c] is the crown's global
// lambda in simulation i, fitted[i] cleared when some crown has no finite
// maximum. The searches of the columns run together.
void refit_crown(std::vector<LambdaCrown>& crowns, const std::vector<std::vector<double>>& traits,
                 std::size_t c, int first, int count, std::vector<double>& estimates,
                 std::vector<char>& fitted, Interrupt& interrupt) {
    const lambda::LambdaTree& t = crowns[c].tree;
    const double bound = crowns[c].bound;
    const lambda::TraitMatrix x{traits[c].data() + static_cast<std::size_t>(first) * t.n_tip, t.n_tip,
                                count};
    const std::vector<lambda::ColumnFit> found = lambda::fit_columns(
        t, x, bound, kRefitTol, false, lambda::check_points(t, bound, false, 0), interrupt);
    for (int i = 0; i < count; ++i) {
        estimates[(first + i) * crowns.size() + c] = found[i].best.x;
        if (!std::isfinite(found[i].best.fx) || !found[i].tied.empty()) fitted[first + i] = 0;
    }
}

// Every crown's re-fits of the chunk, crown by crown.
void refit_together(std::vector<LambdaCrown>& crowns, const std::vector<std::vector<double>>& traits,
                    int count, std::vector<double>& estimates, std::vector<char>& fitted,
                    Interrupt& interrupt) {
    std::fill(fitted.begin(), fitted.begin() + count, 1);
    for (std::size_t c = 0; c < crowns.size(); ++c)
        refit_crown(crowns, traits, c, 0, count, estimates, fitted, interrupt);
}

// The same re-fits one search at a time, simulation by simulation.
void refit_one_by_one(std::vector<LambdaCrown>& crowns,
                      const std::vector<std::vector<double>>& traits, int count,
                      std::vector<double>& estimates, std::vector<char>& fitted,
                      Interrupt& interrupt) {
    std::fill(fitted.begin(), fitted.begin() + count, 1);
    for (int i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < crowns.size(); ++c)
            refit_crown(crowns, traits, c, i, 1, estimates, fitted, interrupt);
    }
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
    std::size_t tips = 0;
    for (const LambdaCrown& crown : crowns) {
        sd.push_back(branch_sd(crown.tree, common));
        tips += crown.tree.n_tip;
    }
    // Simulations run in chunks: the chunk's traits are drawn first, in the
    // order of the draws (simulation by simulation, crown by crown), then
    // every crown's re-fits of the chunk are searched together, so that the
    // searches share the preparations of the lambdas they have in common.
    const int chunk = static_cast<int>(std::clamp<std::size_t>(
        (std::size_t{1} << 22) / std::max<std::size_t>(tips, 1), 16, 256));
    std::vector<std::vector<double>> traits(crowns.size());
    for (std::size_t c = 0; c < crowns.size(); ++c)
        traits[c].resize(static_cast<std::size_t>(crowns[c].tree.n_tip) * chunk);
    std::vector<double> estimates(crowns.size() * chunk);
    std::vector<char> fitted(chunk);
    std::vector<double> node_value;
    for (int first = 0; first < nsim; first += chunk) {
        const int count = std::min(chunk, nsim - first);
        for (int i = 0; i < count; ++i) {
            interrupt.every(static_cast<std::uint64_t>(first + i), 15);
            for (std::size_t c = 0; c < crowns.size(); ++c) {
                simulate_tips(crowns[c].tree, sd[c], rng, node_value,
                              traits[c].data() + static_cast<std::size_t>(i) * crowns[c].tree.n_tip);
            }
        }
        try {
            refit_together(crowns, traits, count, estimates, fitted, interrupt);
        } catch (const std::runtime_error&) {
            // Simulation by simulation, the failure met first (and hence the
            // message) can be another crown's: redo the chunk in that order.
            refit_one_by_one(crowns, traits, count, estimates, fitted, interrupt);
        }
        for (int i = 0; i < count; ++i) {
            if (!fitted[i]) continue;
            const double spread = welford_sd(estimates.data() + i * crowns.size(), crowns.size());
            if (!std::isnan(spread)) null[first + i] = spread;
        }
    }
    out.summary = hetero_bootstrap_summary(null, observed, return_null);
    return out;
}

}  // namespace tarnwick::heterogeneity
