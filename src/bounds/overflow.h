// Budget and scaling failures of the shared-generator refinements. A
// refinement that throws one of these is abandoned by the rate-box bound and
// reported as a fallback flag; any other exception ends the call.
#ifndef TARNWICK_BOUNDS_OVERFLOW_H
#define TARNWICK_BOUNDS_OVERFLOW_H

#include <stdexcept>

namespace tarnwick::bounds {

class Overflow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarnwick::bounds

#endif
