// A read-only view of a compiled tree record (or any named list of numeric
// fields) that the K tree readers consume without touching R. The R side
// builds the view once per call (k/record_r.h); the viewed vectors must stay
// alive while the view is used.
//
// Values are read exactly as stored: the readers decide the numbering base.
// Integer NA (INT_MIN in R's integer storage) reads as NaN through `at`.
#ifndef TARNWICK_K_RECORD_H
#define TARNWICK_K_RECORD_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kperm {

enum class Storage { integer, real, other, null };

struct Field {
    Storage storage = Storage::other;
    std::size_t length = 0;
    const int* ints = nullptr;      // integer storage
    const double* reals = nullptr;  // double storage

    bool numeric() const { return storage == Storage::integer || storage == Storage::real; }
    // Element i as a double; integer NA becomes NaN.
    double at(std::size_t i) const;
};

// Named fields in list order (NULL elements included, as Storage::null).
class Record {
public:
    void add(std::string name, Field field);
    // The first field of that exact name, or nullptr when there is none or
    // it is NULL (the element that `[[name]]` returns in R).
    const Field* find(const std::string& name) const;

private:
    std::vector<std::pair<std::string, Field>> fields_;
};

// True when the record names `name` and the element is not NULL.
bool has(const Record& record, const std::string& name);

// Readers of the strict K tree reader; each failure throws with the display
// name followed by a fixed suffix.
//   scalar_int: " must be a scalar integer." / " must be a finite integer."
//   ints:       " has an incompatible length or type." / " must contain finite integer values."
//   doubles:    " has an incompatible length or type." / " must be finite."
// `ints` returns the values as stored (no change of numbering base).
int scalar_int(const Field& value, const std::string& display, long long minimum);
std::vector<int> ints(const Field& value, std::size_t length, const std::string& display);
std::vector<double> doubles(const Field& value, std::size_t length, const std::string& display);

// True for a finite whole number v with |v| <= 2^31 - 1 (R's integer range).
bool is_int32(double v);

}  // namespace kperm

#endif
