// ARD transition enclosures: uniformisation, the forest resolvent and the
// occupation-time tightening. Conventions in bounds/ard.h.
#include "bounds/ard.h"

#include "bounds/phase_timer.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::bounds {

namespace {

// Edge k runs from kEdgeFrom[k] to kEdgeTo[k]. This is the bit order of Forest3::mask and of the
// a/b tables in resolvent3.
constexpr int kEdgeFrom[6] = {0, 0, 1, 1, 2, 2};
constexpr int kEdgeTo[6] = {1, 2, 0, 2, 0, 1};

// This identity matrix is also the enclosure returned when no off-diagonal rate can be nonzero.
std::vector<I> identity(int n) {
    std::vector<I> m(static_cast<std::size_t>(n) * n, I{0.0, 0.0});
    for (int a = 0; a < n; ++a) m[static_cast<std::size_t>(a) * n + a] = {1.0, 1.0};
    return m;
}

I clamp01(I x) { return {clamp0(x.lo), clamp1(x.hi)}; }

// Product of non-negative interval matrices, entries clamped to [0, 1].
std::vector<I> product(const std::vector<I>& A, const std::vector<I>& B, int n) {
    std::vector<I> C(A.size(), I{0.0, 0.0});
    for (int i = 0; i < n; ++i)
        for (int l = 0; l < n; ++l) {
            I s{0.0, 0.0};
            // Entries are row-major: row i, column l at i * n + l.
            for (int m = 0; m < n; ++m) s = posadd(s, posmul(A[i * n + m], B[m * n + l]));
            C[i * n + l] = {s.lo, clamp1(s.hi)};
        }
    return C;
}

// A flat row-major index i has row i / n and column i % n. For example, with n = 3, index 4 is
// (1,1) and lies on the diagonal.
bool off_diagonal(int i, int n) { return i / n != i % n; }

}  // namespace

const std::vector<Forest3>& forests3() {
    static const std::vector<Forest3> table = [] {
        std::vector<Forest3> out;
        // All 64 subsets of the six edges are tried. A subset is kept only if each state has at
        // most one outgoing edge, there are at most two edges, and no edge chain loops. That
        // leaves 1 + 6 + 9 = 16 forests.
        for (int mask = 0; mask < 64; ++mask) {
            int next[3] = {-1, -1, -1};
            int edges = 0;
            bool ok = true;
            for (int k = 0; k < 6 && ok; ++k) {
                if (!(mask >> k & 1)) continue;
                ++edges;
                if (next[kEdgeFrom[k]] >= 0) ok = false;  // two edges out of one state
                next[kEdgeFrom[k]] = kEdgeTo[k];
            }
            // With three states and one out-edge each, three edges would force a cycle, so larger
            // subsets are dropped before the walk.
            if (!ok || edges > 2) continue;
            Forest3 f{mask, {0, 0, 0}};
            for (int s = 0; s < 3 && ok; ++s) {
                int v = s;
                // Without a cycle, a chain over at most two edges ends within two steps. Reaching
                // step 3 therefore means a loop. For mask 9 (0->1 and 1->2), every state reaches
                // root 2.
                for (int step = 0; next[v] >= 0; ++step) {
                    if (step == 3) {
                        ok = false;  // a cycle
                        break;
                    }
                    v = next[v];
                }
                f.root[s] = v;
            }
            if (ok) out.push_back(f);
        }
        return out;
    }();
    return table;
}

