// Phase timers for the K permutation test, compiled in only when
// TARNWICK_K_PROFILE is defined (e.g. PKG_CPPFLAGS=-DTARNWICK_K_PROFILE in
// ~/.R/Makevars). They split a run into drawing the shuffles, gathering the
// permuted values (GLS mean and residuals) and the tree passes (with the
// quadratic form), in CPU seconds of the process (profile one-thread runs),
// and print the totals to stderr at the end of the run.
// Off by default: the macros then expand to nothing.
#ifndef TARNWICK_K_PROFILE_H
#define TARNWICK_K_PROFILE_H

#ifdef TARNWICK_K_PROFILE
#include <cstdio>
#include <ctime>

namespace tarnwick::k::profile {

enum Phase { draw, gather, passes, n_phases };

inline double& total(Phase phase) {
    static double seconds[n_phases] = {};
    return seconds[phase];
}

inline double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Adds the CPU time between construction and destruction to one phase.
class Scope {
public:
    explicit Scope(Phase phase) : phase_(phase), start_(cpu_seconds()) {}
    ~Scope() { total(phase_) += cpu_seconds() - start_; }

private:
    Phase phase_;
    double start_;
};

inline void report() {
    std::fprintf(stderr, "K profile (CPU s): draw %.3f gather %.3f passes %.3f\n", total(draw), total(gather),
                 total(passes));
    for (int k = 0; k < n_phases; ++k) total(static_cast<Phase>(k)) = 0;
}

}  // namespace tarnwick::k::profile

#define KPROFILE_SCOPE(phase) ::tarnwick::k::profile::Scope kprofile_scope_##phase(::tarnwick::k::profile::phase)
#define KPROFILE_REPORT() ::tarnwick::k::profile::report()
#else
#define KPROFILE_SCOPE(phase)
#define KPROFILE_REPORT()
#endif

#endif
