// K and lambda of many traits with known measurement error on one tree.
//
// K: the observed K of each trait with its ML rate, then a permutation test
// in which each species' value moves together with its standard error; every
// shuffle refits the rate (as phytools does), so the null keeps the errors
// attached to the values they belong to. Shuffles are drawn on the calling
// thread (Fisher-Yates from the identity, the draws of the K test without
// error) and evaluated over worker threads, so results do not depend on the
// thread count.
//
// Lambda: maximum likelihood over (lambda, sigma2) with V = sigma2 C(lambda) +
// diag(se^2), the rate maximised at each lambda. The estimate follows the
// rule of the lambda fits without error (core/global_min.h with the check
// points of lambda/global_check.h): Brent's search on [0, bound], checked
// against both ends and the grid, other basins searched again, the basins
// counted. The likelihood-ratio test compares with lambda = 0 under the
// same errors; the profile has the points of the fits without error
// (lambda/optimize.h).
//
// Index convention: trait and error matrices are column-major, one row per
// 0-based tip id; sim is nsim x p column-major; profile_logLik is points x p.
#ifndef TARNWICK_ME_SIGNAL_H
#define TARNWICK_ME_SIGNAL_H

#include <string>
#include <vector>

#include "core/host.h"
#include "me/pass.h"

namespace tarnwick::me {

// Trait values and standard errors (not squared), n_tip x p, finite, the
// errors non-negative. Columns are centred and errors squared on copying.
struct TraitTable {
    std::vector<double> x, se2;
    std::vector<char> has_error, all_positive;  // per column
    int n = 0, p = 0;
    TraitTable(const double* values, const double* errors, int n_tip, int n_traits);
    const double* column(int j) const { return x.data() + static_cast<std::size_t>(j) * n; }
    const double* errors(int j) const {
        return has_error[j] ? se2.data() + static_cast<std::size_t>(j) * n : nullptr;
    }
};

struct KTestOptions {
    int nsim = 0;                 // arrangements evaluated, the observed one included when asked
    bool include_observed = false;
    bool keep_sims = false;
    int threads = 1;
    double budget_bytes = 64.0 * 1048576;  // for the drawn shuffles
};

struct KTestResult {
    std::vector<double> K, sigma2, logLik, exceedance;
    std::vector<double> sim;  // nsim x p when kept
    // Per trait: the tips without error of a likelihood unbounded as sigma2
    // -> 0 (me/rate.h); K, its rate and every shuffle are then NaN and
    // logLik infinite.
    std::vector<std::vector<int>> exact;
};

KTestResult k_test(const LambdaTree& tree, const TraitTable& traits, const KTestOptions& options,
                   Rng& rng, Interrupt& interrupt);

struct LambdaResult {
    std::vector<double> lambda, sigma2, logLik, sigma2_0, logLik0, LR, P;
    std::vector<std::string> status;
    std::vector<int> peaks;  // basins of -logLik over the check grid and the searched points
    // Per trait: the tied sister tips without error of an unbounded
    // likelihood (logLik infinite, no estimate), 0-based tip ids.
    std::vector<std::vector<int>> tied;
    // Per trait: the tips without error of a likelihood unbounded as sigma2
    // -> 0 at every lambda (me/rate.h); no estimate, logLik and the profile
    // infinite.
    std::vector<std::vector<int>> exact;
    std::vector<double> profile_lambda;
    std::vector<double> profile_logLik;  // profile_lambda.size() x p
};

// Status texts of a lambda fit.
extern const char* const kStatusOk;
extern const char* const kStatusNotFinite;

// tol: absolute tolerance of the lambda search.
LambdaResult lambda_fit(const LambdaTree& tree, const TraitTable& traits, double bound,
                        int profile_points, double tol, int threads, Interrupt& interrupt);

}  // namespace tarnwick::me

#endif
