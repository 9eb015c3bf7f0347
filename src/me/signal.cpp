// K permutation test and lambda fits with measurement error (see signal.h).
#include "me/signal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/brent.h"
#include "core/global_min.h"
#include "core/shuffle.h"
#include "core/threads.h"
#include "k/exceedance.h"
#include "core/na.h"
#include "lambda/chisq.h"
#include "lambda/global_check.h"
#include "lambda/optimize.h"
#include "me/rate.h"

namespace tarnwick::me {

const char* const kStatusOk = "ok";
const char* const kStatusNotFinite = "likelihood not finite";

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// (shuffle, trait) fits between interrupt polls.
constexpr double kPollWork = 4096;
TraitView view(const TraitTable& t, int j) {
    return TraitView{t.column(j), t.errors(j), t.all_positive[j] != 0};
}

// Sister tips whose terminal branches vanish at the bound make V singular
// there unless they carry errors: the tips without error of each such group
// (two or more) must differ, else the likelihood grows without limit as
// lambda approaches the bound. The tied tips when every such group is
// tied, as the fits without error report them; empty otherwise.
std::vector<int> unbounded_ties(const std::vector<std::vector<int>>& groups, const TraitView& trait) {
    std::vector<int> tied;
    for (const std::vector<int>& g : groups) {
        std::vector<int> exact;
        for (int tip : g) {
            if (trait.se2 == nullptr || trait.se2[tip] == 0) exact.push_back(tip);
        }
        if (exact.size() < 2) continue;
        for (int tip : exact) {
            if (trait.x[tip] != trait.x[exact[0]]) return {};
        }
        tied.insert(tied.end(), exact.begin(), exact.end());
    }
    return tied;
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

    r.exact.assign(p, {});
    for (int j = 0; j < p; ++j) {
        r.exact[j] = exact_tips_unbounded(n, view(traits, j));
        if (!r.exact[j].empty()) r.logLik[j] = std::numeric_limits<double>::infinity();
    }

    // Each shuffle's rate search starts from the rate of one fixed
    // arrangement that scatters the tips (tip i takes the values of tip
    // (a i) mod n, a coprime to n near n / phi): shuffled values lose the
    // tree's pattern alike, so their rates are near each other and rarely
    // near the observed one. Fixed, so results do not depend on threads or
    // chunks.
    std::vector<double> null_start(p, 0.0);
    int a = std::max(1, static_cast<int>(n / 1.618033988749895));
    while (std::gcd(a, n) != 1) ++a;
    const int observed_team = team_size(o.threads, p);
#pragma omp parallel for num_threads(observed_team) schedule(dynamic, 1)
    for (int j = 0; j < p; ++j) {
        if (!r.exact[j].empty()) continue;
        const int t = thread_id();
        const TraitView trait = view(traits, j);
        const KFit f = k_with_error(tree, trait, depth, scratch[t]);
        if (f.ok) {
            r.K[j] = f.K;
            r.sigma2[j] = f.sigma2;
            r.logLik[j] = f.logLik;
        }
        double* x = xs[t].data();
        double* e = es[t].data();
        for (int i = 0; i < n; ++i) {
            const int from = static_cast<int>(static_cast<long long>(a) * i % n);
            x[i] = trait.x[from];
            e[i] = trait.se2 == nullptr ? 0.0 : trait.se2[from];
        }
        const RateFit scattered = ml_rate(tree, 1.0, TraitView{x, trait.se2 == nullptr ? nullptr : e,
                                                               trait.all_positive},
                                          scratch[t]);
        if (scattered.ok && scattered.sigma2 > 0) null_start[j] = scattered.sigma2;
    }

    // Shuffles per batch: what the budget holds, and few enough (times the
    // traits) that an interrupt is polled every second or so.
    const int batch = static_cast<int>(std::max(
        1.0, std::min<double>({static_cast<double>(o.nsim),
                               std::floor(o.budget_bytes / (sizeof(int) * (n + 2.0 * p))),
                               std::ceil(kPollWork / static_cast<double>(p))})));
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
            // Unbounded for every shuffle too: they move values with errors.
            if (!r.exact[j].empty()) {
                ks[w] = kNaN;
                continue;
            }
            // The observed arrangement is the observed fit itself.
            if (o.include_observed && start + k == 0) {
                ks[w] = r.K[j];
                continue;
            }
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
            const KFit f = k_with_error(tree, shuffled, depth, scratch[t], null_start[j]);
            ks[w] = f.ok ? f.K : kNaN;
        }
        for (std::int64_t w = 0; w < work; ++w) {
            const int k = static_cast<int>(w / p), j = static_cast<int>(w % p);
            if (std::isfinite(r.K[j]) && tarnwick::k::exceeds(r.K[j], ks[w])) r.exceedance[j] += 1;
            if (o.keep_sims) r.sim[static_cast<std::size_t>(j) * o.nsim + start + k] = ks[w];
        }
    }
    return r;
}

