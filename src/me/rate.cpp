// Rate search and K with measurement error (see rate.h).
#include "me/rate.h"

#include <cmath>
#include <limits>

#include "core/brent.h"

namespace tarnwick::me {

namespace {

// Steps of the bracket search: 4^60 spans any rate a double can hold
// relative to the start.
constexpr int kBracketSteps = 60;

// Sum of squares over the sum of tip depths: the rate of a star tree.
double variance_scale(const LambdaTree& tree, const double* x) {
    ext_t sum = 0, squares = 0, depth = 0;
    for (int i = 0; i < tree.n_tip; ++i) {
        sum += x[i];
        depth += tree.root_distance[i];
    }
    const ext_t mean = sum / tree.n_tip;
    for (int i = 0; i < tree.n_tip; ++i) squares += (x[i] - mean) * (x[i] - mean);
    return static_cast<double>(squares / depth);
}

double objective(const Evaluation& e) {
    return e.ok ? -e.logLik : std::numeric_limits<double>::infinity();
}

}  // namespace

RateFit ml_rate(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
                double start) {
    RateFit fit;
    const int n = tree.n_tip;
    if (trait.se2 == nullptr) {
        const Evaluation unit = evaluate(tree, lambda, 1.0, trait.x, nullptr, scratch);
        const double rate = unit.Q / n;
        if (!unit.ok || !(rate > 0) || !std::isfinite(rate)) return fit;
        fit.sigma2 = rate;
        fit.at = unit;
        fit.at.Q = n;
        fit.at.log_det = unit.log_det + n * std::log(rate);
        fit.at.logLik = gaussian_loglik(n, fit.at.log_det, fit.at.Q);
        fit.at.q1q = unit.q1q / rate;
        fit.ok = std::isfinite(fit.at.logLik);
        return fit;
    }
    if (trait.all_positive) {
        fit.at = evaluate(tree, lambda, 0.0, trait.x, trait.se2, scratch);
        fit.ok = fit.at.ok;
    }
    const bool warm = start > 0 && std::isfinite(start);
    const double scale = warm ? start : variance_scale(tree, trait.x);
    if (!(scale > 0) || !std::isfinite(scale)) return fit;
    // sigma2 = scale * exp(v): steps from the start until the likelihood
    // falls again bracket the optimum, Brent's method finishes it.
    const auto f = [&](double v) {
        return objective(evaluate(tree, lambda, scale * std::exp(v), trait.x, trait.se2, scratch));
    };
    const double h = std::log(warm ? 2.0 : 4.0);
    double a = 0, fa = 0, b = 0, fb = f(b), c = h, fc = f(c);
    bool bracketed = false;
    if (fc < fb) {
        a = b, fa = fb, b = c, fb = fc;
        for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
            c = b + h, fc = f(c);
            if (fc >= fb) bracketed = true; else a = b, fa = fb, b = c, fb = fc;
        }
    } else {
        for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
            a = b - h, fa = f(a);
            if (fa >= fb) bracketed = true; else c = b, fc = fb, b = a, fb = fa;
        }
    }
    (void)fa;
    (void)fc;
    double best = b, fbest = fb;
    if (bracketed && std::isfinite(fb)) {
        BrentSearch search(a, c, kRateTolerance);
        while (!search.done()) search.tell(f(search.next()));
        if (search.result().fx < fbest) best = search.result().x, fbest = search.result().fx;
    }
    if (std::isfinite(fbest) && (!fit.ok || -fbest > fit.at.logLik)) {
        fit.sigma2 = scale * std::exp(best);
        fit.at = evaluate(tree, lambda, fit.sigma2, trait.x, trait.se2, scratch);
        fit.ok = fit.at.ok;
    } else if (fit.ok) {
        fit.sigma2 = 0;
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
