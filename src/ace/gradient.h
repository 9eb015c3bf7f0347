// Gradient of the Mk log-likelihood with respect to the rates, from one
// upward (pruning) and one downward (outside) pass over the tree. For an
// edge e from parent p to child c the likelihood is u_e' P(t_e) w_e, with
// w_e the child's conditional likelihoods and u_e everything outside the
// edge seen from p (the root weights times the sibling messages times p's
// own outside vector), so the derivative of log L along a generator
// direction G is the sum over edges of u_e' dP(t_e) w_e / (u_e' P(t_e) w_e),
// free of any rescaling of u_e and w_e. With Q = V diag(lambda) V^-1,
// dP(t) = V (F(t) o (V^-1 G V)) V^-1, F_ij = (e^{lambda_i t} - e^{lambda_j t})
// / (lambda_i - lambda_j) (t e^{lambda_i t} on the diagonal), so one k x k
// sum over the edges gives the derivative for every rate at once (Kenney and
// Gu 2012, "Hessian calculation for phylogenetic likelihood based on the
// pruning algorithm and its applications").
//
// Index convention: node numbers are R's, 1-based; edge rows and states are
// 0-based. The edge matrix is the engine's postorder pair list.
#ifndef TARNWICK_ACE_GRADIENT_H
#define TARNWICK_ACE_GRADIENT_H

#include "ace/engine.h"

#include <cstddef>
#include <vector>

namespace tarnwick::ace {

// Node and edge vectors of the two passes, kept between evaluations of one
// fit: an optimiser asks for hundreds, and allocating them afresh each time
// cost more than the arithmetic on trees of a few thousand edges.
struct AceGradientScratch {
    std::vector<double> L, msg, O, proj_r, ex_r;
    std::vector<cplx> proj_c, ex_c;
};

// Deviance (-2 log L, root states weighted by `root_weights`, k values, all
// 1 to sum over them) and its gradient with respect to `par` in `gradient`.
// Returns NaN, with `gradient` emptied, when the generator's eigenvectors
// are unusable (a defective or ill-conditioned Q) or a rescaling sum is not
// positive and finite; the caller then differentiates numerically.
// `scratch`, when given, holds the working vectors across calls.
double ace_deviance_gradient(const AceInputs& in, const double* par, std::size_t n_par,
                             const double* root_weights, std::vector<double>& gradient,
                             AceGradientScratch* scratch = nullptr);

}  // namespace tarnwick::ace

#endif
