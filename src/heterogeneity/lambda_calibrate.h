// Null distribution of the among-crown spread of Pagel's lambda: one lambda
// is fitted to all crowns jointly (ML or REML, summed over crowns), Brownian
// traits are simulated on every crown under that lambda, lambda is
// re-estimated by ML on each crown (the global maximum, as the clade scan
// finds it), and the sample standard deviation of the crown estimates is
// one null value. Every likelihood comes from the
// tree lambda engine, one preparation state per crown.
//
// Index convention: crowns in the caller's order; nodes 0-based as in
// lambda/tree_reader.h; trait values by tip id.
#ifndef TARNWICK_HETEROGENEITY_LAMBDA_CALIBRATE_H
#define TARNWICK_HETEROGENEITY_LAMBDA_CALIBRATE_H

#include <cstddef>
#include <optional>
#include <vector>

#include "core/host.h"
#include "heterogeneity/bootstrap_summary.h"
#include "lambda/engine.h"
#include "lambda/tree_reader.h"

namespace tarnwick::heterogeneity {

struct LambdaCrown {
    lambda::LambdaTree tree;
    double bound = 1;            // the crown's tree boundary
    std::vector<double> values;  // trait by tip id: the data, then each simulation
    lambda::LambdaPrep state;
    lambda::PassScratch scratch;

    // Throws "incompatible lambda crown data" unless there is one value per
    // tip and "lambda crown data must be finite" unless all are finite.
    LambdaCrown(lambda::LambdaTree tree, const double* data, std::size_t n);

    // Log-likelihood of the current values at lambda (ML or REML); -Inf
    // when the fit is not valid.
    double loglik(double lambda, bool reml);
};

// Throws "invalid lambda heterogeneity dimensions" unless there are two
// crowns or more, one data vector per crown, nsim > 1 and a finite observed
// statistic.
void check_lambda_dimensions(std::size_t n_crowns, std::size_t n_data, int nsim, double observed);

struct LambdaCalibration {
    BootstrapSummary summary;
    double lambda_common;  // NA when the common fit failed
    double null_logLik;    // NA when the common fit failed
};

// Without a reference lambda the common one is fitted by a Brent search on
// [0, N] (N the smallest crown boundary), a 33-point grid and Brent
// refinements around the grid's local minima of the negative likelihood.
// A reference outside [0, N] throws "fixed reference lambda is outside the
// common domain". Draws one normal per non-root node, crown by crown, per
// simulation; polls every 16 simulations.
LambdaCalibration lambda_calibrate(std::vector<LambdaCrown>& crowns, double observed, int nsim,
                                   bool return_null, bool reml,
                                   std::optional<double> reference_lambda, Rng& rng,
                                   Interrupt& interrupt);

}  // namespace tarnwick::heterogeneity

#endif
