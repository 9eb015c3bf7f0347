// The forest refinement: coupling rate, stationary enclosure, forest
// likelihood, composition grid, polynomial bank and the branch and bound
// over cells of pi. Conventions in bounds/forest.h.
#include "bounds/forest.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "bounds/ard.h"
#include "bounds/mass.h"
#include "bounds/overflow.h"
#include "bounds/taylor.h"

namespace tarnwick::bounds::forest {

namespace hb = tarnwick::bounds;
using tarnwick::bounds::taylor::minus;
using tarnwick::bounds::taylor::plus;
using tarnwick::bounds::taylor::times;

namespace {

// These are the six ordered pairs of distinct states among three. Bit k of a forest mask and of a
// corner refers to the pair from kEdgeFrom[k] to kEdgeTo[k].
constexpr int kEdgeFrom[6] = {0, 0, 1, 1, 2, 2};
constexpr int kEdgeTo[6] = {1, 2, 0, 2, 0, 1};

bool is_na(int s) { return s == INT_MIN; }

// ln(1 + 3 eps) as an interval.
I log_one_plus_3(double eps) {
    // 3 eps is formed as a positive interval product, then each end of ln(1 + 3 eps) is rounded
    // outward.
    const I e3 = hb::posmul({3.0, 3.0}, {eps, eps});
    return {hb::logpoint(hb::down0(1.0 + e3.lo)).lo, hb::logpoint(hb::up(1.0 + e3.hi)).hi};
}

// The tip's decay upper end, the tip error when the context has none.
double decay_hi(const Context& context, int tip) {
    // An empty tip_decay is left when the Context found no positive coupling rate.
    return context.tip_decay.empty() ? context.tip_error : context.tip_decay[tip].hi;
}

// Halving of an interval sum with outward rounding, the averaging step of split's subdivision.
I halve(I s) { return {hb::down(0.5 * s.lo), hb::up(0.5 * s.hi)}; }

// x * y for a double x and an interval y, exact at a zero factor.
I scaled(double x, I y) { return x == 0.0 ? I{0.0, 0.0} : times({x, x}, y); }

}  // namespace

// Requires at least one column, at most two million entries, more than one observed tip in the
// first column, and the same missing mask in every column. The mask rule lets all columns share
// one observed count.
bool eligible(const PatternView& p) {
    if (p.ncol < 1 || static_cast<double>(p.nrow) * p.ncol > 2000000.0) return false;
    int observed = 0;
    for (int t = 0; t < p.nrow; ++t) observed += !is_na(p.data[t]);
    if (observed <= 1) return false;
    for (int c = 1; c < p.ncol; ++c)
        for (int t = 0; t < p.nrow; ++t)
            if (is_na(p.data[static_cast<std::size_t>(c) * p.nrow + t]) != is_na(p.data[t]))
                return false;
    return true;
}

// For each of the 64 corners of the rate box, sums over the two-edge forests from forests3 the
// product of their rates into the weight of the forest's first root. It then takes each state's
// share against the other two and hulls those shares over the corners.
std::array<I, 3> stationary(const std::vector<I>& q) {
    std::vector<hb::Forest3> trees;
    for (const hb::Forest3& f : hb::forests3())
        if (__builtin_popcount(f.mask) == 2) trees.push_back(f);

    // Each hull starts empty (lo > hi), so the first corner with a positive weight sets it.
    std::array<I, 3> hull{{{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}}};
    for (int corner = 0; corner < 64; ++corner) {
        // Each rate as a / b, so that unbounded rates stay finite.
        I a[6];
        I b[6];
        for (int k = 0; k < 6; ++k) {
            const I r = q[kEdgeFrom[k] * 3 + kEdgeTo[k]];
            const double x = (corner >> k & 1) ? r.hi : r.lo;
            // Each rate is stored as a over b. Infinite rates become 1/0, rates up to 1 become
            // x/1, and larger rates become 1/(1/x), so rate 4 gives a = 1 and b = 0.25. Each
            // forest multiplies a over its own edges and b over the others, which scales all
            // weights at a corner by the same factor.
            if (x == hb::kInf) {
                a[k] = {1.0, 1.0};
                b[k] = {0.0, 0.0};
            } else if (x <= 1.0) {
                a[k] = {x, x};
                b[k] = {1.0, 1.0};
            } else {
                a[k] = {1.0, 1.0};
                b[k] = hb::divpos({1.0, 1.0}, {x, x});
            }
        }
        I weight[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
        for (const hb::Forest3& f : trees) {
            I w{1.0, 1.0};
            for (int k = 0; k < 6; ++k) w = hb::posmul(w, (f.mask >> k & 1) ? a[k] : b[k]);
            weight[f.root[0]] = hb::exact_posadd(weight[f.root[0]], w);
        }
        // A corner where every weight is zero adds nothing to the hull.
        if (weight[0].hi == 0.0 && weight[1].hi == 0.0 && weight[2].hi == 0.0) continue;
        for (int i = 0; i < 3; ++i) {
            const I N = weight[i];
            const I S = hb::exact_posadd(weight[(i + 1) % 3], weight[(i + 2) % 3]);
            const I p = hb::share(N, S);
            hull[i] = {std::min(hull[i].lo, p.lo), std::max(hull[i].hi, p.hi)};
        }
    }
    // A box with no positive rate at any corner says nothing about pi.
    for (I& p : hull)
        if (p.lo > p.hi) p = {0.0, 1.0};

    // Each share is tightened by one minus the other two. Hulls [0.2, 0.5], [0.3, 0.4] and [0.1,
    // 0.2] give pi0 from max(0.2, 1 - 0.6) = 0.4 to min(0.5, 1 - 0.4) = 0.5.
    std::array<I, 3> pi = hull;
    for (int i = 0; i < 3; ++i) {
        const I other = hb::posadd(hull[(i + 1) % 3], hull[(i + 2) % 3]);
        pi[i].lo = std::max(hull[i].lo, hb::down0(1.0 - other.hi));
        pi[i].hi = std::min(hull[i].hi, hb::clamp1(hb::up(1.0 - other.lo)));
    }
    return pi;
}

// Derives the coupling rate beta from lower rate ends only. For each observed tip it then sets the
// decay exp(-beta * branch length) and keeps the largest as tip_error. It ends with the stationary
// enclosure.
Context::Context(const hb::Tree& tree, const std::vector<I>& q, const PatternView& patterns) {
    auto rate = [&q](int i, int j) { return q[i * 3 + j].lo; };
    // Every state is entered at rate at least min_k q_ki from anywhere else.
    I A{0.0, 0.0};
    for (int i = 0; i < 3; ++i) {
        double into = hb::kInf;
        for (int k = 0; k < 3; ++k)
            if (k != i) into = std::min(into, rate(k, i));
        A = hb::exact_posadd(A, {into, into});
    }
    double C = hb::kInf;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            // l is the third state, the one that is neither i nor j.
            const int l = 3 - i - j;
            const double c = hb::down(hb::down(rate(i, j) + rate(j, i)) +
                                      std::min(rate(i, l), rate(j, l)));
            C = std::min(C, c);
        }
    // beta is the larger of two lower bounds: A, summed over states from each state's slowest
    // entry rate, and C, the smallest pair rate.
    beta = std::max(A.lo, C);
    // A non-positive beta returns before tip_decay, tip_error and pi are set. Those members then
    // keep whatever values they started with.
    if (!(beta > 0.0)) return;

    tip_decay.assign(tree.n_tip, I{1.0, 1.0});
    // Decays are computed once per branch class, marked empty by lo > hi until first used.
    std::vector<I> by_class(tree.lengths.size(), I{1.0, 0.0});
    tip_error = 0.0;
    for (int t = 0; t < tree.n_tip; ++t) {
        // Missing tips keep decay 1 and do not raise tip_error.
        if (is_na(patterns.data[t])) continue;
        const int k = tree.branch_class[t];
        if (by_class[k].lo > by_class[k].hi) {
            const double len = tree.lengths[k];
            const I x = hb::posmul({beta, beta}, {len, len});
            // The lower end of exp(-x) comes from x.hi and the upper end from x.lo, clamped to
            // zero.
            by_class[k] = {hb::negexp_point(x.hi).lo, hb::negexp_point(hb::clamp0(x.lo)).hi};
        }
        tip_decay[t] = by_class[k];
        tip_error = std::max(tip_error, by_class[k].hi);
    }
    pi = stationary(q);
}

// Copies the patterns, counts how many of each state occur in every pattern, and stores sum c *
// ln(c / count). That sum is the largest log-probability any independent state distribution gives
// the pattern.
Summary::Summary(const PatternView& p) : n_tip(p.nrow), rows(p.ncol) {
    patterns.assign(p.data, p.data + static_cast<std::size_t>(p.nrow) * p.ncol);
    // The observed count is taken from the first pattern. eligible requires every pattern to share
    // that mask.
    for (int t = 0; t < n_tip; ++t) count += !is_na(p.data[t]);
    counts.assign(rows, {{0, 0, 0}});
    log_max.assign(rows, I{0.0, 0.0});
    const I log_m = hb::logpoint(count);
    for (int u = 0; u < rows; ++u) {
        for (int t = 0; t < n_tip; ++t) {
            const int s = patterns[static_cast<std::size_t>(u) * n_tip + t];
            if (!is_na(s)) ++counts[u][s - 1];
        }
        I sum{0.0, 0.0};
        for (int s = 0; s < 3; ++s) {
            const int c = counts[u][s];
            if (c == 0) continue;
            sum = plus(sum, times({static_cast<double>(c), static_cast<double>(c)},
                                  hb::sub(hb::logpoint(c), log_m)));
        }
        log_max[u] = sum;
    }
}

// For each pattern, the lower end is the sum of the tips' lower log-probabilities. The upper end
// is the least of the tip sum, log_max plus count * ln(1 + 3 * tip_error), and 0.
std::vector<I> Summary::likelihood(const Context& context) const {
    const I c = times(log_one_plus_3(context.tip_error), {static_cast<double>(count),
                                                          static_cast<double>(count)});
    // ln P(tip in state s) for every tip: pi moved by at most the tip's decay.
    std::vector<I> tip_log(static_cast<std::size_t>(n_tip) * 3, I{0.0, 0.0});
    for (int t = 0; t < n_tip; ++t) {
        const double d = decay_hi(context, t);
        for (int s = 0; s < 3; ++s) {
            const I pi = context.pi[s];
            // Each tip's state probability is pi widened by the tip's decay. With pi = [0.3, 0.35]
            // and d = 0.1 this gives [ln 0.2, ln 0.45].
            tip_log[t * 3 + s] = {hb::logpoint(hb::down0(pi.lo - d)).lo,
                                  hb::logpoint(hb::clamp1(hb::up(pi.hi + d))).hi};
        }
    }
    std::vector<I> out(rows);
    for (int u = 0; u < rows; ++u) {
        I S{0.0, 0.0};
        for (int t = 0; t < n_tip; ++t) {
            const int s = patterns[static_cast<std::size_t>(u) * n_tip + t];
            if (!is_na(s)) S = hb::add(S, tip_log[t * 3 + s - 1]);
        }
        out[u] = {S.lo, std::min(std::min(S.hi, hb::add(log_max[u], c).hi), 0.0)};
    }
    return out;
}

// Lists every composition (c0, c1, c2) of m; m = 2 gives 6 of them. inverse holds the reciprocal
// of the multinomial coefficient, c0! c1! c2! / m!, so (1, 1, 0) gets 0.5. For each of the six
// moves of one unit between states, it stores the neighbour and the factor c[s] / (3m).
Grid::Grid(int m_) : m(m_), size((m_ + 1) * (m_ + 2) / 2) {
    composition.resize(size);
    inverse.resize(size);
    neighbour.resize(size);
    factor.resize(size);
    // i / h enclosed for a denominator h >= 1.
    auto ratio = [](int i, int h) -> I {
        if (h < 1) fail("non-positive interval divisor");
        const double r = 1.0 / h;
        return {hb::down(hb::down(r) * i), hb::up(hb::up(r) * i)};
    };
    constexpr int from[6] = {0, 0, 1, 1, 2, 2};
    constexpr int to[6] = {1, 2, 0, 2, 0, 1};
    for (int c0 = 0; c0 <= m; ++c0)
        for (int c1 = 0; c1 <= m - c0; ++c1) {
            const int n = index(c0, c1);
            const std::array<int, 3> c{{c0, c1, m - c0 - c1}};
            composition[n] = c;
            I inv{1.0, 1.0};
            for (int i = 1; i <= c0; ++i) inv = hb::posmul(inv, ratio(i, m - c0 + i));
            for (int i = 1; i <= c1; ++i) inv = hb::posmul(inv, ratio(i, m - c0 - c1 + i));
            inverse[n] = inv;
            for (int k = 0; k < 6; ++k) {
                const int s = from[k];
                if (c[s] == 0) {
                    // A move out of an empty state does not exist, marked -1 with a zero factor.
                    neighbour[n][k] = -1;
                    factor[n][k] = {0.0, 0.0};
                    continue;
                }
                std::array<int, 3> e = c;
                --e[s];
                ++e[to[k]];
                neighbour[n][k] = index(e[0], e[1]);
                factor[n][k] = hb::divpos({double(c[s]), double(c[s])}, {3.0 * m, 3.0 * m});
            }
        }
}

// Replaces each entry by v/3 plus the factor-weighted neighbours. Each state appears in two moves,
// so the weights are 1/3 + 2m/(3m) = 1. The range clamp below relies on this.
std::vector<I> Grid::jump(const std::vector<I>& v) const {
    const I third = hb::divpos({1.0, 1.0}, {3.0, 3.0});
    double lo = hb::kInf;
    double hi = 0.0;
    for (const I& x : v) {
        lo = std::min(lo, x.lo);
        hi = std::max(hi, x.hi);
    }
    std::vector<I> out(size);
    for (int n = 0; n < size; ++n) {
        I r = hb::posmul(v[n], third);
        for (int k = 0; k < 6; ++k)
            if (neighbour[n][k] >= 0)
                r = hb::exact_posadd(r, hb::posmul(factor[n][k], v[neighbour[n][k]]));
        // An average never leaves the range of what it averages.
        out[n] = tarnwick::bounds::taylor::meet(r, {lo, hi});
    }
    return out;
}

// Sums lambda^i / i! times the i-th jump of v, with lambda = m * ln(1 + 3 eps). It stops once a
// geometric bound T on this and every later weight falls to 1e-18 or below. The skipped terms are
// covered by adding top * T to each upper end.
std::vector<I> Grid::upper(const std::vector<I>& v, double eps) const {
    const I l = times(log_one_plus_3(eps), {double(m), double(m)});
    const I lambda{hb::clamp0(l.lo), hb::clamp0(l.hi)};
    double top = 0.0;
    for (const I& x : v) top = std::max(top, x.hi);
    // An all-zero vector stays all zero under every jump, so it is returned unchanged.
    if (top == 0.0) return v;

    std::vector<I> r = v;
    std::vector<I> u = v;
    I w{1.0, 1.0};
    I T{0.0, 0.0};
    for (int i = 0;; ++i) {
        const double inv = 1.0 / (i + 1);
        w = hb::posmul(hb::posmul(w, lambda), {hb::down(inv), hb::up(inv)});
        // The ratio test only bounds the rest as a geometric series once lambda / (i + 2) is below
        // 1. Before that, terms are added without a stopping check.
        if (lambda.hi < i + 2) {
            const I x = hb::divpos(lambda, {double(i + 2), double(i + 2)});
            const I rest = tarnwick::bounds::taylor::is_zero(x) ? I{1.0, 1.0}
                                                     : I{hb::down(1.0 - x.hi), hb::up(1.0 - x.lo)};
            T = hb::divpos(w, rest);
            if (T.hi <= 1e-18) break;
        }
        u = jump(u);
        for (int n = 0; n < size; ++n) r[n] = hb::exact_posadd(r[n], hb::posmul(w, u[n]));
        // Past 256 terms the bound gives up with Overflow instead of looping on.
        if (i == 255) throw hb::Overflow("forest polynomial uniformization budget");
    }
    const double tail = hb::posmul({top, top}, T).hi;
    for (I& x : r) x = {hb::down0(x.lo), hb::up(x.hi + tail)};
    return r;
}

// Accumulates each pattern's tail and non-tail mass at its composition, then divides by the
// multinomial coefficient through inverse. Only the first pattern's composition receives the
// observed column mass. scale is exp(shift) from the same mass computation.
Bank::Bank(const Summary& s, const std::vector<int>& pattern_of_column,
           const std::vector<I>& proposal_bounds, const std::vector<int>& tail)
    : summary(s), grid(s.count) {
    tarnwick::bounds::mass::PatternMasses masses =
        tarnwick::bounds::mass::pattern_masses(s.rows, pattern_of_column, proposal_bounds, tail);
    tail_mass = std::move(masses.tail);
    nontail_mass = std::move(masses.nontail);
    composition_tail.assign(grid.size, I{0.0, 0.0});
    composition_nontail.assign(grid.size, I{0.0, 0.0});
    composition_observed.assign(grid.size, I{0.0, 0.0});
    for (int u = 0; u < s.rows; ++u) {
        const int n = grid.index(s.counts[u][0], s.counts[u][1]);
        composition_tail[n] = hb::exact_posadd(composition_tail[n], tail_mass[u]);
        composition_nontail[n] = hb::exact_posadd(composition_nontail[n], nontail_mass[u]);
    }
    const int n0 = grid.index(s.counts[0][0], s.counts[0][1]);
    composition_observed[n0] = tarnwick::bounds::mass::column_mass(masses.shift, proposal_bounds[0]);
    for (int n = 0; n < grid.size; ++n) {
        composition_tail[n] = hb::posmul(composition_tail[n], grid.inverse[n]);
        composition_nontail[n] = hb::posmul(composition_nontail[n], grid.inverse[n]);
        composition_observed[n] = hb::posmul(composition_observed[n], grid.inverse[n]);
    }
    scale = tarnwick::bounds::taylor::positive_exp({masses.shift, masses.shift});
}

// Builds five polynomials: upper and lower tail, upper and lower non-tail, and the upper observed
// one less gamma * scale. The two lower ones are reduced for tips that may sit off stationarity.
std::array<std::vector<I>, 5> Bank::polynomials(const Context& context, double gamma) const {
    const double eps = context.tip_error;
    std::array<std::vector<I>, 5> P{{grid.upper(composition_tail, eps), composition_tail,
                                     grid.upper(composition_nontail, eps), composition_nontail,
                                     grid.upper(composition_observed, eps)}};
    // A tip off stationarity by at most its decay moves mass to the
    // compositions one tip away; the lower polynomials give that up.
    const int n_tip = summary.n_tip;
    for (int u = 0; u < summary.rows; ++u) {
        I D[3] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
        for (int t = 0; t < n_tip; ++t) {
            const int s = summary.patterns[static_cast<std::size_t>(u) * n_tip + t];
            if (is_na(s)) continue;
            const double d = decay_hi(context, t);
            D[s - 1] = hb::posadd(D[s - 1], {d, d});
        }
        const std::array<int, 3>& c = summary.counts[u];
        for (int i = 0; i < 3; ++i) {
            if (c[i] == 0 || D[i].hi == 0.0) continue;
            for (int p = 0; p < 3; ++p) {
                std::array<int, 3> e = c;
                --e[i];
                ++e[p];
                const int n = grid.index(e[0], e[1]);
                const I kappa = grid.inverse[n];
                if (kappa.hi == 0.0) continue;
                // w and v are the outer ends of the multinomial factor times the summed decay.
                // They scale the mass moved to the neighbouring composition.
                const double w = hb::up(kappa.hi * D[i].hi);
                const double v = hb::down0(kappa.lo * D[i].lo);
                auto reduce = [&](std::vector<I>& into, I mass) {
                    if (w == 0.0 || mass.hi == 0.0) return;
                    into[n] = minus(into[n], {hb::down0(mass.lo * v), hb::up(mass.hi * w)});
                };
                reduce(P[1], tail_mass[u]);
                reduce(P[3], nontail_mass[u]);
            }
        }
    }
    const I allowance = hb::posmul({gamma, gamma}, scale);
    for (I& x : P[4]) x = minus(x, allowance);
    return P;
}

// Looks for a >= 0 with v_i.hi + a * w_i.hi <= 0 for every i, after rounding. Positive v entries
// need negative w and set the lower limit A. Positive w entries set the upper limit B. With v =
// {1, -2} and w = {-1, 1}, A = 1 and B = 2, so a = 1.5 leaves both at -0.5 and the result is true.
bool certificate(const std::vector<I>& v, const std::vector<I>& w) {
    bool positive = false;
    for (const I& x : v) positive = positive || x.hi > 0.0;
    if (!positive) return true;
    double A = 0.0;
    double B = hb::kInf;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double vi = v[i].hi;
        const double wi = w[i].hi;
        if (vi > 0.0) {
            if (wi >= 0.0) return false;
            A = std::max(A, hb::divpos({vi, vi}, {-wi, -wi}).hi);
        } else if (wi > 0.0) {
            // A zero v_i with a positive w_i forces a = 0.
            const double limit = vi == 0.0 ? 0.0 : hb::down0(hb::down0(1.0 / wi) * (-vi));
            B = std::min(B, limit);
        }
    }
    if (A > B || !std::isfinite(A) || A > 1e100) return false;
    double a = A;
    if (std::isfinite(B)) {
        const double mid = 0.5 * A + 0.5 * B;
        if (!(mid > 1e100)) a = mid;
    }
    for (std::size_t i = 0; i < v.size(); ++i)
        if (plus({v[i].hi, v[i].hi}, times({a, a}, {w[i].hi, w[i].hi})).hi > 0.0) return false;
    return true;
}

