// Lockstep lambda searches over trait columns (see batch_search.h).
#include "lambda/batch_search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "core/global_min.h"
#include "lambda/global_check.h"

namespace tarnwick::lambda {

namespace {

// Columns per block pass: at most 64, and at most 2^20 node messages per
// scratch array (32 MiB of extended values) on large trees.
int block_columns(int n_total) {
    // Example: n_total = 100000 gives 10 columns per pass, and n_total = 1000 gives 1048, capped
    // to 64; max(n_total, 1) keeps an empty tree from dividing by zero.
    const int by_memory = static_cast<int>((std::int64_t{1} << 20) / std::max(n_total, 1));
    return std::max(1, std::min(64, by_memory));
}

}  // namespace

BatchEvaluator::BatchEvaluator(const LambdaTree& tree, const TraitMatrix& x, double bound,
                               int widest)
    : tree_(tree), x_(x), bound_(bound),
      block_(std::max(1, std::min(widest, block_columns(tree.n_total)))) {
    gathered_.resize(static_cast<std::size_t>(tree.n_tip) * block_);
    scratch_.reserve(tree.n_total, block_);
}

void BatchEvaluator::fit_at(double lambda, const int* columns, int count, LambdaFit* fits) {
    // The preparation is redone only when prepared_for rejects the stored state, so consecutive
    // calls at one lambda reuse it.
    if (!prepared_for(state_, lambda, bound_)) prepare(tree_, lambda, bound_, state_);
    for (int i = 0; i < count; ++i) fits[i] = LambdaFit();
    // With a failed preparation every requested fit carries only its status.
    if (!state_.valid) {
        for (int i = 0; i < count; ++i) fits[i].status = state_.status;
        return;
    }
    const std::size_t n = tree_.n_tip;
    for (int first = 0; first < count; first += block_) {
        const int size = std::min(block_, count - first);
        for (int i = 0; i < size; ++i) {
            const double* column = x_.data + static_cast<std::size_t>(columns[first + i]) * x_.n_row;
            // Requested columns are copied side by side into gathered_, n_tip values each, so a
            // block pass reads them contiguously.
            std::copy(column, column + n, gathered_.begin() + i * n);
            scratch_.centre[i] = column[0];
        }
        // The block's row count is n_tip, matching the stride used when gathering.
        const TraitMatrix block{gathered_.data(), tree_.n_tip, size};
        fit_block(tree_, state_, block, 0, size, false, fits + first, scratch_);
    }
}

std::vector<ColumnSearch> search_columns(const LambdaTree& tree, const TraitMatrix& x,
                                         double bound, double tol, bool at_zero,
                                         Interrupt& interrupt) {
    const int k = x.n_col;
    BatchEvaluator evaluator(tree, x, bound, k);
    std::vector<ColumnSearch> out(k);
    std::vector<LambdaFit> fits(k);
    std::vector<int> columns(k);
    std::iota(columns.begin(), columns.end(), 0);
    // Stays -Inf for every column unless at_zero asks for the fit at lambda = 0.
    for (ColumnSearch& c : out) c.logLik0 = -std::numeric_limits<double>::infinity();
    if (at_zero) {
        interrupt.check();
        evaluator.fit_at(0.0, columns.data(), k, fits.data());
        for (int j = 0; j < k; ++j) out[j].logLik0 = fits[j].logLik;
    }

    std::vector<BrentSearch> search(k, BrentSearch(0.0, bound, tol));
    std::vector<std::pair<double, int>> asks;
    asks.reserve(k);
    std::uint64_t groups = 0;
    for (;;) {
        asks.clear();
        for (int j = 0; j < k; ++j) {
            // Each unfinished search asks for exactly one lambda per round.
            if (!search[j].done()) asks.emplace_back(search[j].next(), j);
        }
        if (asks.empty()) break;
        // Sorting by lambda puts equal requests next to each other, so the loop below takes each
        // run of exactly equal values as one group and one fit_at call.
        std::sort(asks.begin(), asks.end());
        for (std::size_t i = 0; i < asks.size();) {
            interrupt.every(groups++, 15);
            const double lambda = asks[i].first;
            int count = 0;
            for (; i < asks.size() && asks[i].first == lambda; ++i) columns[count++] = asks[i].second;
            evaluator.fit_at(lambda, columns.data(), count, fits.data());
            for (int n = 0; n < count; ++n) {
                const int j = columns[n];
                // The fit is moved into out[j].fit only when tell returns true.
                if (search[j].tell(search_objective(fits[n]))) out[j].fit = std::move(fits[n]);
            }
        }
    }
    for (int j = 0; j < k; ++j) out[j].found = search[j].result();
    return out;
}

std::vector<ColumnFit> fit_columns(const LambdaTree& tree, const TraitMatrix& x, double bound,
                                   double tol, bool at_zero, const std::vector<double>& grid,
                                   Interrupt& interrupt, std::vector<double>* grid_logLik) {
    const int k = x.n_col;
    const std::size_t m = grid.size();
    std::vector<ColumnSearch> found = search_columns(tree, x, bound, tol, at_zero, interrupt);
    // A fresh evaluator for the grid, sized for all k columns at once.
    BatchEvaluator evaluator(tree, x, bound, k);
    std::vector<int> columns(k);
    std::iota(columns.begin(), columns.end(), 0);
    std::vector<LambdaFit> fits(k);
    // Objectives are stored column-major, grid point p of column j at j * m + p.
    std::vector<double> objective(m * k);
    if (grid_logLik) grid_logLik->assign(m * k, 0.0);
    for (std::size_t p = 0; p < m; ++p) {
        interrupt.check();
        // One preparation per grid point, shared by all columns.
        evaluator.fit_at(grid[p], columns.data(), k, fits.data());
        for (int j = 0; j < k; ++j) {
            objective[j * m + p] = search_objective(fits[j]);
            if (grid_logLik) (*grid_logLik)[j * m + p] = fits[j].logLik;
        }
    }

    const std::vector<std::vector<int>> sisters = vanishing_sisters(tree, bound);
    std::vector<ColumnFit> out(k);
    for (int j = 0; j < k; ++j) {
        ColumnFit& c = out[j];
        c.logLik0 = found[j].logLik0;
        c.best = found[j].found;
        c.tied = unbounded_ties(sisters, x, j);
        // Columns with ties keep the Brent result as best and a default fit, and are not settled.
        if (!c.tied.empty()) continue;
        const auto f = [&](double lambda) {
            LambdaFit fit;
            // Single-column refit at any lambda settle_minimum asks for.
            evaluator.fit_at(lambda, &j, 1, &fit);
            return search_objective(fit);
        };
        const std::vector<double> column(objective.begin() + j * m, objective.begin() + (j + 1) * m);
        const GlobalMinimum settled = settle_minimum(grid, column, found[j].found, tol, f);
        c.best = settled.best;
        c.basins = settled.basins;
        // When settling moved the minimiser, the fit is redone at the new best; otherwise the
        // search's fit is reused.
        if (settled.moved) {
            evaluator.fit_at(c.best.x, &j, 1, &c.fit);
        } else {
            c.fit = std::move(found[j].fit);
        }
    }
    return out;
}

}  // namespace tarnwick::lambda
