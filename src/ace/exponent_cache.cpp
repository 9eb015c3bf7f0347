// Three-state exponent cache of the fit workspace (see the header).
#include "ace/exponent_cache.h"

#include <cfenv>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace tarnwick::ace {

namespace {

// Compares and hashes doubles by their bit pattern, so -0.0 and 0.0 are different keys and a NaN
// key matches another NaN only when their bits agree.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

bool AceExponentCache::Key::operator==(const Key& other) const {
    return bits(re) == bits(other.re) && bits(im) == bits(other.im);
}

std::size_t AceExponentCache::Hash::operator()(const Key& key) const {
    const std::uint64_t a = bits(key.re);
    const std::uint64_t b = bits(key.im);
    return static_cast<std::size_t>(a ^ (b + 2654435769ULL + (a << 6) + (a >> 2)));
}

// The record of the rounding mode and control words buys the cache's
// soundness (no factor made under another floating-point mode is reused) for
// three register reads per run.
AceExponentCache::FpEnvironment AceExponentCache::current_environment() {
    FpEnvironment env;
    env.rounding = std::fegetround();
#if defined(__x86_64__) || defined(__i386__)
    unsigned short x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    // The six exception-flag bits of MXCSR change with every computation;
    // only the control bits matter.
    const unsigned sse = _mm_getcsr() & ~0x3Fu;
    // The x87 word goes in the high 16 bits and the SSE control bits in the low bits, so a change
    // in either gives a different record.
    env.control = (static_cast<unsigned>(x87) << 16) ^ sse;
#endif
    return env;
}

// Slots are allocated only when enabled, so begin_run must not be called after configure(0).
void AceExponentCache::configure(std::size_t n_edges) {
    map_.clear();
    slots_.clear();
    n_ = n_edges;
    in_use_ = 0;
    end_run();
    if (n_ > 0) {
        slots_.resize(slot_count);
        map_.reserve(slot_count);
    }
}

std::size_t AceExponentCache::take_slot(const Key& key, const double* edge_length) {
    const auto hit = map_.find(key);
    // A hit keeps the slot's factors; begin_run then refreshes its stamp to the current
    // generation.
    if (hit != map_.end()) return hit->second;
    std::size_t s;
    if (in_use_ < slot_count) {
        s = in_use_++;
    } else {
        // Evicts the smallest stamp, the slot least recently used by a run. Slots already taken in
        // this run carry the current generation, so a later eigenvalue of the same run cannot
        // evict them.
        s = 0;
        for (std::size_t i = 1; i < slot_count; ++i)
            if (slots_[i].stamp < slots_[s].stamp) s = i;
    }
    Slot& slot = slots_[s];
    // Only a stamped slot has an entry in map_, so empty slots skip the erase.
    if (slot.stamp != 0) map_.erase(slot.key);
    slot.key = key;
    slot.factors.resize(n_);
    const cplx lambda(key.re, key.im);
    for (std::size_t e = 0; e < n_; ++e) slot.factors[e] = mk_exp_factor(edge_length[e], lambda);
    ++fills_;
    map_.emplace(key, s);
    return s;
}

void AceExponentCache::begin_run(const cplx* values, const double* edge_length) {
    const FpEnvironment env = current_environment();
    // Reuse needs the same environment and a generation that can still be incremented. Anything
    // else empties every slot and restarts at generation 1, keeping stamp 0 free to mean empty.
    if (environment_recorded_ && env == environment_ &&
        generation_ != std::numeric_limits<std::uint64_t>::max()) {
        ++generation_;
    } else {
        map_.clear();
        for (Slot& slot : slots_) {
            slot.stamp = 0;
            slot.factors.clear();
        }
        environment_ = env;
        environment_recorded_ = true;
        in_use_ = 0;
        generation_ = 1;
    }
    // Repeated eigenvalues hit the same slot, so two of the run's pointers may share one factor
    // vector.
    for (int i = 0; i < 3; ++i) {
        Slot& slot = slots_[take_slot({values[i].real(), values[i].imag()}, edge_length)];
        slot.stamp = generation_;
        current_[i] = slot.factors.data();
    }
}

std::size_t AceExponentCache::bytes() const {
    // The map's bucket and node sizes are estimates; each complex factor counts 16 bytes.
    std::size_t b = 8 * map_.bucket_count() + 40 * map_.size() + slots_.capacity() * sizeof(Slot);
    for (const Slot& slot : slots_) b += 16 * slot.factors.capacity();
    return b;
}

}  // namespace tarnwick::ace
