// Enclosures of P(t) = exp(t Q) over a box of all-rates-different
// generators, whose off-diagonal rates vary independently and may be
// unbounded above.
//   - Finite boxes, any number of states: uniformisation with scaling and
//     squaring (ard_transition).
//   - Three states with infinite upper rates: the backward-Euler resolvent
//     (I - h Q)^-1, h = t / 2^power, enclosed exactly over the box's corners
//     by the matrix-forest theorem (resolvent3), squared power times, widened
//     by the fixed allowance 32 / 2^power, and tightened by occupation-time
//     bounds of two-state comparison chains (occupation_tighten3).
//
// Rate boxes and transition enclosures are row-major n x n interval
// vectors (entry from a to b at a n + b, 0-based); diagonal rates are
// ignored.
#ifndef TARNWICK_BOUNDS_ARD_H
#define TARNWICK_BOUNDS_ARD_H

#include <array>
#include <vector>

#include "bounds/interval.h"

namespace tarnwick::bounds {

// A rooted spanning forest of the complete directed graph on three states:
// bit k of `mask` is edge k of (0->1), (0->2), (1->0), (1->2), (2->0),
// (2->1); root[s] is the end of state s's chain.
struct Forest3 {
    int mask;
    std::array<int, 3> root;
};

// The 16 forests, in increasing mask order; built once.
const std::vector<Forest3>& forests3();

std::vector<I> ard_transition(double t, int n, const std::vector<I>& rates);
std::vector<I> resolvent3(double t, const std::vector<I>& rates, int power);
void occupation_tighten3(std::vector<I>& P, double t, const std::vector<I>& rates);
std::vector<I> ard_box_transition(double t, const std::vector<I>& rates, int power);

}  // namespace tarnwick::bounds

#endif
