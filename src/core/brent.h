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

// The search as a state machine driven from outside: ask for the next point,
// hand its value back, until done. Many searches can then advance together
// and share the evaluations of points they have in common; the path is the
// one brent_search takes.
class BrentSearch {
public:
    BrentSearch(double lower, double upper, double tol);
    bool done() const { return done_; }
    // The point whose value the search needs next (valid while !done()).
    double next() const { return u_; }
    // Takes f(next()); true when that point became the best one.
    bool tell(double fu);
    BrentResult result() const { return {x_, fx_}; }

private:
    void step();  // stopping test and the next point
    double a_, b_, x_, w_, v_, fx_ = 0, fw_ = 0, fv_ = 0, d_ = 0, e_ = 0, u_, tol3_;
    int steps_ = 0;
    bool started_ = false, done_ = false;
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