std::vector<I> ard_transition(double t, int n, const std::vector<I>& rates) {
    const std::size_t nn = static_cast<std::size_t>(n) * n;
    std::vector<I> unknown(nn, I{0.0, 1.0});
    bool any = false;
    for (std::size_t i = 0; i < rates.size(); ++i)
        if (off_diagonal(static_cast<int>(i), n) && rates[i].hi != 0.0) any = true;
    if (rates.empty() || !any) return identity(n);

    // g is the largest row sum of upper rates, rounded up. It is the uniformisation rate, so every
    // row of Q / g sums to at most 1.
    double g = 0.0;
    for (int a = 0; a < n; ++a) {
        double row = 0.0;
        for (int b = 0; b < n; ++b)
            if (b != a) row = up(row + rates[a * n + b].hi);
        g = std::max(g, row);
    }
    if (!std::isfinite(g)) return unknown;
    if (g == 0.0) return identity(n);
    I lambda = posmul(point(g), point(t));
    if (!std::isfinite(lambda.hi)) return unknown;
    // The uniformised chain does not depend on t, so halving lambda halves t. Each halving is
    // undone by one squaring below. For example, lambda 1.0 halves to 0.125 in 3 steps.
    int halvings = 0;
    while (lambda.hi > 0.125) {
        lambda.hi = up(lambda.hi / 2.0);
        lambda.lo = down0(lambda.lo / 2.0);
        ++halvings;
    }

    // The uniformised chain I + Q / g.
    std::vector<I> P(nn);
    for (int a = 0; a < n; ++a) {
        I out{0.0, 0.0};
        for (int b = 0; b < n; ++b) {
            if (b == a) continue;
            P[a * n + b] = clamp01(divpos(rates[a * n + b], point(g)));
            out = posadd(out, P[a * n + b]);
        }
        // The diagonal is one minus the enclosed outflow, clamped into [0, 1].
        P[a * n + a] = clamp01(sub({1.0, 1.0}, out));
    }
    tighten_rows(P, n);

    std::vector<I> B = identity(n);
    std::vector<I> C = identity(n);
    I w{1.0, 1.0};
    // After step j, B holds P^j and w encloses lambda^j / j!, so C accumulates the
    // Poisson-weighted series up to j = 18 before the e^-lambda factor.
    for (int j = 1; j <= 18; ++j) {
        B = product(B, P, n);
        w = divpos(posmul(w, lambda), point(j));
        for (std::size_t e = 0; e < nn; ++e) C[e] = posadd(C[e], posmul(w, B[e]));
    }
    // Terms 19 onward, each entry of P^j being at most 1.
    const double tail = divpos(divpos(posmul(w, lambda), point(19.0)),
                               sub({1.0, 1.0}, divpos(lambda, point(20.0))))
                            .hi;
    // The tail is added only to upper ends, without the decay factor (which is at most 1). The
    // dropped terms are non-negative, so lower ends stay valid.
    const I decay = negexp(lambda);
    for (I& e : C) {
        const I x = posmul(decay, e);
        e = {clamp0(x.lo), clamp1(up(clamp1(x.hi) + tail))};
    }
    tighten_rows(C, n);
    for (int s = 0; s < halvings; ++s) {
        C = product(C, C, n);
        tighten_rows(C, n);
    }
    return C;
}

