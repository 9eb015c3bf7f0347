/*
 * Collects every failed convergence threshold of a delta run into one message. The checks cover
 * ESS and split R-hat of alpha and beta, the MCSE, ESS and split R-hat of Delta, rank R-hat with
 * bulk and tail ESS for each quantity, and the relative MCSE. Each diagnostic is read by name
 * through the caller's lookup. Reasons are appended in a fixed order, so the same failures always
 * give the same text.
 */
#include "delta/warnings.h"

#include <cmath>
#include <vector>

namespace tarnwick::delta {

std::optional<std::string> delta_warning_reason(double delta, const DiagnosticLookup& lookup) {
    // A NaN or infinite delta gives no warning at all, and no diagnostic is read.
    if (!std::isfinite(std::fabs(delta))) return std::nullopt;
    std::vector<std::string> reasons;
    // Appends the name and its suffix only when the check failed, so the order of the calls fixes
    // the order of the reasons.
    auto check = [&](const std::string& name, bool failed, const char* tail) {
        if (failed) reasons.push_back(name + tail);
    };

    for (const char* name : {"ESS_alpha", "ESS_beta"}) {
        const double v = lookup(name);
        // A non-finite ESS gets its own suffix, separate from a low one; for example ESS_alpha =
        // 15 gives "ESS_alpha < 20".
        if (!std::isfinite(v)) check(name, true, " is non-finite");
        else check(name, v < 20.0, " < 20");
    }
    for (const char* name : {"split_Rhat_alpha", "split_Rhat_beta"}) {
        const double v = lookup(name);
        if (!std::isfinite(v)) check(name, true, " is non-finite");
        else check(name, v > 1.1, " > 1.1");
    }
    // A non-finite MCSE is reported here, and the relative check below then skips it because its
    // ratio is not finite.
    const double mcse = lookup("MCSE_Delta");
    check("MCSE_Delta", !std::isfinite(mcse), " is non-finite");
    const double ess_delta = lookup("ESS_Delta");
    check("ESS_Delta", !std::isfinite(ess_delta) || ess_delta < 20.0, " is non-finite or < 20");
    const double rhat_delta = lookup("split_Rhat_Delta");
    check("split_Rhat_Delta", !std::isfinite(rhat_delta) || rhat_delta > 1.1,
          " is non-finite or > 1.1");

    // The rank diagnostics use stricter thresholds: rank R-hat above 1.01, and bulk or tail ESS
    // below 200.
    for (const char* suffix : {"alpha", "beta", "Delta"}) {
        const std::string rank = std::string("rank_Rhat_") + suffix;
        const double r = lookup(rank);
        check(rank, !std::isfinite(r) || r > 1.01, " is non-finite or > 1.01");
        for (const char* prefix : {"ESS_bulk_", "ESS_tail_"}) {
            const std::string name = std::string(prefix) + suffix;
            const double v = lookup(name);
            check(name, !std::isfinite(v) || v < 200.0, " is non-finite or < 200");
        }
    }

    // For example, delta 2 with MCSE 0.12 gives 0.06 and adds a reason. A zero delta makes the
    // ratio infinite or NaN, which is skipped.
    const double relative = mcse / std::fabs(delta);
    if (std::isfinite(relative) && relative > 0.05) reasons.push_back("relative_MCSE_Delta > 0.05");

    if (reasons.empty()) return std::nullopt;
    // Joins the reasons with "; ", for example "ESS_alpha < 20; rank_Rhat_Delta is non-finite or >
    // 1.01".
    std::string text = reasons.front();
    for (std::size_t i = 1; i < reasons.size(); ++i) text += "; " + reasons[i];
    return text;
}

}  // namespace tarnwick::delta
