// Normalised entropies of marginal ancestral-state probabilities, the input
// of the delta statistic: one entropy in (0, 1) per internal node.
//
// Rows of the probability matrix are nodes, columns are states (0-based
// here; R passes the matrix as it is). Entropies that miss [0, 1] by no more
// than a rounding tolerance are clamped and counted; exact endpoints, where
// the Beta likelihood degenerates, are moved inside by one shared uniform
// draw per side.
#ifndef TARNWICK_DELTA_ENTROPY_H
#define TARNWICK_DELTA_ENTROPY_H

#include "core/arma.h"

#include "core/host.h"

namespace tarnwick::delta {

// Linear = 1, Shannon = 2; every other code selects the quadratic measure.
enum EntropyType : int { entropy_linear = 1, entropy_shannon = 2 };

// What the clamping of rounding errors did.
struct EntropyRecovery {
    int below = 0;                    // entropies raised from below 0 to 0
    int above = 0;                    // entropies lowered from above 1 to 1
    double maximum_correction = 0.0;  // largest |H - endpoint| corrected
    double tolerance = 0.0;           // the rounding tolerance used

    bool repaired() const { return below + above > 0; }
};

// Entropies of the rows of `probs` (k >= 2 columns) with clamping, the
// repair warning and the endpoint jitter, in that order. Draws at most two
// uniforms from `rng`: the zero side first, then the one side.
arma::vec delta_entropies(const arma::mat& probs, int entropy_type, Rng& rng,
                          WarningSink& warnings, EntropyRecovery* recovery = nullptr);

}  // namespace tarnwick::delta

#endif
