// Outward-rounded interval operations: guarded division, verified
// exponential and logarithm enclosures, the sharpened stochastic dot
// product, row tightening and the equal-rates transition over a rate
// interval. Conventions in bounds/interval.h.
#include "bounds/interval.h"
#include "core/fail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tarnwick::bounds {

namespace {

// Interval sum of n lower and upper ends, each step rounded outward, lower
// ends clamped at 0.
I outward_sum(const I* x, int n, int skip) {
    I s{0.0, 0.0};
    for (int c = 0; c < n; ++c)
        if (c != skip) s = posadd(s, x[c]);
    return s;
}

}  // namespace


namespace {

// divpos(a, b) once the reciprocal enclosure r = [down(1 / b.hi), up(1 / b.lo)]
// is known.
inline I times_reciprocal(I a, I r) {
    if (r.hi == 0.0 || a.hi == 0.0) return {0.0, 0.0};
    return {down0(clamp0(r.lo) * a.lo), up(a.hi * r.hi)};
}

// [down(1 / n), up(1 / n)] for n = 1..63, the divisors of the exponential
// and logarithm series: computed once instead of in every series term.
constexpr int kReciprocals = 64;
const I* reciprocals() {
    static const std::array<I, kReciprocals> table = [] {
        std::array<I, kReciprocals> t{};
        for (int n = 1; n < kReciprocals; ++n) t[n] = {down(1.0 / n), up(1.0 / n)};
        return t;
    }();
    return table.data();
}

}  // namespace

I divpos(I a, I b) {
    if (!(b.lo > 0.0)) fail("non-positive interval divisor");
    return times_reciprocal(a, {down(1.0 / b.hi), up(1.0 / b.lo)});
}

I negexp_point(double x) {
    if (x == 0.0) return {1.0, 1.0};
    if (x == kInf) return {0.0, 0.0};
    if (!(x > 0.0)) fail("negative exponential argument");
    int e = 0;
    std::frexp(x, &e);
    const int s = std::max(0, e + 3);
    const double y = std::ldexp(x, -s);  // exact: y < 1/8
    const I yy = point(y);

    // Terms first, then summed from the smallest, remainder included, so
    // that each outward step is an ulp of a small partial sum: summed from
    // term 0 the ends would drift by one ulp of exp(y) per term.
    const I* inv = reciprocals();
    I term[19];
    term[0] = {1.0, 1.0};
    for (int i = 1; i <= 18; ++i) term[i] = times_reciprocal(posmul(term[i - 1], yy), inv[i]);
    // Terms 19 onward are at most term_18 * y / 19 * 1 / (1 - y / 20).
    const I rest = divpos(times_reciprocal(posmul(term[18], yy), inv[19]),
                          sub({1.0, 1.0}, times_reciprocal(yy, inv[20])));
    I expy{0.0, rest.hi};
    for (int i = 18; i >= 0; --i) expy = posadd(expy, term[i]);
    I r = divpos({1.0, 1.0}, expy);
    if (e < -2) return r;
    if (r.hi == 0.0) return {0.0, 0.0};
    for (int i = 0; i < s; ++i) {
        r.hi = clamp1(up(r.hi * r.hi));
        r.lo = down0(r.lo * r.lo);
        if (r.hi <= kMinSubnormal) return {0.0, r.hi};
    }
    return r;
}

I negexp(I a) { return {negexp_point(a.hi).lo, negexp_point(clamp0(a.lo)).hi}; }

I exp_nonpositive(I a) {
    if (a.hi == -kInf) return {0.0, 0.0};
    const double upper = a.hi < 0.0 ? negexp_point(-a.hi).hi : 1.0;
    double y = 0.0;
    if (a.lo < -kMaxFinite) {
        y = kInf;
    } else if (a.lo < 0.0) {
        y = -a.lo;
    }
    return {negexp_point(y).lo, upper};
}

