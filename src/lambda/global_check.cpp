// Global check of lambda searches and unbounded likelihoods (see
// global_check.h). Tip ids 0-based.
#include "lambda/global_check.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/global_min.h"
#include "lambda/optimize.h"

namespace tarnwick::lambda {

const char* const kStatusUnbounded =
    "lambda likelihood is unbounded: sister tips with identical values";

namespace {

// Terminal variance of `tip` at `lambda`, vanishing when at most 2^-30 of
// the tip's root distance.
bool vanishes(const LambdaTree& t, int tip, double lambda) {
    // ext_t is paired with long double literals so that the interpolation and the 2^-30 threshold
    // are evaluated in that type rather than in double.
    const ext_t d = t.root_distance[tip];
    const ext_t l = lambda;
    // Terminal variance moves linearly from the root distance at lambda 0 to the branch length at
    // lambda 1 and beyond. For example, d = 10, branch 2 and lambda 1.25 give 2.5 - 2.5 = 0, which
    // vanishes.
    const ext_t v = l * t.branch_length[tip] + (1.0L - l) * d;
    // A tip at root distance zero never counts as vanishing, whatever its variance.
    return d > 0.0L && v <= d * std::ldexp(1.0L, -30);
}

}  // namespace

std::vector<double> check_points(const LambdaTree& tree, double bound, bool profile,
                                 int n_profile_points) {
    std::vector<double> p = even_grid(0.0, bound, kCheckIntervals);
    for (int tip = 0; tip < tree.n_tip; ++tip) {
        // A single vanishing tip is enough to add the geometric points, so the loop stops at the
        // first one. k = 6 gives bound(1 - 1/64), and k = 40 lies 2^-40 bound below it.
        if (!vanishes(tree, tip, bound)) continue;
        for (int k = 6; k <= 40; ++k) p.push_back(bound - std::ldexp(bound, -k));
        break;
    }
    if (profile) {
        const std::vector<double> more = profile_points(bound, n_profile_points, {});
        p.insert(p.end(), more.begin(), more.end());
    }
    std::sort(p.begin(), p.end());
    // Only exact duplicates are removed, for instance profile points that coincide with even grid
    // points.
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return p;
}

std::vector<std::vector<int>> vanishing_sisters(const LambdaTree& t, double bound) {
    // The ordered map yields groups in ascending parent id, with tips ascending inside each group.
    std::map<int, std::vector<int>> by_parent;
    for (int tip = 0; tip < t.n_tip; ++tip) {
        if (vanishes(t, tip, bound)) by_parent[t.parent[tip]].push_back(tip);
    }
    std::vector<std::vector<int>> groups;
    for (auto& entry : by_parent) {
        // A lone vanishing tip is dropped, since only two or more sisters make the covariance
        // singular.
        if (entry.second.size() >= 2) groups.push_back(std::move(entry.second));
    }
    return groups;
}

std::vector<int> unbounded_ties(const std::vector<std::vector<int>>& groups, const TraitMatrix& x,
                                int column) {
    std::vector<int> tied;
    for (const std::vector<int>& g : groups) {
        // Each group holds at least two tips (vanishing_sisters), so g[0] exists.
        const double first = x.at(g[0], column);
        for (int tip : g) {
            // Values are compared exactly, with no tolerance. One group with a differing value
            // empties the whole result, even when other groups tie; no groups also gives an empty
            // result.
            if (x.at(tip, column) != first) return {};
        }
        tied.insert(tied.end(), g.begin(), g.end());
    }
    return tied;
}

}  // namespace tarnwick::lambda
