// ML lambda, likelihood-ratio test and profile (see optimize.h).
#include "lambda/optimize.h"
#include "core/allocation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/brent.h"
#include "core/global_min.h"
#include "lambda/batch_search.h"
#include "core/na.h"
#include "lambda/chisq.h"
#include "lambda/global_check.h"

namespace tarnwick::lambda {

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// A fit counts only when it is valid and its logLik is finite, so NaN and infinite values are
// rejected.
bool usable(const LambdaFit& fit) { return fit.valid && std::isfinite(fit.logLik); }

}  // namespace

double search_bound(double tree_bound, std::optional<double> max_lambda) {
    if (!max_lambda) return tree_bound;
    const double m = *max_lambda;
    // Zero and negative caps are refused, as well as non-finite ones.
    if (!std::isfinite(m) || !(m > 0.0)) throw std::runtime_error("max_lambda must be finite and positive.");
    // A cap slightly above the boundary is tolerated: by max(U, 1) 2^-44, so U = 1 allows up to
    // about 1 + 5.7e-14. The value is then lowered to U by the min below.
    if (m > tree_bound + std::max(tree_bound, 1.0) * std::ldexp(1.0, -44)) {
        throw std::runtime_error("max_lambda exceeds the phytools tree boundary.");
    }
    return std::min(tree_bound, m);
}

std::vector<double> profile_points(double bound, int points, const std::vector<double>& estimates) {
    std::vector<double> p;
    // The reservation covers the even points, the three possible extras (1, 0 and bound) and all
    // estimates.
    reserve_named(p, static_cast<std::uint64_t>(points) + 3 + estimates.size(), "the profile_points lambda grid");
    // For example, points = 5 and bound = 1 give 0, 0.25, 0.5, 0.75 and 1. The 1, 0 and bound
    // appended next then repeat exact values and are removed by unique.
    for (int i = 0; i < points; ++i) p.push_back(i * bound / (points - 1));
    if (bound >= 1.0) p.push_back(1.0);
    p.push_back(0.0);
    p.push_back(bound);
    for (double e : estimates) {
        // NA estimates, such as those of unbounded or undefined traits, add no point.
        if (std::isfinite(e)) p.push_back(e);
    }
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return p;
}

