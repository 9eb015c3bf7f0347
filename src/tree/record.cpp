/*
 * Implements the element read of the vector view, the record's name lookup and the field readers
 * declared in record.h. Each reader first requires numeric storage and the exact length. It then
 * reads every element through `at` as a double, so integer NA arrives as NaN and fails the
 * finiteness checks. Integer and double fields are therefore judged by one rule.
 */
#include "tree/record.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarnwick::tree {

namespace {
constexpr int na_integer = std::numeric_limits<int>::min();
constexpr double int32_max = 2147483647.0;

[[noreturn]] void fail(const std::string& display, const char* suffix) {
    throw std::runtime_error(display + suffix);
}
}  // namespace

// Integer storage is converted on read. Any other storage is read from `reals`, so callers check
// numeric() first.
double VectorInput::at(std::size_t i) const {
    if (storage == Storage::integer) {
        return ints[i] == na_integer ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(ints[i]);
    }
    return reals[i];
}

void Record::add(std::string name, Field field) {
    fields_.emplace_back(std::move(name), field);
}

// Linear search in list order where the first match decides, so a NULL element hides any later
// field of the same name.
const Field* Record::find(const std::string& name) const {
    for (const auto& entry : fields_) {
        if (entry.first == name) {
            return entry.second.storage == Storage::null ? nullptr : &entry.second;
        }
    }
    return nullptr;
}

bool has(const Record& record, const std::string& name) { return record.find(name) != nullptr; }

bool is_int32(double v) {
    // The bound keeps -2^31 out, the value R uses for integer NA. Example: 3.0 passes, while 3.5,
    // NaN and 2^31 fail.
    return std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= int32_max;
}

int scalar_int(const Field& value, const std::string& display, long long minimum) {
    if (!value.numeric() || value.length != 1) fail(display, " must be a scalar integer.");
    const double v = value.at(0);
    // A value below `minimum` gets the same message as a fractional or non-finite one. Example:
    // with minimum 2, both 1 and 1.5 fail with " must be a finite integer."
    if (!is_int32(v) || v < static_cast<double>(minimum)) fail(display, " must be a finite integer.");
    return static_cast<int>(v);
}

std::vector<int> ints(const Field& value, std::size_t length, const std::string& display) {
    // The length must match exactly, so a field one element short fails before any value is read.
    if (!value.numeric() || value.length != length) {
        fail(display, " has an incompatible length or type.");
    }
    std::vector<int> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double v = value.at(i);
        if (!is_int32(v)) fail(display, " must contain finite integer values.");
        out[i] = static_cast<int>(v);
    }
    return out;
}

std::vector<double> doubles(const Field& value, std::size_t length, const std::string& display) {
    if (!value.numeric() || value.length != length) {
        fail(display, " has an incompatible length or type.");
    }
    std::vector<double> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = value.at(i);
        if (!std::isfinite(out[i])) fail(display, " must be finite.");
    }
    return out;
}

}  // namespace tarnwick::tree
