// Taylor-model arithmetic, pruning messages and the certified p-value
// bisection of the shared-generator refinement. Conventions in
// bounds/taylor.h.
#include "bounds/taylor.h"

#include "bounds/phase_timer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

// TARNWICK_TAYLOR_SCALAR and TARNWICK_TAYLOR_NO_AVX2 build the narrower
// forms alone, to check that every form gives the same bits.
#if defined(__SSE2__) && !defined(TARNWICK_TAYLOR_SCALAR)
#include <emmintrin.h>
#define TARNWICK_TAYLOR_SSE2 1
#else
#define TARNWICK_TAYLOR_SSE2 0
#endif
// Four lanes where the processor has AVX2, chosen when the library loads.
#if TARNWICK_TAYLOR_SSE2 && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(TARNWICK_TAYLOR_NO_AVX2)
#include <immintrin.h>
#define TARNWICK_TAYLOR_AVX2 1
#define TARNWICK_AVX2 __attribute__((target("avx2")))
#else
#define TARNWICK_TAYLOR_AVX2 0
#endif

namespace tarnwick::bounds::taylor {

namespace hb = tarnwick::bounds;
using hb::down;
using hb::up;

namespace {

inline double magnitude(I a) { return std::max(std::fabs(a.lo), std::fabs(a.hi)); }

// Up-rounded sum of the magnitudes of the non-zero intervals of g[0..n).
inline double total_magnitude(const I* g, int n) {
    double a = 0.0;
    for (int k = 0; k < n; ++k)
        if (!is_zero(g[k])) a = a == 0.0 ? up(magnitude(g[k])) : up(a + up(magnitude(g[k])));
    return a;
}

inline I symmetric(double a) { return {-a, a}; }

// Clamped to [0, 1]; an interval wholly outside is a contradiction.
I clamp_probability(I a) { return meet(a, {0.0, 1.0}); }

// The model arithmetic proper, with internal linkage so that the hot
// loops (products in the pruning messages) inline it; the exported
// functions below are these.

inline void finish_model(T& t) {
    const I spread = plus(plus(t.c, t.r), symmetric(total_magnitude(t.g, kVariables)));
    if (!std::isfinite(spread.lo) || !std::isfinite(spread.hi))
        throw hb::Overflow("shared-Q Taylor range overflow");
    t.range = meet(t.range, spread);
}

inline bool constant_model(const T& t) {
    if (!is_zero(t.r)) return false;
    for (const I& x : t.g)
        if (!is_zero(x)) return false;
    return true;
}

inline T scalar_sum(const T& a, const T& b) {
    T t;
    t.c = plus(a.c, b.c);
    t.r = plus(a.r, b.r);
    t.range = plus(a.range, b.range);
    for (int k = 0; k < kVariables; ++k) t.g[k] = plus(a.g[k], b.g[k]);
    finish_model(t);
    return t;
}


// times(x, y) for the common case of a strictly positive x: of the four
// end products only two can be extreme, chosen by the signs of y's ends
// (rounding to nearest is monotone, so the chosen rounded products are
// the smallest and largest of the four). The shortcut needs finite ends,
// where 0 * inf cannot arise; anything else takes the general product.
inline I times_positive(I x, I y) {
    if (!(x.lo > 0.0 && x.hi <= hb::kMaxFinite && y.lo >= -hb::kMaxFinite &&
          y.hi <= hb::kMaxFinite))
        return times(x, y);
    if (is_zero(y)) return {0.0, 0.0};
    const double lo = y.lo >= 0.0 ? x.lo * y.lo : x.hi * y.lo;
    const double hi = y.hi >= 0.0 ? x.hi * y.hi : x.lo * y.hi;
    return {down(lo), up(hi)};
}

// times is symmetric in its operands, so times(x, s) = times_positive(s, x).
inline T scalar_scale(const T& a, I s) {
    T t;
    if (is_zero(s)) return t;
    t.c = times_positive(s, a.c);
    t.r = times_positive(s, a.r);
    t.range = times_positive(s, a.range);
    for (int k = 0; k < kVariables; ++k) t.g[k] = times_positive(s, a.g[k]);
    finish_model(t);
    return t;
}

// Product of two non-constant models; ma and mb are total_magnitude of
// their linear parts.
inline T scalar_general_product(const T& a, const T& b, double ma, double mb) {
    T t;
    t.c = times_positive(a.c, b.c);
    t.range = times_positive(a.range, b.range);
    for (int k = 0; k < kVariables; ++k)
        t.g[k] = plus(times_positive(b.c, a.g[k]), times_positive(a.c, b.g[k]));
    // The deviations from the constant parts, each enclosed twice.
    const I da = meet(minus(a.range, a.c), plus(a.r, symmetric(ma)));
    const I db = meet(minus(b.range, b.c), plus(b.r, symmetric(mb)));
    t.r = plus(times(db, da), plus(times_positive(b.c, a.r), times_positive(a.c, b.r)));
    finish_model(t);
    return t;
}

#if TARNWICK_TAYLOR_SSE2
// The same model arithmetic two lanes at a time. An interval sits in a
// register as (-lo, hi): round-to-nearest commutes with negation and
// down(x) = -up(-x) bit for bit, so both ends round outward with one
// branch-free step, and sums, products and intersections of the negated
// form are the negations of the scalar ones. Every step gives the scalar
// step's bits; where a scalar step would leave its fast path (an end that
// is not finite), fail or throw, the vector form reports it and the caller
// takes the scalar arithmetic instead, which then decides.
namespace lanes {

using V = __m128d;

inline V zero() { return _mm_setzero_pd(); }
// Lane 0 sign bit: (lo, hi) <-> (-lo, hi). Also the form of [0, 0].
inline V flip() { return _mm_set_pd(0.0, -0.0); }
inline V raw(const I& a) { return _mm_loadu_pd(&a.lo); }
inline V load(const I& a) { return _mm_xor_pd(raw(a), flip()); }
inline void store(I& a, V v) { _mm_storeu_pd(&a.lo, _mm_xor_pd(v, flip())); }
inline V select(V mask, V a, V b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
inline V swap(V a) { return _mm_shuffle_pd(a, a, 1); }
// All bits set in both lanes when both lanes are zero (of either sign).
inline V both_zero(V a) {
    const V z = _mm_cmpeq_pd(a, zero());
    return _mm_and_pd(z, swap(z));
}
// Lanes beyond the largest double, or NaN.
inline V beyond(V a) { return _mm_cmpnle_pd(a, _mm_set1_pd(hb::kMaxFinite)); }

// up() in both lanes: +0 for -0, then one step away from or toward zero by
// the sign; +inf and NaN stay.
inline V up2(V x) {
    const __m128i b = _mm_castpd_si128(_mm_add_pd(x, zero()));
    const __m128i s = _mm_srli_epi64(b, 63);
    const __m128i r = _mm_sub_epi64(_mm_add_epi64(b, _mm_set1_epi64x(1)), _mm_add_epi64(s, s));
    return select(beyond(x), x, _mm_castsi128_pd(r));
}

inline V plus(V a, V b) {
    return select(both_zero(a), b, select(both_zero(b), a, up2(_mm_add_pd(a, b))));
}

inline V minus(V a, V b) {
    const V bs = swap(b);
    return select(both_zero(a), bs, select(both_zero(b), a, up2(_mm_add_pd(a, bs))));
}

// Intersection: max of the lower ends and min of the upper ends are, in the
// negated form, std::min's choice in both lanes. `empty` collects hi < lo.
inline V meet(V a, V b, bool& empty) {
    const V r = _mm_min_pd(b, a);
    const double lo = -_mm_cvtsd_f64(r);
    const double hi = _mm_cvtsd_f64(swap(r));
    empty |= hi < lo;
    return r;
}

inline V symmetric(double m) { return _mm_set1_pd(m); }

// times_positive(x, y) for a positive finite x given as (lo, hi) and
// (hi, lo); `bad` collects a y end that is not finite.
inline V positive_times(V x, V x_swapped, const I& y, V& bad) {
    const V yr = raw(y);
    const V yn = _mm_xor_pd(yr, flip());
    bad = _mm_or_pd(bad, beyond(yn));
    const V factor = select(_mm_cmpge_pd(yr, zero()), x, x_swapped);
    return select(both_zero(yr), flip(), up2(_mm_mul_pd(factor, yn)));
}

inline bool positive_finite(I x) { return x.lo > 0.0 && x.hi <= hb::kMaxFinite; }

inline bool any(V mask) { return _mm_movemask_pd(mask) != 0; }

// up(x) for x > 0, +inf or NaN (the running sums of magnitudes), without
// branches.
inline double up_positive(double x) {
    return hb::from_bits(hb::to_bits(x) + static_cast<std::uint64_t>(x < hb::kInf));
}

// The scalar loop's running sum of the rounded-up magnitudes u[k] of the
// coefficients that are not exact zeros (bit k of zero_bits).
inline double magnitude_sum(const double* u, int zero_bits) {
    double total = 0.0;
    for (int k = 0; k < kVariables; ++k) {
        const double next = total == 0.0 ? u[k] : up_positive(total + u[k]);
        total = ((zero_bits >> k) & 1) ? total : next;
    }
    return total;
}

// total_magnitude of the six linear coefficients: the magnitudes rounded
// up in pairs, then summed in order as the scalar loop does.
static_assert(kVariables == 6, "the magnitudes are taken in three pairs");
inline double linear_magnitude(const I* g) {
    alignas(16) double u[kVariables];
    int zero_bits = 0;
    const V sign = _mm_set1_pd(-0.0);
    for (int p = 0; p < kVariables / 2; ++p) {
        const V a = raw(g[2 * p]);
        const V b = raw(g[2 * p + 1]);
        const V za = _mm_cmpeq_pd(a, zero());
        const V zb = _mm_cmpeq_pd(b, zero());
        zero_bits |= _mm_movemask_pd(_mm_and_pd(_mm_unpacklo_pd(za, zb), _mm_unpackhi_pd(za, zb)))
                     << (2 * p);
        const V ma = _mm_andnot_pd(sign, a);
        const V mb = _mm_andnot_pd(sign, b);
        // std::max(|lo|, |hi|) is |hi| only where |lo| < |hi|: maxpd(hi, lo).
        _mm_store_pd(u + 2 * p, up2(_mm_max_pd(_mm_unpackhi_pd(ma, mb), _mm_unpacklo_pd(ma, mb))));
    }
    return magnitude_sum(u, zero_bits);
}

// finish_model on t with c, r and g already stored; false where the scalar
// form would throw. The magnitude sum of the linear part comes back in
// `magnitude`.
inline bool finish(T& t, V c, V r, V range, double& magnitude) {
    magnitude = linear_magnitude(t.g);
    const V spread = plus(plus(c, r), symmetric(magnitude));
    if (any(beyond(_mm_andnot_pd(_mm_set1_pd(-0.0), spread)))) return false;
    bool empty = false;
    store(t.range, meet(range, spread, empty));
    return !empty;
}

inline bool sum(T& t, const T& a, const T& b, double& magnitude) {
    const V c = plus(load(a.c), load(b.c));
    const V r = plus(load(a.r), load(b.r));
    const V range = plus(load(a.range), load(b.range));
    store(t.c, c);
    store(t.r, r);
    for (int k = 0; k < kVariables; ++k) store(t.g[k], plus(load(a.g[k]), load(b.g[k])));
    return finish(t, c, r, range, magnitude);
}

// s positive and finite.
inline bool scale(T& t, const T& a, I s, double& magnitude) {
    const V x = raw(s);
    const V xs = swap(x);
    V bad = zero();
    const V c = positive_times(x, xs, a.c, bad);
    const V r = positive_times(x, xs, a.r, bad);
    const V range = positive_times(x, xs, a.range, bad);
    store(t.c, c);
    store(t.r, r);
    for (int k = 0; k < kVariables; ++k) store(t.g[k], positive_times(x, xs, a.g[k], bad));
    if (any(bad)) return false;
    return finish(t, c, r, range, magnitude);
}

// a.c and b.c positive and finite.
inline bool general_product(T& t, const T& a, const T& b, double ma, double mb,
                            double& magnitude) {
    const V ac = raw(a.c);
    const V acs = swap(ac);
    const V bc = raw(b.c);
    const V bcs = swap(bc);
    V bad = zero();
    const V c = positive_times(ac, acs, b.c, bad);
    store(t.c, c);
    for (int k = 0; k < kVariables; ++k)
        store(t.g[k], plus(positive_times(bc, bcs, a.g[k], bad), positive_times(ac, acs, b.g[k], bad)));
    bool empty = false;
    I da;
    I db;
    store(da, meet(minus(load(a.range), load(a.c)), plus(load(a.r), symmetric(ma)), empty));
    store(db, meet(minus(load(b.range), load(b.c)), plus(load(b.r), symmetric(mb)), empty));
    const V r = plus(load(times(db, da)),
                     plus(positive_times(bc, bcs, a.r, bad), positive_times(ac, acs, b.r, bad)));
    store(t.r, r);
    if (any(bad) || empty) return false;
    // The range product's first factor may be unbounded or touch 0: the
    // scalar product decides.
    const I range = times_positive(a.range, b.range);
    return finish(t, c, r, load(range), magnitude);
}

}  // namespace lanes
#endif

#if TARNWICK_TAYLOR_AVX2
// Two intervals at a time, each as (-lo, hi) as in `lanes`: the same steps
// on the 256-bit registers, with the same bits. Only the instruction set
// differs (no fused multiply-add: the target adds AVX2 alone).
namespace wide {

using W = __m256d;

const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

TARNWICK_AVX2 inline W zero() { return _mm256_setzero_pd(); }
TARNWICK_AVX2 inline W flip() { return _mm256_set_pd(0.0, -0.0, 0.0, -0.0); }
TARNWICK_AVX2 inline W raw(const I* a) { return _mm256_loadu_pd(&a->lo); }
TARNWICK_AVX2 inline W load(const I* a) { return _mm256_xor_pd(raw(a), flip()); }
TARNWICK_AVX2 inline void store(I* a, W v) { _mm256_storeu_pd(&a->lo, _mm256_xor_pd(v, flip())); }
TARNWICK_AVX2 inline W select(W mask, W a, W b) {
    return _mm256_or_pd(_mm256_and_pd(mask, a), _mm256_andnot_pd(mask, b));
}
TARNWICK_AVX2 inline W swap(W a) { return _mm256_permute_pd(a, 0x5); }
TARNWICK_AVX2 inline W both_zero(W a) {
    const W z = _mm256_cmp_pd(a, zero(), _CMP_EQ_OQ);
    return _mm256_and_pd(z, swap(z));
}
TARNWICK_AVX2 inline W beyond(W a) {
    return _mm256_cmp_pd(a, _mm256_set1_pd(hb::kMaxFinite), _CMP_NLE_UQ);
}
TARNWICK_AVX2 inline W up4(W x) {
    const __m256i b = _mm256_castpd_si256(_mm256_add_pd(x, zero()));
    const __m256i s = _mm256_srli_epi64(b, 63);
    const __m256i r =
        _mm256_sub_epi64(_mm256_add_epi64(b, _mm256_set1_epi64x(1)), _mm256_add_epi64(s, s));
    return select(beyond(x), x, _mm256_castsi256_pd(r));
}
TARNWICK_AVX2 inline W plus(W a, W b) {
    return select(both_zero(a), b, select(both_zero(b), a, up4(_mm256_add_pd(a, b))));
}
// positive_times on the pair y[0], y[1] with x as (lo, hi, lo, hi) and
// (hi, lo, hi, lo).
TARNWICK_AVX2 inline W positive_times(W x, W x_swapped, const I* y, W& bad) {
    const W yr = raw(y);
    const W yn = _mm256_xor_pd(yr, flip());
    bad = _mm256_or_pd(bad, beyond(yn));
    const W factor = select(_mm256_cmp_pd(yr, zero(), _CMP_GE_OQ), x, x_swapped);
    return select(both_zero(yr), flip(), up4(_mm256_mul_pd(factor, yn)));
}
TARNWICK_AVX2 inline W twice(I x) {
    const __m128d v = lanes::raw(x);
    return _mm256_set_m128d(v, v);
}
TARNWICK_AVX2 inline bool any(W mask) { return _mm256_movemask_pd(mask) != 0; }

// linear_magnitude from the coefficients in registers, as pairs
// (g0, g1), (g2, g3), (g4, g5): reading back what was just stored in wider
// pieces would stall.
TARNWICK_AVX2 inline double linear_magnitude(const W* g) {
    double u[kVariables];
    int zero_bits = 0;
    const W sign = _mm256_set1_pd(-0.0);
    for (int p = 0; p < 3; ++p) {
        const W m = _mm256_andnot_pd(sign, g[p]);
        // Lanes 0 and 2: std::max(|lo|, |hi|) of each, as maxpd(hi, lo).
        const W rounded = up4(_mm256_max_pd(swap(m), m));
        u[2 * p] = _mm256_cvtsd_f64(rounded);
        u[2 * p + 1] = _mm_cvtsd_f64(_mm256_extractf128_pd(rounded, 1));
        const int z = _mm256_movemask_pd(both_zero(g[p]));
        zero_bits |= ((z & 1) | ((z >> 1) & 2)) << (2 * p);
    }
    return lanes::magnitude_sum(u, zero_bits);
}

// lanes::finish with the linear part in registers.
TARNWICK_AVX2 inline bool finish(T& t, __m128d c, __m128d r, __m128d range, const W* g,
                                 double& magnitude) {
    magnitude = linear_magnitude(g);
    const __m128d spread = lanes::plus(lanes::plus(c, r), lanes::symmetric(magnitude));
    if (lanes::any(lanes::beyond(_mm_andnot_pd(_mm_set1_pd(-0.0), spread)))) return false;
    bool empty = false;
    lanes::store(t.range, lanes::meet(range, spread, empty));
    return !empty;
}

TARNWICK_AVX2 bool sum(T& t, const T& a, const T& b, double& magnitude) {
    using lanes::V;
    const V c = lanes::plus(lanes::load(a.c), lanes::load(b.c));
    const V r = lanes::plus(lanes::load(a.r), lanes::load(b.r));
    const V range = lanes::plus(lanes::load(a.range), lanes::load(b.range));
    lanes::store(t.c, c);
    lanes::store(t.r, r);
    W g[3];
    for (int p = 0; p < 3; ++p) {
        g[p] = plus(load(a.g + 2 * p), load(b.g + 2 * p));
        store(t.g + 2 * p, g[p]);
    }
    return finish(t, c, r, range, g, magnitude);
}

TARNWICK_AVX2 bool scale(T& t, const T& a, I s, double& magnitude) {
    using lanes::V;
    const V x = lanes::raw(s);
    const V xs = lanes::swap(x);
    const W x2 = twice(s);
    const W xs2 = swap(x2);
    V bad = lanes::zero();
    W bad2 = zero();
    const V c = lanes::positive_times(x, xs, a.c, bad);
    const V r = lanes::positive_times(x, xs, a.r, bad);
    const V range = lanes::positive_times(x, xs, a.range, bad);
    lanes::store(t.c, c);
    lanes::store(t.r, r);
    W g[3];
    for (int p = 0; p < 3; ++p) {
        g[p] = positive_times(x2, xs2, a.g + 2 * p, bad2);
        store(t.g + 2 * p, g[p]);
    }
    if (lanes::any(bad) || any(bad2)) return false;
    return finish(t, c, r, range, g, magnitude);
}

TARNWICK_AVX2 bool general_product(T& t, const T& a, const T& b, double ma, double mb,
                                   double& magnitude) {
    using lanes::V;
    const V ac = lanes::raw(a.c);
    const V acs = lanes::swap(ac);
    const V bc = lanes::raw(b.c);
    const V bcs = lanes::swap(bc);
    const W ac2 = twice(a.c);
    const W acs2 = swap(ac2);
    const W bc2 = twice(b.c);
    const W bcs2 = swap(bc2);
    V bad = lanes::zero();
    W bad2 = zero();
    const V c = lanes::positive_times(ac, acs, b.c, bad);
    lanes::store(t.c, c);
    W g[3];
    for (int p = 0; p < 3; ++p) {
        g[p] = plus(positive_times(bc2, bcs2, a.g + 2 * p, bad2),
                    positive_times(ac2, acs2, b.g + 2 * p, bad2));
        store(t.g + 2 * p, g[p]);
    }
    bool empty = false;
    I da;
    I db;
    lanes::store(da, lanes::meet(lanes::minus(lanes::load(a.range), lanes::load(a.c)),
                                 lanes::plus(lanes::load(a.r), lanes::symmetric(ma)), empty));
    lanes::store(db, lanes::meet(lanes::minus(lanes::load(b.range), lanes::load(b.c)),
                                 lanes::plus(lanes::load(b.r), lanes::symmetric(mb)), empty));
    const V r = lanes::plus(lanes::load(times(db, da)),
                            lanes::plus(lanes::positive_times(bc, bcs, a.r, bad),
                                        lanes::positive_times(ac, acs, b.r, bad)));
    lanes::store(t.r, r);
    if (lanes::any(bad) || any(bad2) || empty) return false;
    const I range = times_positive(a.range, b.range);
    return finish(t, c, r, lanes::load(range), g, magnitude);
}

}  // namespace wide
#endif

// total_magnitude of a model's linear part.
inline double model_magnitude(const T& t) {
#if TARNWICK_TAYLOR_SSE2
    return lanes::linear_magnitude(t.g);
#else
    return total_magnitude(t.g, kVariables);
#endif
}

// The model operations into caller storage t, which must not be an
// operand: the vector forms write t as they go, and where they decline the
// scalar form rewrites it whole. Each returns model_magnitude(t), which the
// vector forms have at hand from finishing t.
#if TARNWICK_TAYLOR_AVX2
#define TARNWICK_LANES(call) (wide::available ? wide::call : lanes::call)
#else
#define TARNWICK_LANES(call) lanes::call
#endif

inline double sum_into(T& t, const T& a, const T& b) {
#if TARNWICK_TAYLOR_SSE2
    double magnitude;
    if (TARNWICK_LANES(sum(t, a, b, magnitude))) return magnitude;
#endif
    t = scalar_sum(a, b);
    return model_magnitude(t);
}

inline double scale_into(T& t, const T& a, I s) {
#if TARNWICK_TAYLOR_SSE2
    double magnitude;
    if (!is_zero(s) && lanes::positive_finite(s) && TARNWICK_LANES(scale(t, a, s, magnitude)))
        return magnitude;
#endif
    t = scalar_scale(a, s);
    return model_magnitude(t);
}

inline double general_product_into(T& t, const T& a, const T& b, double ma, double mb) {
#if TARNWICK_TAYLOR_SSE2
    double magnitude;
    if (lanes::positive_finite(a.c) && lanes::positive_finite(b.c) &&
        TARNWICK_LANES(general_product(t, a, b, ma, mb, magnitude)))
        return magnitude;
#endif
    t = scalar_general_product(a, b, ma, mb);
    return model_magnitude(t);
}

inline T sum_model(const T& a, const T& b) {
    T t;
    sum_into(t, a, b);
    return t;
}

inline T scale_model(const T& a, I s) {
    T t;
    scale_into(t, a, s);
    return t;
}

// constant_model(t) from its magnitude sum m: every coefficient is an
// exact zero exactly where m is 0 (a non-zero one adds at least the
// smallest subnormal, or NaN).
inline bool constant_given(const T& t, double m) { return m == 0.0 && is_zero(t.r); }

// product_model(a, b) for a and b of magnitude sums ma and mb.
inline double product_into(T& t, const T& a, double ma, const T& b, double mb) {
    if (constant_given(a, ma)) return scale_into(t, b, meet(a.range, a.c));
    if (constant_given(b, mb)) return scale_into(t, a, meet(b.range, b.c));
    return general_product_into(t, a, b, ma, mb);
}

inline T product_model(const T& a, const T& b) {
    T t;
    product_into(t, a, model_magnitude(a), b, model_magnitude(b));
    return t;
}

inline T difference_model(const T& a, const T& b) {
    return sum_model(a, scale_model(b, {-1.0, -1.0}));
}

}  // namespace

void T::finish() { finish_model(*this); }

bool T::is_constant() const { return constant_model(*this); }

T constant(I x) {
    T t;
    t.c = x;
    t.range = x;
    return t;
}

T variable(I x, int k) {
    if (x.lo == x.hi) return constant(x);
    const double m = 0.5 * x.lo + 0.5 * x.hi;
    T t;
    t.c = {m, m};
    const double e = std::max(up(x.hi - m), up(m - x.lo));
    t.g[k] = {e, e};
    t.range = x;
    t.finish();
    return t;
}

Matrix identity() {
    Matrix m;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) m[a * 3 + b] = constant(a == b ? I{1.0, 1.0} : I{0.0, 0.0});
    return m;
}

T sum(const T& a, const T& b) { return sum_model(a, b); }

T scale(const T& a, I s) { return scale_model(a, s); }

T difference(const T& a, const T& b) { return difference_model(a, b); }

T product(const T& a, const T& b) { return product_model(a, b); }

void stochastic(Matrix& m) {
    I ranges[9];
    for (int n = 0; n < 9; ++n) {
        m[n].range = clamp_probability(m[n].range);
        ranges[n] = m[n].range;
    }
    hb::tighten_rows(ranges, 3);
    for (int n = 0; n < 9; ++n) m[n].range = meet(m[n].range, ranges[n]);

    const T one = constant({1.0, 1.0});
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            T& x = m[a * 3 + b];
            const T& y = m[a * 3 + (b + 1) % 3];
            const T& z = m[a * 3 + (b + 2) % 3];
            const T s = difference_model(one, sum_model(y, z));
            // x - c_x - sum g_x u = s.c + s.r - c_x + sum (s.g - g_x) u.
            I slope[kVariables];
            for (int k = 0; k < kVariables; ++k) slope[k] = minus(s.g[k], x.g[k]);
            const double w = total_magnitude(slope, kVariables);
            const I centre = minus(plus(s.c, s.r), x.c);
            x.r = meet(x.r, {down(centre.lo - w), up(centre.hi + w)});
            x.range = meet(x.range, s.range);
            finish_model(x);
        }
    }
}

