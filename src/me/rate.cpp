// Rate search and K with measurement error (see rate.h).
#include "me/rate.h"

#include <cmath>
#include <limits>

#include "core/brent.h"
#include "core/global_min.h"

namespace tarnwick::me {

namespace {

// Steps of the bracket search: 4^60 spans any rate a double can hold
// relative to the start.
constexpr int kBracketSteps = 60;

// Sum of squares over the sum of tip depths: the rate of a star tree.
double variance_scale(const LambdaTree& tree, const double* x) {
    ext_t sum = 0, squares = 0, depth = 0;
    for (int i = 0; i < tree.n_tip; ++i) {
        sum += x[i];
        depth += tree.root_distance[i];
    }
    const ext_t mean = sum / tree.n_tip;
    for (int i = 0; i < tree.n_tip; ++i) squares += (x[i] - mean) * (x[i] - mean);
    return static_cast<double>(squares / depth);
}

// Grid of log(sigma2 / scale) for the global check, in steps of a factor 2
// over the rates where the likelihood can turn: the error variance of each
// tip over its root distance, where the tip's error and
// its tree variance are equal, widened by a factor 64 each way and joined
// with the same span around the start. Beyond it the model is that of the
// tree alone or of the errors alone, whose likelihoods have one maximum.
// At most kGridSpan factors of 2 either side of the start.
constexpr double kGridSpan = 80;
std::vector<double> rate_grid(const LambdaTree& tree, const TraitView& trait, double scale) {
    double lo = 1, hi = 1;
    for (int i = 0; i < tree.n_tip; ++i) {
        const double depth = static_cast<double>(tree.root_distance[i]);
        if (!(trait.se2[i] > 0) || !(depth > 0)) continue;
        // lambda keeps every tip's root distance (its variance).
        const double r = trait.se2[i] / depth / scale;
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    const double ln2 = std::log(2.0);
    const double from = std::max(-kGridSpan, std::floor(std::log(lo) / ln2) - 6);
    const double to = std::min(kGridSpan, std::ceil(std::log(hi) / ln2) + 6);
    std::vector<double> grid;
    for (double k = from; k <= to; k += 1) grid.push_back(k * ln2);
    return grid;
}

double objective(const Evaluation& e) {
    return e.ok ? -e.logLik : std::numeric_limits<double>::infinity();
}

}  // namespace

namespace {

// f = log det V + Q = -2 logLik - n log 2 pi at one rate, split into its
// concave part A (log det) and its convex part B (Q), with their slopes in
// sigma2, and the slope and curvature of f in u = log sigma2 for Newton.
struct Probe {
    double s = 0, A = 0, B = 0, dA = 0, dB = 0, fu = 0, fuu = 0;
    Evaluation at;
    bool ok = false;
    bool curved = false;  // fuu computed (the second derivatives)
    double f() const { return A + B; }
};

Probe probe(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
            double s, bool second = true) {
    const Derivatives d = evaluate_derivatives(tree, lambda, s, trait.x, trait.se2, scratch, second);
    Probe p;
    p.s = s;
    p.at = d.at;
    p.ok = d.at.ok;
    p.A = d.at.log_det;
    p.B = d.at.Q;
    p.dA = d.d_log_det;
    p.dB = d.dQ;
    const double fs = d.d_log_det + d.dQ, fss = d.d2_log_det + d.d2Q;
    p.fu = s * fs;
    p.fuu = s * fs + s * s * fss;
    p.curved = second;
    return p;
}

// Newton steps in log sigma2 are at most this long; a step that does not
// lower f is halved, at most kHalvings times.
constexpr double kMaxStep = 2.0;
constexpr int kHalvings = 40;
constexpr int kNewtonSteps = 200;
constexpr double kNewtonStop = 1e-6;

// Safeguarded Newton on u = log sigma2 from `from` (ok, s > 0): a Newton
// step where f is convex in u, else a step of kMaxStep downhill; every
// accepted step lowers f. Stops when a step is below kRateTolerance, so the
// rate is within about the square of the last step of the local optimum.
// Rates below `floor` stop it too: the optimum is then sigma2 = 0 or below
// any rate the tree can tell from it, which the caller compares.
Probe newton(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
             Probe at, double floor) {
    if (!at.curved) at = probe(tree, lambda, trait, scratch, at.s);
    for (int it = 0; it < kNewtonSteps; ++it) {
        double step = at.fuu > 0 ? -at.fu / at.fuu : (at.fu > 0 ? -kMaxStep : kMaxStep);
        step = std::max(-kMaxStep, std::min(kMaxStep, step));
        if (!(std::fabs(step) > 0)) break;
        // Newton converges quadratically: a step this short leaves the rate
        // within about its square of the optimum, so it is taken without a
        // pass, and f moved by its quadratic model (which is exact to
        // about step^3; a lambda search reads these values).
        if (at.fuu > 0 && std::fabs(step) < kNewtonStop) {
            const double change = step * (at.fu + 0.5 * at.fuu * step);
            at.s *= std::exp(step);
            at.B += change;
            at.at.logLik -= 0.5 * change;
            break;
        }
        bool moved = false;
        // Rounding of f: a step within it counts as level.
        const double level = at.f() + 1e-15 * (1 + std::fabs(at.f()));
        for (int h = 0; h < kHalvings; ++h, step /= 2) {
            const Probe next = probe(tree, lambda, trait, scratch, at.s * std::exp(step));
            if (next.ok && next.f() <= level) {
                at = next;
                moved = true;
                break;
            }
        }
        if (!moved || at.s < floor) break;
    }
    return at;
}

// A lower bound of f on [x0, x1], a part of [a.s, b.s]: A lies above its
// chord (concave), B above both tangents (convex); the sum is convex and
// piecewise linear, so its minimum is at x0, x1 or where the tangents cross.
double lower_bound(const Probe& a, const Probe& b, double x0, double x1) {
    const auto bound = [&](double x) {
        const double chord = a.A + (b.A - a.A) * ((x - a.s) / (b.s - a.s));
        return chord + std::max(a.B + a.dB * (x - a.s), b.B + b.dB * (x - b.s));
    };
    double low = std::min(bound(x0), bound(x1));
    const double slope_gap = a.dB - b.dB;  // <= 0: B is convex
    if (slope_gap < 0) {
        const double x = (b.B - a.B + a.dB * a.s - b.dB * b.s) / slope_gap;
        if (x > x0 && x < x1) low = std::min(low, bound(x));
    }
    return low;
}

// The global check of a rate optimum (kept in `best`): outside a window of
// a factor 2 either side of it (the spacing of a grid check), every
// interval of rates either has a lower bound of f above best (no higher
// likelihood there) or is split in two, down to the width of the window; an
// interval that still cannot be ruled out holds a point from which Newton
// searches again. The intervals are the steps of a ladder of rates at
// growing distances from the optimum, the first at the window's edge. Above the ladder, f > A(s) >=
// A(s_top) >= best rules out the rest (A rises, B >= 0); below it, [0, s]
// is ruled out by the chord of A from A(0) = log det D with B's tangent at
// s, or checked as any other interval (every tip has an error, so sigma2 =
// 0 is a valid end).
constexpr double kWindow = 0.69314718055994531;  // log(2)
constexpr int kLadder = 60;
constexpr int kRestarts = 8;

class RateCheck {
public:
    RateCheck(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
              double floor)
        : tree_(tree), lambda_(lambda), trait_(trait), scratch_(scratch), floor_(floor) {
        ext_t sum = 0;
        for (int i = 0; i < tree.n_tip; ++i) sum += std::log(trait.se2[i]);
        log_det_errors_ = static_cast<double>(sum);
    }

