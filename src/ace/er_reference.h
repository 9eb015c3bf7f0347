// Maximum-likelihood fit of the single rate of the equal-rates Mk model on a
// prepared fit workspace, without a general optimiser: the deviance on a
// log-rate grid wide enough to cover every rate at which the branch lengths
// matter, Brent refinement of each local grid minimum, and the two limits of
// the model (rate 0: no change; rate infinity: tips independent of the
// tree). Every deviance uses the closed-form equal-rates transition.
//
// Index convention: node numbers are R's, 1-based; edge rows are 0-based.
#ifndef TARNWICK_ACE_ER_REFERENCE_H
#define TARNWICK_ACE_ER_REFERENCE_H

#include "ace/workspace.h"
#include "core/host.h"

#include <string>

namespace tarnwick::ace {

// Checks that the workspace holds an equal-rates problem the fit can use
// (without `pattern`, whatever the workspace's own rate pattern); throws the
// fit's messages.
void ace_er_validate(const AceFitWorkspace& ws, bool pattern = true);

// Equal-rates deviance at rate x (+Inf for NaN or negative x, or when a
// rescaling sum is not positive and finite). Assumes a validated workspace;
// overwrites the internal rows of the engine's conditional likelihoods.
double ace_er_deviance(AceFitWorkspace& ws, double x);

struct AceErFit {
    double rate;            // r*: 0, interior, or +Inf
    double deviance;        // B
    std::string endpoint;   // "zero", "interior" or "independent"
    double independence_deviance;
    int evaluations;
    int grid_points;
};

// The whole fit; polls `interrupt` every 32 deviance evaluations. Without
// `pattern` the workspace's own rate pattern is ignored: the fit is that of
// the equal-rates model on its tree and character.
AceErFit ace_er_reference(AceFitWorkspace& ws, Interrupt& interrupt, bool pattern = true);

// A typical rate of the character on the workspace's tree, around which the
// starts of a search with several rates are spread: the equal-rates
// estimate, or when that sits at an end one change over the whole tree
// (rate 0) or one per shortest edge (an infinite rate); 0.1 when no branch
// has a length. The equal-rates fit runs on the workspace itself, whatever
// its pattern, so the search needs no second workspace.
double ace_rate_scale(AceFitWorkspace& ws, Interrupt& interrupt);

}  // namespace tarnwick::ace

#endif