Matrix matmul(const Matrix& a, const Matrix& b) {
    Matrix c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            T s = product_model(a[i * 3], b[j]);
            for (int k = 1; k < 3; ++k) s = sum_model(s, product_model(a[i * 3 + k], b[k * 3 + j]));
            c[i * 3 + j] = s;
        }
    stochastic(c);
    return c;
}

I positive_exp(I x) {
    // exp(y) for y > 0 as 1 / exp(-y); a lower end of exp(-y) at 0 means
    // exp(y) is beyond the doubles.
    auto reciprocal = [](double y) {
        const I e = hb::negexp_point(y);
        if (!(e.lo > 0.0)) throw hb::Overflow("shared-Q weight scaling");
        return hb::divpos({1.0, 1.0}, e);
    };
    const double hi = x.hi <= 0.0 ? hb::negexp_point(-x.hi).hi : reciprocal(x.hi).hi;
    const double lo = x.lo <= 0.0 ? hb::negexp_point(-x.lo).lo : reciprocal(x.lo).lo;
    return {lo, hi};
}

PreparedMatrix prepare(const Matrix& p) {
    PreparedMatrix out;
    out.p = &p;
    for (int n = 0; n < 9; ++n) {
        out.constant[n] = constant_model(p[n]);
        out.magnitude[n] = model_magnitude(p[n]);
    }
    return out;
}

