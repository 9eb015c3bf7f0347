// Host services handed to kernels: interrupt polling, warnings and random
// numbers. This header has no R in it, so every kernel that includes it stays
// free of SEXP; the R-backed implementations live in boundary/host_r.h.
//
// Conventions shared by all kernels:
//  - Failures are thrown as std::runtime_error (or a type derived from it)
//    whose what() is the exact message R must show.
//  - Extended-precision sums use `long double`, which on x86-64 is the x87
//    80-bit type with a 64-bit significand.
//  - Host services are called only on the calling thread, never inside a
//    parallel region.
#ifndef TARNWICK_CORE_HOST_H
#define TARNWICK_CORE_HOST_H

#include <cstdint>
#include <string>

namespace tarnwick {

// Extended precision accumulator type used by the tree kernels.
using ext_t = long double;

// Polls for a pending user interrupt; unwinds the call (by throwing the
// host's interruption signal) when one is pending.
class Interrupt {
public:
    virtual ~Interrupt() = default;
    virtual void check() = 0;

    // Polls when the low `mask` bits of `counter` are all zero; `mask` is
    // 2^k - 1 for a poll every 2^k iterations.
    void every(std::uint64_t counter, std::uint64_t mask) {
        if ((counter & mask) == 0) check();
    }
};

// Receives warnings; the R implementation raises them with Rf_warning.
class WarningSink {
public:
    virtual ~WarningSink() = default;
    virtual void warn(const std::string& text) = 0;
};

// The host's random-number generator. Kernels draw only through this
// interface and only on the calling thread, so the order of draws is the
// order of calls.
class Rng {
public:
    virtual ~Rng() = default;
    virtual double unif() = 0;                          // unif_rand()
    virtual double runif(double a, double b) = 0;       // Rf_runif(a, b)
    virtual double rnorm(double mean, double sd) = 0;   // Rf_rnorm(mean, sd)
    virtual double rexp(double scale) = 0;              // Rf_rexp(scale)

    // unif_rand itself, where the host's draws are that plain function, so
    // long draw loops call it without going through this interface; null
    // otherwise.
    using UnifFunction = double (*)();
    virtual UnifFunction unif_function() const { return nullptr; }
    // Likewise norm_rand, whose draw rnorm(0, 1) returns unchanged.
    using NormFunction = double (*)();
    virtual NormFunction norm_function() const { return nullptr; }
};

// Standard normal draws for long loops: the host's norm_rand itself where
// it has one (rnorm(0, 1) returns that draw unchanged), sparing the
// interface and its argument checks on every draw; rnorm(0, 1) otherwise.
class StandardNormal {
public:
    explicit StandardNormal(Rng& rng) : rng_(rng), norm_(rng.norm_function()) {}
    double operator()() { return norm_ ? norm_() : rng_.rnorm(0.0, 1.0); }

private:
    Rng& rng_;
    Rng::NormFunction norm_;
};

// Rf_runif(0, b) for a finite b > 0 from draws of `unif`, bit for bit: the
// host's runif redraws until 0 < u < 1 and returns a + (b - a) u, which for
// a = 0 is b u exactly. Drawing directly spares the host's argument checks,
// which cost more than the draw itself in long shuffles.
template <class Unif>
double runif_upto(Unif unif, double b) {
    double u;
    do {
        u = unif();
    } while (u <= 0 || u >= 1);
    return b * u;
}

// Do-nothing services, for kernels run where no host is present (benchmarks
// of the kernel alone, or inner calls that must not poll).
class NoInterrupt final : public Interrupt {
public:
    void check() override {}
};

}  // namespace tarnwick

#endif