namespace {

// These are the defaults every trait keeps until it is recorded: NA estimates, logLik and logLik0
// at -Inf, valid 0, empty status, 0 peaks and no tied tips.
LambdaOptimum empty_optimum(int k, double bound) {
    const double na = na_real();
    LambdaOptimum out;
    out.max_lambda = bound;
    out.lambda.assign(k, na);
    out.logLik.assign(k, -kInf);
    out.gls_mean.assign(k, na);
    out.sigma2.assign(k, na);
    out.logLik0.assign(k, -kInf);
    out.LR.assign(k, na);
    out.P.assign(k, na);
    out.valid.assign(k, 0);
    out.status.assign(k, "");
    out.peaks.assign(k, 0);
    out.tied.assign(k, {});
    return out;
}

// Trait j's entries from its fit at the estimate lambda_hat.
void record_fit(LambdaOptimum& out, int j, double lambda_hat, const LambdaFit& fit, bool lr_test) {
    out.gls_mean[j] = fit.gls_mean;
    // gls_mean is copied even for an unusable fit. Everything else keeps its default, so lambda
    // stays NA.
    if (!usable(fit)) {
        out.status[j] = "lambda likelihood is undefined on this trait/tree";
        return;
    }
    out.lambda[j] = lambda_hat;
    out.logLik[j] = fit.logLik;
    out.sigma2[j] = fit.sigma2;
    out.valid[j] = 1;
    out.status[j] = fit.status;
    // LR needs a finite lambda = 0 likelihood. The floor at 0 stops a search ending below logLik0
    // from giving a negative statistic: -10.2 against -10.0 gives -0.4, which becomes 0 with P =
    // 1.
    if (lr_test && std::isfinite(out.logLik0[j])) {
        out.LR[j] = std::max(0.0, 2.0 * (out.logLik[j] - out.logLik0[j]));
        out.P[j] = chi_square1_upper_tail(out.LR[j]);
    }
}

// A likelihood without maximum: its supremum and the tips that cause it.
void record_unbounded(LambdaOptimum& out, int j, std::vector<int> tied) {
    // Only logLik, status and tied change, so lambda stays NA, valid 0 and peaks 0.
    out.logLik[j] = kInf;
    out.status[j] = kStatusUnbounded;
    out.tied[j] = std::move(tied);
}

double clamp_estimate(double found, double bound) { return std::min(std::max(found, 0.0), bound); }

// Log-likelihood matrix of the profile points (points by traits): values
// at a point of the check grid are taken from `grid_logLik`, the others
// come from `at(point, column)`.
template <class At>
void fill_profile(LambdaOptimum& out, int k, double bound, int n_profile_points,
                  const std::vector<double>& grid, const std::vector<double>& grid_logLik,
                  Interrupt& interrupt, At at) {
    out.has_profile = true;
    // The profile points include every finite estimate, so the profile passes through each trait's
    // maximum.
    out.profile_lambda = profile_points(bound, n_profile_points, out.lambda);
    const std::size_t n_points = out.profile_lambda.size(), m = grid.size();
    out.profile_logLik.assign(n_points * k, -kInf);
    for (std::size_t p = 0; p < n_points; ++p) {
        const double point = out.profile_lambda[p];
        // grid is sorted by check_points, so lower_bound finds an exact match when one exists;
        // near misses are recomputed.
        const auto g = std::lower_bound(grid.begin(), grid.end(), point);
        if (g != grid.end() && *g == point) {
            const std::size_t i = g - grid.begin();
            // grid_logLik is m by k and the profile is n_points by k, both column-major.
            for (int j = 0; j < k; ++j) out.profile_logLik[j * n_points + p] = grid_logLik[j * m + i];
        } else {
            interrupt.check();
            // at writes k cells starting at row p of the profile, one every n_points entries.
            at(point, out.profile_logLik.data() + p, n_points);
        }
    }
}

// One trait after the other through the memoising cache.
LambdaOptimum optimize_each(const LambdaTree& tree, const TraitMatrix& x, double bound,
                            bool lr_test, bool profile, int n_profile_points, double tol,
                            Interrupt& interrupt) {
    const int k = x.n_col;
    LambdaOptimum out = empty_optimum(k, bound);
    // Fits are cached per (lambda, trait), so the grid, the search, the refit at the estimate and
    // the profile share their evaluations.
    LambdaTraitCache cache(tree, x, bound);
    const std::vector<double> grid = check_points(tree, bound, profile, n_profile_points);
    const std::vector<std::vector<int>> sisters = vanishing_sisters(tree, bound);
    const std::size_t m = grid.size();
    std::vector<double> grid_logLik(m * k);
    for (int j = 0; j < k; ++j) {
        interrupt.check();
        // The lambda = 0 likelihood is computed for every trait, even without lr_test.
        out.logLik0[j] = cache.fit(0.0, j).logLik;
        std::uint64_t evaluations = 0;
        auto objective = [&](double lambda) {
            interrupt.every(++evaluations, 15);
            return search_objective(cache.fit(lambda, j));
        };
        std::vector<double> grid_f(m);
        // The grid is filled before the tie check, so grid_logLik holds values for unbounded
        // traits too and the profile can use them.
        for (std::size_t p = 0; p < m; ++p) {
            const LambdaFit& fit = cache.fit(grid[p], j);
            grid_logLik[j * m + p] = fit.logLik;
            grid_f[p] = search_objective(fit);
        }
        std::vector<int> tied = unbounded_ties(sisters, x, j);
        if (!tied.empty()) {
            record_unbounded(out, j, std::move(tied));
            continue;
        }
        // Brent's result can be a local optimum. settle_minimum weighs it against the grid's
        // objective values, returns the best point and a basin count, and that count is kept as
        // peaks.
        const BrentResult first = brent_search(0.0, bound, tol, objective);
        const GlobalMinimum settled = settle_minimum(grid, grid_f, first, tol, objective);
        const double lambda_hat = clamp_estimate(settled.best.x, bound);
        // The clamped estimate is refitted through the cache, which is a lookup when Brent already
        // evaluated that point.
        record_fit(out, j, lambda_hat, cache.fit(lambda_hat, j), lr_test);
        if (out.valid[j]) out.peaks[j] = settled.basins;
    }

    if (profile) {
        fill_profile(out, k, bound, n_profile_points, grid, grid_logLik, interrupt,
                     [&](double point, double* cell, std::size_t stride) {
                         for (int j = 0; j < k; ++j) cell[j * stride] = cache.fit(point, j).logLik;
                     });
    }
    return out;
}

// All traits together: lockstep searches, the check grid over blocks of all
// traits, then the profile one point at a time.
LambdaOptimum optimize_together(const LambdaTree& tree, const TraitMatrix& x, double bound,
                                bool lr_test, bool profile, int n_profile_points, double tol,
                                Interrupt& interrupt) {
    const int k = x.n_col;
    LambdaOptimum out = empty_optimum(k, bound);
    const std::vector<double> grid = check_points(tree, bound, profile, n_profile_points);
    std::vector<double> grid_logLik;
    // fit_columns runs the joint searches, fills grid_logLik over the check grid and reports each
    // column's ties and lambda = 0 likelihood.
    std::vector<ColumnFit> found = fit_columns(tree, x, bound, tol, true, grid, interrupt, &grid_logLik);
    BatchEvaluator evaluator(tree, x, bound, k);
    for (int j = 0; j < k; ++j) {
        out.logLik0[j] = found[j].logLik0;
        if (!found[j].tied.empty()) {
            record_unbounded(out, j, std::move(found[j].tied));
            continue;
        }
        const double lambda_hat = clamp_estimate(found[j].best.x, bound);
        // A refit is needed only when clamping moved the estimate; otherwise found[j].fit already
        // belongs to best.x.
        if (lambda_hat != found[j].best.x) evaluator.fit_at(lambda_hat, &j, 1, &found[j].fit);
        record_fit(out, j, lambda_hat, found[j].fit, lr_test);
        if (out.valid[j]) out.peaks[j] = found[j].basins;
    }

    if (profile) {
        // Listing every column lets one fit_at call evaluate all traits at each profile point.
        std::vector<int> columns(k);
        std::iota(columns.begin(), columns.end(), 0);
        std::vector<LambdaFit> fits(k);
        fill_profile(out, k, bound, n_profile_points, grid, grid_logLik, interrupt,
                     [&](double point, double* cell, std::size_t stride) {
                         evaluator.fit_at(point, columns.data(), k, fits.data());
                         for (int j = 0; j < k; ++j) cell[j * stride] = fits[j].logLik;
                     });
    }
    return out;
}

}  // namespace

LambdaOptimum optimize_lambda(const LambdaTree& tree, const TraitMatrix& x, double bound,
                              bool lr_test, bool profile, int n_profile_points, double tol,
                              Interrupt& interrupt) {
    // A single trait goes straight to optimize_each. Only runtime_error from the joint path is
    // caught; any other exception propagates.
    if (x.n_col > 1) {
        try {
            return optimize_together(tree, x, bound, lr_test, profile, n_profile_points, tol,
                                     interrupt);
        } catch (const std::runtime_error&) {
            // A pass failed on some trait. Trait by trait, the failure met
            // first (and hence the message) can be another trait's: redo
            // the work in that order so that the same error ends the call.
        }
    }
    return optimize_each(tree, x, bound, lr_test, profile, n_profile_points, tol, interrupt);
}

}  // namespace tarnwick::lambda