I log_mantissa(double x) {
    if (x == 1.0) return {0.0, 0.0};
    const I num{down0(x - 1.0), clamp1(up(x - 1.0))};
    const I den{down(x + 1.0), up(x + 1.0)};
    // z = num / den by the divpos rules.
    const I z = divpos(num, den);
    const I z2{down0(z.lo * z.lo), up(z.hi * z.hi)};

    // Terms z^i / i for odd i up to 63, summed from the smallest (see
    // negexp_point).
    const I* inv = reciprocals();
    I term[32];
    I power = z;
    for (int j = 0; j < 32; ++j) {
        term[j] = posmul(power, inv[2 * j + 1]);
        power = posmul(power, z2);
    }
    I sum{0.0, 0.0};
    for (int j = 31; j >= 0; --j) sum = posadd(sum, term[j]);
    // power encloses z^65; the odd terms from 65 on sum to at most
    // z^65 / (65 (1 - z^2)).
    const double b1 = 65.0 * down(1.0 - z2.hi);
    const double b2 = 65.0 * up(1.0 - z2.lo);
    const I denom{down(std::min(b1, b2)), up(std::max(b1, b2))};
    if (!(denom.lo > 0.0)) fail("non-positive interval divisor");
    const double tail = (power.hi == 0.0) ? 0.0 : up(up(1.0 / denom.lo) * up(2.0 * power.hi));
    return {down0(2.0 * sum.lo), up(up(2.0 * sum.hi) + tail)};
}

I log2_interval() {
    static const I value = log_mantissa(2.0);
    return value;
}

I logpoint(double x) {
    if (x == 0.0) return {-kInf, -kInf};
    if (x == kInf) return {kInf, kInf};
    if (!(x > 0.0)) fail("non-positive logarithm argument");
    int e = 0;
    const double m = std::frexp(x, &e);
    const I l2 = log2_interval();
    const double a = (e - 1) * l2.lo;
    const double b = (e - 1) * l2.hi;
    const double p = down(std::min(a, b));
    const double q = up(std::max(a, b));
    const I mant = log_mantissa(2.0 * m);
    return {down(p + mant.lo), up(q + mant.hi)};
}