std::vector<I> resolvent3(double t, const std::vector<I>& rates, int power) {
    // The exact ldexp result is widened by one rounding each way into H.
    const double h = std::ldexp(t, -power);
    const I H{down(h), up(h)};
    // rate * h = a / b at each end of each edge's rate interval.
    I a[6][2];
    I b[6][2];
    for (int k = 0; k < 6; ++k) {
        const I r = rates[kEdgeFrom[k] * 3 + kEdgeTo[k]];
        // Each rate end x becomes a ratio a / b of x h with both parts in [0, 1]. Zero gives 0/1
        // and infinity gives 1/0. x h <= 1 gives x h / 1. For example, x = 4 and h = 0.5 give w =
        // 2, so a = 1 and b = 0.5. An enclosure straddling 1 gives [0, 1] for both.
        for (int end = 0; end < 2; ++end) {
            const double x = end == 0 ? r.lo : r.hi;
            if (x == 0.0) {
                a[k][end] = {0.0, 0.0};
                b[k][end] = {1.0, 1.0};
            } else if (x == kInf) {
                a[k][end] = {1.0, 1.0};
                b[k][end] = {0.0, 0.0};
            } else {
                const I w = posmul(H, point(x));
                if (w.hi <= 1.0) {
                    a[k][end] = w;
                    b[k][end] = {1.0, 1.0};
                } else if (w.lo > 0.0) {
                    a[k][end] = {1.0, 1.0};
                    b[k][end] = divpos({1.0, 1.0}, w);
                } else {
                    a[k][end] = {0.0, 1.0};
                    b[k][end] = {0.0, 1.0};
                }
            }
        }
    }

    const std::vector<Forest3>& forests = forests3();
    std::vector<I> R(9, I{1.0, 0.0});  // empty: the hull starts here
    // Bit k of corner picks the lower (0) or upper (1) end of edge k's rate, over all 2^6 corners
    // of the box.
    for (int corner = 0; corner < 64; ++corner) {
        I D{0.0, 0.0};
        I N[3][3];
        for (auto& row : N)
            for (I& x : row) x = {0.0, 0.0};
        // A forest's weight multiplies a over its edges and b over the other edges. Scaling every
        // forest by the same product of denominators leaves the ratios unchanged. D sums all
        // forests, and N[s][r] sums those in which s's chain ends at r.
        for (const Forest3& f : forests) {
            I weight{1.0, 1.0};
            for (int k = 0; k < 6; ++k) {
                const int end = corner >> k & 1;
                weight = posmul(weight, (f.mask >> k & 1) ? a[k][end] : b[k][end]);
            }
            D = exact_posadd(D, weight);
            for (int s = 0; s < 3; ++s) N[s][f.root[s]] = exact_posadd(N[s][f.root[s]], weight);
        }
        // A corner whose forests all weigh zero gives no ratio and is skipped.
        if (D.hi == 0.0) continue;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const I n = N[i][j];
                I S{0.0, 0.0};
                for (int m = 0; m < 3; ++m)
                    if (m != j) S = exact_posadd(S, N[i][m]);
                // e compares the weight of forests that carry start i to root j against those that
                // carry i to any other root.
                const I e = share(n, S);
                I& r = R[i * 3 + j];
                // R starts with lo above hi, so the first reaching corner sets the entry and later
                // corners only widen the hull.
                r = {std::min(r.lo, e.lo), std::max(r.hi, e.hi)};
            }
    }
    // An entry that no corner reached knows nothing.
    for (I& r : R)
        if (r.lo > r.hi) r = {0.0, 1.0};
    tighten_rows(R, 3);
    return R;
}

