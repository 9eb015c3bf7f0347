// Count proposal: the urn's cumulative vector, the simulator and the
// log-probability bounds. Conventions in bounds/count.h.
#include "bounds/count.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnwick::bounds {

namespace {

void check_states(int k) {
    if (k < 2 || k > 8) fail("count proposal requires 2--8 states");
}

// The urn's weights and their cumulative vector, in plain double arithmetic;
// cum[0] = 0 and cum[s] is the probability of drawing a state <= s, never
// decreasing, cum[k] = 1. The simulator and the bounds read the same numbers.
struct Urn {
    int k;
    double w[8];
    double total;
    double cum[9];

    explicit Urn(int k_) : k(k_), total(k_) {
        std::fill(w, w + k, 1.0);
        refresh();
    }

    void refresh() {
        cum[0] = 0.0;
        double sigma = 0.0;
        for (int b = 1; b < k; ++b) {
            sigma += w[b - 1] / total;
            const double c = std::min(sigma, 1.0);
            cum[b] = (sigma > 0.0 && c > cum[b - 1]) ? c : cum[b - 1];
        }
        cum[k] = std::max(1.0, cum[k - 1]);
    }

    void take(int s) {
        w[s - 1] += 1.0;
        total += 1.0;
        refresh();
    }
};

}  // namespace

void count_simulate(int k, const int* mask, int n, tarnwick::Rng& rng,
                    tarnwick::Interrupt& interrupt, int* out) {
    check_states(k);
    for (int i = 0; i < n; ++i)
        if (mask[i] == INT_MIN) fail("invalid count proposal mask");
    Urn urn(k);
    for (int i = 0; i < n; ++i) {
        out[i] = INT_MIN;
        if (!mask[i]) continue;
        interrupt.every(static_cast<std::uint64_t>(i), 1023);
        const double u = rng.runif(0.0, 1.0);
        int s = 1;
        while (s < k && !(u < urn.cum[s])) ++s;
        out[i] = s;
        urn.take(s);
    }
}

std::vector<I> count_loglik(const PatternView& bank, int k, tarnwick::Interrupt& interrupt) {
    check_states(k);
    if (bank.ncol < 1) fail("empty count proposal bank");
    const int rows = bank.nrow;
    const int* first = bank.data;
    std::vector<I> out(static_cast<std::size_t>(bank.ncol));
    for (int j = 0; j < bank.ncol; ++j) {
        interrupt.every(static_cast<std::uint64_t>(j), 15);
        const int* column = bank.data + static_cast<std::size_t>(j) * rows;
        Urn urn(k);
        I sum{0.0, 0.0};
        for (int r = 0; r < rows; ++r) {
            const int s = column[r];
            if ((s == INT_MIN) != (first[r] == INT_MIN))
                fail("count proposal requires a fixed missing mask");
            if (s == INT_MIN) continue;
            if (s < 1 || s > k) fail("invalid count proposal state");
            // The simulator draws s with probability cum[s] - cum[s - 1]; the
            // urn's own fraction w_s / W differs from it by the rounding of
            // the cumulative vector, so the enclosure is the hull of both.
            const double p = urn.cum[s] - urn.cum[s - 1];
            const double q = urn.w[s - 1] / urn.total;
            const double lower = std::min(down0(p), down0(q));
            const double upper = std::max(clamp1(up(p)), clamp1(up(q)));
            sum.lo = down(sum.lo + (lower == 0.0 ? -kInf : logpoint(lower).lo));
            sum.hi = up(sum.hi + (upper == 0.0 ? -kInf : logpoint(upper).hi));
            urn.take(s);
        }
        out[j] = sum;
    }
    return out;
}

}  // namespace tarnwick::bounds
