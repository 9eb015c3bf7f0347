/*
 * Computes R-hat and rank-normalised ESS for a chains matrix. classic_split_rhat applies the
 * within/between variance formula to split raw draws. rank_diagnostics rank-normalises the split
 * draws into normal scores. It reports the larger of the bulk and folded R-hat from matrix_rhat,
 * the bulk ESS of those scores, and the smaller of the two tail ESS values from indicators at the
 * 5% and 95% quantiles. A NormalScores object can be reused across calls with the same sample
 * size.
 */
#include "core/arma.h"

#include "delta/rhat.h"

#include "core/quantile.h"
#include "delta/chain_stats.h"
#include "delta/ess.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarnwick::delta {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
// Above this sample size no table is kept, and each score is recomputed on every call.
constexpr arma::uword score_cache_limit = 500000;

// Indicator of x <= threshold, split like the draws.
arma::mat split_indicator(const arma::mat& x, double threshold) {
    arma::mat indicator(x.n_rows, x.n_cols);
    for (arma::uword i = 0; i < x.n_elem; ++i) indicator[i] = x[i] <= threshold ? 1.0 : 0.0;
    return split_chains(indicator);
}

double max_if_finite(double a, double b) {
    return std::isfinite(a) && std::isfinite(b) ? std::max(a, b) : nan_value;
}

double min_if_finite(double a, double b) {
    return std::isfinite(a) && std::isfinite(b) ? std::min(a, b) : nan_value;
}

}  // namespace

double classic_split_rhat(const arma::mat& x) {
    const arma::uword n = x.n_rows;
    const arma::uword m = x.n_cols;
    // Needs at least two chains and four rows.
    if (m < 2 || n <= 3) return nan_value;
    const arma::mat halves = split_chains(x);
    const arma::uword h = halves.n_rows;
    const double hd = static_cast<double>(h);
    const arma::uword k = halves.n_cols;

    const arma::vec means = column_means(halves);
    double ssd_total = 0.0;
    for (arma::uword j = 0; j < k; ++j) {
        double ssd = 0.0;
        for (arma::uword i = 0; i < h; ++i) {
            const double d = halves(i, j) - means[j];
            ssd += d * d;
        }
        ssd_total += ssd;
    }
    // W is the pooled within-half variance with h - 1 degrees of freedom per half.
    const double within = ssd_total / (static_cast<double>(k) * (hd - 1.0));
    const double grand = guarded_mean(means.memptr(), k);
    double spread = 0.0;
    for (arma::uword j = 0; j < k; ++j) spread += (means[j] - grand) * (means[j] - grand);
    // B is h times the sample variance of the half means.
    const double between = hd * spread / static_cast<double>(k - 1);

    if (!std::isfinite(within) || !std::isfinite(between) || within < 0.0 || between < 0.0)
        return nan_value;
    // When every half is constant, identical means give 1 and differing means give NaN.
    if (within == 0.0) return between == 0.0 ? 1.0 : nan_value;
    // For example, h = 50, W = 1 and B = 5 give 0.1 + 0.98 = 1.08, so R-hat is about 1.039.
    const double v = between / hd + ((hd - 1.0) / hd) * within;
    if (!std::isfinite(v) || v < 0.0) return nan_value;
    return std::sqrt(std::max(0.0, v / within));
}

double matrix_rhat(const arma::mat& z) {
    const arma::uword n = z.n_rows;
    if (n <= 1 || z.n_cols <= 1 || !is_usable(z)) return nan_value;
    const arma::vec variances = arma::var(z).t();
    const double within = guarded_mean(variances.memptr(), variances.n_elem);
    if (!(within > 0.0)) return nan_value;
    const double nd = static_cast<double>(n);
    // This is the same formula as the classic version, with B / n written as the variance of the
    // column means.
    return std::sqrt((nd - 1.0) / nd + arma::var(column_means(z)) / within);
}

NormalScores::NormalScores(arma::uword sample_size, NormalQuantile quantile)
    : size_(sample_size), quantile_(quantile) {
    // The table is indexed by doubled rank 0..2S, with NaN marking entries not yet computed.
    if (sample_size <= score_cache_limit)
        table_.assign(2 * sample_size + 1, std::numeric_limits<double>::quiet_NaN());
}

double NormalScores::score(arma::uword doubled_rank) {
    // Ranks are doubled so that the half-integer average ranks of ties index integers.
    if (!table_.empty() && !std::isnan(table_[doubled_rank])) return table_[doubled_rank];
    const double rank = 0.5 * static_cast<double>(doubled_rank);
    // Blom's offsets give (r - 0.375) / (S + 0.25). For example, r = 1 and S = 100 give 0.625 /
    // 100.25.
    const double value = quantile_((rank - 0.375) / (static_cast<double>(size_) + 0.25));
    if (!table_.empty()) table_[doubled_rank] = value;
    return value;
}

arma::mat rank_normalise(const arma::mat& x, NormalScores& scores) {
    const arma::uword s = x.n_elem;
    // (value, position) pairs sort faster than positions compared through x.
    std::vector<std::pair<double, arma::uword>> sorted(s);
    for (arma::uword i = 0; i < s; ++i) sorted[i] = {x[i], i};
    std::sort(sorted.begin(), sorted.end());
    arma::mat z(x.n_rows, x.n_cols);
    for (arma::uword start = 0; start < s;) {
        arma::uword end = start;
        while (end + 1 < s && sorted[end + 1].first == sorted[start].first) ++end;
        // Sorted positions start..end are 1-based (start + 1)..(end + 1).
        const double value = scores.score(start + end + 2);
        for (arma::uword p = start; p <= end; ++p) z[sorted[p].second] = value;
        start = end + 1;
    }
    return z;
}

RankDiagnostics rank_diagnostics(const arma::mat& x, NormalScores& scores) {
    // Four or more rows and usable values are required; otherwise all three results are NaN.
    if (x.n_rows <= 3 || !is_usable(x)) return {nan_value, nan_value, nan_value};
    const arma::mat split = split_chains(x);
    const arma::vec sorted = arma::sort(arma::vectorise(x));
    // The median is taken over all unsplit draws and is shared by every split half.
    const double median = type7_quantile_sorted(sorted.memptr(), sorted.n_elem, 0.5);

    const arma::mat z = rank_normalise(split, scores);
    const double bulk_rhat = matrix_rhat(z);
    // The folded R-hat ranks distances from the median, which makes it sensitive to differences in
    // spread between chains.
    const double folded_rhat = matrix_rhat(rank_normalise(arma::abs(split - median), scores));

    RankDiagnostics out;
    out.rhat = max_if_finite(bulk_rhat, folded_rhat);
    out.ess_bulk = multi_chain_ess(z);
    // Indicators use the 5% and 95% quantiles of the unsplit draws and are split afterwards; NaN
    // in either tail gives NaN.
    out.ess_tail = min_if_finite(multi_chain_ess(split_indicator(x, type7_quantile_sorted(sorted.memptr(), sorted.n_elem, 0.05))),
                                 multi_chain_ess(split_indicator(x, type7_quantile_sorted(sorted.memptr(), sorted.n_elem, 0.95))));
    return out;
}

}  // namespace tarnwick::delta
