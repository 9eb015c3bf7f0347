// Read-only views of R vectors and of a compiled tree record (a named list of
// numeric fields), for the readers of trees that must not touch R. The R side
// builds the views once per call (boundary/record_r.h); the viewed vectors
// must stay alive while a view is used.
//
// Values are read exactly as stored: the readers decide the numbering base.
// Integer NA (INT_MIN in R's integer storage) reads as NaN through `at`.
#ifndef TARNWICK_TREE_RECORD_H
#define TARNWICK_TREE_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::tree {

// Storage of an R vector as the readers see it, without R types.
enum class Storage { integer, real, other, null };

struct VectorInput {
    Storage storage = Storage::other;
    const int* ints = nullptr;      // integer storage (NA is INT_MIN)
    const double* reals = nullptr;  // double storage
    std::size_t length = 0;

    bool numeric() const { return storage == Storage::integer || storage == Storage::real; }
    // Element i as a double; integer NA becomes NaN.
    double at(std::size_t i) const;
};

struct MatrixInput : VectorInput {
    bool has_dim2 = false;  // carries a `dim` of length 2
    std::int64_t nrow = 0;
    std::int64_t ncol = 0;
};

using Field = VectorInput;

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

// Field readers of the canonical record reading; each failure throws with the display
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

}  // namespace tarnwick::tree

#endif
