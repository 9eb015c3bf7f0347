// Outward-rounded interval arithmetic for the verified likelihood bounds.
//
// An interval [lo, hi] is two doubles. Every end that comes out of an
// arithmetic step is the round-to-nearest result moved one step outward:
// down(x) = nextafter(x, -inf) for lower ends, up(x) = nextafter(x, +inf)
// for upper ends. A correctly rounded result is within half a step of the
// exact value, so one step encloses it; the rounding mode is never changed.
//
// Most operations serve non-negative quantities (probabilities, rates,
// likelihoods) and clamp lower ends at 0, probabilities also upper ends at
// 1. [0, 0] is an exact zero: products and quotients with a zero upper end
// return it, so 0 * inf never arises there. The one interval with lo > hi in
// use is [1, 0], the empty start of a hull.
//
// Square interval matrices are row-major vectors of n * n entries: entry
// (from a, to b) sits at a * n + b, so each row of a transition matrix sums
// to 1. Indices are 0-based throughout.
//
// Failures throw std::runtime_error with the exact message.
#ifndef TARNWICK_BOUNDS_INTERVAL_H
#define TARNWICK_BOUNDS_INTERVAL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/fail.h"

namespace tarnwick::bounds {

struct I {
    double lo;
    double hi;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

inline I point(double x) { return {x, x}; }


inline double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline std::uint64_t to_bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// nextafter(x, +inf) and nextafter(x, -inf), bit for bit, without the
// library call: these run several times per interval operation. Positive
// finite arguments, the common case, are tested first.
inline double up(double x) {
    if (x > 0.0 && x < kInf) return from_bits(to_bits(x) + 1);
    if (x == 0.0) return kMinSubnormal;
    if (x != x || x == kInf) return x;
    return from_bits(to_bits(x) - 1);  // negative: toward zero
}

inline double down(double x) {
    if (x > 0.0) return from_bits(to_bits(x) - 1);  // +inf becomes the largest double
    if (x == 0.0) return -kMinSubnormal;
    if (x != x || x == -kInf) return x;
    return from_bits(to_bits(x) + 1);  // negative: away from zero
}

// max(0, down(x)) in one test: a NaN (0 * inf at an unbounded end) gives 0.
inline double down0(double x) { return x > 0.0 ? from_bits(to_bits(x) - 1) : 0.0; }

// max(0, x) and min(1, x); a NaN (0 * inf at an unbounded end) clamps to
// the bound.
inline double clamp0(double x) { return x > 0.0 ? x : 0.0; }
inline double clamp1(double x) { return x < 1.0 ? x : 1.0; }

// The share N / (N + S) of two non-negative weights, outward: [0, 0] when
// N is zero, [1, 1] when S is.
inline I share(I n, I s) {
    if (n.hi == 0.0) return {0.0, 0.0};
    if (s.hi == 0.0) return {1.0, 1.0};
    const double J = up(s.hi + n.lo);
    const double K = down0(s.lo + n.hi);
    return {J <= 0.0 ? 0.0 : down0(n.lo / J), K <= 0.0 ? 1.0 : clamp1(up(n.hi / K))};
}

inline I add(I a, I b) { return {down(a.lo + b.lo), up(a.hi + b.hi)}; }
inline I sub(I a, I b) { return {down(a.lo - b.hi), up(a.hi - b.lo)}; }
inline I posadd(I a, I b) { return {down0(a.lo + b.lo), up(a.hi + b.hi)}; }

// posadd that leaves the other operand untouched when one is an exact zero.
inline I exact_posadd(I a, I b) {
    if (a.hi == 0.0) return b;
    if (b.hi == 0.0) return a;
    return posadd(a, b);
}

inline I posmul(I a, I b) {
    if (a.hi == 0.0 || b.hi == 0.0) return {0.0, 0.0};
    return {down0(a.lo * b.lo), up(a.hi * b.hi)};
}

// a >= 0 divided by b > 0; "non-positive interval divisor" when b.lo <= 0.
I divpos(I a, I b);

// exp(-x) for a double x >= 0, by a Taylor series on x / 2^s < 1/8 and s
// squarings; "negative exponential argument" for x < 0 or NaN.
I negexp_point(double x);
// exp(-y) over y in a.
I negexp(I a);
// exp(y) over y in a <= 0.
I exp_nonpositive(I a);
// ln x for 1 <= x <= 2, as 2 atanh((x - 1) / (x + 1)).
I log_mantissa(double x);
// ln 2, computed once.
I log2_interval();
// ln x for x >= 0 ([-inf, -inf] at 0); "non-positive logarithm argument" for
// x < 0 or NaN.
I logpoint(double x);

// Largest state count served by the sharpened dot product (fixed scratch).
constexpr int kMaxSharpenStates = 8;

namespace detail {
// The sharpened result from the plain one; n <= kMaxSharpenStates.
I sharpen_dot(const I* p, const I* v, int n, I plain);
// The orders in which the sharpened dot product visits v: lower ends
// ascending and upper ends descending, ties in index order. They depend on
// v alone, so several rows against one vector sort it once.
struct SharpenOrder {
    int low[kMaxSharpenStates];
    int high[kMaxSharpenStates];
};
void sharpen_order(const I* v, int n, SharpenOrder& order);
// sharpen_dot with the orders of v given.
I sharpen_dot(const I* p, const I* v, int n, I plain, const SharpenOrder& order);
}

// Plain enclosure of sum_k p_k * v_k for non-negative intervals.
inline I plain_dot(const I* p, const I* v, int n) {
    I s{0.0, 0.0};
    for (int k = 0; k < n; ++k) s = posadd(s, posmul(p[k], v[k]));
    return s;
}

// Whether the sharpened dot product with probability row p does anything:
// some width p_k.hi - p_k.lo is at least 1e-9 (and the row fits the fixed
// scratch).
inline bool sharpens(const I* p, int n) {
    if (n > kMaxSharpenStates) return false;
    double widest = 0.0;
    for (int k = 0; k < n; ++k) {
        const double w = p[k].hi - p[k].lo;
        if (w > widest) widest = w;
    }
    return widest >= 1e-9;
}

// Sum of p_k * v_k for a probability vector p (its true values sum to 1) and
// a non-negative vector v. Sharpened: the free probability mass beyond the
// lower ends is handed out greedily, to the smallest values for the lower
// end and to the largest for the upper end, which bounds the dot product
// over the simplex rather than over the box.
inline I stochastic_dot(const I* p, const I* v, int n, bool sharpen) {
    if (n < 1) return {0.0, 0.0};
    const I s = plain_dot(p, v, n);
    if (!sharpen || !sharpens(p, n)) return s;
    return detail::sharpen_dot(p, v, n, s);
}

// Sharpens every row of an n x n transition enclosure by its row sum 1.
void tighten_rows(std::vector<I>& m, int n);
void tighten_rows(I* m, int n);

// exp(t Q) for the k-state equal-rates generator whose off-diagonal rate
// lies in [rate_lo, rate_hi]; k * k entries, row-major.
std::vector<I> er_transition(double t, int k, double rate_lo, double rate_hi);

}  // namespace tarnwick::bounds

// Signed operations of the Taylor models, where exact zeros are kept exact.
namespace tarnwick::bounds::taylor {

using tarnwick::bounds::I;

inline bool is_zero(I a) { return a.lo == 0.0 && a.hi == 0.0; }

inline I plus(I a, I b) {
    if (is_zero(a)) return b;
    if (is_zero(b)) return a;
    return tarnwick::bounds::add(a, b);
}

inline I minus(I a, I b) {
    if (is_zero(a)) return {-b.hi, -b.lo};
    if (is_zero(b)) return a;
    return tarnwick::bounds::sub(a, b);
}

// Product rounded to nearest, with 0 * inf taken as 0: an unbounded end
// stands for arbitrarily large finite values, and zero times any of them
// is zero.
inline double product0(double a, double b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }

// Signed product: the four end products, [down(min), up(max)]. Inline, as
// it runs many times in every Taylor-model product.
inline I times(I a, I b) {
    if (is_zero(a) || is_zero(b)) return {0.0, 0.0};
    const double p1 = product0(a.lo, b.lo);
    const double p2 = product0(a.lo, b.hi);
    const double p3 = product0(a.hi, b.lo);
    const double p4 = product0(a.hi, b.hi);
    return {tarnwick::bounds::down(std::min(std::min(p1, p2), std::min(p3, p4))),
            tarnwick::bounds::up(std::max(std::max(p1, p2), std::max(p3, p4)))};
}

// Intersection; "inconsistent shared-Q enclosure" when it is empty.
inline I meet(I a, I b) {
    const I r{std::max(a.lo, b.lo), std::min(a.hi, b.hi)};
    if (r.hi < r.lo) tarnwick::fail("inconsistent shared-Q enclosure");
    return r;
}

}  // namespace tarnwick::bounds::taylor

#endif
