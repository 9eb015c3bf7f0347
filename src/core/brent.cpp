// Brent's minimiser (see brent.h).
#include "core/brent.h"

#include <cmath>

namespace tarnwick {

namespace {

constexpr double kGolden = 0.38196601125010515;  // (3 - sqrt(5)) / 2
constexpr double kEps = 1.4901161193847656e-8;   // 2^-26, sqrt of double epsilon
constexpr int kMaxSteps = 1000;

}  // namespace

// The first point is the golden-section point measured from the lower end. x, w, v and u all start
// there, so the first value handed to tell() fills all three retained values. tol3_ keeps a third
// of the requested tolerance, which step() adds to the relative part of tol1.
BrentSearch::BrentSearch(double lower, double upper, double tol)
    : a_(lower), b_(upper), tol3_(tol / 3.0) {
    x_ = w_ = v_ = u_ = a_ + kGolden * (b_ - a_);
}

// The first call only seeds fx, fw and fv, with no bracket update and no step counted. A tie (fu
// equal to fx) counts as a new best, so u replaces x.
bool BrentSearch::tell(double fu) {
    if (!started_) {
        started_ = true;
        fx_ = fw_ = fv_ = fu;
        step();
        return true;
    }
    const double u = u_;
    bool best = false;
    // The new best u replaces x. The bracket drops the side of x away from u, because the minimum
    // now lies between x and the end beyond u.
    if (fu <= fx_) {
        if (u < x_) {
            b_ = x_;
        } else {
            a_ = x_;
        }
        v_ = w_;
        fv_ = fw_;
        w_ = x_;
        fw_ = fx_;
        x_ = u;
        fx_ = fu;
        best = true;
    } else {
        // u is worse than x, so u becomes the new end on its side and x stays inside the bracket.
        if (u < x_) {
            a_ = u;
        } else {
            b_ = u;
        }
        // w holds the second-best point and v the third. The equality tests replace a point that
        // still coincides with x or w, which happens right after seeding, when all three are the
        // same point.
        if (fu <= fw_ || w_ == x_) {
            v_ = w_;
            fv_ = fw_;
            w_ = u;
            fw_ = fu;
        } else if (fu <= fv_ || v_ == x_ || v_ == w_) {
            v_ = u;
            fv_ = fu;
        }
    }
    // Steps are counted only after the seeding call, which gives at most kMaxSteps + 1
    // evaluations.
    ++steps_;
    step();
    return best;
}

void BrentSearch::step() {
    if (steps_ >= kMaxSteps) {
        done_ = true;
        return;
    }
    const double x = x_, a = a_, b = b_;
    const double m = (a + b) / 2.0;
    const double tol1 = kEps * std::fabs(x) + tol3_;
    const double t2 = 2.0 * tol1;
    // Stop once x lies within 2*tol1 - (b - a)/2 of the midpoint. For example, with tol = 0.03, x
    // = 0.5, a = 0.49 and b = 0.51, tol1 is about 0.01, so the bound is 0.02 - 0.01 = 0.01 and |x
    // - m| = 0 stops the search.
    if (std::fabs(x - m) <= t2 - (b - a) / 2.0) {
        done_ = true;
        return;
    }

    bool parabolic = false;
    // A parabola is tried only when the step before last exceeded tol1 and all three retained
    // values are finite. Otherwise the code takes a golden-section step.
    if (std::fabs(e_) > tol1 && std::isfinite(fx_) && std::isfinite(fw_) && std::isfinite(fv_)) {
        // The vertex of the parabola through (x, fx), (w, fw) and (v, fv) lies at x + p/q. The
        // sign is then moved onto p so that q >= 0. q == 0 means the three points are collinear
        // and have no vertex.
        double r = (x - w_) * (fx_ - fv_);
        double q = (x - v_) * (fx_ - fw_);
        double p = (x - v_) * q - (x - w_) * r;
        q = 2.0 * (q - r);
        bool usable = true;
        if (q > 0.0) {
            p = -p;
        } else if (q == 0.0) {
            usable = false;
        } else {
            q = -q;
        }
        // The step is accepted only when it is under half the step before last, which forces
        // shrinking, and lands strictly inside (a, b).
        if (usable && std::fabs(p) < std::fabs(0.5 * q * e_) && p > q * (a - x) &&
            p < q * (b - x)) {
            parabolic = true;
            e_ = d_;
            d_ = p / q;
            const double u = x + d_;
            // Keep away from the ends: f is never evaluated at a or b.
            if (u - a < t2 || b - u < t2) d_ = x > m ? -tol1 : tol1;
        }
    }
    if (!parabolic) {
        // The golden-section step goes into the larger of the two segments on either side of x.
        e_ = x >= m ? a - x : b - x;
        d_ = kGolden * e_;
    }
    // Steps shorter than tol1 are lengthened to tol1, so the next point always differs from x.
    if (std::fabs(d_) >= tol1) {
        u_ = x + d_;
    } else {
        u_ = d_ < 0.0 ? x - tol1 : x + tol1;
    }
}

BrentResult brent_search(double lower, double upper, double tol,
                         const std::function<double(double)>& f) {
    BrentSearch search(lower, upper, tol);
    while (!search.done()) search.tell(f(search.next()));
    return search.result();
}

double brent_minimize(double lower, double upper, double tol,
                      const std::function<double(double)>& f) {
    return brent_search(lower, upper, tol, f).x;
}

}  // namespace tarnwick
