// Transient enclosures of the shared three-state generator, for rate boxes
// in which two of the six rates are fast and wide and the other four slow.
//
// The generator splits into a fast part, the two chosen edges, whose
// transition matrix has a closed form (a decay factor and a split ratio),
// and a slow part Q_slow = delta (S - I) with S stochastic. Over a branch
// of length t
//   exp(tQ) = e^-(delta t) [P_fast + delta t Y + (two or more slow jumps)],
// where Y, the slow generator averaged along the fast flow, is
//   D S + (M - D)(F S + S F) + (1 + D - 2M) F S F,
// F the fast chain's limit, D its decay over t and M the mean of D^s over
// s in [0, 1]. The fast pair is reparametrised by rho = exp(-(q1 + q2) t_min)
// over the shortest branch and pi = q1 / (q1 + q2), both in [0, 1]; the box
// of (rho, pi) is covered by at most eight cells, and on each cell the
// transitions and pattern likelihoods are Taylor models in (rho, pi) (the
// first two variables) and the four slow rates (the other four). The p-value
// bounds of the cells are combined into one enclosure.
//
// Index convention: 3 x 3 matrices are row-major (entry (from a, to b) at
// a * 3 + b); patterns, columns and cells are 0-based; pattern 0 and bank
// column 0 are the observed ones.
//
// Budget and scaling failures throw tarnwick::bounds::Overflow; a
// contradiction between two enclosures of one quantity, or a cover of which
// no cell holds a rate of the box, throws std::runtime_error.
#ifndef TARNWICK_BOUNDS_TRANSIENT_H
#define TARNWICK_BOUNDS_TRANSIENT_H

#include <vector>

#include "core/host.h"
#include "bounds/interval.h"
#include "bounds/taylor.h"
#include "bounds/tree.h"

namespace tarnwick::bounds::transient {

using tarnwick::bounds::I;
using tarnwick::bounds::taylor::Matrix;
using tarnwick::bounds::taylor::T;

// The fast pair of a rate box and the slow part left over.
struct Context {
    // q_box: nine rate intervals, row-major (diagonal ignored).
    Context(const tarnwick::bounds::Tree& tree, const I* q_box);

    int status = -1;  // fast pair 0..5 (0..2 the exits of a state, 3..5 the exchanges); -1 none
    int fast_edge_1 = 0;
    int fast_edge_2 = 0;
    double delta = tarnwick::bounds::kInf;  // slow uniformisation rate
    double error = 1.0;                  // upper bound of 1 - exp(-delta t_max)
    I rho{0.0, 0.0};                     // exp(-(q1 + q2) t_min) over the box
    I ratio{0.0, 0.0};                   // q1 / (q1 + q2) over the box
    Matrix slow = tarnwick::bounds::taylor::identity();  // I + Q_slow / delta

    bool exchange() const { return status >= 3; }
};

// One transition model matrix per distinct branch length, ascending, over
// the cell rho x ratio.
std::vector<Matrix> transitions(const tarnwick::bounds::Tree& tree, const Context& context,
                                I cell_rho, I cell_ratio);

struct Evaluation {
    I bound{1.0, 0.0};                // p-value bounds; empty until a cell is ranked
    std::vector<I> log_likelihood;    // per pattern, the hull over the cells
    int cells = 0;
    bool excluded = false;
};

// The p-value bounds and the pattern log-likelihoods over the box, from the
// cells of the (rho, ratio) cover; L holds the box's interval
// log-likelihoods per pattern, plan may be null.
Evaluation evaluate(const tarnwick::bounds::Tree& tree, const tarnwick::bounds::PatternView& patterns,
                    const Context& context, const std::vector<int>& pattern_of_column,
                    const std::vector<I>& proposal_bounds, const std::vector<int>& tail,
                    double gamma, I bounds, const std::vector<I>& L,
                    const tarnwick::bounds::taylor::RepeatPlan* plan, tarnwick::Interrupt& interrupt);

// (1 - a) / (-ln a), the mean of a^s over s in [0, 1], for a in [0, 1].
I logmean_point(double a);
// Its derivative in a.
I logmean_derivative(double a);
// The same function of a model with values in [0, 1]: the secant over the
// range plus the concavity gap.
T logmean(const T& x);
// x^(t / t_min) for a model with values in [0, 1]; "transient branch ratio"
// when the ratio is not finite.
T decay(const T& x, double t, double t_min);
// P(N >= 2) for N Poisson with mean in x >= 0.
I poisson_tail2(I x);
// Tightens z by a second model g of the same quantity: z's remainder by
// g's value less z's linear part, z's range by g's.
void meet(T& z, const T& g);

}  // namespace tarnwick::bounds::transient

#endif
