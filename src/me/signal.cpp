// K permutation test and lambda fits with measurement error (see signal.h).
#include "me/signal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/brent.h"
#include "core/shuffle.h"
#include "core/threads.h"
#include "k/exceedance.h"
#include "lambda/chisq.h"
#include "me/rate.h"

namespace tarnwick::me {

const char* const kStatusOk = "ok";
const char* const kStatusSeveralPeaks = "several peaks";
const char* const kStatusNotFinite = "likelihood not finite";

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMinSearchPoints = 21;
// A second grid peak this close to the best one (in log-likelihood) makes
// the estimate fragile: the chi-square 95% point over two.
constexpr double kPeakMargin = 1.92;

std::vector<double> even_grid(double bound, int points) {
    std::vector<double> g(points);
    for (int k = 0; k < points; ++k) g[k] = bound * k / (points - 1);
    g.back() = bound;
    return g;
}

TraitView view(const TraitTable& t, int j) {
    return TraitView{t.column(j), t.errors(j), t.all_positive[j] != 0};
}

}  // namespace

TraitTable::TraitTable(const double* values, const double* errors, int n_tip, int n_traits)
    : x(static_cast<std::size_t>(n_tip) * n_traits),
      se2(static_cast<std::size_t>(n_tip) * n_traits),
      has_error(n_traits),
      all_positive(n_traits),
      n(n_tip),
      p(n_traits) {
    for (int j = 0; j < p; ++j) {
        const std::size_t at = static_cast<std::size_t>(j) * n;
        // Centred, so that the pruning means are differences of comparable
        // values whatever the trait's location.
        ext_t sum = 0;
        for (int i = 0; i < n; ++i) sum += values[at + i];
        const double centre = static_cast<double>(sum / n);
        bool any = false, all = true;
        for (int i = 0; i < n; ++i) {
            x[at + i] = values[at + i] - centre;
            const double e = errors == nullptr ? 0.0 : errors[at + i];
            se2[at + i] = e * e;
            any = any || se2[at + i] > 0;
            all = all && se2[at + i] > 0;
        }
        has_error[j] = any;
        all_positive[j] = all;
    }
}

KTestResult k_test(const LambdaTree& tree, const TraitTable& traits, const KTestOptions& o,
                   Rng& rng, Interrupt& interrupt) {
    const int n = tree.n_tip, p = traits.p;
    const double depth = tip_depth_sum(tree);
    KTestResult r;
    r.K.assign(p, kNaN);
    r.sigma2.assign(p, kNaN);
    r.logLik.assign(p, kNaN);
    r.exceedance.assign(p, 0.0);
    if (o.keep_sims) r.sim.assign(static_cast<std::size_t>(o.nsim) * p, kNaN);

    const int most = team_size(o.threads, std::max<std::int64_t>(p, static_cast<std::int64_t>(o.nsim) * p));
    std::vector<PassScratch> scratch(most, PassScratch(tree.n_total));
    std::vector<std::vector<double>> xs(most, std::vector<double>(n)), es(most, std::vector<double>(n));

    const int observed_team = team_size(o.threads, p);
#pragma omp parallel for num_threads(observed_team) schedule(dynamic, 1)
    for (int j = 0; j < p; ++j) {
        const KFit f = k_with_error(tree, view(traits, j), depth, scratch[thread_id()]);
        if (f.ok) {
            r.K[j] = f.K;
            r.sigma2[j] = f.sigma2;
            r.logLik[j] = f.logLik;
        }
    }

    const int batch = static_cast<int>(std::max(
        1.0, std::min<double>(o.nsim, std::floor(o.budget_bytes / (sizeof(int) * (n + 2.0 * p))))));
    std::vector<int> rows(static_cast<std::size_t>(batch) * n);
    std::vector<double> ks(static_cast<std::size_t>(batch) * p);
    for (int start = 0; start < o.nsim; start += batch) {
        interrupt.check();
        const int m = std::min(batch, o.nsim - start);
        for (int k = 0; k < m; ++k) {
            int* row = rows.data() + static_cast<std::size_t>(k) * n;
            std::iota(row, row + n, 0);
            if (!(o.include_observed && start + k == 0)) fisher_yates(row, n, rng);
        }
        const std::int64_t work = static_cast<std::int64_t>(m) * p;
        const int team = team_size(o.threads, work);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
        for (std::int64_t w = 0; w < work; ++w) {
            const int k = static_cast<int>(w / p), j = static_cast<int>(w % p);
            const int t = thread_id();
            const int* row = rows.data() + static_cast<std::size_t>(k) * n;
            const TraitView source = view(traits, j);
            double* x = xs[t].data();
            double* e = es[t].data();
            for (int i = 0; i < n; ++i) x[i] = source.x[row[i]];
            if (source.se2 != nullptr) {
                for (int i = 0; i < n; ++i) e[i] = source.se2[row[i]];
            }
            const TraitView shuffled{x, source.se2 == nullptr ? nullptr : e, source.all_positive};
            const KFit f = k_with_error(tree, shuffled, depth, scratch[t]);
            ks[w] = f.ok ? f.K : kNaN;
        }
        for (std::int64_t w = 0; w < work; ++w) {
            const int k = static_cast<int>(w / p), j = static_cast<int>(w % p);
            if (std::isfinite(r.K[j]) && kperm::exceeds(r.K[j], ks[w])) r.exceedance[j] += 1;
            if (o.keep_sims) r.sim[static_cast<std::size_t>(j) * o.nsim + start + k] = ks[w];
        }
    }
    return r;
}

