// First-order Taylor models of the shared three-state generator.
//
// In the three-state model every branch uses the same rate matrix Q, whose
// six rates range over a box. Interval pruning treats each branch's
// transition matrix as an independent interval matrix and so loses the
// correlation between branches and between patterns. Here every quantity is
// a model c + sum_k g_k u_k + r in the box's rate variables, each rate
// mapped to u_k in [-1, 1] (rates that share a rate index share a variable),
// with an interval remainder r and a range enclosure. The coefficients are
// intervals: at every u some choice of c, g and r inside them gives the
// value. Transition matrices, pruning messages, pattern likelihoods and the
// importance-weight sums of the p-value are carried as models, and the
// p-value bounds come from bisections certified on the models.
//
// Index convention: 3 x 3 matrices are row-major (entry (from a, to b) at
// a * 3 + b); variables, states, tree nodes and bank columns are 0-based;
// pattern matrices hold states 1..3 or NA (INT_MIN), column-major.
//
// Budget and scaling failures throw tarnwick::bounds::Overflow; a
// contradiction between two enclosures of one quantity throws
// std::runtime_error("inconsistent shared-Q enclosure").
#ifndef TARNWICK_BOUNDS_TAYLOR_H
#define TARNWICK_BOUNDS_TAYLOR_H

#include <array>
#include <cstdint>
#include <vector>

#include "core/host.h"
#include "bounds/interval.h"
#include "bounds/overflow.h"

namespace tarnwick::bounds {
class Tree;
struct PatternView;
}  // namespace tarnwick::bounds

namespace tarnwick::bounds::taylor {

constexpr int kVariables = 6;

struct T {
    I c{0.0, 0.0};
    I r{0.0, 0.0};
    I range{0.0, 0.0};
    I g[kVariables] = {};

    // Meets the range with c + r + [-sum |g|, sum |g|]; "shared-Q Taylor
    // range overflow" when that enclosure is not finite.
    void finish();
    // No remainder and no linear part: the value lies in c (and range).
    bool is_constant() const;
};

using Matrix = std::array<T, 9>;

// The model with c = range = x.
T constant(I x);
// Rate interval x as variable k: midpoint plus half-width times u_k.
T variable(I x, int k);
Matrix identity();

T sum(const T& a, const T& b);
T scale(const T& a, I s);
T difference(const T& a, const T& b);
T product(const T& a, const T& b);

// Rows of a transition matrix sum to 1: tightens every entry's range and
// remainder against one minus the other two entries of its row.
void stochastic(Matrix& m);
Matrix matmul(const Matrix& a, const Matrix& b);

// exp over any real interval; "shared-Q weight scaling" when exp(x) for a
// positive end is beyond the doubles.
I positive_exp(I x);

// One model matrix per branch-length class of the tree, by uniformisation
// with scaling and squaring of the box's generator. q_box holds 9 rate
// intervals and rate_index 9 rate numbers (1..6 off the diagonal), both
// row-major; each entry's range is met with the interval bank's entry.
std::vector<Matrix> transitions(const tarnwick::bounds::Tree& tree, const I* q_box,
                                const int* rate_index,
                                const std::vector<std::vector<I>>& bank);

// Pruning message of a node: three models per state, and the base-2
// exponent removed from them so far.
struct Message {
    T m[3];
    std::int64_t scale = 0;
};

// One pruning step: the parent's message from its two children's messages
// and the transitions of their branches, rescaled by a power of two.
void message(Message& out, const Message& first, const Matrix& p_first, const Message& second,
             const Matrix& p_second);

// The two halves of `message`, for a child message that several parents
// receive: `transport` carries a child's message up its branch (for each
// parent state s, sum_j P[s][j] m[j], its range met with the interval dot
// product of the ranges), `join` multiplies the transported messages of a
// node's two children, the first into the constant 1, and rescales.
// message(out, a, Pa, b, Pb) is
// join(out, transport(a, Pa), a.scale, transport(b, Pb), b.scale).
struct Transported {
    T x[3];
    bool first_child = false;  // x already multiplied into the constant 1
};

// A transition matrix prepared for many transports: which entries are
// constant models and the magnitude sums of their linear parts. Refers to
// the matrix, which must outlive it.
struct PreparedMatrix {
    const Matrix* p = nullptr;
    bool constant[9] = {};
    double magnitude[9] = {};
};
PreparedMatrix prepare(const Matrix& p);

void transport(Transported& out, const Message& child, const Matrix& p);
// With first_child, the product with the constant 1 that starts the join is
// taken here, once for every parent that receives this message.
void transport(Transported& out, const Message& child, const PreparedMatrix& p, bool first_child);
void join(Message& out, const Transported& first, std::int64_t first_scale,
          const Transported& second, std::int64_t second_scale);
// The same two steps for a caller that keeps, beside each message and each
// transported message, the magnitude sums of its three models' linear parts
// (total of |g_k| rounded up, as the arithmetic computes them): they are
// taken as given and those of the results handed back.
void transport(Transported& out, double* out_magnitude, const Message& child,
               const double* child_magnitude, const PreparedMatrix& p, bool first_child);
void join(Message& out, double* out_magnitude, const Transported& first,
          const double* first_magnitude, std::int64_t first_scale, const Transported& second,
          const double* second_magnitude, std::int64_t second_scale);

struct Likelihood {
    T value;                   // root likelihood times 2^-scale
    std::int64_t scale = 0;
    I log_likelihood{0.0, 0.0};  // natural log, scale included
};

Likelihood root_likelihood(const Message& root);

std::vector<Likelihood> likelihood(const tarnwick::bounds::Tree& tree,
                                   const tarnwick::bounds::PatternView& patterns,
                                   const std::vector<Matrix>& transitions,
                                   tarnwick::Interrupt& interrupt);

// Each distinct (node, subtree pattern) message of a set of patterns once.
class RepeatPlan {
public:
    RepeatPlan(const tarnwick::bounds::Tree& tree, const tarnwick::bounds::PatternView& patterns);

    std::vector<Likelihood> likelihood(const tarnwick::bounds::Tree& tree,
                                       const std::vector<Matrix>& transitions,
                                       tarnwick::Interrupt& interrupt) const;

    struct Entry {
        int node;
        int first;   // entries of the children; -1 at a tip
        int state;   // tip state 1..3, 0 for NA; 0 at an internal node
        int second;
    };
    std::vector<Entry> entries;
    std::vector<int> root_entry;        // per pattern
    std::int64_t distinct_messages = 0;  // internal entries
    std::int64_t visits_without_reuse = 0;
};

// p-value bounds A / (A + B) from the tail and non-tail weight models,
// bisected from [bounds.lo, bounds.hi]; `observed` (may be null) is the
// constraint model that is non-negative where the box is kept.
I probability(const T& tail, const T& non_tail, I bounds, const T* observed);

// The separator: the weight models of all bank columns from the pattern
// likelihoods, then `probability`.
I rank(const std::vector<Likelihood>& likelihoods, const std::vector<int>& pattern_of_column,
       const std::vector<I>& proposal_bounds, const std::vector<int>& tail, double gamma,
       I bounds);

}  // namespace tarnwick::bounds::taylor

#endif
