// The rate sigma2 of Brownian motion by maximum likelihood when the tip
// values carry known measurement error, at a fixed lambda, with the mean at
// its GLS estimate; and Blomberg's K from the covariance sigma2 C + diag(se^2)
// (Ives, Midford & Garland 2007, as phytools::phylosig(se =) computes it).
//
// Without error the rate has its closed form Q / n. With error the
// likelihood is searched over log sigma2: from the star-tree rate (sum of
// squares over the summed tip depths) in steps of a factor 4 until it falls
// on both sides, then by Brent's method within that bracket; sigma2 = 0 (all
// variation measurement error) is compared when every tip has an error.
// The profile in sigma2 can have two maxima, so that optimum is checked
// against a grid in steps of a factor 2 over the rates where a tip's error
// and its tree variance are comparable, and other basins are searched
// (core/global_min.h).
//
// Index convention: as me/pass.h (values by 0-based tip id).
#ifndef TARNWICK_ME_RATE_H
#define TARNWICK_ME_RATE_H

#include <vector>

#include "me/pass.h"

namespace tarnwick::me {

// One trait: its values, squared errors (nullptr for none) and whether every
// tip has a positive error.
struct TraitView {
    const double* x = nullptr;
    const double* se2 = nullptr;
    bool all_positive = false;
};

struct RateFit {
    double sigma2 = 0;
    Evaluation at;  // the pass at sigma2 (logLik is the maximum)
    bool ok = false;
};

// Tips without error (se = 0) whose values one mean fits exactly make the
// likelihood unbounded as sigma2 -> 0: with the mean at their common value
// their residuals vanish, while their variance sigma2 C_kk does, so each
// adds -log(sigma2) / 2 without limit and the other tips' density tends to
// that of their errors alone. That is the case for a single such tip, or
// several with identical values. Several with different values cannot all
// be fitted: their quadratic form grows as 1 / sigma2 and the maximum is
// inside. The case does not depend on lambda nor on a shuffle that moves
// values with their errors. Returns those tips (0-based, ascending) when
// the trait has errors and the case holds; empty otherwise.
std::vector<int> exact_tips_unbounded(int n_tip, const TraitView& trait);

// Tolerance of the rate searches in log sigma2 (so relative in sigma2).
constexpr double kRateTolerance = 1e-10;

// `start`, when positive, is a rate near the optimum (the optimum at a
// nearby lambda, or of a similar arrangement), from which the search
// starts instead of the star-tree rate. Where every tip has an error the
// search is Newton's in log sigma2 with the derivative pass, and `global`
// adds the check of the rates outside a factor 2 of its optimum; without
// it the optimum is local (a lambda search's inner points, whose result is
// refitted with the check).
RateFit ml_rate(const LambdaTree& tree, double lambda, const TraitView& trait, PassScratch& scratch,
                double start = 0, bool global = true);

// Blomberg's K at rate sigma2 (lambda = 1): observed over expected ratio of
// the raw to the GLS residual mean squares under V = sigma2 C + diag(se^2).
// `tip_depth_sum` is the sum of the tips' root distances (tr C). NaN when the
// pass fails.
double k_statistic(const LambdaTree& tree, double sigma2, const TraitView& trait,
                   double tip_depth_sum, PassScratch& scratch);

// The tree's sum of tip root distances.
double tip_depth_sum(const LambdaTree& tree);

// K with measurement error of one trait: the ML rate, then K at the rate
// times n / (n - 1), the correction phytools applies before computing K.
struct KFit {
    double K = 0;
    double sigma2 = 0;  // the rate K was computed at
    double logLik = 0;  // the maximised log-likelihood
    bool ok = false;
};
// `start` as for ml_rate.
KFit k_with_error(const LambdaTree& tree, const TraitView& trait, double tip_depth_sum,
                  PassScratch& scratch, double start = 0);

}  // namespace tarnwick::me

#endif