// Bisects the cell's longest edge. Child 0 replaces vertex c with the midpoint, and child 1
// replaces vertex a. Each polynomial's coefficients are re-expanded for the two halves by repeated
// halving along edge a to c, one row for each fixed exponent at b.
std::array<Cell, 2> split(const Cell& cell, const Grid& grid) {
    const auto& V = cell.vertex;
    auto length2 = [&V](int p, int q) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) s += (V[p][k] - V[q][k]) * (V[p][k] - V[q][k]);
        return s;
    };
    constexpr int edge[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    int best = 0;
    for (int e = 1; e < 3; ++e)
        if (length2(edge[e][0], edge[e][1]) > length2(edge[best][0], edge[best][1])) best = e;
    const int a = edge[best][0];
    const int c = edge[best][1];
    const int b = 3 - a - c;
    std::array<double, 3> M;
    for (int k = 0; k < 3; ++k) M[k] = 0.5 * V[a][k] + 0.5 * V[c][k];

    std::array<Cell, 2> child;
    for (Cell& ch : child) {
        ch.vertex = V;
        ch.bound = {1.0, 0.0};
        ch.excluded = false;
        for (auto& p : ch.poly) p.assign(grid.size, I{0.0, 0.0});
    }
    child[0].vertex[c] = M;
    child[1].vertex[a] = M;

    const int m = grid.m;
    // Index of the coefficient with exponents ea, ec, eb at vertices a, c, b.
    auto at = [&](int ea, int ec, int eb) {
        int e[3];
        e[a] = ea;
        e[c] = ec;
        e[b] = eb;
        return grid.index(e[0], e[1]);
    };
    std::vector<I> x;
    for (int p = 0; p < 5; ++p) {
        const std::vector<I>& src = cell.poly[p];
        if (src.empty()) {
            for (Cell& ch : child) ch.poly[p].clear();
            continue;
        }
        for (int i = 0; i <= m; ++i) {
            const int n = m - i;
            x.resize(n + 1);
            // The row holds the coefficients whose exponent at b is i, running from all of a to
            // all of c.
            for (int k = 0; k <= n; ++k) x[k] = src[at(n - k, k, i)];
            for (int level = 0; level <= n; ++level) {
                const int len = n + 1 - level;
                // The leading entry of each halving level is child 0's coefficient, and the
                // trailing entry is child 1's.
                child[0].poly[p][at(len - 1, level, i)] = x[0];
                child[1].poly[p][at(level, len - 1, i)] = x[len - 1];
                for (int k = 0; k + 1 < len; ++k) x[k] = halve(plus(x[k], x[k + 1]));
            }
        }
    }
    return child;
}

