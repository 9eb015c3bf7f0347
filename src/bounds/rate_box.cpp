// The rate-box bound. Conventions in bounds/rate_box.h.
#include "bounds/rate_box.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "bounds/ard.h"
#include "bounds/overflow.h"
#include "bounds/taylor.h"

namespace hetero_bounds {

namespace {

[[noreturn]] void fail_with(const char* message) { throw std::runtime_error(message); }

void validate(const NuisanceWorkspace& ws, const std::vector<double>& lower,
              const std::vector<double>& upper, const RateBoxOptions& o) {
    const std::size_t rates = ws.equal_rates ? 1 : 6;
    if (lower.size() != rates || upper.size() != rates || !std::isfinite(o.gamma) ||
        o.gamma < 0.0 || o.gamma >= 1.0)
        fail_with("invalid nuisance parameter box/gamma");
    if (o.boundary_power < 8 || o.boundary_power > 30) fail_with("boundary_power must be in 8..30");
    if (o.correlation < 0 || o.correlation > 4) fail_with("correlation must be in 0..4");
    for (std::size_t r = 0; r < rates; ++r) {
        const bool lower_ok = std::isfinite(lower[r]) || (ws.equal_rates && lower[r] == kInf);
        if (!lower_ok || !(lower[r] >= 0.0) || std::isnan(upper[r]) || !(upper[r] >= lower[r]))
            fail_with("invalid nuisance rate bounds");
    }
    // The forest, transient and mass refinements are not part of this
    // library yet: a mode that asks for them alone must not pass for done.
    if (!ws.equal_rates && (o.correlation == 3 || o.correlation == 4))
        fail_with("correlation modes 3 and 4 (forest and transient refinements) are not available");
}

// Row-major 3 x 3 rate box and rate numbers from the column-major rate index.
void three_state_box(const NuisanceWorkspace& ws, const std::vector<double>& lower,
                     const std::vector<double>& upper, std::vector<I>& box, int* index) {
    box.assign(9, I{0.0, 0.0});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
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
        d[c] = sub(w[c], ws.proposal_bounds[c]);
        m = std::max(m, d[c].hi);
    }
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
    const double den_upper = clamp0(down(rest.lo + tail.hi));
    out.upper = den_upper == 0.0 ? 1.0 : clamp1(up(tail.hi / den_upper));
    const double den_lower = up(rest.hi + tail.lo);
    out.lower = den_lower == 0.0 ? 0.0 : clamp0(down(tail.lo / den_lower));
    const I total = posadd(tail, rest);
    out.observed_weight_upper = total.lo > 0.0 ? clamp1(up(first.hi / total.lo)) : 1.0;
    out.ESS_lower = squares.hi > 0.0 ? clamp0(down((total.lo * total.lo) / squares.hi)) : 0.0;
}

void mark_excluded(RateBoxResult& out) {
    out.excluded = true;
    out.included = false;
    out.lower = 0.0;
    out.upper = 0.0;
}

}  // namespace

RateBoxResult rate_box_bound(NuisanceWorkspace& ws, const std::vector<double>& rate_lower,
                             const std::vector<double>& rate_upper, const RateBoxOptions& o,
                             tarnwick::Interrupt& interrupt) {
    validate(ws, rate_lower, rate_upper, o);
    RateBoxResult out;
    out.n_unique_patterns = ws.n_unique;

    std::vector<I> box;
    int index[9] = {};
    if (!ws.equal_rates) three_state_box(ws, rate_lower, rate_upper, box, index);
    Bank bank;
    bank.reserve(ws.lengths.size());
    for (double t : ws.lengths)
        bank.push_back(ws.equal_rates
                           ? er_transition(t, ws.n_states, rate_lower[0], rate_upper[0])
                           : ard_box_transition(t, box, o.boundary_power));

    const I threshold = add(logpoint(o.gamma), ws.proposal_bounds[0]);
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

    std::vector<hetero_taylor::Likelihood> records;
    if (!ws.equal_rates && (o.correlation == 1 || o.correlation == 2)) {
        const Eligibility e = taylor_eligibility(ws, box);
        if (e.finite && !e.degenerate && (e.eligible || o.correlation == 2)) {
            try {
                const auto transitions = hetero_taylor::transitions(ws, box.data(), index, bank);
                // The plan computes each distinct subtree message once and
                // gives the same records as pruning pattern by pattern.
                if (!ws.repeat_plan)
                    ws.repeat_plan = std::make_shared<hetero_taylor::RepeatPlan>(ws, unique);
                records = std::static_pointer_cast<hetero_taylor::RepeatPlan>(ws.repeat_plan)
                              ->likelihood(ws, transitions, interrupt);
                std::vector<I> tightened = L;
                int count = 0;
                const I ln2 = log2_interval();
                for (std::size_t p = 0; p < records.size(); ++p) {
                    const I met = hetero_taylor::meet(tightened[p], records[p].log_likelihood);
                    if (met.lo > tightened[p].lo || met.hi < tightened[p].hi) ++count;
                    tightened[p] = met;
                    const I shift = hetero_taylor::times(
                        ln2, point(static_cast<double>(records[p].scale)));
                    records[p].value.range = hetero_taylor::meet(
                        records[p].value.range, hetero_taylor::positive_exp(sub(met, shift)));
                }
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

    std::vector<I> w(ws.pattern_of_column.size());
    for (std::size_t c = 0; c < w.size(); ++c) w[c] = L[static_cast<std::size_t>(ws.pattern_of_column[c])];
    if (o.return_log_likelihood) out.log_likelihood = w;

    out.included = o.gamma == 0.0;
    if (o.gamma > 0.0) {
        out.included = threshold.hi <= w[0].lo;
        if (w[0].hi < threshold.lo) mark_excluded(out);
    }
    if (!out.excluded) base_bound(ws, w, out);

    out.P_upper_before_separator = out.upper;
    if (out.correlation_used && !out.excluded) {
        try {
            const I b = hetero_taylor::rank(records, ws.pattern_of_column, ws.proposal_bounds,
                                            ws.tail, o.gamma, {out.lower, out.upper});
            out.lower = b.lo;
            out.upper = b.hi;
        } catch (const Overflow&) {
            out.correlation_fallback = true;
        }
    }
    return out;
}

}  // namespace hetero_bounds