    // The check's bounds need first derivatives only.
    Probe at(double s) { return probe(tree_, lambda_, trait_, scratch_, s, false); }

    // Returns a point lower than best by more than the tolerance, from which
    // to search again, or best itself when none is found.
    Probe check(const Probe& best) {
        best_ = best;
        found_ = best;
        tol_ = 1e-9 * (1 + std::fabs(best.f()));
        const bool inside = best.s > 0;
        const double centre = inside ? best.s : floor_;
        // The window's edges are the first rungs of the ladders.
        window_lo_ = inside ? centre * std::exp(-kWindow) : 0;
        window_hi_ = inside ? centre * std::exp(kWindow) : 0;
        Probe last = best;
        for (int k = 0; k < kLadder; ++k) {
            const Probe next = at(centre * std::exp(kWindow * std::ldexp(1.0, k)));
            if (!next.ok) break;
            if (!certify(last, next)) return found_;
            last = next;
            if (next.A >= best_.f() - tol_) break;
        }
        if (!inside) return found_;
        last = best;
        for (int k = 0; k < kLadder; ++k) {
            const double s = centre * std::exp(-kWindow * std::ldexp(1.0, k));
            if (s < floor_) return certify(zero(), last) ? best_ : found_;
            const Probe next = at(s);
            if (!next.ok) break;
            if (!certify(next, last)) return found_;
            last = next;
            // On [0, s]: A above its chord from A(0) = log det D (the same
            // for every arrangement of the errors), B above its tangent at
            // s; a bound linear in the rate, lowest at 0. Else the pass at
            // 0 gives the tangent there too.
            if (log_det_errors_ + last.B - last.dB * last.s >= best_.f() - tol_) break;
            if (lower_bound(zero(), last, 0.0, last.s) >= best_.f() - tol_) break;
        }
        return found_;
    }

