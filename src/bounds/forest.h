// The forest refinement of the rate-box bound for three states. When every
// rate of the box mixes fast against the pendant branches, each tip's state
// is nearly independent of the rest of the tree and close to the stationary
// distribution pi of Q. Each pattern's log-likelihood is then enclosed from
// pi alone, and the p-value is bounded by a branch and bound over triangles
// ("cells") of the simplex of pi: the bank's masses, gathered per state-count
// composition, become Bernstein polynomials in pi, and a multiplier
// certificate on their coefficients decides each bisection step.
//
// Rate boxes are row-major 3 x 3 interval vectors (diagonal ignored). Index
// convention as in bounds/nuisance.h; pattern 0 and bank column 0 are the
// observed ones. Proposal log-densities are known only by their bounds: the
// masses are enclosures over every density inside them and each step reads
// the end that keeps the bound valid.
#ifndef TARNWICK_BOUNDS_FOREST_H
#define TARNWICK_BOUNDS_FOREST_H

#include <array>
#include <vector>

#include "core/host.h"
#include "bounds/interval.h"
#include "bounds/nuisance.h"
#include "bounds/tree.h"

namespace tarnwick::bounds::forest {

using tarnwick::bounds::I;
using tarnwick::bounds::PatternView;

// The observed column has more than one non-NA tip, rows x columns is at
// most 2000000 and every column has the observed column's missing tips.
bool eligible(const PatternView& patterns);

// The stationary distribution of every generator in the box.
std::array<I, 3> stationary(const std::vector<I>& q);

struct Context {
    Context(const tarnwick::bounds::Tree& tree, const std::vector<I>& q, const PatternView& patterns);

    double beta = 0.0;       // coupling rate; <= 0: no mixing guarantee
    double tip_error = 1.0;  // largest upper end of tip_decay
    std::vector<I> tip_decay;  // per tip, exp(-beta t) of its pendant branch (NA tips: [1, 1])
    std::array<I, 3> pi{{{0.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}}};
};

struct Summary {
    explicit Summary(const PatternView& patterns);

    // One log-likelihood enclosure per unique pattern.
    std::vector<I> likelihood(const Context& context) const;

    std::vector<int> patterns;  // n_tip x rows, column-major
    int n_tip = 0;
    int rows = 0;
    int count = 0;  // m: non-NA tips of the observed pattern
    std::vector<std::array<int, 3>> counts;
    std::vector<I> log_max;  // sum_s c_s ln(c_s / m)
};

// Compositions (c0, c1, c2) of m, c0 major.
struct Grid {
    explicit Grid(int m);

    int index(int c0, int c1) const { return (m + 1) * c0 - c0 * (c0 - 1) / 2 + c1; }
    // One step of the chain that moves a uniformly chosen tip to a
    // uniformly chosen state, on coefficient vectors.
    std::vector<I> jump(const std::vector<I>& v) const;
    // Upper bound of the tip-mixing semigroup over a tip error eps,
    // uniformised and truncated at a tail of 1e-18.
    std::vector<I> upper(const std::vector<I>& v, double eps) const;

    int m = 0;
    int size = 0;
    std::vector<std::array<int, 3>> composition;
    std::vector<I> inverse;  // c0! c1! c2! / m!
    std::vector<std::array<int, 6>> neighbour;  // -1 when the move has no tip
    std::vector<std::array<I, 6>> factor;       // c_s / (3 m)
};

struct Bank {
    Bank(const Summary& summary, const std::vector<int>& pattern_of_column,
         const std::vector<I>& proposal_bounds, const std::vector<int>& tail);

    // Upper tail, lower tail, upper non-tail, lower non-tail, observed.
    std::array<std::vector<I>, 5> polynomials(const Context& context, double gamma) const;

    Summary summary;
    Grid grid;
    std::vector<I> tail_mass;  // per unique pattern
    std::vector<I> nontail_mass;
    std::vector<I> composition_tail;  // per composition, times the inverse coefficient
    std::vector<I> composition_nontail;
    std::vector<I> composition_observed;
    I scale{1.0, 1.0};  // exp(s)
};

struct Cell {
    std::array<std::array<double, 3>, 3> vertex;
    std::array<std::vector<I>, 5> poly;
    I bound{1.0, 0.0};
    bool excluded = false;
};

struct Probability {
    I bound;
    bool excluded = false;
    int cells = 0;
};

bool certificate(const std::vector<I>& v, const std::vector<I>& w);
std::array<Cell, 2> split(const Cell& cell, const Grid& grid);
void evaluate(Cell& cell, const Context& context, I bounds);
Probability probability(const Bank& bank, const Context& context, double gamma, I bounds,
                        tarnwick::Interrupt& interrupt);

// The workspace's summary and forest bank (its unique patterns, columns,
// proposal bounds and tail flags), built on first need into the
// forest_summary and forest_bank slots and reused by later calls. Whether
// the grid is small enough to build is the caller's decision.
const Summary& cached_summary(tarnwick::bounds::NuisanceWorkspace& ws);
const Bank& cached_bank(tarnwick::bounds::NuisanceWorkspace& ws);

}  // namespace tarnwick::bounds::forest

#endif
