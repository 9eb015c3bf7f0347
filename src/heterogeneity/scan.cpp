/*
 * Builds, for each trait, a bitmask of the crown tips that observe it, and uses the mask's bytes
 * as a hash key so that traits with the same pattern share one group. crown_blocked and binary_01
 * are single linear passes over edge lengths and trait values.
 */
#include "heterogeneity/scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace tarnwick::heterogeneity {

TraitGroups group_traits(const double* data, std::size_t n_row, int n_traits, const std::vector<int>& rows,
                         int min_obs, int (*is_na)(double)) {
    const std::size_t n = rows.size();
    // One bit per crown tip, rounded up to whole words; 65 tips need 2 words.
    const std::size_t words = (n + 63) / 64;
    TraitGroups g;
    g.n_obs.assign(n_traits, 0);
    g.bad.assign(n_traits, 0);
    std::unordered_map<std::string, int> pattern_group;
    // The key is a fixed size, and it is overwritten in full for each trait, so no bytes from an
    // earlier pattern survive.
    std::string key(words * sizeof(std::uint64_t), '\0');
    std::vector<std::uint64_t> bits(words);
    for (int t = 0; t < n_traits; ++t) {
        const double* column = data + static_cast<std::size_t>(t) * n_row;
        std::fill(bits.begin(), bits.end(), 0);
        int observed = 0;
        bool bad = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = column[rows[i]];
            if (std::isnan(x)) {
                // A NaN other than R's NA marks the trait bad but still counts as unobserved.
                bad = bad || !is_na(x);
            } else {
                bad = bad || std::isinf(x);
                bits[i >> 6] |= std::uint64_t(1) << (i & 63);
                ++observed;
            }
        }
        g.n_obs[t] = observed;
        g.bad[t] = bad;
        // Traits that are rejected here still report their observation counts.
        if (observed < min_obs || bad) continue;
        if (words > 0) std::memcpy(&key[0], bits.data(), key.size());
        // A pattern seen before returns its existing group; a new pattern takes the next index,
        // and its positions are decoded from the bits in increasing order.
        auto found = pattern_group.emplace(key, static_cast<int>(g.traits.size()));
        if (found.second) {
            std::vector<int> positions;
            positions.reserve(observed);
            for (std::size_t i = 0; i < n; ++i) {
                if (bits[i >> 6] >> (i & 63) & 1) positions.push_back(static_cast<int>(i));
            }
            g.positions.push_back(std::move(positions));
            g.traits.emplace_back();
        }
        g.traits[found.first->second].push_back(t);
    }
    return g;
}

bool crown_blocked(const int* child, const double* length, std::size_t n_edge, long long n_tip,
                   bool tip_edges_only) {
    for (std::size_t r = 0; r < n_edge; ++r) {
        // Crown numbers 1..n_tip are tips, so `child[r] <= n_tip` selects the tip edges.
        if (length[r] == 0.0 && (!tip_edges_only || child[r] <= n_tip)) return true;
    }
    return false;
}

bool binary_01(const double* x, std::size_t n) {
    return std::all_of(x, x + n, [](double v) { return v == 0.0 || v == 1.0; });
}

}  // namespace tarnwick::heterogeneity