    // The pass at sigma2 = 0, made once when first needed.
    const Probe& zero() {
        if (!zero_done_) zero_ = at(0.0), zero_done_ = true;
        return zero_;
    }

private:
    // True when [a, b] outside the window holds no point lower than best by
    // more than the tolerance; false with found_ set otherwise.
    bool certify(const Probe& a, const Probe& b) {
        if (a.s >= window_lo_ && b.s <= window_hi_) return true;  // inside the window
        const double x0 = b.s > window_hi_ ? std::max(a.s, window_hi_) : a.s;
        const double x1 = b.s > window_hi_ ? b.s : std::min(b.s, window_lo_);
        for (const Probe* p : {&a, &b}) {
            if (p->ok && p->f() < best_.f() - tol_) {
                found_ = *p;
                return false;
            }
        }
        if (lower_bound(a, b, x0, x1) >= best_.f() - tol_) return true;
        const bool from_zero = a.s <= 0;
        if (from_zero ? b.s < floor_ : std::log(x1 / x0) < kWindow) {
            // Unresolved at the width of the window: search from its lower
            // end.
            return search_from(a.f() <= b.f() ? a : b);
        }
        const Probe m = at(from_zero ? b.s / 256 : std::sqrt(a.s * b.s));
        if (!m.ok) return true;
        return certify(a, m) && certify(m, b);
    }

    // Newton from an unresolved interval's end: a lower optimum there is
    // reported, else the interval is left to the optimum's basin.
    bool search_from(const Probe& p) {
        if (p.s <= 0) return true;
        const Probe q = newton(tree_, lambda_, trait_, scratch_, p, floor_);
        if (q.ok && q.f() < best_.f() - tol_) {
            found_ = q;
            return false;
        }
        return true;
    }

