// Transient enclosures: the fast pair in closed form, the slow part to one
// jump, and the cover of the (rho, ratio) box. Conventions in
// bounds/transient.h.
#include "bounds/transient.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "bounds/overflow.h"

namespace tarnwick::bounds::transient {

namespace hb = tarnwick::bounds;
namespace ht = tarnwick::bounds::taylor;
using hb::down;
using hb::point;
using hb::up;

namespace {

// Row-major entries of the six candidate pairs: the two exits of states 0,
// 1 and 2, then the two directions between 0-1, 0-2 and 1-2.
constexpr int kPairs[6][2] = {{1, 2}, {3, 5}, {6, 7}, {1, 3}, {2, 6}, {5, 7}};

// Clamps the lower end at 0 and the upper end at 1.
I clamp01(I a) { return {hb::clamp0(a.lo), hb::clamp1(a.hi)}; }

const I kOne{1.0, 1.0};
const I kNegOne{-1.0, -1.0};

// 1 - a as a model: the constant 1 plus a scaled by -1, so a's linear part is kept with its sign
// flipped.
T one_minus(const T& a) { return ht::sum(ht::constant(kOne), ht::scale(a, kNegOne)); }

// y^p for y in [0, 1] and p >= 0, as exp(p ln y).
I power(double y, double p) {
    // y = 1, and y = 0 with p > 0, are returned exactly; otherwise p ln y is non-positive and its
    // exp lies in [0, 1].
    if (y == 1.0) return kOne;
    if (y == 0.0 && p > 0.0) return {0.0, 0.0};
    return hb::exp_nonpositive(ht::times(point(p), hb::logpoint(y)));
}

// Term i of a series in x from term i - 1: term * x / i, rounded outward
// and kept non-negative; an exact zero stays zero.
I series_term(I previous, I x, int i) {
    // A zero upper end on either factor makes the term exactly zero, and so does an upper product
    // that underflows to 0.
    if (previous.hi == 0.0 || x.hi == 0.0) return {0.0, 0.0};
    const double product = up(x.hi * previous.hi);
    if (product == 0.0) return {0.0, 0.0};
    const double inv = 1.0 / i;
    // The lower end rounds 1/i and x.lo times previous.lo downward and clamps each at 0, keeping
    // the term non-negative.
    return {hb::clamp0(down(hb::clamp0(down(inv)) * hb::clamp0(down(x.lo * previous.lo)))),
            up(up(inv) * product)};
}

// Upper bound of the geometric tail after `last` (term n of the series):
// last * x / (n + 1) / (1 - x / (n + 2)).
I series_tail(I last, I x, int n) {
    // Each later omitted term is at most x / (n + 2) times the one before, so the geometric sum
    // bounds them while x < n + 2; x = 1, n = 18 gives last / 19 / 0.95.
    return hb::divpos(hb::divpos(hb::posmul(last, x), point(n + 1.0)),
                      hb::sub(kOne, hb::divpos(x, point(n + 2.0))));
}

// Terms 2..n of a series in x from its term 2, summed; `last` receives
// term n for the tail bound.
I series_sum(I term, I x, int n, I& last) {
    I s = term;
    // Starts at 3 because term 2 is passed in.
    for (int i = 3; i <= n; ++i) {
        term = series_term(term, x, i);
        s = hb::posadd(s, term);
    }
    last = term;
    return s;
}

I hull(I a, I b) { return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; }

}  // namespace

// The mean of a^s over s in [0, 1], (1 - a) / (-ln a); a = e^-1 gives about 0.632, and the ends 0
// and 1 are returned exactly.
I logmean_point(double a) {
    if (a == 0.0) return {0.0, 0.0};
    if (a == 1.0) return kOne;
    const I l = hb::logpoint(a);
    // Within a few units of 1 the enclosure of ln a reaches 0; the mean of
    // a^s still lies between a^1 and a^0.
    if (!(l.hi < 0.0)) return {a, 1.0};
    const I n = clamp01(hb::sub(kOne, point(a)));
    // Negating ln a swaps its ends, giving the positive denominator -ln a.
    return clamp01(hb::divpos(n, {-l.hi, -l.lo}));
}

I logmean_derivative(double a) {
    const I l = hb::logpoint(a);
    const I y{-l.hi, -l.lo};
    // Where ln a is below -0.125 the closed form is used; a denominator not known to be positive
    // yields [0.5, inf], 0.5 being the series' leading term.
    if (l.lo < -0.125) {
        // (1 - a (1 + y)) / (a y^2), y = -ln a.
        const I den = hb::posmul(point(a), hb::posmul(y, y));
        if (den.lo <= 0.0) return {0.5, hb::kInf};
        const I n = clamp01(hb::sub(kOne, hb::posmul(point(a), hb::posadd(kOne, y))));
        return hb::divpos(n, den);
    }
    // Near a = 1 the closed form cancels: sum_{i >= 2} y^(i-2) / i!.
    I last;
    // Term i of the series, y^(i-2) / i!, is term i - 1 times y / i, starting from 1/2 at i = 2;
    // the geometric tail after term 20 is added to the upper end.
    const I s = series_sum(hb::divpos(kOne, {2.0, 2.0}), y, 20, last);
    return {s.lo, up(s.hi + series_tail(last, y, 20).hi)};
}

// The probability of two or more events of a Poisson count with mean x: e^-x times the sum of x^i
// / i! from i = 2, which starts at x^2 / 2.
I poisson_tail2(I x) {
    I last;
    const I s = series_sum(hb::divpos(hb::posmul(x, x), {2.0, 2.0}), x, 18, last);
    const I r = series_tail(last, x, 18);
    const I total{hb::clamp0(down(s.lo + r.lo)), up(s.hi + r.hi)};
    const I decay{hb::negexp_point(x.hi).lo, hb::negexp_point(hb::clamp0(x.lo)).hi};
    return clamp01(hb::posmul(decay, total));
}

T logmean(const T& x) {
    // The range is clamped into [0, 1]; the function increases, so it runs from its value at b to
    // its value at a.
    const double b = hb::clamp0(x.range.lo);
    const double a = std::min(1.0, x.range.hi);
    const I at_b = logmean_point(b);
    const I at_a = logmean_point(a);
    const I range{at_b.lo, at_a.hi};
    const I width = hb::sub(point(a), point(b));
    // A point range, or ends too close for a positive width, gives a constant model.
    if (a == b || width.lo <= 0.0) return ht::constant(range);
    // The function is concave: above the secant, below every tangent.
    const I slope = hb::divpos(clamp01(hb::sub(at_a, at_b)), width);
    // The secant through (b, f(b)) and (a, f(a)), applied to the model x; concavity keeps the
    // function on or above it.
    T m = ht::sum(ht::constant(at_b), ht::scale(ht::difference(x, ht::constant(point(b))), slope));
    const double mid = 0.5 * b + 0.5 * a;
    const I d = logmean_derivative(mid);
    // gap bounds how far the function rises above the secant; with no finite derivative it stays
    // at 1, the width of [0, 1].
    double gap = 1.0;
    if (std::isfinite(d.hi)) {
        const I at_mid = logmean_point(mid);
        gap = 0.0;
        // The midpoint tangent lies above the function, and its distance from the secant peaks at
        // an end, where the secant equals the function; so the larger of tangent minus value at b
        // and at a is the gap.
        for (double e : {b, a}) {
            const I tangent = ht::plus(at_mid, ht::times(d, hb::sub(point(e), point(mid))));
            gap = std::max(gap, ht::minus(tangent, logmean_point(e)).hi);
        }
        gap = std::min(1.0, gap);
    }
    m.r = ht::plus(m.r, {0.0, gap});
    m.range = range;
    m.finish();
    return m;
}

// x^(t / t_min) as a model: equal lengths return x unchanged; otherwise the exponent K ranges over
// [max(1, ratio.lo), ratio.hi].
T decay(const T& x, double t, double t_min) {
    if (t == t_min) return x;
    const I ratio = hb::divpos(point(t), point(t_min));
    if (!std::isfinite(ratio.hi)) throw hb::Overflow("transient branch ratio");
    const double k = std::max(1.0, ratio.lo);
    // The expansion point e is the lower end of x's constant part; for e <= 1, e^K is lowest at
    // the largest K and highest at the smallest.
    const double e = x.c.lo;
    const double f = up(ratio.hi - 1.0);
    const double g = std::max(0.0, down(k - 1.0));
    // y^(K - 1) over the range, the slope of y^K by the mean value theorem.
    I h = kOne;
    if (f != 0.0) {
        h.lo = power(x.range.lo, f).lo;
        // For y in [0, 1], y^(K - 1) is smallest with the largest exponent at the lowest y and
        // largest with the smallest exponent at the highest y; a zero exponent or y = 1 gives 1.
        h.hi = g == 0.0 || x.range.hi == 1.0 ? 1.0 : power(x.range.hi, g).hi;
    }
    const I d = hb::posmul({k, ratio.hi}, h);
    // The slope s is the midpoint of the derivative enclosure d; by the mean value theorem the
    // rest, (d - s)(y - e) over the range, goes into the remainder.
    const double s = 0.5 * d.lo + 0.5 * d.hi;
    const I w{power(e, ratio.hi).lo, power(e, k).hi};
    T m = ht::sum(ht::constant(w), ht::scale(ht::difference(x, ht::constant(point(e))), point(s)));
    m.r = ht::plus(m.r, ht::times(ht::plus(d, point(-s)), ht::plus(x.range, point(-e))));
    m.range = {power(x.range.lo, ratio.hi).lo, power(x.range.hi, k).hi};
    m.finish();
    return m;
}

void meet(T& z, const T& g) {
    // z.r = g.c - z.c + g.r + sum_k (g.g_k - z.g_k) u_k.
    double a = 0.0;
    for (int k = 0; k < ht::kVariables; ++k) {
        const I slope = ht::minus(g.g[k], z.g[k]);
        if (ht::is_zero(slope)) continue;
        const double size = up(std::max(std::fabs(slope.lo), std::fabs(slope.hi)));
        a = a == 0.0 ? size : up(a + size);
    }
    // Both models describe one value, so z's remainder is met with what makes z equal g, and the
    // ranges are met too.
    z.r = ht::meet(z.r, ht::plus(ht::plus(ht::minus(g.c, z.c), g.r), {-a, a}));
    z.range = ht::meet(z.range, g.range);
    z.finish();
}

Context::Context(const hb::Tree& tree, const I* q) {
    // Each candidate pair is tried as the fast pair; rest is the largest row sum of the other
    // off-diagonal upper rates, and the smallest finite rest wins, the earlier pair on a tie.
    // status stays -1 when no rest is finite.
    for (int p = 0; p < 6; ++p) {
        double rest = 0.0;
        for (int i = 0; i < 3; ++i) {
            double row = 0.0;
            for (int j = 0; j < 3; ++j) {
                const int n = i * 3 + j;
                if (i == j || n == kPairs[p][0] || n == kPairs[p][1] || q[n].hi == 0.0) continue;
                row = up(row + q[n].hi);
            }
            rest = std::max(rest, row);
        }
        if (std::isfinite(rest) && (status < 0 || rest < delta)) {
            status = p;
            delta = rest;
        }
    }
    if (status < 0) return;
    fast_edge_1 = kPairs[status][0];
    fast_edge_2 = kPairs[status][1];
    const double t_min = tree.lengths.front();
    const double t_max = tree.lengths.back();
    const I q1 = q[fast_edge_1];
    const I q2 = q[fast_edge_2];
    // rho = e^-(q1 + q2) t_min, the fast pair's decay over the front length; the back length
    // serves as t_max below.
    rho = hb::negexp(hb::posmul(hb::exact_posadd(q1, q2), point(t_min)));
    if (q1.hi == 0.0) {
        ratio = {0.0, 0.0};
    } else if (q2.hi == 0.0) {
        ratio = kOne;
    } else {
        // ratio = q1 / (q1 + q2) is smallest with q1 low and q2 high and largest the other way
        // round; q1 in [1, 2], q2 in [2, 3] gives [0.25, 0.5].
        const double lower_den = up(q2.hi + q1.lo);
        const double upper_den = hb::clamp0(down(q2.lo + q1.hi));
        ratio = {lower_den == 0.0 ? 0.0 : hb::clamp0(down(q1.lo / lower_den)),
                 upper_den == 0.0 ? 1.0 : hb::clamp1(up(q1.hi / upper_den))};
    }
    // error is 1 - e^-delta t_max, the chance of any slow jump on the longest branch, capped at 1.
    error = std::min(1.0, hb::sub(kOne, hb::negexp(hb::posmul(point(delta), point(t_max)))).hi);
    if (!(delta > 0.0)) return;
    const I rate{delta, delta};
    // Variables 0 and 1 are the cell's rho and ratio; the four remaining off-diagonal rates, each
    // over delta, take variables 2..5.
    int variable = 2;
    for (int i = 0; i < 3; ++i) {
        T row;
        for (int j = 0; j < 3; ++j) {
            const int n = i * 3 + j;
            if (i == j || n == fast_edge_1 || n == fast_edge_2) continue;
            slow[n] = ht::variable(clamp01(hb::divpos(q[n], rate)), variable++);
            row = ht::sum(row, slow[n]);
        }
        slow[i * 3 + i] = one_minus(row);
    }
    ht::stochastic(slow);
}

namespace {

// The one-slow-jump correction of the fast transition P over a branch of
// length t: e^-lambda (P + lambda Y) plus [0, J] for two or more jumps,
// never leaving P widened by 1 - e^-lambda.
void slow_correction(Matrix& p, const T& d, const Context& cx, const Matrix& fs,
                     const Matrix& sf, const Matrix& fsf, double t) {
    // m is the mean of d^s over s in [0, 1]; x1 = m - d weights FS + SF and x2 = 1 + d - 2m
    // weights FSF in Y.
    const T m = logmean(d);
    T x1 = ht::difference(m, d);
    T x2 = ht::difference(ht::sum(ht::constant(kOne), d), ht::scale(m, {2.0, 2.0}));
    x1.range = ht::meet(x1.range, {0.0, 1.0});
    x2.range = ht::meet(x2.range, {0.0, 1.0});
    const I lambda = hb::posmul(point(cx.delta), point(t));
    // eps = e^-lambda is the chance of no slow jump, lambda eps the chance of exactly one, and
    // jumps bounds two or more.
    const I eps{hb::negexp_point(lambda.hi).lo, hb::negexp_point(hb::clamp0(lambda.lo)).hi};
    const I lambda_eps = hb::posmul(lambda, eps);
    const double jumps = poisson_tail2(lambda).hi;
    // With probability at least e^-lambda no slow jump occurs and P applies, so P widened by 1 -
    // e^-lambda on both sides is a second enclosure g.
    const double leave = std::min(1.0, hb::sub(kOne, eps).hi);
    for (int n = 0; n < 9; ++n) {
        T g = p[n];
        g.r = ht::plus(g.r, {-leave, leave});
        g.range = ht::plus(g.range, {-leave, leave});
        g.finish();
        T y = ht::sum(ht::product(d, cx.slow[n]),
                      ht::sum(ht::product(x1, ht::sum(fs[n], sf[n])), ht::product(x2, fsf[n])));
        y.range = ht::meet(y.range, {0.0, 1.0});
        T z = ht::sum(ht::scale(p[n], eps), ht::scale(y, lambda_eps));
        z.r = ht::plus(z.r, {0.0, jumps});
        z.range = ht::plus(z.range, {0.0, jumps});
        z.finish();
        meet(z, g);
        p[n] = z;
    }
}

}  // namespace

std::vector<Matrix> transitions(const hb::Tree& tree, const Context& cx, I cell_rho,
                                I cell_ratio) {
    const T r = ht::variable(cell_rho, 0);
    const T pi = ht::variable(cell_ratio, 1);
    const T pi_rest = one_minus(pi);
    // States are 0, 1 and 2, so k = 3 - i - j is the third state; i and j are the row and column
    // of the first fast edge.
    const int i = cx.fast_edge_1 / 3;
    const int j = cx.fast_edge_1 % 3;
    const int k = 3 - i - j;
    // F: the fast chain's limit.
    Matrix f = ht::identity();
    // With an exchange pair, F sends both i and j to i with 1 - pi and to j with pi; otherwise
    // both fast edges leave i, and F empties i into j and k with pi and 1 - pi.
    if (cx.exchange()) {
        f[i * 3 + i] = f[j * 3 + i] = pi_rest;
        f[i * 3 + j] = f[j * 3 + j] = pi;
    } else {
        f[i * 3 + i] = T();
        f[i * 3 + j] = pi;
        f[i * 3 + k] = pi_rest;
    }
    ht::stochastic(f);
    const bool slow = cx.delta > 0.0;
    Matrix fs, sf, fsf;
    if (slow) {
        fs = ht::matmul(f, cx.slow);
        sf = ht::matmul(cx.slow, f);
        fsf = ht::matmul(fs, f);
    }
    const double t_min = tree.lengths.front();
    std::vector<Matrix> out;
    out.reserve(tree.lengths.size());
    for (double t : tree.lengths) {
        // d = rho^(t / t_min) is the fast pair's decay over this branch; e = 1 - d is the mass
        // moved, split by pi.
        const T d = decay(r, t, t_min);
        const T e = one_minus(d);
        const T a1 = ht::product(pi, e);
        const T a2 = ht::product(pi_rest, e);
        Matrix p = ht::identity();
        // With exchange at d = 0.5 and pi = 0.25, row i is (0.875, 0.125) and row j is (0.375,
        // 0.625) over states i, j.
        if (cx.exchange()) {
            p[i * 3 + i] = one_minus(a1);
            p[i * 3 + j] = a1;
            p[j * 3 + i] = a2;
            p[j * 3 + j] = one_minus(a2);
        } else {
            p[i * 3 + i] = d;
            p[i * 3 + j] = a1;
            p[i * 3 + k] = a2;
        }
        if (slow) slow_correction(p, d, cx, fs, sf, fsf, t);
        ht::stochastic(p);
        out.push_back(p);
    }
    return out;
}

namespace {

struct Cell {
    I rho;
    I ratio;
};

double width(I a) { return a.hi - a.lo; }

// At most eight cells: the widest side of the widest cell is halved while
// its midpoint falls strictly inside.
std::vector<Cell> cover(I rho, I ratio) {
    std::vector<Cell> cells{{rho, ratio}};
    // Splitting stops at eight cells or when the chosen side's midpoint does not fall strictly
    // inside it in doubles; ties go to the earlier cell and to rho.
    while (cells.size() <= 7) {
        std::size_t best = 0;
        double widest = -1.0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const double w = std::max(width(cells[c].rho), width(cells[c].ratio));
            if (w > widest) {
                widest = w;
                best = c;
            }
        }
        Cell low = cells[best];
        Cell high = low;
        const bool on_rho = width(low.rho) >= width(low.ratio);
        I& side_low = on_rho ? low.rho : low.ratio;
        I& side_high = on_rho ? high.rho : high.ratio;
        const double m = 0.5 * side_low.lo + 0.5 * side_low.hi;
        if (!(side_low.lo < m && m < side_low.hi)) break;
        side_low.hi = m;
        side_high.lo = m;
        cells[best] = low;
        // The upper half is inserted right after the lower, keeping the cells in order.
        cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(best) + 1, high);
    }
    return cells;
}

}  // namespace

