// Buffers sized from counts that come from the caller. A request the
// allocator cannot meet fails with a message that names the buffer and its
// size, instead of the library's bare "std::bad_alloc" or "vector::reserve".
// Sizes are 64-bit products, computed before anything is allocated.
#ifndef TARNWICK_CORE_ALLOCATION_H
#define TARNWICK_CORE_ALLOCATION_H

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace tarnwick {

[[noreturn]] inline void allocation_failed(const char* what, std::uint64_t count) {
    throw std::runtime_error("cannot allocate " + std::string(what) + " (" + std::to_string(count) +
                             " values); the request is too large.");
}

// Runs `allocate` (which sizes a container to `count` elements) and turns
// an allocation failure into the named message.
template <typename Allocate>
void allocate_named(const char* what, std::uint64_t count, Allocate allocate) {
    try {
        allocate();
    } catch (const std::bad_alloc&) {
        allocation_failed(what, count);
    } catch (const std::length_error&) {
        allocation_failed(what, count);
    }
}

// `v` resized to `count` value-initialised elements.
template <typename Vector>
void resize_named(Vector& v, std::uint64_t count, const char* what) {
    if (count > v.max_size()) allocation_failed(what, count);
    allocate_named(what, count, [&] { v.resize(static_cast<typename Vector::size_type>(count)); });
}

// Capacity for `count` elements reserved in `v`.
template <typename Vector>
void reserve_named(Vector& v, std::uint64_t count, const char* what) {
    if (count > v.max_size()) allocation_failed(what, count);
    allocate_named(what, count, [&] { v.reserve(static_cast<typename Vector::size_type>(count)); });
}

}  // namespace tarnwick

#endif
