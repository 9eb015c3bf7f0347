// D heterogeneity calibration (see d_calibrate.h). Nodes are 0-based.
#include "heterogeneity/d_calibrate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "heterogeneity/spread.h"
#include "core/na.h"

namespace tarnwick::heterogeneity {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rate at h in [0, 1): h / (1 - h) per mean branch length, at least 1e-8 of
// it; a NaN h (no maximum found) takes the floor as well.
double rate_at(double h, double mean_branch) {
    // The grid's last point, h = 64/64, lands here and gets an infinite rate.
    if (h == 1.0) return std::numeric_limits<double>::infinity();
    const double odds = h / (1.0 - h);
    // For example, h = 0.5 gives odds 1 and rate 1 / mean_branch, while h = 0 gives odds 0, which
    // is raised to 1e-8.
    return (odds > 1e-8 ? odds : 1e-8) / mean_branch;
}

// Golden-section search for a maximum of l inside [lo, hi]; returns the
// better interior point (the upper one on a tie) and its value.
std::pair<double, ext_t> golden_section(const std::function<ext_t(double)>& l, double lo,
                                        double hi) {
    // Using the golden ratio's reciprocal lets each step reuse one interior point, so only one new
    // evaluation is needed per step.
    const double r = 0.6180339887498949;
    double x1 = hi - r * (hi - lo), x2 = lo + r * (hi - lo);
    ext_t f1 = l(x1), f2 = l(x2);
    // From a two-step grid bracket of width 2/64 = 0.03125, shrinking by 0.618 per step reaches
    // 1e-8 after about 31 steps, so the cap of 70 is a backstop.
    for (int evaluations = 0; hi - lo > 1e-8 && evaluations < 70; ++evaluations) {
        // When f1 > f2 the maximum lies in [lo, x2]. A tie takes the else branch and keeps the
        // upper part.
        if (f1 > f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - r * (hi - lo);
            f1 = l(x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + r * (hi - lo);
            f2 = l(x2);
        }
    }
    // On a tie the upper point x2 is returned.
    return f1 > f2 ? std::make_pair(x1, f1) : std::make_pair(x2, f2);
}

double na_if_nan(double x) { return std::isnan(x) ? na_real() : x; }

}  // namespace

void check_d_dimensions(std::size_t n_crowns, std::size_t n_data, const DCalibrationOptions& opt) {
    // nsim >= 2 is needed whether or not the test is count-conditioned.
    if (n_crowns < 1 || n_data != n_crowns || opt.nsim < 2 ||
        (opt.count_conditioned && opt.n_null < 2))
        throw std::runtime_error("invalid D heterogeneity dimensions");
}

void check_count_conditioned_size(const BinaryCrown& crown, const DCalibrationOptions& opt) {
    if (opt.count_conditioned && crown.tree.n_tip > kMaxCountConditionedTips)
        throw std::runtime_error(
            "D count-conditioned testing supports at most 1000 observed tips per crown; use "
            "smaller crowns");
}

double maximize_on_unit_interval(const std::function<ext_t(double)>& l) {
    const int steps = 64;
    std::vector<ext_t> grid(steps + 1);
    double best_h = kNaN;
    ext_t best = -std::numeric_limits<ext_t>::infinity();
    for (int i = 0; i <= steps; ++i) {
        grid[i] = l(static_cast<double>(i) / steps);
        // Strict > keeps the first of equal grid values, and NaN values never become best.
        if (grid[i] > best) {
            best = grid[i];
            best_h = static_cast<double>(i) / steps;
        }
    }
    for (int m = 0; m + 2 <= steps; ++m) {
        const ext_t left = grid[m], mid = grid[m + 1], right = grid[m + 2];
        // A bracket is refined only where mid is at least both neighbours and strictly above one.
        // Flat runs and NaN comparisons are skipped.
        if (!(mid >= left && mid >= right && (mid > left || mid > right))) continue;
        // For example, m = 10 searches [0.15625, 0.1875].
        const auto found = golden_section(l, static_cast<double>(m) / steps,
                                          static_cast<double>(m + 2) / steps);
        if (found.second > best) {
            best = found.second;
            best_h = found.first;
        }
    }
    return best_h;
}

double fit_common_rate(std::vector<BinaryCountModel>& models,
                       const std::vector<const CrownStates*>& states, double mean_branch) {
    // Each evaluation re-prepares every model at its own q, so the models are left at the last h
    // tried, not at the optimum.
    const auto loglik = [&](double h) -> ext_t {
        const double q = rate_at(h, mean_branch);
        ext_t total = 0;
        for (std::size_t c = 0; c < models.size(); ++c) {
            models[c].prepare(q);
            const ext_t count = models[c].count_probability();
            // A zero or NaN count probability makes this h lose to any finite likelihood.
            if (!(count > 0.0L)) return -std::numeric_limits<ext_t>::infinity();
            total += models[c].log_states(states[c]->states) - std::log(count);
        }
        return total;
    };
    // A NaN maximiser still maps to the floor rate, 1e-8 / mean_branch.
    return rate_at(maximize_on_unit_interval(loglik), mean_branch);
}

DCalibration d_calibrate(const std::vector<BinaryCrown>& crowns,
                         const std::vector<CrownStates>& states, const DCalibrationOptions& opt,
                         Rng& rng, Interrupt& interrupt) {
    DCalibration out;
    out.q_common = kNaN;
    std::vector<std::size_t> valid;
    std::vector<double> d_valid;
    for (std::size_t c = 0; c < crowns.size(); ++c) {
        // The per-crown nulls draw from rng in crown order, before any replicate draws.
        out.crowns.push_back(crown_d(crowns[c], states[c], opt.nsim, rng, interrupt));
        if (out.crowns.back().valid) {
            valid.push_back(c);
            d_valid.push_back(out.crowns.back().D);
        }
    }
    out.dispersion = welford_sd(d_valid.data(), d_valid.size());

    std::vector<double> replicates;
    // Replicates start as NA. With fewer than two valid crowns, or a NaN rate, they stay NA and
    // the summary is not valid.
    if (opt.count_conditioned) replicates.assign(opt.n_null, na_real());
    if (opt.count_conditioned && valid.size() >= 2) {
        std::vector<BinaryCountModel> models;
        std::vector<const CrownStates*> observed;
        ext_t length = 0;
        long long edges = 0;
        std::size_t widest = 0;
        for (std::size_t c : valid) {
            models.emplace_back(crowns[c], states[c].k);
            observed.push_back(&states[c]);
            length += crowns[c].total_length;
            // A rooted tree with n_total nodes has n_total - 1 edges. For example, lengths 3 and 5
            // over 4 and 6 edges give a mean branch of 0.8.
            edges += crowns[c].tree.n_total - 1;
            widest = std::max(widest, static_cast<std::size_t>(crowns[c].tree.n_total));
        }
        const double mean_branch = static_cast<double>(length / static_cast<ext_t>(edges));
        out.q_common = fit_common_rate(models, observed, mean_branch);
        if (!std::isnan(out.q_common)) {
            // The models must be re-prepared because fitting left them at the last h evaluated.
            for (BinaryCountModel& model : models) model.prepare(out.q_common);
            std::vector<double> tips(widest), scratch(widest), d_r(valid.size());
            for (int r = 0; r < opt.n_null; ++r) {
                interrupt.every(static_cast<std::uint64_t>(r), 31);
                for (std::size_t i = 0; i < valid.size(); ++i) {
                    const BinaryCrown& crown = crowns[valid[i]];
                    const CrownD& d = out.crowns[valid[i]];
                    models[i].sample(rng, tips);
                    const double sum = crown.kernel.sum(tips.data(), scratch.data());
                    // Each simulated sum is scaled by the crown's observed null means, not by
                    // means redrawn per replicate.
                    d_r[i] = (sum - d.mean_brownian) / (d.mean_random - d.mean_brownian);
                }
                // One replicate is the standard deviation of the simulated D over the valid
                // crowns.
                replicates[r] = na_if_nan(welford_sd(d_r.data(), d_r.size()));
            }
        }
    }
    out.summary = hetero_bootstrap_summary(replicates, out.dispersion, opt.return_null);
    return out;
}

}  // namespace tarnwick::heterogeneity