Evaluation evaluate(const hb::Tree& tree, const hb::PatternView& patterns, const Context& cx,
                    const std::vector<int>& pattern_of_column,
                    const std::vector<I>& proposal_bounds, const std::vector<int>& tail,
                    double gamma, I bounds, const std::vector<I>& L,
                    const ht::RepeatPlan* plan, tarnwick::Interrupt& interrupt) {
    const std::vector<Cell> cells = cover(cx.rho, cx.ratio);
    // threshold is ln gamma plus the lower end of proposal_bounds[0]; a cell whose first
    // log-likelihood upper end is below it is not ranked.
    const double threshold =
        gamma > 0.0 ? down(hb::logpoint(gamma).lo + proposal_bounds[0].lo) : -hb::kInf;
    const I ln2 = hb::log2_interval();
    Evaluation out;
    out.cells = static_cast<int>(cells.size());
    // Starts as the empty interval [inf, -inf], so the first hull gives the met interval.
    out.log_likelihood.assign(L.size(), I{hb::kInf, -hb::kInf});
    bool processed = false;
    bool ranked = false;
    std::vector<I> met(L.size());
    for (const Cell& cell : cells) {
        const std::vector<Matrix> p = transitions(tree, cx, cell.rho, cell.ratio);
        std::vector<ht::Likelihood> records = plan != nullptr
                                                  ? plan->likelihood(tree, p, interrupt)
                                                  : ht::likelihood(tree, patterns, p, interrupt);
        // A cell that contradicts the box's own enclosure holds none of its
        // rates.
        bool empty = false;
        for (std::size_t q = 0; q < L.size() && !empty; ++q) {
            const I x = records[q].log_likelihood;
            met[q] = {std::max(x.lo, L[q].lo), std::min(x.hi, L[q].hi)};
            empty = met[q].hi < met[q].lo;
        }
        if (empty) continue;
        processed = true;
        for (std::size_t q = 0; q < L.size(); ++q) {
            ht::Likelihood& rec = records[q];
            rec.log_likelihood = met[q];
            // The model value is the likelihood times 2^-scale, so its range is met with
            // exp(log-likelihood - scale ln 2), both ends rounded outward.
            const I shift = ht::times(point(static_cast<double>(rec.scale)), ln2);
            rec.value.range = ht::meet(
                rec.value.range,
                ht::positive_exp({down(met[q].lo - shift.hi), up(met[q].hi - shift.lo)}));
            out.log_likelihood[q] = hull(out.log_likelihood[q], met[q]);
        }
        if (gamma > 0.0 && threshold > met[0].hi) continue;
        ranked = true;
        out.bound = hull(out.bound, ht::rank(records, pattern_of_column, proposal_bounds, tail,
                                             gamma, bounds));
    }
    // The cover spans the whole box, so at least one cell must agree with L.
    if (!processed) throw std::runtime_error("empty transient cover for a nonempty rate box");
    if (!ranked) {
        // When no agreeing cell reaches the threshold, the bound is [0, 0] and the box is marked
        // excluded.
        out.bound = {0.0, 0.0};
        out.excluded = true;
    }
    return out;
}

}  // namespace tarnwick::bounds::transient