LambdaResult lambda_fit(const LambdaTree& tree, const TraitTable& traits, double bound,
                        int profile_points, double tol, int threads, Interrupt& interrupt) {
    const int p = traits.p;
    const std::vector<double> profile = even_grid(bound, profile_points);
    const bool shared = profile_points >= kMinSearchPoints;
    const std::vector<double> search = shared ? profile : even_grid(bound, kMinSearchPoints);
    const int G = static_cast<int>(search.size());

    LambdaResult r;
    for (auto* v : {&r.lambda, &r.sigma2, &r.logLik, &r.sigma2_0, &r.logLik0, &r.LR, &r.P}) {
        v->assign(p, kNaN);
    }
    r.status.assign(p, kStatusNotFinite);
    r.profile_lambda = profile;
    r.profile_logLik.assign(static_cast<std::size_t>(profile_points) * p, kNaN);
    std::vector<char> several(p, 0), finite(p, 0);

    const int team = team_size(threads, p);
    std::vector<PassScratch> scratch(team, PassScratch(tree.n_total));
    std::vector<std::vector<double>> curves(team, std::vector<double>(G));
    // Traits in rounds, so that an interrupt is polled between them.
    const int round = std::max(1, team * 8);
    for (int first = 0; first < p; first += round) {
        interrupt.check();
        const int last = std::min(p, first + round);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
        for (int j = first; j < last; ++j) {
            const int t = thread_id();
            const TraitView trait = view(traits, j);
            PassScratch& s = scratch[t];
            const auto at = [&](double lambda) {
                const RateFit f = ml_rate(tree, lambda, trait, s);
                return f.ok ? f.at.logLik : -std::numeric_limits<double>::infinity();
            };
            std::vector<double>& ll = curves[t];
            int best = -1;
            for (int k = 0; k < G; ++k) {
                ll[k] = at(search[k]);
                if (std::isfinite(ll[k]) && (best < 0 || ll[k] > ll[best])) best = k;
            }
            if (shared) {
                std::copy(ll.begin(), ll.end(), r.profile_logLik.begin() + static_cast<std::size_t>(j) * G);
            } else {
                for (int k = 0; k < profile_points; ++k) {
                    r.profile_logLik[static_cast<std::size_t>(j) * profile_points + k] = at(profile[k]);
                }
            }
            if (best < 0) continue;
            double lambda = search[best], value = ll[best];
            const double lo = search[std::max(0, best - 1)], hi = search[std::min(G - 1, best + 1)];
            BrentSearch refine(lo, hi, tol);
            while (!refine.done()) refine.tell(-at(refine.next()));
            if (-refine.result().fx > value) {
                lambda = refine.result().x;
                value = -refine.result().fx;
            }
            int peaks = 0;
            for (int k = 0; k < G; ++k) {
                if (k == best || !std::isfinite(ll[k])) continue;
                const bool left = k == 0 || ll[k] > ll[k - 1];
                const bool right = k == G - 1 || ll[k] >= ll[k + 1];
                if (left && right && ll[k] >= value - kPeakMargin) ++peaks;
            }
            const RateFit fit = ml_rate(tree, lambda, trait, s);
            const RateFit null = ml_rate(tree, 0.0, trait, s);
            r.lambda[j] = lambda;
            r.sigma2[j] = fit.sigma2;
            r.logLik[j] = value;
            if (null.ok) {
                r.sigma2_0[j] = null.sigma2;
                r.logLik0[j] = null.at.logLik;
                r.LR[j] = std::max(0.0, 2 * (value - null.at.logLik));
                r.P[j] = chi_square1_upper_tail(r.LR[j]);
            }
            finite[j] = fit.ok && null.ok;
            several[j] = peaks > 0;
        }
    }
    for (int j = 0; j < p; ++j) {
        if (finite[j]) r.status[j] = several[j] ? kStatusSeveralPeaks : kStatusOk;
    }
    return r;
}

}  // namespace tarnwick::me
