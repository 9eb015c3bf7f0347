// One-dimensional minimisation by Brent's method: golden-section steps with
// parabolic interpolation where the parabola is trustworthy (Brent 1973,
// "Algorithms for Minimization without Derivatives", ch. 5; the same search
// as R's optimize()).
//
// The objective is any callable of one double. Infinite values are allowed
// and mark points where the objective is undefined: while any of the three
// retained values is not finite, only golden-section steps are taken. The
// search never evaluates f at the end points themselves.
#ifndef TARNWICK_CORE_BRENT_H
#define TARNWICK_CORE_BRENT_H

#include <functional>

namespace tarnwick {

struct BrentResult {
    double x;   // abscissa of the best point found
    double fx;  // f at x
};

// Minimises f on [lower, upper] to absolute tolerance `tol`; stops after at
// most 1000 steps (1001 evaluations of f).
BrentResult brent_search(double lower, double upper, double tol,
                         const std::function<double(double)>& f);

// brent_search(...).x
double brent_minimize(double lower, double upper, double tol,
                      const std::function<double(double)>& f);

}  // namespace tarnwick

#endif
