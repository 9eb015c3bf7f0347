// Exponential factors exp(t lambda) of every edge for three-state Mk fits,
// kept from run to run and keyed by the eigenvalue itself (bit pattern of its
// real and imaginary parts), so that an optimiser revisiting rate vectors
// with shared eigenvalues reuses them. 24 slots, least recently used by run;
// every entry is dropped when the rounding mode or floating-point control
// state differs from the one the entries were made under.
//
// Index convention: edges are 0-based rows of the edge matrix.
#ifndef TARNWICK_ACE_EXPONENT_CACHE_H
#define TARNWICK_ACE_EXPONENT_CACHE_H

#include "core/mk.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tarnwick::ace {

class AceExponentCache {
public:
    struct Key {
        double re;
        double im;
        bool operator==(const Key& other) const;  // bitwise, so -0.0 != 0.0
    };
    struct Hash {
        std::size_t operator()(const Key& key) const;
    };

    static constexpr std::size_t slot_count = 24;

    // Drops everything and sets the factor-vector length; 0 disables.
    void configure(std::size_t n_edges);
    bool enabled() const { return n_ > 0; }

    // Once per run: checks the floating-point environment, then finds or
    // fills the slots of the three eigenvalues and points the run at them.
    void begin_run(const cplx* values, const double* edge_length);
    // Forgets the run's pointers (start of every run).
    void end_run() { current_[0] = current_[1] = current_[2] = nullptr; }
    bool filled() const { return current_[0] != nullptr; }
    // Factor of eigenvalue i (0..2) for edge e, in the current run.
    cplx factor(int i, std::size_t e) const { return current_[i][e]; }
    // The three factor vectors of the current run.
    const cplx* const* columns() const { return current_; }

    std::size_t bytes() const;

    // Inspection.
    std::uint64_t generation() const { return generation_; }
    std::size_t slots_in_use() const { return in_use_; }
    std::size_t entries() const { return map_.size(); }
    std::uint64_t fills() const { return fills_; }  // factor vectors computed so far

private:
    struct Slot {
        Key key{0.0, 0.0};
        std::uint64_t stamp = 0;  // 0: empty
        std::vector<cplx> factors;
    };
    struct FpEnvironment {
        int rounding = 0;
        unsigned control = 0;  // x87 control word and SSE control bits
        bool operator==(const FpEnvironment& o) const {
            return rounding == o.rounding && control == o.control;
        }
    };
    static FpEnvironment current_environment();

    std::size_t take_slot(const Key& key, const double* edge_length);

    std::vector<Slot> slots_;
    std::unordered_map<Key, std::size_t, Hash> map_;
    std::size_t n_ = 0;
    std::size_t in_use_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t fills_ = 0;
    FpEnvironment environment_;
    bool environment_recorded_ = false;
    const cplx* current_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace tarnwick::ace

#endif