void transport(Transported& out, double* out_magnitude, const Message& child,
               const double* child_magnitude, const PreparedMatrix& prepared, bool first_child) {
    const T* v = child.m;
    const I vr[3] = {v[0].range, v[1].range, v[2].range};
    bool v_constant[3];
    for (int j = 0; j < 3; ++j) v_constant[j] = constant_given(v[j], child_magnitude[j]);
    const Matrix& p = *prepared.p;
    // product_model(P[s][j], v[j]) with the constancy tests and magnitudes
    // taken once per matrix and per message.
    auto term = [&](T& t, int n, int j) {
        if (prepared.constant[n]) return scale_into(t, v[j], meet(p[n].range, p[n].c));
        if (v_constant[j]) return scale_into(t, p[n], meet(v[j].range, v[j].c));
        return general_product_into(t, p[n], v[j], prepared.magnitude[n], child_magnitude[j]);
    };
    const T one = constant({1.0, 1.0});
    T terms[3];
    T partial;
    T x;
    hb::detail::SharpenOrder order;
    bool ordered = false;
    for (int s = 0; s < 3; ++s) {
        const T* row = &p[s * 3];
        // sum(sum(term 0, term 1), term 2), the terms taken from the last as
        // the nested expression was evaluated (a throw picks the same step).
        for (int j = 3; j-- > 0;) term(terms[j], s * 3 + j, j);
        sum_into(partial, terms[0], terms[1]);
        T& total = first_child ? x : out.x[s];
        const double magnitude = sum_into(total, partial, terms[2]);
        // hb::stochastic_dot(pr, vr, 3, true), with vr sorted once.
        const I pr[3] = {row[0].range, row[1].range, row[2].range};
        I dot = hb::plain_dot(pr, vr, 3);
        if (hb::sharpens(pr, 3)) {
            if (!ordered) hb::detail::sharpen_order(vr, 3, order);
            ordered = true;
            dot = hb::detail::sharpen_dot(pr, vr, 3, dot, order);
        }
        total.range = meet(total.range, dot);
        // The join starts from the constant 1 times the first child's
        // message; that product is taken here, once per child message.
        out_magnitude[s] = first_child ? product_into(out.x[s], one, 0.0, x, magnitude) : magnitude;
    }
    out.first_child = first_child;
}

