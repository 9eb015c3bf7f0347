// Global minimum of a function of one variable on [lower, upper] from a
// local search and a grid. Brent's search finds one local minimum; when the
// function has several, the one it reaches depends on its first golden-
// section points. The grid (both ends included) shows whether another basin
// holds a lower value; each such basin is searched again on the bracket of
// its grid minimum with the same search, and the lowest point seen, grid
// points included, is the result. The basins are also counted, so that a
// caller can say when the function had more than one.
//
// Infinite values mark points where the function is undefined, as in
// core/brent.h.
#ifndef TARNWICK_CORE_GLOBAL_MIN_H
#define TARNWICK_CORE_GLOBAL_MIN_H

#include <functional>
#include <vector>

#include "core/brent.h"

namespace tarnwick {

struct GlobalMinimum {
    BrentResult best;  // the lowest point seen
    int basins = 1;    // local minima over the grid and the searched points
    bool moved = false;  // best is not the first search's point
};

// Smallest rise (in units of the function) that separates two basins.
constexpr double kBasinRise = 1e-6;

// `intervals` + 1 equally spaced points from lower to upper, both included.
std::vector<double> even_grid(double lower, double upper, int intervals);

// Settles `first` (a search on the whole interval) against the grid:
// grid_x ascending with both ends, grid_f = f there. Every local minimum of
// the grid lower than the best point so far is searched on its bracket
// (tolerance `tol`) unless the bracket holds first.x, whose search already
// descended there; the result is never above first nor above any grid
// value. When first is the lowest point, it is returned unchanged.
GlobalMinimum settle_minimum(const std::vector<double>& grid_x, const std::vector<double>& grid_f,
                             BrentResult first, double tol,
                             const std::function<double(double)>& f);

// Number of basins of the points (x ascending, f at them): local minima
// separated by a rise of more than `rise` on both sides of the maximum
// between them. At least 1 when there is a point.
int count_basins(const std::vector<double>& x, const std::vector<double>& f, double rise);

// Brent's search on [lower, upper], the even grid of `intervals` steps and
// settle_minimum in one call.
GlobalMinimum global_minimum(double lower, double upper, double tol, int intervals,
                             const std::function<double(double)>& f);

}  // namespace tarnwick

#endif
