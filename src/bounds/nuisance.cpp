// Nuisance workspace preparation, mixture log-density bounds and the
// confidence allowance. Conventions in bounds/nuisance.h.
#include "bounds/nuisance.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>

namespace tarnwick::bounds {

namespace {

// Equal columns always hash equal. Unequal columns may collide, and the constructor settles that
// by comparing entries.
std::uint64_t column_hash(const int* column, int n) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (int i = 0; i < n; ++i) {
        h ^= static_cast<std::uint32_t>(column[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Bit s - 1 set for every state s in the column (NA ignored).
unsigned state_set(const int* column, int n) {
    // Example: the column {1, 3, NA} gives the bit set 0b101.
    unsigned set = 0;
    for (int i = 0; i < n; ++i)
        if (column[i] != INT_MIN) set |= 1u << (column[i] - 1);
    return set;
}

// Each pass clears the lowest set bit, so 0b101 takes two passes.
int count_bits(unsigned x) {
    int c = 0;
    for (; x; x &= x - 1) ++c;
    return c;
}

}  // namespace

NuisanceWorkspace::NuisanceWorkspace(const TreeFields& fields, const NuisanceInput& in)
    : Tree(fields, in.rate_index.nrow), equal_rates(in.equal_rates) {
    const int k = n_states;
    check_patterns(in.bank);
    const int B = in.bank.ncol;
    // B < 1 is tested before in.tail[0] is read. Column 0 is the observed pattern and must carry a
    // true tail flag.
    if (in.rate_index.ncol != k || in.proposal_rows != B || in.proposal_cols != 2 ||
        in.tail_length != B || B < 1 || in.tail[0] == INT_MIN || !in.tail[0])
        fail("invalid nuisance bank dimensions");
    if (!equal_rates && k != 3) fail("nuisance ARD currently requires three states");

    // Distinct columns in order of first occurrence.
    std::unordered_multimap<std::uint64_t, int> seen;
    pattern_of_column.resize(B);
    for (int c = 0; c < B; ++c) {
        const int* column = in.bank.data + static_cast<std::size_t>(c) * n_tip;
        const std::uint64_t h = column_hash(column, n_tip);
        int found = -1;
        for (auto [it, end] = seen.equal_range(h); it != end && found < 0; ++it) {
            const int* kept = unique_patterns.data() + static_cast<std::size_t>(it->second) * n_tip;
            if (std::equal(column, column + n_tip, kept)) found = it->second;
        }
        if (found < 0) {
            // Column 0 is always met first, so pattern 0 is the observed pattern.
            found = n_unique++;
            unique_patterns.insert(unique_patterns.end(), column, column + n_tip);
            seen.emplace(h, found);
        }
        pattern_of_column[c] = found;
    }
    observed.assign(in.bank.data, in.bank.data + n_tip);

    rate_index.assign(in.rate_index.data, in.rate_index.data + static_cast<std::size_t>(k) * k);
    const int top = equal_rates ? 1 : 6;
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) {
            // This is entry (i, j) of a column-major k x k matrix. The diagonal must be 0, and
            // every other entry must be a rate number in 1..top.
            const int x = rate_index[i + static_cast<std::size_t>(j) * k];
            if (i == j ? x != 0 : (x < 1 || x > top)) fail("invalid nuisance rate index");
        }

    proposal_bounds.resize(B);
    tail.resize(B);
    for (int c = 0; c < B; ++c) {
        const double lo = in.proposal[c];
        // The B x 2 proposal matrix is column-major, with the lower bounds first and then the
        // upper bounds; non-finite values are rejected.
        const double hi = in.proposal[B + c];
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi || in.tail[c] == INT_MIN)
            fail("invalid nuisance proposal bounds/tail");
        proposal_bounds[c] = {lo, hi};
        tail[c] = in.tail[c] ? 1 : 0;
        upper_tail_count += tail[c];
        // Counts the non-tail bank columns that repeat the observed pattern.
        if (!tail[c] && pattern_of_column[c] == 0) ++observed_duplicate_non_tail_count;
    }

    std::vector<unsigned> sets(n_unique);
    for (int u = 0; u < n_unique; ++u)
        sets[u] = state_set(unique_patterns.data() + static_cast<std::size_t>(u) * n_tip, n_tip);
    observed_state_count = count_bits(sets[0]);
    if (!equal_rates) {
        for (int s = 1; s <= 3; ++s) {
            const unsigned bit = 1u << (s - 1);
            // State s is recorded only if the observed pattern lacks s or shows s alone, and every
            // non-tail column's pattern contains s along with another state. Example: observed {1,
            // 2} with non-tail patterns all {1, 2, 3} records 3 but not 1 or 2.
            bool keep_out = (sets[0] & bit) && count_bits(sets[0]) >= 2;
            for (int c = 0; c < B && !keep_out; ++c) {
                if (tail[c]) continue;
                const unsigned set = sets[pattern_of_column[c]];
                keep_out = !(set & bit) || set == bit;
            }
            if (!keep_out) support_isolated_states.push_back(s);
        }
    }
}

std::vector<I> NuisanceWorkspace::unique_likelihood(const Bank& transitions, bool sharpen,
                                                    tarnwick::Interrupt& interrupt) {
    const PatternView unique{unique_patterns.data(), n_tip, n_unique};
    // The plan's pass keeps k partials and an exponent per entry; a bank
    // whose subtrees are mostly distinct would need more than this budget,
    // and is pruned column by column in constant memory instead.
    constexpr std::size_t kPlanBytes = std::size_t{128} << 20;
    // The plan is built once and kept even when incomplete, so later calls go straight to
    // per-column pruning without rebuilding it.
    if (!pruning_plan) {
        // The bytes per plan entry are the entry itself, k interval partials and an exponent; the
        // budget divided by this caps the entry count.
        const std::size_t per_entry = sizeof(SubtreePlan::Entry) +
                                      static_cast<std::size_t>(n_states) * sizeof(I) +
                                      sizeof(std::int64_t);
        pruning_plan = std::make_shared<SubtreePlan>(*this, unique, kPlanBytes / per_entry);
    }
    if (!pruning_plan->complete) return likelihood(unique, transitions, sharpen, interrupt);
    return likelihood(*pruning_plan, transitions, sharpen, interrupt);
}

// For each row i this bounds the log of the mean of exp over the components. Shifting by d, the
// largest upper bound, keeps each term in [0, 1]. Example: two components both [0, 0] give d = 0
// and S = 2 / 2 = 1, so [0, 0] up to outward rounding.
std::vector<I> nuisance_mixture(const std::vector<MixtureComponent>& components) {
    if (components.empty()) fail("empty nuisance proposal mixture");
    const MixtureComponent& first = components[0];
    if (first.cols != 2) fail("invalid mixture component bounds");
    const int n = first.rows;
    for (std::size_t m = 1; m < components.size(); ++m)
        if (components[m].cols != 2 || components[m].rows != n) fail("inconsistent mixture bounds");
    const double M = static_cast<double>(components.size());
    std::vector<I> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double d = -kInf;
        double best_lower = -kInf;
        for (const MixtureComponent& c : components) {
            const double lo = c.bounds[i];
            const double hi = c.bounds[n + i];
            // NaN is rejected, but infinite ends are accepted and handled below.
            if (std::isnan(lo) || std::isnan(hi) || lo > hi) fail("invalid mixture bounds");
            d = std::max(d, hi);
            best_lower = std::max(best_lower, lo);
        }
        // Every component's upper bound is -inf, so the mixture density is 0.
        if (d == -kInf) {
            out[i] = {-kInf, -kInf};
            continue;
        }
        // An unbounded component makes the upper end unbounded. If no component has a finite lower
        // bound, the lower end stays at -inf.
        if (d == kInf) {
            // The mean is at least its largest term over M.
            const double lower =
                best_lower == -kInf ? -kInf : down(best_lower - logpoint(M).hi);
            out[i] = {lower, kInf};
            continue;
        }
        I S{0.0, 0.0};
        for (const MixtureComponent& c : components) {
            const I shifted{down(c.bounds[i] - d), up(c.bounds[n + i] - d)};
            S = posadd(S, exp_nonpositive(shifted));
        }
        S = divpos(S, point(M));
        // A zero end of the sum maps to -inf instead of taking log 0.
        const double lower = S.lo == 0.0 ? -kInf : down(d + logpoint(S.lo).lo);
        const double upper = S.hi == 0.0 ? -kInf : up(logpoint(S.hi).hi + d);
        out[i] = {lower, upper};
    }
    return out;
}

std::array<double, 2> nuisance_add_gamma(double lower, double upper, double gamma) {
    // Requires 0 <= lower <= upper <= 1 and gamma in [0, 1). NaN fails every comparison, so it is
    // rejected.
    if (!std::isfinite(lower) || !std::isfinite(upper) || !(lower >= 0.0) || !(lower <= upper) ||
        !(upper <= 1.0) || !std::isfinite(gamma) || !(gamma >= 0.0) || !(gamma < 1.0))
        fail("invalid nuisance bound addition");
    // Example: [0.2, 0.95] with gamma 0.1 gives about [0.3, 1], with the upper end clamped to 1.
    return {clamp1(down0(lower + gamma)), clamp1(up(upper + gamma))};
}

}  // namespace tarnwick::bounds