void transport(Transported& out, const Message& child, const PreparedMatrix& prepared,
               bool first_child) {
    double child_magnitude[3];
    for (int j = 0; j < 3; ++j) child_magnitude[j] = model_magnitude(child.m[j]);
    double out_magnitude[3];
    transport(out, out_magnitude, child, child_magnitude, prepared, first_child);
}

void transport(Transported& out, const Message& child, const Matrix& p) {
    transport(out, child, prepare(p), false);
}

void join(Message& out, double* out_magnitude, const Transported& first,
          const double* first_magnitude, std::int64_t first_scale, const Transported& second,
          const double* second_magnitude, std::int64_t second_scale) {
    const T one = constant({1.0, 1.0});
    T started;
    T product[3];
    double product_magnitude[3];
    for (int s = 0; s < 3; ++s) {
        const T* x = &first.x[s];
        double x_magnitude = first_magnitude[s];
        if (!first.first_child) {
            x_magnitude = product_into(started, one, 0.0, first.x[s], x_magnitude);
            x = &started;
        }
        product_magnitude[s] =
            product_into(product[s], *x, x_magnitude, second.x[s], second_magnitude[s]);
    }
    const double e = std::max({0.0, product[0].range.hi, product[1].range.hi, product[2].range.hi});
    int f = 0;
    if (e > 0.0) {
        std::frexp(e, &f);
        const double factor = std::ldexp(1.0, -f);
        if (!std::isfinite(factor)) throw hb::Overflow("shared-Q message scaling");
        for (int s = 0; s < 3; ++s) out_magnitude[s] = scale_into(out.m[s], product[s], {factor, factor});
    } else {
        for (int s = 0; s < 3; ++s) {
            out.m[s] = product[s];
            out_magnitude[s] = product_magnitude[s];
        }
    }
    out.scale = first_scale + second_scale + f;
}

