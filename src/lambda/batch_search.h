// Brent searches of the ML lambda of many trait columns on one tree,
// advanced together. In each round every unfinished search asks for one
// lambda; the requests are grouped by value and each distinct lambda costs
// one preparation and block passes over the columns that ask for it. The
// first points of every search (lambda = 0, the first golden-section
// points) and the golden-section descent of the columns whose optimum is at
// an end of the interval are common to many columns, so most preparations
// are shared; the passes stay per column.
//
// Each column's search takes the path its own search would take alone, and
// every likelihood is the single-trait fit's: the block passes do the same
// operations on each column.
//
// Index convention: trait columns 0-based; matrices column-major with one
// row per tip in tip-id order; nodes 0-based as in lambda/tree_reader.h.
#ifndef TARNWICK_LAMBDA_BATCH_SEARCH_H
#define TARNWICK_LAMBDA_BATCH_SEARCH_H

#include <vector>

#include "core/brent.h"
#include "core/host.h"
#include "lambda/engine.h"
#include "lambda/tree_reader.h"

namespace tarnwick::lambda {

// ML fits of chosen columns of one trait matrix at one lambda at a time,
// reusing the preparation while the lambda stays the same. The tree and the
// matrix must outlive it.
class BatchEvaluator {
public:
    // `widest`: the most columns any call will ask for at once (sizes the
    // scratch).
    BatchEvaluator(const LambdaTree& tree, const TraitMatrix& x, double bound, int widest);
    // fits[i] = fit of column columns[i] at lambda, i < count.
    void fit_at(double lambda, const int* columns, int count, LambdaFit* fits);

private:
    const LambdaTree& tree_;
    TraitMatrix x_;
    double bound_;
    int block_;                   // columns per pass
    std::vector<double> gathered_;  // the block's columns, side by side
    LambdaPrep state_;
    PassScratch scratch_;
};

struct ColumnSearch {
    BrentResult found;  // minimiser of search_objective on [0, bound]
    LambdaFit fit;      // the fit at found.x
    double logLik0;     // log-likelihood at lambda = 0 when asked for, else -Inf
};

// Brent search (tolerance `tol`) of every column of x on [0, bound], with
// the fit at lambda = 0 first when `at_zero`. Polls for an interrupt every
// 16 distinct lambdas. The engine's pass errors propagate; which column's
// error comes first may differ from a column-by-column run.
std::vector<ColumnSearch> search_columns(const LambdaTree& tree, const TraitMatrix& x,
                                         double bound, double tol, bool at_zero,
                                         Interrupt& interrupt);

struct ColumnFit {
    BrentResult best;      // the global minimiser of search_objective found
    LambdaFit fit;         // the fit at best.x
    double logLik0;        // as in ColumnSearch
    int basins = 1;        // local maxima of the likelihood seen
    std::vector<int> tied;  // when not empty the likelihood is unbounded
                            // (lambda/global_check.h): these tips, no fit
};

// search_columns, then every column's result settled against the grid
// (ascending, with 0 and bound) by settle_minimum (core/global_min.h),
// except columns whose likelihood is unbounded. With `grid_logLik` the
// log-likelihoods at the grid points are kept there, grid points by
// columns, column-major. Polls once per grid point.
std::vector<ColumnFit> fit_columns(const LambdaTree& tree, const TraitMatrix& x, double bound,
                                   double tol, bool at_zero, const std::vector<double>& grid,
                                   Interrupt& interrupt, std::vector<double>* grid_logLik = nullptr);

}  // namespace tarnwick::lambda

#endif
