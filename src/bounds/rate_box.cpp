// The rate-box bound. Conventions in bounds/rate_box.h.
#include "bounds/rate_box.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bounds/ard.h"
#include "bounds/forest.h"
#include "bounds/mass.h"
#include "bounds/overflow.h"
#include "bounds/taylor.h"
#include "bounds/transient.h"

namespace tarnwick::bounds {

namespace {


// The equal-rates model takes one rate and the other model six, matching the rate-index range
// checked in the workspace. Gamma must be finite and in [0, 1).
void validate(const NuisanceWorkspace& ws, const std::vector<double>& lower,
              const std::vector<double>& upper, const RateBoxOptions& o) {
    const std::size_t rates = ws.equal_rates ? 1 : 6;
    if (lower.size() != rates || upper.size() != rates || !std::isfinite(o.gamma) ||
        o.gamma < 0.0 || o.gamma >= 1.0)
        fail("invalid nuisance parameter box/gamma");
    if (o.boundary_power < 8 || o.boundary_power > 30) fail("boundary_power must be in 8..30");
    if (o.correlation < 0 || o.correlation > 4) fail("correlation must be in 0..4");
    for (std::size_t r = 0; r < rates; ++r) {
        // A lower rate may be +inf only under equal rates, and !(x >= 0) also rejects NaN. The
        // upper end may be infinite but must not be below the lower end.
        const bool lower_ok = std::isfinite(lower[r]) || (ws.equal_rates && lower[r] == kInf);
        if (!lower_ok || !(lower[r] >= 0.0) || std::isnan(upper[r]) || !(upper[r] >= lower[r]))
            fail("invalid nuisance rate bounds");
    }
}

// Row-major 3 x 3 rate box and rate numbers from the column-major rate index.
void three_state_box(const NuisanceWorkspace& ws, const std::vector<double>& lower,
                     const std::vector<double>& upper, std::vector<I>& box, int* index) {
    box.assign(9, I{0.0, 0.0});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // rate_index is column-major, so entry (i, j) sits at j * 3 + i. Its 1-based rate
            // number selects lower[r - 1] and upper[r - 1], and diagonal cells keep [0, 0].
            const int r = ws.rate_index[static_cast<std::size_t>(j) * 3 + i];
            index[i * 3 + j] = r;
            if (i != j) box[i * 3 + j] = {lower[r - 1], upper[r - 1]};
        }
}

struct Eligibility {
    bool finite = true;
    bool degenerate = true;
    bool eligible = false;
};

// h is the largest row sum of rate half-widths, and u is the largest row sum of upper rates; the
// last entry of lengths serves as t_max. Example: every rate in [1, 1.2] gives h = 0.2 and u =
// 2.4, and t_max = 0.5 passes the first test at 0.1.
Eligibility taylor_eligibility(const NuisanceWorkspace& ws, const std::vector<I>& box) {
    Eligibility e;
    double h = 0.0;
    double u = 0.0;
    for (int i = 0; i < 3; ++i) {
        double hi_sum = 0.0;
        double u_sum = 0.0;
        for (int j = 0; j < 3; ++j) {
            if (i == j) continue;
            const I q = box[i * 3 + j];
            hi_sum += 0.5 * q.hi - 0.5 * q.lo;
            u_sum += q.hi;
            if (!std::isfinite(q.hi)) e.finite = false;
            // degenerate stays true only if every off-diagonal rate is a single value.
            if (q.lo < q.hi) e.degenerate = false;
        }
        h = std::max(h, hi_sum);
        u = std::max(u, u_sum);
    }
    const double t_max = ws.lengths.back();
    e.eligible = h * t_max <= 0.15 && h * ws.total_length <= 0.5 && t_max * u <= 256.0 &&
                 static_cast<double>(ws.n_tip) * ws.n_unique <= 200000.0;
    return e;
}

// The p-value bound from per-column log-likelihood enclosures w; writes
// lower, upper, observed_weight_upper and ESS_lower.
void base_bound(const NuisanceWorkspace& ws, const std::vector<I>& w, RateBoxResult& out) {
    const std::size_t columns = w.size();
    std::vector<I> d(columns);
    double m = -kInf;
    for (std::size_t c = 0; c < columns; ++c) {
        // d is each column's log-likelihood minus its proposal log-density. m, the largest upper
        // end of d, shifts the exponentials into [0, 1].
        d[c] = sub(w[c], ws.proposal_bounds[c]);
        m = std::max(m, d[c].hi);
    }
    // Every weight is surely zero, so the output fields are left as they were.
    if (m == -kInf) return;
    I tail{0.0, 0.0};
    I rest{0.0, 0.0};
    I squares{0.0, 0.0};
    I first{0.0, 0.0};
    for (std::size_t c = 0; c < columns; ++c) {
        const I e = exp_nonpositive(sub(d[c], point(m)));
        if (c == 0) first = e;
        if (ws.tail[c])
            tail = posadd(tail, e);
        else
            rest = posadd(rest, e);
        squares = posadd(squares, posmul(e, e));
    }
    // The ratio tail / (tail + rest) rises with tail and falls with rest. So the upper bound pairs
    // tail.hi with rest.lo, and the lower bound pairs tail.lo with rest.hi. Example: tail [1, 1]
    // and rest [3, 3] give 0.25 for both.
    const double den_upper = clamp0(down(rest.lo + tail.hi));
    out.upper = den_upper == 0.0 ? 1.0 : clamp1(up(tail.hi / den_upper));
    const double den_lower = up(rest.hi + tail.lo);
    out.lower = den_lower == 0.0 ? 0.0 : clamp0(down(tail.lo / den_lower));
    const I total = posadd(tail, rest);
    out.observed_weight_upper = total.lo > 0.0 ? clamp1(up(first.hi / total.lo)) : 1.0;
    // ESS_lower divides total.lo squared by the largest possible sum of squares.
    out.ESS_lower = squares.hi > 0.0 ? clamp0(down((total.lo * total.lo) / squares.hi)) : 0.0;
}

void mark_excluded(RateBoxResult& out) {
    out.excluded = true;
    out.included = false;
    out.lower = 0.0;
    out.upper = 0.0;
}

// Some rate of the box is not a single value.
bool has_width(const std::vector<double>& lower, const std::vector<double>& upper) {
    for (std::size_t r = 0; r < lower.size(); ++r)
        if (lower[r] < upper[r]) return true;
    return false;
}

// Forest likelihoods: when every rate of the box mixes fast against the
// pendant branches, each pattern's likelihood is enclosed from the
// stationary distribution alone. Builds the forest bank for the p-value
// step when its grid is small enough; returns the accepted context.
std::optional<tarnwick::bounds::forest::Context> forest_likelihoods(
    NuisanceWorkspace& ws, const std::vector<I>& box, const std::vector<double>& rate_lower,
    const std::vector<double>& rate_upper, int correlation, std::vector<I>& L,
    RateBoxResult& out) {
    const PatternView unique{ws.unique_patterns.data(), ws.n_tip, ws.n_unique};
    if (!tarnwick::bounds::forest::eligible(unique) || !has_width(rate_lower, rate_upper)) return std::nullopt;
    try {
        tarnwick::bounds::forest::Context context(ws, box, unique);
        // Correlation mode 3 accepts a tip error up to 0.25; mode 1 accepts only 0.05.
        const double tip_limit = correlation == 3 ? 0.25 : 0.05;
        if (!(context.beta > 0.0) || !(context.tip_error <= tip_limit)) return std::nullopt;
        out.forest_beta = context.beta;
        out.forest_tip_error = context.tip_error;
        const tarnwick::bounds::forest::Summary& summary = tarnwick::bounds::forest::cached_summary(ws);
        // The forest bank is built only for small grids, and forest_probability does nothing
        // without it.
        if (summary.count <= 128 && static_cast<double>(ws.n_tip) * ws.n_unique <= 200000.0)
            tarnwick::bounds::forest::cached_bank(ws);
        const std::vector<I> forest = summary.likelihood(context);
        // meet intersects the two enclosures, so each L[p] can only narrow.
        for (std::size_t p = 0; p < L.size(); ++p) L[p] = tarnwick::bounds::taylor::meet(L[p], forest[p]);
        out.forest_used = true;
        return context;
    } catch (const Overflow&) {
        out.forest_fallback = true;
        return std::nullopt;
    }
}

// Forest p-value bound: the branch and bound over cells of the stationary
// distribution, on the bank built by forest_likelihoods.
void forest_probability(const NuisanceWorkspace& ws, const tarnwick::bounds::forest::Context* context,
                        double gamma, RateBoxResult& out, tarnwick::Interrupt& interrupt) {
    // Records the upper bound before this step, whether or not the step runs.
    out.P_upper_before_forest = out.upper;
    if (!context || out.excluded || !ws.forest_bank) return;
    try {
        const tarnwick::bounds::forest::Probability p = tarnwick::bounds::forest::probability(
            *std::static_pointer_cast<tarnwick::bounds::forest::Bank>(ws.forest_bank), *context, gamma,
            {out.lower, out.upper}, interrupt);
        out.forest_cells = p.cells;
        // A forest exclusion overrides every bound found so far.
        if (p.excluded) return mark_excluded(out);
        out.lower = p.bound.lo;
        out.upper = p.bound.hi;
    } catch (const Overflow&) {
        out.forest_fallback = true;
    }
}

// Mass bound: the bank's importance mass per pattern, with no rate
// information, caps the p-value; an empty cap excludes the box.
void mass_bound(NuisanceWorkspace& ws, double gamma, RateBoxResult& out) {
    out.P_upper_before_mass = out.upper;
    if (out.excluded) return;
    const tarnwick::bounds::mass::Bank* bank = nullptr;
    try {
        // Building the cached bank may throw Overflow. That is reported as mass_fallback, and the
        // bounds stay unchanged.
        bank = &tarnwick::bounds::mass::cached_bank(ws);
    } catch (const Overflow&) {
        out.mass_fallback = true;
        return;
    }
    if (!bank->applies(gamma)) return;
    out.mass_used = true;
    const I b = bank->upper(gamma, {out.lower, out.upper});
    // Bank::upper returns the empty {1, 0} when no rate can meet the observed column's constraint.
    if (b.hi < b.lo) return mark_excluded(out);
    out.lower = b.lo;
    out.upper = b.hi;
}

// The workspace's repeat plan of its unique patterns, built on first need.
const tarnwick::bounds::taylor::RepeatPlan& cached_plan(NuisanceWorkspace& ws, const PatternView& unique) {
    // A single plan, shared by the Taylor and transient steps, is built on first need and kept in
    // the workspace.
    if (!ws.repeat_plan) ws.repeat_plan = std::make_shared<tarnwick::bounds::taylor::RepeatPlan>(ws, unique);
    return *std::static_pointer_cast<tarnwick::bounds::taylor::RepeatPlan>(ws.repeat_plan);
}

// The transient refinement, for a box with a fast, wide pair of rates: the
// cells of the pair's (decay, split) box replace the p-value bounds, the
// pattern log-likelihoods L and the column ones w, and with them the
// confidence-region decision. `other_refinement` says whether the Taylor
// refinement already ran, which in the automatic mode makes this one moot.
void transient_step(NuisanceWorkspace& ws, const std::vector<double>& rate_lower,
                    const std::vector<double>& rate_upper, const std::vector<I>& box,
                    const RateBoxOptions& o, bool other_refinement, I threshold,
                    std::vector<I>& L, std::vector<I>& w, RateBoxResult& out,
                    tarnwick::Interrupt& interrupt) {
    out.P_upper_before_transient = out.upper;
    // Runs only for the unequal-rates model: in mode 4, or in mode 1 when neither the Taylor nor
    // the forest step was used. The box must also have width, and n_tip * n_unique must be at most
    // 8192.
    if (ws.equal_rates || !(o.correlation == 4 || (o.correlation == 1 && !other_refinement)))
        return;
    if (!has_width(rate_lower, rate_upper) || static_cast<double>(ws.n_tip) * ws.n_unique > 8192.0)
        return;
    try {
        const tarnwick::bounds::transient::Context context(ws, box.data());
        out.transient_delta = context.delta;
        out.transient_error = context.error;
        // A failed context, or an error above 0.5 in mode 4 or above 0.15 in mode 1, leaves the
        // bounds as they are.
        if (context.status < 0 || context.error > (o.correlation == 4 ? 0.5 : 0.15)) return;
        const PatternView unique{ws.unique_patterns.data(), ws.n_tip, ws.n_unique};
        const tarnwick::bounds::taylor::RepeatPlan& plan = cached_plan(ws, unique);
        const tarnwick::bounds::transient::Evaluation e = tarnwick::bounds::transient::evaluate(
            ws, unique, context, ws.pattern_of_column, ws.proposal_bounds, ws.tail, o.gamma,
            {out.lower, out.upper}, L, &plan, interrupt);
        out.transient_used = true;
        out.transient_cells = e.cells;
        // The plan's message counts for one pass, multiplied by the number of cells evaluated.
        out.transient_messages = static_cast<double>(plan.distinct_messages) * e.cells;
        out.transient_reuses =
            static_cast<double>(plan.visits_without_reuse - plan.distinct_messages) * e.cells;
        out.lower = e.bound.lo;
        out.upper = e.bound.hi;
        L = e.log_likelihood;
        // w is rebuilt from the new pattern log-likelihoods through pattern_of_column, so the
        // decision below uses them.
        for (std::size_t c = 0; c < w.size(); ++c)
            w[c] = L[static_cast<std::size_t>(ws.pattern_of_column[c])];
        if (o.return_log_likelihood) out.log_likelihood = w;
        // For gamma > 0 the inclusion decision is redone on the tighter w[0]; with gamma 0 it
        // keeps its earlier value.
        if (o.gamma > 0.0) {
            out.excluded = e.excluded || w[0].hi < threshold.lo;
            out.included = !out.excluded && threshold.hi <= w[0].lo;
            if (out.excluded) mark_excluded(out);
        }
    } catch (const Overflow&) {
        out.transient_fallback = true;
    }
}

}  // namespace