void join(Message& out, const Transported& first, std::int64_t first_scale,
          const Transported& second, std::int64_t second_scale) {
    double first_magnitude[3];
    double second_magnitude[3];
    for (int s = 0; s < 3; ++s) {
        first_magnitude[s] = model_magnitude(first.x[s]);
        second_magnitude[s] = model_magnitude(second.x[s]);
    }
    double out_magnitude[3];
    join(out, out_magnitude, first, first_magnitude, first_scale, second, second_magnitude,
         second_scale);
}

void message(Message& out, const Message& first, const Matrix& p_first, const Message& second,
             const Matrix& p_second) {
    Transported a;
    Transported b;
    transport(a, first, prepare(p_first), true);
    transport(b, second, prepare(p_second), false);
    join(out, a, first.scale, b, second.scale);
}

Likelihood root_likelihood(const Message& root) {
    Likelihood l;
    l.value = scale(sum(sum(root.m[0], root.m[1]), root.m[2]), hb::divpos({1.0, 1.0}, {3.0, 3.0}));
    l.scale = root.scale;
    // The likelihood is non-negative; a range end rounded just below 0 is 0.
    I log{hb::logpoint(hb::clamp0(l.value.range.lo)).lo,
          hb::logpoint(hb::clamp0(l.value.range.hi)).hi};
    const I shift = times(hb::point(static_cast<double>(l.scale)), hb::log2_interval());
    if (log.lo >= -hb::kMaxFinite) log.lo = down(log.lo + shift.lo);
    if (log.hi >= -hb::kMaxFinite) log.hi = up(log.hi + shift.hi);
    l.log_likelihood = log;
    return l;
}

