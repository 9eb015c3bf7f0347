// The Gaussian likelihood of one trait with known measurement error on a
// tree, in one pruning pass: the covariance sigma2 C(lambda) + diag(se^2) is
// sigma2 times the covariance of the lambda-transformed tree with each tip
// branch lengthened by se_i^2 / sigma2, so Felsenstein's pruning gives the
// GLS mean, 1'V^-1 1, the residual quadratic form and log det V without
// forming V (Felsenstein 1973; Ives, Midford & Garland 2007 for the error
// term; Ho & Ane 2014 for the linear-time likelihood).
//
// Index convention: 0-based tip ids as in lambda/tree_reader.h; trait values
// and squared errors are indexed by tip id, scratch by postorder position.
// Node sums run in double; the quadratic form and the log-determinant are
// accumulated in tarnwick::ext_t (long double, 64-bit significand on x86-64).
#ifndef TARNWICK_ME_PASS_H
#define TARNWICK_ME_PASS_H

#include <vector>

#include "lambda/tree_reader.h"

namespace tarnwick::me {

using lambda::LambdaTree;

// Per-position scratch of a pass: the message mean and precision each node
// sends to its parent, and their first and second derivatives in sigma2 for
// the derivative pass.
struct PassScratch {
    std::vector<double> mean, precision, d_mean, d_precision, d2_mean, d2_precision;
    explicit PassScratch(int n_total = 0)
        : mean(n_total), precision(n_total), d_mean(n_total), d_precision(n_total),
          d2_mean(n_total), d2_precision(n_total) {}
};

// One trait at one (lambda, sigma2). `ok` is false when a message variance
// is zero or not finite (a tip without error on a zero-length branch, or
// sigma2 = 0 with a tip without error); the other fields are then undefined.
struct Evaluation {
    double gls_mean = 0;
    double q1q = 0;      // 1' V^-1 1
    double Q = 0;        // (x - mean)' V^-1 (x - mean)
    double log_det = 0;  // log det V
    double logLik = 0;   // at the GLS mean
    bool ok = false;
};

// x: tip values; se2: squared standard errors (nullptr for none). The
// lambda transform keeps each tip's root distance: internal branches times
// lambda, tip branches lambda b + (1 - lambda) d.
Evaluation evaluate(const LambdaTree& tree, double lambda, double sigma2, const double* x,
                    const double* se2, PassScratch& scratch);

// The pass with the first and second derivatives of log det V and of the
// residual quadratic form in sigma2, carried through the recursions beside
// their values (forward differentiation; the GLS mean moves with sigma2 and
// its derivatives are carried too, so these are the derivatives of the
// profile). log det V is concave in sigma2 and the quadratic form convex
// (V is affine in sigma2), which the rate's global check relies on.
struct Derivatives {
    Evaluation at;
    double d_log_det = 0, d2_log_det = 0;  // in sigma2
    double dQ = 0, d2Q = 0;
};

// `second` false leaves the second derivatives 0 (about a third less work).
Derivatives evaluate_derivatives(const LambdaTree& tree, double lambda, double sigma2, const double* x,
                                 const double* se2, PassScratch& scratch, bool second = true);

// The log-likelihood -(n log 2 pi + log_det + Q) / 2.
double gaussian_loglik(int n, double log_det, double Q);

}  // namespace tarnwick::me

#endif
