// Potential scale reduction factors: the classic split R-hat on the draws
// themselves, and the rank-normalised, folded split R-hat with bulk and tail
// effective sample sizes of Vehtari, Gelman, Simpson, Carpenter and Buerkner
// (2021). Chains matrices hold iterations in rows and chains in columns;
// indices are 0-based.
#ifndef TARNWICK_DELTA_RHAT_H
#define TARNWICK_DELTA_RHAT_H

#include "core/arma.h"

#include <vector>

namespace tarnwick::delta {

// Standard normal quantile function; the routine hands in the host's.
using NormalQuantile = double (*)(double p);

// Classic split R-hat; NaN with one chain or 3 iterations or fewer.
double classic_split_rhat(const arma::mat& x);

// R-hat of a matrix whose columns are already split chains.
double matrix_rhat(const arma::mat& z);

// Normal scores of average ranks for samples of size S, indexed by the
// doubled average rank i + j (1-based sorted positions i..j of a tie run).
// Scores are cached when S <= 500000, so the three quantities of one
// diagnostics call share one table.
class NormalScores {
public:
    NormalScores(arma::uword sample_size, NormalQuantile quantile);
    double score(arma::uword doubled_rank);
    arma::uword sample_size() const { return size_; }

private:
    arma::uword size_;
    NormalQuantile quantile_;
    std::vector<double> table_;
};

// Replaces every value by the normal score of its average rank among all
// values of `x` (which must hold scores.sample_size() values).
arma::mat rank_normalise(const arma::mat& x, NormalScores& scores);

struct RankDiagnostics {
    double rhat;
    double ess_bulk;
    double ess_tail;
};

// Rank R-hat (max of bulk and folded), bulk ESS and tail ESS of a chains
// matrix; all NaN with 3 iterations or fewer or when x is not usable.
// `scores` must be sized for the split matrix (2m * floor(n/2) values).
RankDiagnostics rank_diagnostics(const arma::mat& x, NormalScores& scores);

}  // namespace tarnwick::delta

#endif
