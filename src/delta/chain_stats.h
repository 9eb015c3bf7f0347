// Small statistics shared by the chain diagnostics: the guarded mean, the
// "usable" test and the split matrix. Chains matrices have
// iterations in rows and chains in columns; indices are 0-based.
#ifndef TARNWICK_DELTA_CHAIN_STATS_H
#define TARNWICK_DELTA_CHAIN_STATS_H

#include "core/arma.h"

#include <cstddef>

namespace tarnwick::delta {

// Sum over count; when that overflows although every entry is finite, a
// running mean instead.
double guarded_mean(const double* x, std::size_t n);
inline double guarded_mean(const arma::mat& x) { return guarded_mean(x.memptr(), x.n_elem); }

// Per-column guarded means, as a column vector.
arma::vec column_means(const arma::mat& x);

// At least two entries, all finite, and a range above 2^-52.
bool is_usable(const arma::mat& x);

// floor(n/2) rows by 2m columns: column 2j the first half of chain j,
// column 2j+1 its last half; the middle draw of an odd chain is left out.
arma::mat split_chains(const arma::mat& x);

}  // namespace tarnwick::delta

#endif
