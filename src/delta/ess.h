// Effective sample sizes of MCMC draws.
//
// single_chain_ess: one chain, direct autocorrelations up to lag 1000 and
// Geyer's initial positive sequence.
// multi_chain_ess: several chains (columns) together, FFT autocovariances,
// Geyer's initial positive and initial monotone sequences, as in the
// rank-normalised diagnostics of Vehtari, Gelman, Simpson, Carpenter and
// Buerkner (2021). Indices are 0-based; columns are chains.
#ifndef TARNWICK_DELTA_ESS_H
#define TARNWICK_DELTA_ESS_H

#include "core/arma.h"

#include <cstddef>

namespace tarnwick::delta {

// ESS of one chain x[0..n-1]; n when the chain is too short or constant.
double single_chain_ess(const double* x, std::size_t n);

// Mean over columns of the biased autocovariances a(t), t = 0..n-1, of each
// column. Columns are transformed together while padded length x columns
// stays within `batch_limit` values, else two at a time.
arma::vec mean_autocovariance(const arma::mat& z, arma::uword batch_limit = 1u << 20);

// ESS of a chains matrix; NaN with 2 rows or fewer or when z is not usable.
double multi_chain_ess(const arma::mat& z);

}  // namespace tarnwick::delta

#endif
