// The single warning text that summarises a delta diagnostics list: every
// failed threshold, in a fixed order, joined with "; ".
#ifndef TARNWICK_DELTA_WARNINGS_H
#define TARNWICK_DELTA_WARNINGS_H

#include <functional>
#include <optional>
#include <string>

namespace tarnwick::delta {

// Reads one named diagnostic as a double (raising when it is missing).
using DiagnosticLookup = std::function<double(const std::string& name)>;

// No value when delta is not finite or nothing is wrong.
std::optional<std::string> delta_warning_reason(double delta, const DiagnosticLookup& lookup);

}  // namespace tarnwick::delta

#endif