void occupation_tighten3(std::vector<I>& P, double t, const std::vector<I>& rates) {
    // This is the enclosed total rate of leaving state i.
    auto exit_rate = [&rates](int i) {
        I X{0.0, 0.0};
        for (int j = 0; j < 3; ++j)
            if (j != i) X = exact_posadd(X, rates[i * 3 + j]);
        return X;
    };
    // Occupation of the target in a two-state chain that enters it at rate
    // `in` and leaves at rate `out`, from inside (delta 1) or outside.
    auto two_state = [t](double in, double out, double delta, bool lower) {
        const I s = exact_posadd(point(out), point(in));
        // If neither rate can move the chain, occupation stays at its start value delta.
        if (s.hi == 0.0) return delta;
        // If the total rate may be zero but need not be, no finite bound follows, so the trivial
        // end is returned.
        if (!(s.lo > 0.0)) return lower ? 0.0 : 1.0;
        const I E = negexp(posmul(s, point(t)));
        // This is the two-state solution in / s (1 - e^-st) + e^-st delta, enclosed with the
        // interval operations.
        const I v = posadd(posmul(divpos(point(in), s), clamp01(sub({1.0, 1.0}, E))),
                           posmul(E, point(delta)));
        return lower ? clamp0(v.lo) : clamp1(v.hi);
    };
    for (int i = 0; i < 3; ++i) {
        const I X = exit_rate(i);
        // e is the largest and f the smallest possible rate of entering i from another state. The
        // lower bound pairs the slowest entry with the fastest exit; the upper bound pairs the
        // fastest entry with the slowest exit.
        double e = 0.0;
        double f = kInf;
        for (int j = 0; j < 3; ++j) {
            if (j == i) continue;
            e = std::max(e, rates[j * 3 + i].hi);
            f = std::min(f, rates[j * 3 + i].lo);
        }
        for (int j = 0; j < 3; ++j) {
            const double delta = j == i ? 1.0 : 0.0;
            double g = 0.0;
            double h = 1.0;
            if (std::isfinite(X.hi) && std::isfinite(f)) g = two_state(f, X.hi, delta, true);
            if (std::isfinite(e) && std::isfinite(X.lo)) h = two_state(e, X.lo, delta, false);
            // The result bounds the chance of being at i from start j, so the column entry P[j][i]
            // is narrowed and never widened.
            I& p = P[j * 3 + i];
            p = {std::max(p.lo, g), std::min(p.hi, h)};
        }
    }
    for (int i = 0; i < 3; ++i) {
        const I X = exit_rate(i);
        const I x = posmul(point(X.hi), point(t));
        // If the fastest exit rate is 1 and t is 1, stay is about 0.3679. The diagonal is then at
        // least that much, and each off-diagonal entry is at most 0.6321.
        const double stay = negexp_point(x.hi).lo;  // no jump at the fastest exit
        P[i * 3 + i].lo = std::max(P[i * 3 + i].lo, stay);
        for (int k = 0; k < 3; ++k)
            if (k != i) P[i * 3 + k].hi = std::min(P[i * 3 + k].hi, clamp1(up(1.0 - stay)));
    }
    tighten_rows(P, 3);
}

// A finite box goes through uniformisation. A box whose every rate spans [0, above kMaxFinite]
// gives [0, 1] everywhere. Otherwise the resolvent is squared power times, widened, and tightened.
std::vector<I> ard_box_transition(double t, const std::vector<I>& rates, int power) {
    TARNWICK_PHASE(ard);
    bool unbounded = false;
    bool all_free = !rates.empty();
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (!off_diagonal(static_cast<int>(i), 3)) continue;
        if (rates[i].hi == kInf) unbounded = true;
        if (!(rates[i].lo == 0.0 && rates[i].hi > kMaxFinite)) all_free = false;
    }
    if (rates.empty() || !unbounded) return ard_transition(t, 3, rates);
    if (all_free) return std::vector<I>(9, I{0.0, 1.0});

    std::vector<I> R = resolvent3(t, rates, power);
    for (int step = 0; step < power; ++step) {
        // Once every entry is [0, 1], more squarings cannot narrow it, so the loop stops.
        if (std::all_of(R.begin(), R.end(), [](I x) { return x.lo == 0.0 && x.hi == 1.0; })) break;
        std::vector<I> next(9);
        for (int l = 0; l < 3; ++l)
            for (int k = 0; k < 3; ++k) {
                const I column[3] = {R[k], R[3 + k], R[6 + k]};
                // next is R times R. The row is read in place, and column k is gathered from the
                // row-major layout.
                next[l * 3 + k] = clamp01(stochastic_dot(&R[l * 3], column, 3, true));
            }
        tighten_rows(next, 3);
        R = next;
    }
    // For example, power 8 widens every end by 32 / 256 = 0.125, while power 30 widens it by
    // 2^-25.
    const double allowance = std::ldexp(32.0, -power);  // backward-Euler error
    for (I& x : R) x = {down0(x.lo - allowance), clamp1(up(x.hi + allowance))};
    occupation_tighten3(R, t, rates);
    return R;
}

}  // namespace tarnwick::bounds