namespace detail {

namespace {

// One greedy pass: every index gets its minimum probability, then the free
// mass goes to the indices in `order` up to each one's width. `value[k]` is
// the point value used for index k; `minima` the outward sum of the lower
// ends of p, `down_width` and `up_width` the widths p.hi - p.lo rounded
// down (at least 0) and up. Only one end of the result is used, the lower
// (`upper` false) or the upper: the pass accumulates that end alone, with
// the other end's bookkeeping of the free mass, which decides the
// allowances, kept whole. N states, a constant, so that the short loops
// unroll.
template <bool upper, int N>
double greedy_pass(const I* p, const double* value, const int* order, I minima,
                   const double* down_width, const double* up_width) {
    // posadd(base, posmul(point(x), point(y))) on the one end.
    auto add_product = [](double base, double x_lo, double x_hi, double y) {
        if (x_hi == 0.0 || y == 0.0) return upper ? up(base + 0.0) : down0(base + 0.0);
        return upper ? up(base + up(x_hi * y)) : down0(base + down0(x_lo * y));
    };
    double base = 0.0;
    for (int k = 0; k < N; ++k) base = add_product(base, p[k].lo, p[k].lo, value[k]);
    I free_mass{down0(1.0 - minima.hi), clamp1(up(1.0 - minima.lo))};
    for (int i = 0; i < N; ++i) {
        const int k = order[i];
        const I allowance{std::min(free_mass.lo, down_width[k]),
                          std::min(1.0, std::min(free_mass.hi, up_width[k]))};
        base = add_product(base, allowance.lo, allowance.hi, value[k]);
        free_mass.hi = clamp1(up(free_mass.hi - allowance.lo));
        free_mass.lo = down0(free_mass.lo - allowance.hi);
    }
    return base;
}

// Stable insertion sort of the identity order by `key`, ascending or
// descending.
template <bool ascending, int N>
void sort_order(int* order, const double* key) {
    for (int i = 0; i < N; ++i) order[i] = i;
    for (int i = 1; i < N; ++i) {
        const int x = order[i];
        int j = i;
        while (j > 0 && (ascending ? key[order[j - 1]] > key[x] : key[order[j - 1]] < key[x])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = x;
    }
}

template <int N>
void order_states(const I* v, SharpenOrder& order) {
    double lows[N];
    double highs[N];
    for (int k = 0; k < N; ++k) {
        lows[k] = v[k].lo;
        highs[k] = v[k].hi;
    }
    sort_order<true, N>(order.low, lows);
    sort_order<false, N>(order.high, highs);
}

template <int N>
I sharpen_states(const I* p, const I* v, I plain, const SharpenOrder& order) {
    double lows[N];
    double highs[N];
    double down_width[N];
    double up_width[N];
    I minima{0.0, 0.0};
    for (int k = 0; k < N; ++k) {
        lows[k] = v[k].lo;
        highs[k] = v[k].hi;
        minima = posadd(minima, point(p[k].lo));
        const double width = p[k].hi - p[k].lo;
        down_width[k] = down0(width);
        up_width[k] = up(width);
    }
    const double low = greedy_pass<false, N>(p, lows, order.low, minima, down_width, up_width);
    const double high = greedy_pass<true, N>(p, highs, order.high, minima, down_width, up_width);
    return {std::max(plain.lo, low), std::min(plain.hi, high)};
}

}  // namespace

static_assert(kMaxSharpenStates == 8, "one case per state count");

void sharpen_order(const I* v, int n, SharpenOrder& order) {
    switch (n) {
    case 1: return order_states<1>(v, order);
    case 2: return order_states<2>(v, order);
    case 3: return order_states<3>(v, order);
    case 4: return order_states<4>(v, order);
    case 5: return order_states<5>(v, order);
    case 6: return order_states<6>(v, order);
    case 7: return order_states<7>(v, order);
    case 8: return order_states<8>(v, order);
    default: return;
    }
}

I sharpen_dot(const I* p, const I* v, int n, I plain, const SharpenOrder& order) {
    switch (n) {
    case 1: return sharpen_states<1>(p, v, plain, order);
    case 2: return sharpen_states<2>(p, v, plain, order);
    case 3: return sharpen_states<3>(p, v, plain, order);
    case 4: return sharpen_states<4>(p, v, plain, order);
    case 5: return sharpen_states<5>(p, v, plain, order);
    case 6: return sharpen_states<6>(p, v, plain, order);
    case 7: return sharpen_states<7>(p, v, plain, order);
    case 8: return sharpen_states<8>(p, v, plain, order);
    default: return plain;
    }
}

I sharpen_dot(const I* p, const I* v, int n, I plain) {
    SharpenOrder order;
    sharpen_order(v, n, order);
    return sharpen_dot(p, v, n, plain, order);
}

}  // namespace detail

void tighten_rows(I* m, int n) {
    for (int a = 0; a < n; ++a) {
        I* row = m + static_cast<std::size_t>(a) * n;
        for (int b = 0; b < n; ++b) {
            const I others = outward_sum(row, n, b);
            row[b].lo = std::max(row[b].lo, down0(1.0 - others.hi));
            row[b].hi = std::min(row[b].hi, clamp1(up(1.0 - others.lo)));
        }
    }
}

void tighten_rows(std::vector<I>& m, int n) { tighten_rows(m.data(), n); }

std::vector<I> er_transition(double t, int k, double rate_lo, double rate_hi) {
    const I kk = point(k);
    I decay{0.0, 0.0};  // e^{-k q t}
    if (rate_lo != kInf) {
        const I x = posmul(kk, posmul(point(t), {rate_lo, rate_hi}));
        decay = {negexp_point(x.hi).lo, negexp_point(clamp0(x.lo)).hi};
    }
    const I off = divpos({down0(1.0 - decay.hi), clamp1(up(1.0 - decay.lo))}, kk);
    const I y = posmul(point(k - 1), decay);
    I diag = divpos({down0(1.0 + y.lo), up(1.0 + y.hi)}, kk);
    diag = {clamp0(diag.lo), clamp1(diag.hi)};
    std::vector<I> p(static_cast<std::size_t>(k) * k, off);
    for (int a = 0; a < k; ++a) p[static_cast<std::size_t>(a) * k + a] = diag;
    tighten_rows(p, k);
    return p;
}

}  // namespace tarnwick::bounds

