// The mass bank: the bank's importance mass aggregated per unique pattern,
// without any rate information, and an upper bound on the p-value found by
// bisection on the bound itself.
//
// A column's proposal log-density is known only by its bounds; every mass
// here is an enclosure over all densities inside them, and the bisection
// reads the end that keeps the bound valid for each of them.
//
// Index convention as in bounds/nuisance.h: pattern matrices column-major
// (states 1..3, NA as INT_MIN), patterns and columns 0-based, pattern 0 the
// observed one.
#ifndef TARNWICK_BOUNDS_MASS_H
#define TARNWICK_BOUNDS_MASS_H

#include <array>
#include <vector>

#include "bounds/interval.h"
#include "bounds/nuisance.h"
#include "bounds/tree.h"

namespace tarnwick::bounds::mass {

using tarnwick::bounds::I;

// exp(s - p) over a column's proposal log-density p in its bounds, for s
// at most p's lower bound.
I column_mass(double s, I p);

// Per unique pattern, the sums over its bank columns of exp(s - proposal
// log-density), split by the tail flag, with s the smallest proposal lower
// bound over all columns (so every term is at most 1).
struct PatternMasses {
    std::vector<I> tail;
    std::vector<I> nontail;
    double shift = 0.0;  // s
};
PatternMasses pattern_masses(int n_unique, const std::vector<int>& pattern_of_column,
                             const std::vector<I>& proposal_bounds, const std::vector<int>& tail);

struct Bank {
    Bank(const tarnwick::bounds::Tree& tree, const tarnwick::bounds::PatternView& patterns,
         const std::vector<int>& pattern_of_column, const std::vector<I>& proposal_bounds,
         const std::vector<int>& tail);

    // Whether the bisection has a floor under the total mass to work with:
    // the constant patterns' for gamma = 0, or when no pattern keeps a
    // share of non-tail mass; else upper() returns its input.
    bool applies(double gamma) const;
    // Lowers the upper end of `bounds` for gamma >= 0; [1, 0] when no rate
    // can meet the observed column's constraint.
    I upper(double gamma, I bounds) const;

    bool valid = false;
    int observed_constant_state = -1;  // 0-based
    double constant_floor = 0.0;
    double max_tail_fraction = 0.0;
    I observed_proposal{0.0, 0.0};
    std::vector<I> tail_mass;
    std::vector<I> nontail_mass;
    std::array<int, 3> constant_pattern{{-1, -1, -1}};
};

// The workspace's mass bank, built on first need into the mass_bank slot
// and reused by later calls.
const Bank& cached_bank(tarnwick::bounds::NuisanceWorkspace& ws);

}  // namespace tarnwick::bounds::mass

#endif
