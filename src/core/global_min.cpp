// Global minimum from a search and a grid (see global_min.h).
#include "core/global_min.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarnwick {

// The result holds intervals + 1 points. For example, 0 to 1 in 4 intervals gives 0, 0.25, 0.5,
// 0.75, 1. The last point is set to upper exactly, so it does not carry the rounding of the
// formula.
std::vector<double> even_grid(double lower, double upper, int intervals) {
    std::vector<double> x(intervals + 1);
    for (int i = 0; i <= intervals; ++i) x[i] = lower + i * (upper - lower) / intervals;
    x[intervals] = upper;
    return x;
}

int count_basins(const std::vector<double>& x, const std::vector<double>& f, double rise) {
    if (x.empty()) return 0;
    // The points are sorted by x through an index order, because settle_minimum appends search
    // points after the grid. The stable sort keeps equal x in input order.
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    // Hysteresis: a basin counts once the values rise more than `rise` above
    // its lowest point, and the next one begins once they fall more than
    // `rise` below the crest; the last basin counts at the end.
    int basins = 0;
    bool descending = true;
    // The walk starts descending from the first point. For example, with f = 3, 1, 2, 0, 5 and
    // rise 0.5: low falls to 1; 2 exceeds 1.5, so basin 1 counts and the walk ascends; 0 falls
    // below 2 - 0.5, so it descends again; 5 counts basin 2, and the walk ends ascending, giving
    // 2.
    double low = f[order[0]], high = low;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const double v = f[order[i]];
        if (descending) {
            if (v < low) {
                low = v;
            } else if (v > low + rise) {
                ++basins;
                descending = false;
                high = v;
            }
        } else if (v > high) {
            high = v;
        } else if (v < high - rise) {
            descending = true;
            low = v;
        }
    }
    // A walk that ends still descending has reached a final low that has not yet been counted.
    return descending ? basins + 1 : basins;
}

GlobalMinimum settle_minimum(const std::vector<double>& grid_x, const std::vector<double>& grid_f,
                             BrentResult first, double tol,
                             const std::function<double(double)>& f) {
    GlobalMinimum out;
    out.best = first;
    const std::size_t m = grid_x.size();
    // seen_x and seen_f collect the grid plus every search result, but only for the basin count.
    std::vector<double> seen_x(grid_x), seen_f(grid_f);
    seen_x.push_back(first.x);
    seen_f.push_back(first.fx);

    // Local minima of the grid below the first point, lowest first.
    std::vector<std::size_t> low;
    // A grid local minimum is not above either neighbour (ties allowed), and an end point compares
    // with its one neighbour only. Only values strictly below first.fx qualify, and a NaN value
    // never does.
    for (std::size_t i = 0; i < m; ++i) {
        const bool left = i == 0 || grid_f[i] <= grid_f[i - 1];
        const bool right = i + 1 == m || grid_f[i] <= grid_f[i + 1];
        if (left && right && grid_f[i] < first.fx) low.push_back(i);
    }
    std::stable_sort(low.begin(), low.end(), [&](std::size_t a, std::size_t b) { return grid_f[a] < grid_f[b]; });
    // The list is sorted by value. After the lowest entry is accepted, best is at most its grid
    // value, which no later entry is below. So at most one candidate is ever taken, the lowest
    // grid minimum.
    for (std::size_t i : low) {
        if (!(grid_f[i] < out.best.fx)) continue;
        BrentResult candidate{grid_x[i], grid_f[i]};
        // The bracket spans the neighbouring grid points, clipped at the ends. For example, i = 0
        // gives [x0, x1].
        const double lo = grid_x[i == 0 ? 0 : i - 1], hi = grid_x[i + 1 == m ? i : i + 1];
        // The test hi > lo skips a one-point grid.
        if (!(first.x >= lo && first.x <= hi) && hi > lo) {
            const BrentResult local = brent_search(lo, hi, tol, f);
            seen_x.push_back(local.x);
            seen_f.push_back(local.fx);
            if (local.fx < candidate.fx) candidate = local;
        }
        // moved is set even when the candidate is the grid point itself.
        out.best = candidate;
        out.moved = true;
    }
    out.basins = count_basins(seen_x, seen_f, kBasinRise);
    return out;
}

// f is called for the whole-interval search and then at each of the intervals + 1 grid points,
// before any bracket search.
GlobalMinimum global_minimum(double lower, double upper, double tol, int intervals,
                             const std::function<double(double)>& f) {
    const BrentResult first = brent_search(lower, upper, tol, f);
    const std::vector<double> x = even_grid(lower, upper, intervals);
    std::vector<double> values(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) values[i] = f(x[i]);
    return settle_minimum(x, values, first, tol, f);
}

}  // namespace tarnwick