namespace {

// D(m) = A (1 - m) - B m: at most 0 where the p-value is at most m, at
// least 0 where it is at least m.
T separation(const T& tail, const T& non_tail, double m) {
    const I f = m == 0.0 ? I{1.0, 1.0} : I{down(1.0 - m), up(1.0 - m)};
    return difference(scale(tail, f), scale(non_tail, {m, m}));
}

double midpoint(I a) { return 0.5 * a.lo + 0.5 * a.hi; }

// D, or D plus a multiple of the constraint O that cancels one linear
// coefficient of D, certified to have the sign `sign` (+1: >= 0, -1: <= 0).
// Adding mu O with mu > 0 only raises D where O >= 0, so D + mu O <= 0
// there still proves D <= 0 (and D - mu O >= 0 proves D >= 0).
bool certified(const T& d, const T* observed, int sign) {
    auto holds = [sign](const T& x) { return sign < 0 ? x.range.hi <= 0.0 : x.range.lo >= 0.0; };
    if (holds(d)) return true;
    if (observed == nullptr) return false;
    for (int k = 0; k < kVariables; ++k) {
        const double nu = midpoint(observed->g[k]);
        if (nu == 0.0) continue;
        const double mu = sign * midpoint(d.g[k]) / nu;
        if (!(mu > 0.0) || !std::isfinite(mu) || mu > 1e100) continue;
        const double signed_mu = -sign * mu;
        if (holds(sum(d, scale(*observed, {signed_mu, signed_mu})))) return true;
    }
    return false;
}

constexpr int kBisections = 40;

}  // namespace