// Excludes the cell when it misses the pi box, has no observed polynomial, or has every observed
// coefficient negative. Otherwise two 32-step bisections over bounds find the upper end, where
// certificate first holds for Ut and Ln, and the lower end, using Un and Lt.
void evaluate(Cell& cell, const Context& context, I bounds) {
    auto exclude = [&cell] {
        cell.excluded = true;
        cell.bound = {0.0, 0.0};
    };
    for (int i = 0; i < 3; ++i) {
        double most = 0.0;
        double least = 1.0;
        for (const auto& v : cell.vertex) {
            most = std::max(most, v[i]);
            least = std::min(least, v[i]);
        }
        // The cell's range in each coordinate is the range over its vertices. If that range misses
        // pi[i], the cell is excluded.
        if (most < context.pi[i].lo || least > context.pi[i].hi) return exclude();
    }
    const std::vector<I>& Ut = cell.poly[0];
    const std::vector<I>& Lt = cell.poly[1];
    const std::vector<I>& Un = cell.poly[2];
    const std::vector<I>& Ln = cell.poly[3];
    const std::vector<I>& O = cell.poly[4];
    if (O.empty()) return exclude();
    double top = -hb::kInf;
    for (const I& o : O) top = std::max(top, o.hi);
    if (top < 0.0) return exclude();

    const std::size_t size = O.size();
    std::vector<I> E(size);
    // Coefficients of x.hi (1 - m) - y.lo m, or with the roles swapped.
    auto form = [&E, size](const std::vector<I>& plus_side, const std::vector<I>& minus_side,
                           double m, bool plus_takes_one_minus) {
        const I one_minus = m == 0.0 ? I{1.0, 1.0} : I{hb::down(1.0 - m), hb::up(1.0 - m)};
        for (std::size_t n = 0; n < size; ++n) {
            const double up_coef = plus_side[n].hi;
            const double low_coef = minus_side[n].lo;
            const I pos = plus_takes_one_minus ? scaled(up_coef, one_minus) : scaled(up_coef, {m, m});
            const I neg = plus_takes_one_minus ? scaled(low_coef, {m, m}) : scaled(low_coef, one_minus);
            E[n] = minus(pos, neg);
        }
    };
    double l = bounds.lo;
    double h = bounds.hi;
    for (int step = 0; step < 32; ++step) {
        const double m = 0.5 * l + 0.5 * h;
        form(Ut, Ln, m, true);
        if (certificate(E, O))
            h = m;
        else
            l = m;
    }
    const double upper_end = h;
    l = bounds.lo;
    h = upper_end;
    for (int step = 0; step < 32; ++step) {
        const double m = 0.5 * l + 0.5 * h;
        form(Un, Lt, m, false);
        if (certificate(E, O))
            l = m;
        else
            h = m;
    }
    // A lower end above the upper end leaves the cell with no admissible value.
    if (upper_end < l) return exclude();
    cell.bound = {l, upper_end};
    cell.excluded = false;
}

