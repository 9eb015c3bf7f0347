// Rate search and K with measurement error (see rate.h).
#include "me/rate.h"

#include <cmath>
#include <limits>

#include "core/brent.h"

namespace tarnwick::me {

namespace {

double objective(const Evaluation& e) {
    return e.ok ? -e.logLik : std::numeric_limits<double>::infinity();
}

}  // namespace

RateFit ml_rate(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch) {
    RateFit fit;
    const int n = tree.n_tip;
    const Evaluation unit = evaluate(tree, lambda, 1.0, trait.x, nullptr, scratch);
    const double free_rate = unit.ok ? unit.Q / n : std::numeric_limits<double>::quiet_NaN();
    if (trait.se2 == nullptr) {
        if (!(free_rate > 0) || !std::isfinite(free_rate)) return fit;
        fit.sigma2 = free_rate;
        fit.at = unit;
        fit.at.Q = n;
        fit.at.log_det = unit.log_det + n * std::log(free_rate);
        fit.at.logLik = gaussian_loglik(n, fit.at.log_det, fit.at.Q);
        fit.at.q1q = unit.q1q / free_rate;
        fit.ok = std::isfinite(fit.at.logLik);
        return fit;
    }
    if (trait.all_positive) {
        fit.at = evaluate(tree, lambda, 0.0, trait.x, trait.se2, scratch);
        fit.sigma2 = 0;
        fit.ok = fit.at.ok;
    }
    if (!(free_rate > 0) || !std::isfinite(free_rate)) return fit;
    double upper = 4 * free_rate;
    for (int widen = 0; widen < 30; ++widen) {
        BrentSearch search(0.0, upper, kRateTolerance * upper);
        while (!search.done()) {
            search.tell(objective(evaluate(tree, lambda, search.next(), trait.x, trait.se2, scratch)));
        }
        const BrentResult best = search.result();
        if (std::isfinite(best.fx) && (!fit.ok || -best.fx > fit.at.logLik)) {
            fit.sigma2 = best.x;
            fit.at = evaluate(tree, lambda, best.x, trait.x, trait.se2, scratch);
            fit.ok = fit.at.ok;
        }
        // An optimum against the upper end may lie beyond it.
        if (best.x < upper * (1 - 1e-6)) break;
        upper *= 4;
    }
    return fit;
}

double tip_depth_sum(const LambdaTree& tree) {
    ext_t sum = 0;
    for (int v = 0; v < tree.n_tip; ++v) sum += tree.root_distance[v];
    return static_cast<double>(sum);
}

double k_statistic(const LambdaTree& tree, double sigma2, const TraitView& trait,
                   double depth_sum, PassScratch& scratch) {
    const Evaluation e = evaluate(tree, 1.0, sigma2, trait.x, trait.se2, scratch);
    if (!e.ok) return std::numeric_limits<double>::quiet_NaN();
    const int n = tree.n_tip;
    ext_t raw = 0, error = 0;
    for (int i = 0; i < n; ++i) {
        const double r = trait.x[i] - e.gls_mean;
        raw += static_cast<ext_t>(r) * r;
        if (trait.se2 != nullptr) error += trait.se2[i];
    }
    const ext_t trace = static_cast<ext_t>(sigma2) * depth_sum + error;
    const ext_t expected = (trace - n / static_cast<ext_t>(e.q1q)) / (n - 1);
    return static_cast<double>((raw / e.Q) / expected);
}

KFit k_with_error(const LambdaTree& tree, const TraitView& trait, double depth_sum,
                  PassScratch& scratch) {
    KFit out;
    const RateFit rate = ml_rate(tree, 1.0, trait, scratch);
    if (!rate.ok) return out;
    const int n = tree.n_tip;
    out.logLik = rate.at.logLik;
    out.sigma2 = rate.sigma2 * n / (n - 1.0);
    out.K = k_statistic(tree, out.sigma2, trait, depth_sum, scratch);
    out.ok = std::isfinite(out.K);
    return out;
}

}  // namespace tarnwick::me
