// Failures of kernels and readers: a std::runtime_error whose what() is the
// exact message R shows (the routine's frame turns it into the R error).
#ifndef TARNWICK_CORE_FAIL_H
#define TARNWICK_CORE_FAIL_H

#include <stdexcept>
#include <string>

namespace tarnwick {

[[noreturn]] inline void fail(const char* message) { throw std::runtime_error(message); }
[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace tarnwick

#endif
