// Type-7 sample quantiles (as stats::quantile with type = 7): with
// h = (n - 1) p, the value interpolates linearly between the order statistics
// floor(h) and floor(h) + 1 (0-based). Two forms that agree up to rounding;
// each caller keeps the one its results were defined with.
#ifndef TARNWICK_CORE_QUANTILE_H
#define TARNWICK_CORE_QUANTILE_H

#include <cstddef>
#include <vector>

namespace tarnwick {

// From unsorted x[0..n) by selection, in R's arithmetic (1 - g) lo + g hi.
// Equal neighbours are returned as they are, so tied values never straddle
// the cut-off by a rounding error. NaN values order after every number.
// `work` is scratch; n = 0 gives NaN.
double type7_quantile(const double* x, std::size_t n, double q, std::vector<double>& work);

// From ascending sorted[0..n), n >= 1, as lo + (hi - lo) g.
double type7_quantile_sorted(const double* sorted, std::size_t n, double p);

}  // namespace tarnwick

#endif
