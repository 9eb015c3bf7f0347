// What makes a lambda estimate the maximum on [0, U]: the grid that every
// search is checked against, and the one case where no maximum exists.
//
// Lambda shrinks every terminal edge toward zero as it approaches the upper
// end of an ultrametric tree's domain; at U the terminal variance of the
// tips whose parent is the deepest tip parent vanishes. Two or more such
// tips of one parent make the covariance singular there: when their values
// are identical the residual in that direction is zero while the
// determinant goes to zero, so the likelihood grows without limit as lambda
// approaches U and has no maximum; when they differ it goes to minus
// infinity and the maximum lies inside.
//
// Index convention: tip ids 0-based as in lambda/tree_reader.h; trait
// matrices by tip id.
#ifndef TARNWICK_LAMBDA_GLOBAL_CHECK_H
#define TARNWICK_LAMBDA_GLOBAL_CHECK_H

#include <vector>

#include "lambda/engine.h"
#include "lambda/tree_reader.h"

namespace tarnwick::lambda {

// Steps of the even grid every lambda search is checked against.
constexpr int kCheckIntervals = 32;

// Status of a trait whose likelihood has no maximum.
extern const char* const kStatusUnbounded;

// The points a search on [0, bound] is checked against: the even grid; when
// terminal edges vanish at the bound, points closing in on it
// geometrically (bound - bound 2^-k, k = 6..40), since the likelihood can
// rise to a narrow peak within a step of the bound there; with a profile
// its points too (profile_points without estimates). Sorted, without
// duplicates.
std::vector<double> check_points(const LambdaTree& tree, double bound, bool profile,
                                 int n_profile_points);

// Groups of two or more tips of one parent whose terminal variance vanishes
// at `bound` (to 2^-30 of their root distance).
std::vector<std::vector<int>> vanishing_sisters(const LambdaTree& tree, double bound);

// When every group holds identical values in column `column` of x, the
// likelihood grows without limit toward the bound: the tips of the groups.
// Otherwise empty.
std::vector<int> unbounded_ties(const std::vector<std::vector<int>>& groups, const TraitMatrix& x,
                                int column);

}  // namespace tarnwick::lambda

#endif
