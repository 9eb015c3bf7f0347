// R-backed host services: the objects a routine hands to its kernels.
#ifndef TARNWICK_BOUNDARY_HOST_R_H
#define TARNWICK_BOUNDARY_HOST_R_H

#include "core/host.h"

namespace tarnwick {

// Polls R_CheckUserInterrupt through R_ToplevelExec; an interrupt becomes
// Rcpp's interruption signal, which the call frame turns into a user
// interrupt after the native frames have unwound.
class RInterrupt final : public Interrupt {
public:
    void check() override;
};

// Rf_warning through a "%s" format, so that the text is never interpreted
// as a format again.
class RWarningSink final : public WarningSink {
public:
    void warn(const std::string& text) override;
};

// R's generator; valid only inside the random-number scope of the call frame.
class RRng final : public Rng {
public:
    double unif() override;
    double runif(double a, double b) override;
    double rnorm(double mean, double sd) override;
    double rexp(double scale) override;
    UnifFunction unif_function() const override;
    NormFunction norm_function() const override;
};

// Stateless singletons, for routines that just need "the host".
Interrupt& r_interrupt();
WarningSink& r_warnings();
Rng& r_rng();

// Raises an R warning at once (calling thread only).
void r_warning(const std::string& text);

}  // namespace tarnwick

#endif
