// Maximum-likelihood Pagel's lambda per trait on one tree: Brent search of
// the tree engine's likelihood on [0, U], checked against a grid so that
// the estimate is the global maximum (lambda/global_check.h), the
// likelihood-ratio test of lambda = 0 and an optional likelihood profile. One trait goes through a
// LambdaTraitCache, so no (lambda, trait) pair is computed twice; several
// traits are searched together (lambda/batch_search.h), sharing the
// preparations of the lambdas they have in common.
//
// Index convention: trait columns 0..k-1; the profile matrix is
// column-major, profile points by traits.
#ifndef TARNWICK_LAMBDA_OPTIMIZE_H
#define TARNWICK_LAMBDA_OPTIMIZE_H

#include <optional>
#include <string>
#include <vector>

#include "core/host.h"
#include "lambda/engine.h"

namespace tarnwick::lambda {

struct LambdaOptimum {
    std::vector<double> lambda, logLik, gls_mean, sigma2, logLik0, LR, P;
    std::vector<char> valid;
    std::vector<std::string> status;
    std::vector<int> peaks;               // local maxima of the likelihood seen; 0 when undefined
    std::vector<std::vector<int>> tied;   // per trait: the tied sister tips of an unbounded likelihood
    double max_lambda = 1;
    bool has_profile = false;
    std::vector<double> profile_lambda;
    std::vector<double> profile_logLik;  // profile_lambda.size() x k
};

// The search interval's upper end: the tree boundary, lowered by a caller's
// max_lambda when given. Throws "max_lambda must be finite and positive." or
// "max_lambda exceeds the phytools tree boundary.".
double search_bound(double tree_bound, std::optional<double> max_lambda);

// The profile abscissae: profile_points equally spaced points on [0, bound],
// 1 when bound >= 1, 0, bound and every finite estimate; sorted, without
// exact duplicates.
std::vector<double> profile_points(double bound, int points, const std::vector<double>& estimates);

// Fits every column of x. One trait: polls for an interrupt before the
// search and every 16 evaluations; several: every 16 distinct lambdas of
// the joint searches. Then once per point of the check grid and of the
// profile. The results are those of fitting each trait alone. A trait
// whose likelihood is unbounded gets no estimate, logLik +Inf and
// kStatusUnbounded.
LambdaOptimum optimize_lambda(const LambdaTree& tree, const TraitMatrix& x, double bound,
                              bool lr_test, bool profile, int n_profile_points, double tol,
                              Interrupt& interrupt);

}  // namespace tarnwick::lambda

#endif
