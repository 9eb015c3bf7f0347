// Brent's minimiser (see brent.h).
#include "core/brent.h"

#include <cmath>

namespace tarnwick {

namespace {

constexpr double kGolden = 0.38196601125010515;  // (3 - sqrt(5)) / 2
constexpr double kEps = 1.4901161193847656e-8;   // 2^-26, sqrt of double epsilon
constexpr int kMaxSteps = 1000;

}  // namespace

BrentResult brent_search(double lower, double upper, double tol,
                         const std::function<double(double)>& f) {
    double a = lower;
    double b = upper;
    double x = a + kGolden * (b - a);
    double w = x;
    double v = x;
    double fx = f(x);
    double fw = fx;
    double fv = fx;
    double d = 0.0;
    double e = 0.0;
    const double tol3 = tol / 3.0;

    for (int step = 0; step < kMaxSteps; ++step) {
        const double m = (a + b) / 2.0;
        const double tol1 = kEps * std::fabs(x) + tol3;
        const double t2 = 2.0 * tol1;
        if (std::fabs(x - m) <= t2 - (b - a) / 2.0) break;

        bool parabolic = false;
        if (std::fabs(e) > tol1 && std::isfinite(fx) && std::isfinite(fw) &&
            std::isfinite(fv)) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            bool usable = true;
            if (q > 0.0) {
                p = -p;
            } else if (q == 0.0) {
                usable = false;
            } else {
                q = -q;
            }
            if (usable && std::fabs(p) < std::fabs(0.5 * q * e) && p > q * (a - x) &&
                p < q * (b - x)) {
                parabolic = true;
                e = d;
                d = p / q;
                const double u = x + d;
                // Keep away from the ends: f is never evaluated at a or b.
                if (u - a < t2 || b - u < t2) d = x > m ? -tol1 : tol1;
            }
        }
        if (!parabolic) {
            e = x >= m ? a - x : b - x;
            d = kGolden * e;
        }

        double u;
        if (std::fabs(d) >= tol1) {
            u = x + d;
        } else {
            u = d < 0.0 ? x - tol1 : x + tol1;
        }
        const double fu = f(u);

        if (fu <= fx) {
            if (u < x) {
                b = x;
            } else {
                a = x;
            }
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x) {
                a = u;
            } else {
                b = u;
            }
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    return {x, fx};
}

double brent_minimize(double lower, double upper, double tol,
                      const std::function<double(double)>& f) {
    return brent_search(lower, upper, tol, f).x;
}

}  // namespace tarnwick