RateBoxResult rate_box_bound(NuisanceWorkspace& ws, const std::vector<double>& rate_lower,
                             const std::vector<double>& rate_upper, const RateBoxOptions& o,
                             tarnwick::Interrupt& interrupt) {
    // The steps run in a fixed order: early exit, pattern likelihoods, Taylor tightening, forest
    // likelihoods, base bound, rank separator, forest probability, transient refinement and mass
    // bound. Each step starts from the bounds the earlier ones left, and each refinement records
    // the upper bound it received in its P_upper_before_* field.
    validate(ws, rate_lower, rate_upper, o);
    RateBoxResult out;
    out.n_unique_patterns = ws.n_unique;

    std::vector<I> box;
    int index[9] = {};
    if (!ws.equal_rates) three_state_box(ws, rate_lower, rate_upper, box, index);
    Bank bank;
    // One transition enclosure per branch length, from the single equal rate or from the 3 x 3
    // rate box.
    bank.reserve(ws.lengths.size());
    for (double t : ws.lengths)
        bank.push_back(ws.equal_rates
                           ? er_transition(t, ws.n_states, rate_lower[0], rate_upper[0])
                           : ard_box_transition(t, box, o.boundary_power));

    // The observed column's log-likelihood must reach log(gamma) plus its proposal log-density. A
    // box whose upper end falls below the threshold's lower end is excluded.
    const I threshold = add(logpoint(o.gamma), ws.proposal_bounds[0]);
    // This cheap single-pattern check is skipped when log-likelihoods are to be returned, since
    // those need every pattern.
    if (o.gamma > 0.0 && !o.return_log_likelihood) {
        const PatternView observed{ws.observed.data(), ws.n_tip, 1};
        const I l = ws.likelihood(observed, bank, o.sharpen, interrupt)[0];
        if (l.hi < threshold.lo) {
            mark_excluded(out);
            out.early_exit = true;
            return out;
        }
    }

    const PatternView unique{ws.unique_patterns.data(), ws.n_tip, ws.n_unique};
    std::vector<I> L = ws.unique_likelihood(bank, o.sharpen, interrupt);

    std::vector<tarnwick::bounds::taylor::Likelihood> records;
    if (!ws.equal_rates && (o.correlation == 1 || o.correlation == 2)) {
        const Eligibility e = taylor_eligibility(ws, box);
        // The Taylor step runs only for a finite box in which some rate has width; mode 2 forces
        // it past the eligibility limits.
        if (e.finite && !e.degenerate && (e.eligible || o.correlation == 2)) {
            try {
                const auto transitions = tarnwick::bounds::taylor::transitions(ws, box.data(), index, bank);
                // The plan computes each distinct subtree message once and
                // gives the same records as pruning pattern by pattern.
                records = cached_plan(ws, unique).likelihood(ws, transitions, interrupt);
                std::vector<I> tightened = L;
                int count = 0;
                const I ln2 = log2_interval();
                for (std::size_t p = 0; p < records.size(); ++p) {
                    const I met = tarnwick::bounds::taylor::meet(tightened[p], records[p].log_likelihood);
                    if (met.lo > tightened[p].lo || met.hi < tightened[p].hi) ++count;
                    tightened[p] = met;
                    // A record's value is the likelihood scaled by 2^-scale, so it is narrowed to
                    // exp(met - scale * ln 2).
                    const I shift = tarnwick::bounds::taylor::times(
                        ln2, point(static_cast<double>(records[p].scale)));
                    records[p].value.range = tarnwick::bounds::taylor::meet(
                        records[p].value.range, tarnwick::bounds::taylor::positive_exp(sub(met, shift)));
                }
                // L changes only after every record is processed, so an Overflow leaves it
                // untightened.
                L = std::move(tightened);
                out.correlation_likelihood_tightened = count;
                out.correlation_used = true;
            } catch (const Overflow&) {
                records.clear();
                out.correlation_fallback = true;
                out.correlation_likelihood_tightened = 0;
            }
        }
    }

    std::optional<tarnwick::bounds::forest::Context> forest;
    // The forest step runs in mode 3, or in mode 1 when the Taylor step did not succeed.
    if (!ws.equal_rates && (o.correlation == 3 || (o.correlation == 1 && !out.correlation_used)))
        forest = forest_likelihoods(ws, box, rate_lower, rate_upper, o.correlation, L, out);

    std::vector<I> w(ws.pattern_of_column.size());
    for (std::size_t c = 0; c < w.size(); ++c) w[c] = L[static_cast<std::size_t>(ws.pattern_of_column[c])];
    if (o.return_log_likelihood) out.log_likelihood = w;

    // With gamma 0 every box is included. Otherwise a box is included only if the observed
    // log-likelihood is surely at or above the threshold.
    out.included = o.gamma == 0.0;
    if (o.gamma > 0.0) {
        out.included = threshold.hi <= w[0].lo;
        if (w[0].hi < threshold.lo) mark_excluded(out);
    }
    if (!out.excluded) base_bound(ws, w, out);

    out.P_upper_before_separator = out.upper;
    // The rank separator needs the Taylor records, so it runs only when that step succeeded.
    if (out.correlation_used && !out.excluded) {
        try {
            const I b = tarnwick::bounds::taylor::rank(records, ws.pattern_of_column, ws.proposal_bounds,
                                            ws.tail, o.gamma, {out.lower, out.upper});
            out.lower = b.lo;
            out.upper = b.hi;
        } catch (const Overflow&) {
            out.correlation_fallback = true;
        }
    }
    forest_probability(ws, forest ? &*forest : nullptr, o.gamma, out, interrupt);
    transient_step(ws, rate_lower, rate_upper, box, o, out.correlation_used || out.forest_used,
                   threshold, L, w, out, interrupt);
    if (!ws.equal_rates && (o.correlation == 1 || o.correlation == 4)) mass_bound(ws, o.gamma, out);
    // The floor is reported whenever the workspace holds a mass bank, even one built by an earlier
    // call.
    if (ws.mass_bank)
        out.mass_constant_floor =
            std::static_pointer_cast<tarnwick::bounds::mass::Bank>(ws.mass_bank)->constant_floor;
    return out;
}

}  // namespace tarnwick::bounds