// A gamma that is not positive returns bounds with no cells. Otherwise the loop repeatedly splits
// the cell with the highest upper end while it exceeds the lowest lower end by more than 0.0001.
// Each pass adds one cell, for at most 8. The result is the hull of the surviving cells,
// intersected with bounds.
Probability probability(const Bank& bank, const Context& context, double gamma, I bounds,
                        tarnwick::Interrupt& interrupt) {
    if (!(gamma > 0.0)) return {bounds, false, 0};
    std::vector<Cell> cells(1);
    cells[0].vertex = {{{{1.0, 0.0, 0.0}}, {{0.0, 1.0, 0.0}}, {{0.0, 0.0, 1.0}}}};
    cells[0].poly = bank.polynomials(context, gamma);
    evaluate(cells[0], context, bounds);
    while (cells.size() <= 7) {
        interrupt.check();
        double lowest = hb::kInf;
        int widest = -1;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            if (cells[k].excluded) continue;
            lowest = std::min(lowest, cells[k].bound.lo);
            if (widest < 0 || cells[k].bound.hi > cells[widest].bound.hi) widest = static_cast<int>(k);
        }
        if (widest < 0 || cells[widest].bound.hi - lowest <= 0.0001) break;
        std::array<Cell, 2> halves = split(cells[widest], bank.grid);
        evaluate(halves[0], context, bounds);
        evaluate(halves[1], context, bounds);
        cells[widest] = std::move(halves[0]);
        cells.push_back(std::move(halves[1]));
    }
    Probability out;
    out.cells = static_cast<int>(cells.size());
    double lo = hb::kInf;
    double hi = -hb::kInf;
    for (const Cell& cell : cells) {
        if (cell.excluded) continue;
        lo = std::min(lo, cell.bound.lo);
        hi = std::max(hi, cell.bound.hi);
    }
    // If every cell was excluded, the result is {0, 0} and marked excluded.
    if (lo > hi) {
        out.bound = {0.0, 0.0};
        out.excluded = true;
        return out;
    }
    out.bound = {std::max(bounds.lo, lo), std::min(bounds.hi, hi)};
    if (out.bound.lo > out.bound.hi) fail("inconsistent shared-Q enclosure");
    return out;
}

namespace {

// The view is n_tip rows by n_unique columns, one column per unique pattern.
tarnwick::bounds::PatternView unique_view(const tarnwick::bounds::NuisanceWorkspace& ws) {
    return {ws.unique_patterns.data(), ws.n_tip, ws.n_unique};
}

}  // namespace

// Built on first use and kept in the workspace behind a type-erased pointer, which is cast back
// here. Later calls reuse it.
const Summary& cached_summary(tarnwick::bounds::NuisanceWorkspace& ws) {
    if (!ws.forest_summary) ws.forest_summary = std::make_shared<Summary>(unique_view(ws));
    return *std::static_pointer_cast<Summary>(ws.forest_summary);
}

// Built from the cached summary and the workspace's column, bound and tail fields as they are at
// that first call. Later calls return that same bank.
const Bank& cached_bank(tarnwick::bounds::NuisanceWorkspace& ws) {
    if (!ws.forest_bank)
        ws.forest_bank = std::make_shared<Bank>(cached_summary(ws), ws.pattern_of_column,
                                                ws.proposal_bounds, ws.tail);
    return *std::static_pointer_cast<Bank>(ws.forest_bank);
}

}  // namespace tarnwick::bounds::forest