LambdaResult lambda_fit(const LambdaTree& tree, const TraitTable& traits, double bound,
                        int profile_points, double tol, int threads, Interrupt& interrupt) {
    const int p = traits.p;
    const std::vector<double> profile = lambda::profile_points(bound, profile_points, {});
    const int n_points = static_cast<int>(profile.size());
    const std::vector<double> grid = lambda::check_points(tree, bound, true, profile_points);
    const std::size_t m = grid.size();

    LambdaResult r;
    for (auto* v : {&r.lambda, &r.sigma2, &r.logLik, &r.sigma2_0, &r.logLik0, &r.LR, &r.P}) {
        v->assign(p, kNaN);
    }
    r.status.assign(p, kStatusNotFinite);
    r.peaks.assign(p, 0);
    r.tied.assign(p, {});
    r.exact.assign(p, {});
    const std::vector<std::vector<int>> sisters = lambda::vanishing_sisters(tree, bound);
    r.profile_lambda = profile;
    r.profile_logLik.assign(static_cast<std::size_t>(n_points) * p, kNaN);
    std::vector<char> finite(p, 0);

    const int team = team_size(threads, p);
    std::vector<PassScratch> scratch(team, PassScratch(tree.n_total));
    std::vector<std::vector<double>> grid_f(team, std::vector<double>(m));
    // Traits in rounds, so that an interrupt is polled between them.
    const int round = std::max(1, team * 8);
    for (int first = 0; first < p; first += round) {
        interrupt.check();
        const int last = std::min(p, first + round);
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
        for (int j = first; j < last; ++j) {
            const int t = thread_id();
            const TraitView trait = view(traits, j);
            r.exact[j] = exact_tips_unbounded(traits.n, trait);
            if (!r.exact[j].empty()) {
                // Tied sisters at the bound are reported as without error.
                r.tied[j] = unbounded_ties(sisters, trait);
                if (!r.tied[j].empty()) r.exact[j].clear();
                r.logLik[j] = std::numeric_limits<double>::infinity();
                for (int k = 0; k < n_points; ++k) {
                    r.profile_logLik[static_cast<std::size_t>(j) * n_points + k] = r.logLik[j];
                }
                continue;
            }
            PassScratch& s = scratch[t];
            // Each evaluation starts its rate search from the last optimum:
            // nearby lambdas have nearby rates.
            double warm = 0;
            const auto at = [&](double lambda, bool global = true) {
                const RateFit f = ml_rate(tree, lambda, trait, s, warm, global);
                if (f.ok && f.sigma2 > 0) warm = f.sigma2;
                return f;
            };
            const auto objective = [&](double lambda) {
                const RateFit f = at(lambda);
                return f.ok ? -f.at.logLik : std::numeric_limits<double>::infinity();
            };
            // Brent's inner points take the local rate optimum: the grid,
            // whose rates are checked, settles the search, and the estimate
            // is refitted with the check.
            const auto local = [&](double lambda) {
                const RateFit f = at(lambda, false);
                return f.ok ? -f.at.logLik : std::numeric_limits<double>::infinity();
            };
            std::vector<double>& gf = grid_f[t];
            for (std::size_t k = 0; k < m; ++k) gf[k] = objective(grid[k]);
            for (int k = 0; k < n_points; ++k) {
                const auto hit = std::lower_bound(grid.begin(), grid.end(), profile[k]);
                const double f = hit != grid.end() && *hit == profile[k] ? gf[hit - grid.begin()]
                                                                         : objective(profile[k]);
                r.profile_logLik[static_cast<std::size_t>(j) * n_points + k] = -f;
            }
            r.tied[j] = unbounded_ties(sisters, trait);
            if (!r.tied[j].empty()) {
                r.logLik[j] = std::numeric_limits<double>::infinity();
                continue;
            }
            const BrentResult searched = brent_search(0.0, bound, tol, local);
            const GlobalMinimum settled = settle_minimum(grid, gf, searched, tol, objective);
            if (!std::isfinite(settled.best.fx)) continue;
            const double lambda = std::min(std::max(settled.best.x, 0.0), bound);
            const RateFit fit = at(lambda);
            const RateFit null = at(0.0);
            r.lambda[j] = lambda;
            r.sigma2[j] = fit.sigma2;
            r.logLik[j] = fit.at.logLik;
            if (null.ok && fit.ok) {
                r.sigma2_0[j] = null.sigma2;
                r.logLik0[j] = null.at.logLik;
                r.LR[j] = std::max(0.0, 2 * (fit.at.logLik - null.at.logLik));
                r.P[j] = lambda::chi_square1_upper_tail(r.LR[j]);
            }
            finite[j] = fit.ok && null.ok;
            r.peaks[j] = settled.basins;
        }
    }
    for (int j = 0; j < p; ++j) {
        if (finite[j]) r.status[j] = kStatusOk;
        if (!r.tied[j].empty() || !r.exact[j].empty()) r.status[j] = lambda::kStatusUnbounded;
    }
    return r;
}

}  // namespace tarnwick::me