    const LambdaTree& tree_;
    double lambda_;
    const TraitView& trait_;
    PassScratch& scratch_;
    double floor_;
    Probe best_, found_, zero_;
    bool zero_done_ = false;
    double tol_ = 0, log_det_errors_ = 0, window_lo_ = 0, window_hi_ = 0;
};

// Every tip has an error: Newton from the start, sigma2 = 0 compared, and
// the global check of RateCheck, searching again from any lower point it
// finds.
RateFit newton_rate(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
                    double start, bool global) {
    RateFit fit;
    const double scale = variance_scale(tree, trait.x);
    if (!(scale > 0) || !std::isfinite(scale)) return fit;
    // Below this rate every tip's tree variance is under 1e-16 of its
    // error variance: sigma2 = 0 to the likelihood.
    double floor = std::numeric_limits<double>::infinity();
    for (int i = 0; i < tree.n_tip; ++i) {
        floor = std::min(floor, trait.se2[i] / static_cast<double>(tree.root_distance[i]));
    }
    floor *= 1e-16;
    if (!(floor > 0) || !std::isfinite(floor)) return fit;
    RateCheck check(tree, lambda, trait, scratch, floor);
    Probe from = probe(tree, lambda, trait, scratch, start > 0 && std::isfinite(start) ? start : scale);
    if (!from.ok) from = probe(tree, lambda, trait, scratch, scale);
    if (!from.ok) return fit;
    Probe best = newton(tree, lambda, trait, scratch, from, floor);
    // Below the floor the search has run to sigma2 = 0.
    if (best.s < floor && check.zero().ok) best = check.zero();
    for (int r = 0; r < (global ? kRestarts : 0); ++r) {
        const Probe lower = check.check(best);
        if (!(lower.f() < best.f())) break;
        best = lower.s > 0 ? newton(tree, lambda, trait, scratch, lower, floor) : lower;
        if (best.s < floor && check.zero().ok) best = check.zero();
    }
    fit.sigma2 = best.s;
    fit.at = best.at;
    fit.ok = best.ok;
    return fit;
}

}  // namespace

RateFit ml_rate(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
                double start, bool global) {
    RateFit fit;
    if (trait.se2 != nullptr && trait.all_positive) {
        return newton_rate(tree, lambda, trait, scratch, start, global);
    }
    const int n = tree.n_tip;
    if (trait.se2 == nullptr) {
        const Evaluation unit = evaluate(tree, lambda, 1.0, trait.x, nullptr, scratch);
        const double rate = unit.Q / n;
        if (!unit.ok || !(rate > 0) || !std::isfinite(rate)) return fit;
        fit.sigma2 = rate;
        fit.at = unit;
        fit.at.Q = n;
        fit.at.log_det = unit.log_det + n * std::log(rate);
        fit.at.logLik = gaussian_loglik(n, fit.at.log_det, fit.at.Q);
        fit.at.q1q = unit.q1q / rate;
        fit.ok = std::isfinite(fit.at.logLik);
        return fit;
    }
    const bool warm = start > 0 && std::isfinite(start);
    const double scale = warm ? start : variance_scale(tree, trait.x);
    // sigma2 = scale * exp(v): steps from the start until the likelihood
    // falls again bracket the optimum, Brent's method finishes it. The best
    // pass is kept, so the optimum is not evaluated twice.
    Evaluation kept;
    double kept_v = 0, kept_f = std::numeric_limits<double>::infinity();
    const auto f = [&](double v) {
        const Evaluation e = evaluate(tree, lambda, scale * std::exp(v), trait.x, trait.se2, scratch);
        const double value = objective(e);
        if (value < kept_f) kept = e, kept_v = v, kept_f = value;
        return value;
    };
    // sigma2 = 0 (all variation measurement error), where every tip has an
    // error: the limit the downward steps approach; looked at once they start.
    Evaluation zero;
    bool zero_done = false;
    const auto zero_f = [&]() {
        if (!zero_done && trait.all_positive) zero = evaluate(tree, lambda, 0.0, trait.x, trait.se2, scratch);
        zero_done = true;
        return objective(zero);
    };
    if (scale > 0 && std::isfinite(scale)) {
        // Step factor of the search and of the check grid, in log sigma2.
        const double h = std::log(warm ? 2.0 : 4.0);
        double a = 0, b = 0, fb = f(b), c = h, fc = f(c);
        bool bracketed = false;
        if (fc < fb) {
            a = b, b = c, fb = fc;
            for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
                c = b + h, fc = f(c);
                if (fc >= fb) bracketed = true; else a = b, b = c, fb = fc;
            }
        } else {
            const double f0 = zero_f();
            for (int k = 0; k < kBracketSteps && !bracketed; ++k) {
                // Within rounding of the limit: the optimum is sigma2 = 0.
                if (std::isfinite(f0) && std::fabs(fb - f0) <= 1e-12 * (1 + std::fabs(f0))) break;
                a = b - h;
                const double fa = f(a);
                if (fa >= fb) bracketed = true; else c = b, b = a, fb = fa;
            }
        }
        if (bracketed && std::isfinite(fb)) {
            BrentSearch search(a, c, kRateTolerance);
            while (!search.done()) search.tell(f(search.next()));
        }
        // The profile in sigma2 can have two maxima (a small rate where the
        // errors explain the scatter of some tips, a large one where the
        // tree does), so the local optimum is checked against a grid and
        // other basins searched (core/global_min.h).
        if (std::isfinite(kept_f)) {
            const BrentResult local{kept_v, kept_f};
            const std::vector<double> grid = rate_grid(tree, trait, scale);
            std::vector<double> values(grid.size());
            for (std::size_t k = 0; k < grid.size(); ++k) values[k] = f(grid[k]);
            // f keeps the best point it has seen, whichever search found it.
            settle_minimum(grid, values, local, kRateTolerance, f);
        }
    }
    if (std::isfinite(kept_f) && (!zero_done || !(objective(zero) < kept_f))) {
        fit.sigma2 = scale * std::exp(kept_v);
        fit.at = kept;
        fit.ok = kept.ok;
    } else if (zero_done && zero.ok) {
        fit.sigma2 = 0;
        fit.at = zero;
        fit.ok = true;
    }
    return fit;
}

std::vector<int> exact_tips_unbounded(int n_tip, const TraitView& trait) {
    std::vector<int> exact;
    if (trait.se2 == nullptr) return exact;
    for (int i = 0; i < n_tip; ++i) {
        if (trait.se2[i] == 0) {
            if (!exact.empty() && trait.x[i] != trait.x[exact[0]]) return {};
            exact.push_back(i);
        }
    }
    return exact;
}

double tip_depth_sum(const LambdaTree& tree) {
    ext_t sum = 0;
    for (int v = 0; v < tree.n_tip; ++v) sum += tree.root_distance[v];
    return static_cast<double>(sum);
}

double k_statistic(const LambdaTree& tree, double sigma2, const TraitView& trait,
                   double depth_sum, PassScratch& scratch) {
    const Evaluation e = evaluate(tree, 1.0, sigma2, trait.x, trait.se2, scratch);
    if (!e.ok) return std::numeric_limits<double>::quiet_NaN();
    const int n = tree.n_tip;
    ext_t raw = 0, error = 0;
    for (int i = 0; i < n; ++i) {
        const double r = trait.x[i] - e.gls_mean;
        raw += static_cast<ext_t>(r) * r;
        if (trait.se2 != nullptr) error += trait.se2[i];
    }
    const ext_t trace = static_cast<ext_t>(sigma2) * depth_sum + error;
    const ext_t expected = (trace - n / static_cast<ext_t>(e.q1q)) / (n - 1);
    return static_cast<double>((raw / e.Q) / expected);
}

KFit k_with_error(const LambdaTree& tree, const TraitView& trait, double depth_sum,
                  PassScratch& scratch, double start) {
    KFit out;
    const RateFit rate = ml_rate(tree, 1.0, trait, scratch, start);
    if (!rate.ok) return out;
    const int n = tree.n_tip;
    out.logLik = rate.at.logLik;
    out.sigma2 = rate.sigma2 * n / (n - 1.0);
    out.K = k_statistic(tree, out.sigma2, trait, depth_sum, scratch);
    out.ok = std::isfinite(out.K);
    return out;
}

}  // namespace tarnwick::me