I probability(const T& tail, const T& non_tail, I bounds, const T* observed) {
    // Without the constraint the total weight must be certainly positive
    // for the ratio to exist.
    if (observed == nullptr && plus(tail.range, non_tail.range).lo <= 0.0) return bounds;
    double l = bounds.lo;
    double h = bounds.hi;
    for (int i = 0; i < kBisections; ++i) {
        const double m = 0.5 * l + 0.5 * h;
        if (certified(separation(tail, non_tail, m), observed, -1))
            h = m;
        else
            l = m;
    }
    const double upper = h;
    l = bounds.lo;
    for (int i = 0; i < kBisections; ++i) {
        const double m = 0.5 * l + 0.5 * h;
        if (certified(separation(tail, non_tail, m), observed, +1))
            l = m;
        else
            h = m;
    }
    return {l, upper};
}

I rank(const std::vector<Likelihood>& likelihoods, const std::vector<int>& pattern_of_column,
       const std::vector<I>& proposal_bounds, const std::vector<int>& tail, double gamma,
       I bounds) {
    TARNWICK_PHASE(rank);
    const std::size_t columns = pattern_of_column.size();
    if (columns == 0) return bounds;
    // Weights are scaled by e^-b, b the largest log-weight, so that the
    // largest is near 1.
    double b = -hb::kInf;
    for (std::size_t c = 0; c < columns; ++c) {
        const Likelihood& l = likelihoods[static_cast<std::size_t>(pattern_of_column[c])];
        b = std::max(b, up(l.log_likelihood.hi - proposal_bounds[c].lo));
    }
    if (!std::isfinite(b)) return bounds;

    const I ln2 = hb::log2_interval();
    T tail_weight;
    T non_tail_weight;
    T observed;
    for (std::size_t c = 0; c < columns; ++c) {
        const Likelihood& l = likelihoods[static_cast<std::size_t>(pattern_of_column[c])];
        if (l.value.range.hi == 0.0) continue;
        const I x = times(hb::point(static_cast<double>(l.scale)), ln2);
        const I& q = proposal_bounds[c];
        const I exponent{down(down(x.lo - q.hi) - b), up(up(x.hi - q.lo) - b)};
        const T w = scale(l.value, positive_exp(exponent));
        if (tail[c])
            tail_weight = sum(tail_weight, w);
        else
            non_tail_weight = sum(non_tail_weight, w);
        if (c == 0) observed = w;
    }
    if (!(gamma > 0.0)) return probability(tail_weight, non_tail_weight, bounds, nullptr);
    // O >= 0 exactly where the observed column's likelihood over its proposal
    // density is at least gamma: the rates that the exclusion test keeps.
    const T allowance = constant(times({gamma, gamma}, positive_exp({-b, -b})));
    const T constraint = difference(observed, allowance);
    return probability(tail_weight, non_tail_weight, bounds, &constraint);
}

}  // namespace tarnwick::bounds::taylor
