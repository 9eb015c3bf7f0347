/*
 * Turns each row of a node-by-state probability matrix into one normalised entropy that the Beta
 * likelihood can use. Every row must first pass an exact range check and a sum check within
 * probability_tolerance(k). A second pass clamps entropies that miss [0, 1] by at most that
 * tolerance, counts them in an EntropyRecovery and throws for larger misses. After one warning
 * covering all repairs, exact zeros and ones are moved inward by a shared uniform draw per side.
 * The record is then copied out when requested.
 */
#include "core/arma.h"

#include "delta/entropy.h"

#include "core/probability.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick::delta {

namespace {

const char* const invalid_probabilities =
    "Delta probabilities are invalid and cannot be repaired as roundoff.";
const char* const unrepairable_entropy =
    "Delta entropy is outside [0, 1] and cannot be repaired as roundoff.";

// Every entry finite and in [0, 1] exactly, and the left-to-right sum within
// `tol` of 1.
bool row_is_valid(const arma::mat& probs, arma::uword i, double tol) {
    double sum = 0.0;
    for (arma::uword j = 0; j < probs.n_cols; ++j) {
        const double p = probs(i, j);
        // The rounding tolerance applies only to the row sum; each single entry must lie in [0, 1]
        // exactly.
        if (!std::isfinite(p) || p < 0.0 || p > 1.0) return false;
        sum += p;
    }
    return std::fabs(sum - 1.0) <= tol;
}

double row_entropy(const arma::mat& probs, arma::uword i, int type) {
    const arma::uword k = probs.n_cols;
    const double kd = static_cast<double>(k);
    double sum = 0.0;
    if (type == entropy_shannon) {
        for (arma::uword j = 0; j < k; ++j) {
            const double p = probs(i, j);
            if (p > 0.0) sum += p * std::log(p);
        }
        // Dividing by ln k makes the uniform row give 1. Zero entries are skipped because p ln p
        // tends to 0.
        return -sum / std::log(kd);
    }
    if (type == entropy_linear) {
        // Distance below certainty, scaled so that the uniform row gives 1.
        const double threshold = 1.0 / kd;
        const double denom = 1.0 - kd;
        for (arma::uword j = 0; j < k; ++j) {
            const double p = probs(i, j);
            // Entries above 1/k contribute (p - 1) / (1 - k); the rest contribute p itself. For k
            // = 2, (0.8, 0.2) gives 0.2 + 0.2 = 0.4; (1, 0) gives 0; (0.5, 0.5) gives 1.
            sum += p > threshold ? p / denom - 1.0 / denom : p;
        }
        return sum;
    }
    for (arma::uword j = 0; j < k; ++j) {
        const double p = probs(i, j);
        sum += p * p;
    }
    // Any other type code uses one minus the sum of squares, scaled by k / (k - 1) so the uniform
    // row gives 1. For example, k = 2 and (0.8, 0.2) give 0.32 × 2 = 0.64.
    return (1.0 - sum) * kd / (kd - 1.0);
}

}  // namespace

arma::vec delta_entropies(const arma::mat& probs, int entropy_type, Rng& rng,
                          WarningSink& warnings, EntropyRecovery* recovery) {
    const arma::uword k = probs.n_cols;
    // With k = 1 the measures would divide by ln 1 or by k - 1, both zero.
    if (k < 2) throw std::runtime_error("Delta requires at least two states.");
    const double tol = probability_tolerance(static_cast<double>(k));
    const arma::uword n = probs.n_rows;

    arma::vec h(n);
    for (arma::uword i = 0; i < n; ++i) {
        if (!row_is_valid(probs, i, tol)) throw std::runtime_error(invalid_probabilities);
        h[i] = row_entropy(probs, i, entropy_type);
    }

    EntropyRecovery record;
    record.tolerance = tol;
    bool zeros = false;
    bool ones = false;
    for (arma::uword i = 0; i < n; ++i) {
        const double v = h[i];
        // Values strictly inside (0, 1) need no repair or jitter.
        if (v > 0.0 && v < 1.0) continue;
        if (v == 0.0) {
            zeros = true;
            continue;
        }
        if (v == 1.0) {
            ones = true;
            continue;
        }
        if (!std::isfinite(v)) throw std::runtime_error(unrepairable_entropy);
        const double target = v < 0.0 ? 0.0 : 1.0;
        const double correction = std::fabs(v - target);
        // A miss larger than the tolerance means a real error rather than roundoff, so it throws.
        // For example, with tol 1e-12, a value of 1 + 1e-14 is clamped to 1.
        if (correction > tol || !row_is_valid(probs, i, tol))
            throw std::runtime_error(unrepairable_entropy);
        h[i] = target;
        if (v < 0.0) {
            ++record.below;
            zeros = true;
        } else {
            ++record.above;
            ones = true;
        }
        record.maximum_correction = std::max(record.maximum_correction, correction);
    }

    if (record.repaired()) {
        warnings.warn("Delta repaired entropy roundoff in " +
                      std::to_string(record.below + record.above) +
                      " row(s) before endpoint jitter.");
    }

    // Every exact zero gets the same value u / 10000 in [0, 1e-4). This draw always comes before
    // the one for the ones side.
    if (zeros) {
        const double u = rng.runif(0.0, 1.0);
        h.transform([u](double v) { return v == 0.0 ? u / 10000.0 : v; });
    }
    if (ones) {
        const double u = rng.runif(0.0, 1.0);
        h.transform([u](double v) { return v == 1.0 ? 1.0 - u / 10000.0 : v; });
    }

    // The record is written even when nothing was repaired; it still carries the tolerance used.
    if (recovery != nullptr) *recovery = record;
    return h;
}

}  // namespace tarnwick::delta
