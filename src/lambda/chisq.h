// Upper tail of the chi-square distribution with one degree of freedom, used
// by the likelihood-ratio test of lambda = 0.
#ifndef TARNWICK_LAMBDA_CHISQ_H
#define TARNWICK_LAMBDA_CHISQ_H

namespace tarnwick::lambda {

// P(X > x) for X ~ chi-square(1), i.e. erfc(sqrt(x / 2)); R's NA_real_ when
// x is not finite or is negative.
double chi_square1_upper_tail(double x);

}  // namespace tarnwick::lambda

#endif
