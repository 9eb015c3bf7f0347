// The mass bank and its bisection bound. Conventions in bounds/mass.h.
#include "bounds/mass.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "bounds/taylor.h"

namespace tarnwick::bounds::mass {

namespace hb = tarnwick::bounds;
using tarnwick::bounds::taylor::plus;
using tarnwick::bounds::taylor::times;

// Because exp(s - p) falls as p rises, the lower end comes from p.hi and the upper end from p.lo.
// The upper exponent is capped at 0, so the mass never exceeds 1 even if s rounds slightly above
// p.lo. Example: s = -3 and p = [-2, -1] give [exp(-2), exp(-1)], rounded outward.
I column_mass(double s, I p) {
    // At most 0: the highest mass at the lowest density.
    return hb::exp_nonpositive({hb::down(s - p.hi), std::min(0.0, hb::up(s - p.lo))});
}

// Reads proposal_bounds[c] and tail[c] for each c below pattern_of_column.size(), so the three
// vectors must share that length and every pattern index must be below n_unique. Example: columns
// 0 and 1 of pattern 0 with tail flags 1 and 0 put one column mass into each of that pattern's
// sums.
PatternMasses pattern_masses(int n_unique, const std::vector<int>& pattern_of_column,
                             const std::vector<I>& proposal_bounds, const std::vector<int>& tail) {
    PatternMasses out;
    out.tail.assign(n_unique, I{0.0, 0.0});
    out.nontail.assign(n_unique, I{0.0, 0.0});
    double s = hb::kInf;
    // The smallest lower bound makes s - p.lo at most 0 for every column, which is what
    // column_mass expects.
    for (const I& p : proposal_bounds) s = std::min(s, p.lo);
    out.shift = s;
    for (std::size_t c = 0; c < pattern_of_column.size(); ++c) {
        const I w = column_mass(s, proposal_bounds[c]);
        I& into = tail[c] ? out.tail[pattern_of_column[c]] : out.nontail[pattern_of_column[c]];
        into = hb::exact_posadd(into, w);
    }
    return out;
}

Bank::Bank(const hb::Tree& tree, const hb::PatternView& patterns,
           const std::vector<int>& pattern_of_column, const std::vector<I>& proposal_bounds,
           const std::vector<int>& tail) {
    // Pattern 0 is the observed one. The bank is usable only when that pattern has a non-NA tip
    // and every pattern has NA at exactly the observed pattern's NA tips.
    const int n = patterns.nrow;
    const int* obs = patterns.data;
    bool observed_any = false;
    for (int t = 0; t < n; ++t) observed_any = observed_any || obs[t] != INT_MIN;
    valid = observed_any && patterns.ncol > 0;
    for (int u = 0; u < patterns.ncol && valid; ++u)
        for (int t = 0; t < n; ++t)
            if ((patterns.data[static_cast<std::size_t>(u) * n + t] == INT_MIN) != (obs[t] == INT_MIN))
                valid = false;

    // The state shared by every non-NA tip of pattern u, or -1.
    auto constant_state = [&](int u) {
        int state = -1;
        for (int t = 0; t < n; ++t) {
            const int s = patterns.data[static_cast<std::size_t>(u) * n + t];
            if (s == INT_MIN) continue;
            // States are 1-based, so s - 1 is the 0-based state. A second, different state ends
            // the scan with -1, and a pattern of NA only also yields -1.
            if (state >= 0 && s - 1 != state) return -1;
            state = s - 1;
        }
        return state;
    };
    if (patterns.ncol > 0) observed_constant_state = constant_state(0);
    for (int u = 0; u < patterns.ncol; ++u) {
        const int s = constant_state(u);
        // Only states 0..2 get a slot; if several patterns are constant in the same state, the
        // last one wins.
        if (s >= 0 && s < 3) constant_pattern[s] = u;
    }

    // (1/6)^(n_total - 1) by repeated squaring.
    I power{1.0, 1.0};
    I base = hb::divpos({1.0, 1.0}, {6.0, 6.0});
    // Example: n_total = 4 starts with e = 3, so power becomes 1/6 and base 1/36; then e = 1 makes
    // power 1/216. With n_total at most 1 the loop is skipped and the floor is 1.
    for (int e = tree.n_total - 1; e > 0; e >>= 1) {
        if (e & 1) power = hb::posmul(power, base);
        base = hb::posmul(base, base);
    }
    constant_floor = power.lo;

    PatternMasses masses = pattern_masses(patterns.ncol, pattern_of_column, proposal_bounds, tail);
    tail_mass = std::move(masses.tail);
    nontail_mass = std::move(masses.nontail);
    for (std::size_t u = 0; u < tail_mass.size(); ++u) {
        // tail / (tail + non-tail) is largest at the tail's upper end and
        // the non-tail's lower end.
        const double t = tail_mass[u].hi;
        // A pattern with no possible tail mass cannot raise the maximum. Example: tail.hi = 2 and
        // nontail.lo = 6 give 2/8 = 0.25; a zero denominator falls back to 1.
        if (t == 0.0) continue;
        const double d = hb::down(t + nontail_mass[u].lo);
        const double f = d > 0.0 ? std::min(1.0, hb::up(t / d)) : 1.0;
        max_tail_fraction = std::max(max_tail_fraction, f);
    }
    if (!proposal_bounds.empty()) observed_proposal = tarnwick::bounds::taylor::positive_exp(proposal_bounds[0]);
}

bool Bank::applies(double gamma) const {
    if (!valid) return false;
    // The floor is needed when gamma is not positive, or when some pattern's tail fraction may
    // reach 1 while the observed pattern may have no non-tail mass.
    const bool needs_constants =
        !(gamma > 0.0) || (max_tail_fraction >= 1.0 && !(nontail_mass[0].lo > 0.0));
    if (!needs_constants) return true;
    // In that case the floor must be positive, and all three constant patterns must exist with
    // surely positive non-tail mass.
    if (!(constant_floor > 0.0)) return false;
    for (int u : constant_pattern)
        if (u < 0 || !(nontail_mass[u].lo > 0.0)) return false;
    return true;
}

I Bank::upper(double gamma, I bounds) const {
    // Outside applies() the input comes back unchanged; this method never moves the lower end.
    if (!applies(gamma)) return bounds;
    const double u = gamma > 0.0 ? std::min(bounds.hi, max_tail_fraction) : bounds.hi;

    const I x = hb::posmul({gamma, gamma}, observed_proposal);
    // {1, 0} is an empty interval, which mass_bound turns into exclusion of the box.
    if (x.lo > 1.0) return {1.0, 0.0};
    double c = constant_floor;
    // When the observed pattern is itself constant, its own share x.lo is taken out of the floor,
    // clamped at 0.
    if (observed_constant_state >= 0) c = hb::down0(constant_floor - x.lo);
    I y = hb::posadd({x.lo, x.lo}, {c, c});
    if (y.lo > 1.0) return {1.0, 0.0};
    // If only the upper end passes 1, the floor is dropped and the constant-pattern term vanishes.
    if (y.hi > 1.0) {
        c = 0.0;
        y = {x.lo, x.lo};
    }
    const I z{hb::down0(1.0 - y.hi), hb::clamp1(hb::up(1.0 - y.lo))};

    // v_u(p) = tail (1 - p) - non-tail p, the sign of which decides whether
    // pattern u pushes the p-value above p.
    auto excess = [this](std::size_t k, double p) {
        if (p == 0.0) return tail_mass[k];
        const I one_minus{hb::down(1.0 - p), hb::up(1.0 - p)};
        return tarnwick::bounds::taylor::minus(times(tail_mass[k], one_minus), times(nontail_mass[k], {p, p}));
    };
    double lo = 0.0;
    double hi = u;
    // Each step halves [lo, hi], and hi moves down only when the excess enclosure E is nonpositive
    // at the midpoint. After 48 steps the width is u / 2^48; for u = 0.5 the first test is at p =
    // 0.25.
    for (int step = 0; step < 48; ++step) {
        const double p = 0.5 * lo + 0.5 * hi;
        double M = -hb::kInf;
        for (std::size_t k = 0; k < tail_mass.size(); ++k) M = std::max(M, excess(k, p).hi);
        double m3 = 0.0;
        bool first = true;
        for (int s = 0; s < 3; ++s) {
            const double e = constant_pattern[s] >= 0 ? excess(constant_pattern[s], p).hi : 0.0;
            // The first flag seeds m3 with state 0's value, so m3 is the real maximum of the three
            // values even when all are negative. An absent constant pattern counts as 0.
            m3 = first ? e : std::max(m3, e);
            first = false;
        }
        const I E = plus(plus(times(z, {M, M}), times({c, c}, {m3, m3})),
                         times({x.lo, x.lo}, excess(0, p)));
        if (E.hi <= 0.0)
            hi = p;
        else
            lo = p;
    }
    return {bounds.lo, hi};
}

const Bank& cached_bank(hb::NuisanceWorkspace& ws) {
    // The bank is built on the first call from the unique patterns (n_tip rows, n_unique columns).
    // If the constructor throws, the slot stays empty and the next call tries again.
    if (!ws.mass_bank)
        ws.mass_bank = std::make_shared<Bank>(
            ws, hb::PatternView{ws.unique_patterns.data(), ws.n_tip, ws.n_unique},
            ws.pattern_of_column, ws.proposal_bounds, ws.tail);
    // The slot is untyped, so this cast is only valid if the slot never holds anything but a Bank.
    return *std::static_pointer_cast<Bank>(ws.mass_bank);
}

}  // namespace tarnwick::bounds::mass
