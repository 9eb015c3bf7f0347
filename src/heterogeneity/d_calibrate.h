// Heterogeneity of the D statistic among the crowns of one tree: D of every
// crown against its random and Brownian nulls, the spread of D (its sample
// standard deviation over the crowns where D is defined), and the null
// distribution of that spread when every crown evolves by one symmetric
// two-state Markov model whose rate is fitted by maximum likelihood to all
// crowns, each simulated trait keeping its crown's observed count.
//
// Index convention: crowns in the caller's order; nodes as in BinaryCrown.
#ifndef TARNWICK_HETEROGENEITY_D_CALIBRATE_H
#define TARNWICK_HETEROGENEITY_D_CALIBRATE_H

#include <functional>
#include <vector>

#include "core/host.h"
#include "heterogeneity/binary_count.h"
#include "heterogeneity/binary_crown.h"
#include "heterogeneity/bootstrap_summary.h"

namespace tarnwick::heterogeneity {

struct DCalibrationOptions {
    int nsim = 0;    // simulations of each D null per crown
    int n_null = 0;  // replicates of the spread's null distribution
    bool count_conditioned = false;
    bool return_null = false;
};

// Crowns larger than this cannot be tested count-conditioned.
constexpr int kMaxCountConditionedTips = 1000;

// Throws "invalid D heterogeneity dimensions" unless there is at least one
// crown, one data vector per crown, nsim >= 2 and, count-conditioned,
// n_null >= 2.
void check_d_dimensions(std::size_t n_crowns, std::size_t n_data, const DCalibrationOptions& opt);

// Throws "D count-conditioned testing supports at most 1000 observed tips
// per crown; use smaller crowns" for a larger crown when count-conditioned.
void check_count_conditioned_size(const BinaryCrown& crown, const DCalibrationOptions& opt);

struct DCalibration {
    BootstrapSummary summary;     // of the replicates against `dispersion`
    std::vector<CrownD> crowns;
    double dispersion = 0;        // NaN when undefined
    double q_common = 0;          // NaN when not fitted
};

// Maximiser of l on [0, 1]: the best of a 65-point grid, improved by a
// golden-section search in every bracket of two grid steps around a local
// maximum. NaN when l is -Inf or NaN everywhere.
double maximize_on_unit_interval(const std::function<ext_t(double)>& l);

// Fits the common rate over the crowns in `models` (prepared in place):
// sum over crowns of log P(states | q) - log P(k | q), maximised in
// h = q * mean_branch / (1 + q * mean_branch).
double fit_common_rate(std::vector<BinaryCountModel>& models,
                       const std::vector<const CrownStates*>& states, double mean_branch);

// The crowns are already read and coded (in the caller's order, with its
// interrupt checks). Draws the per-crown nulls crown by crown, then the
// replicates.
DCalibration d_calibrate(const std::vector<BinaryCrown>& crowns,
                         const std::vector<CrownStates>& states, const DCalibrationOptions& opt,
                         Rng& rng, Interrupt& interrupt);

}  // namespace tarnwick::heterogeneity

#endif
