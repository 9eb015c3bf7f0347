// Rate search and K with measurement error (see rate.h).
#include "me/rate.h"

#include <cmath>
#include <limits>

#include "core/brent.h"
#include "core/global_min.h"

#include <vector>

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

// Grid of log(sigma2 / scale) for the global check, in steps of a factor 2
// over the rates where the likelihood can turn: the error variance of each
// tip over its root distance, where the tip's error and
// its tree variance are equal, widened by a factor 64 each way and joined
// with the same span around the start. Beyond it the model is that of the
// tree alone or of the errors alone, whose likelihoods have one maximum.
// At most kGridSpan factors of 2 either side of the start.
constexpr double kGridSpan = 80;
std::vector<double> rate_grid(const LambdaTree& tree, const TraitView& trait, double scale) {
    double lo = 1, hi = 1;
    for (int i = 0; i < tree.n_tip; ++i) {
        const double depth = static_cast<double>(tree.root_distance[i]);
        if (!(trait.se2[i] > 0) || !(depth > 0)) continue;
        // lambda keeps every tip's root distance (its variance).
        const double r = trait.se2[i] / depth / scale;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    const double ln2 = std::log(2.0);
    const double from = std::max(-kGridSpan, std::floor(std::log(lo) / ln2) - 6);
    const double to = std::min(kGridSpan, std::ceil(std::log(hi) / ln2) + 6);
    std::vector<double> grid;
    for (double k = from; k <= to; k += 1) grid.push_back(k * ln2);
    return grid;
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
    const bool warm = start > 0 && std::isfinite(start);
    const double scale = warm ? start : variance_scale(tree, trait.x);
    // sigma2 = scale * exp(v): steps from the start until the likelihood
    // falls again bracket the optimum, Brent's method finishes it. The best
    // pass is kept, so the optimum is not evaluated twice.
    Evaluation kept;
    double kept_v = 0, kept_f = std::numeric_limits<double>::infinity();
    const auto f = [&](double v) {
        const Evaluation e = evaluate(tree, lambda, scale * std::exp(v), trait.x, trait.se2, scratch);
        const double value = objective(e);
        if (value < kept_f) kept = e, kept_v = v, kept_f = value;
        return value;
    };
    // sigma2 = 0 (all variation measurement error), where every tip has an
    // error: the limit the downward steps approach; looked at once they start.
    Evaluation zero;
    bool zero_done = false;
    const auto zero_f = [&]() {
        if (!zero_done && trait.all_positive) zero = evaluate(tree, lambda, 0.0, trait.x, trait.se2, scratch);
        zero_done = true;
        return objective(zero);
    };
    if (scale > 0 && std::isfinite(scale)) {
        // Step factor of the search and of the check grid, in log sigma2.
        const double h = std::log(warm ? 2.0 : 4.0);
        double a = 0, b = 0, fb = f(b), c = h, fc = f(c);
        bool bracketed = false;
        if (fc < fb) {
            a = b, b = c, fb = fc;
            for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
                c = b + h, fc = f(c);
                if (fc >= fb) bracketed = true; else a = b, b = c, fb = fc;
            }
        } else {
            const double f0 = zero_f();
            for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
                // Within rounding of the limit: the optimum is sigma2 = 0.
                if (std::isfinite(f0) && std::fabs(fb - f0) <= 1e-12 * (1 + std::fabs(f0))) break;
                a = b - h;
                const double fa = f(a);
                if (fa >= fb) bracketed = true; else c = b, b = a, fb = fa;
            }
        }
        if (bracketed && std::isfinite(fb)) {
            BrentSearch search(a, c, kRateTolerance);
            while (!search.done()) search.tell(f(search.next()));
        }
        // The profile in sigma2 can have two maxima (a small rate where the
        // errors explain the scatter of some tips, a large one where the
        // tree does), so the local optimum is checked against a grid and
        // other basins searched (core/global_min.h).
        if (std::isfinite(kept_f)) {
            const BrentResult local{kept_v, kept_f};
            const std::vector<double> grid = rate_grid(tree, trait, scale);
            std::vector<double> values(grid.size());
            for (std::size_t k = 0; k < grid.size(); ++k) values[k] = f(grid[k]);
            // f keeps the best point it has seen, whichever search found it.
            settle_minimum(grid, values, local, kRateTolerance, f);
        }
    }
    if (std::isfinite(kept_f) && (!zero_done || !(objective(zero) < kept_f))) {
        fit.sigma2 = scale * std::exp(kept_v);
        fit.at = kept;
        fit.ok = kept.ok;
    } else if (zero_done && zero.ok) {
        fit.sigma2 = 0;
        fit.at = zero;
        fit.ok = true;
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
