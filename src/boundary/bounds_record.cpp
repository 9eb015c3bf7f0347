/*
 * Reads a compiled tree record into TreeFields without failing on bad input. A missing or
 * malformed field becomes a value that later checks reject: -1 for counts, empty vectors, or
 * INT_MIN for bad ids. Ids are shifted from 1-based to 0-based, and branch lengths are copied as
 * given.
 */
#include "boundary/bounds_record.h"

#include <climits>

#include "tree/record.h"
#include "boundary/record_r.h"

namespace tarnwick::bounds {

namespace {

// A field is used only when it exists, is numeric, has length one and passes tree::is_int32. Any
// other case returns `missing`.
int scalar(const tarnwick::tree::Record& record, const char* name, int missing) {
    const tarnwick::tree::Field* f = record.find(name);
    if (f == nullptr || !f->numeric() || f->length != 1) return missing;
    const double v = f->at(0);
    return tarnwick::tree::is_int32(v) ? static_cast<int>(v) : missing;
}

// The record's 1-based ids made 0-based (0, "none", becomes -1); an entry
// that is not a whole number reads as INT_MIN, which no check accepts.
std::vector<int> ids(const tarnwick::tree::Record& record, const char* name) {
    std::vector<int> out;
    const tarnwick::tree::Field* f = record.find(name);
    if (f == nullptr || !f->numeric()) return out;
    out.resize(f->length);
    for (std::size_t i = 0; i < f->length; ++i) {
        const double v = f->at(i);
        out[i] = tarnwick::tree::is_int32(v) ? static_cast<int>(v) - 1 : INT_MIN;
    }
    return out;
}

}  // namespace

TreeFields tree_fields(SEXP list) {
    const tarnwick::tree::Record record = tarnwick::tree::record_view(list);
    TreeFields f;
    f.n_tip = scalar(record, "n_tip", -1);
    f.n_total = scalar(record, "n_total", -1);
    // A missing root defaults to 0, so after the shift it becomes -1, the same value as a "none"
    // id.
    const int root = scalar(record, "root", 0);
    f.root = root - 1;
    f.preorder = ids(record, "preorder");
    f.parent = ids(record, "parent");
    // Branch lengths are copied without checks. An absent or non-numeric field leaves the vector
    // empty.
    if (const tarnwick::tree::Field* len = record.find("branch_length_by_node"); len && len->numeric()) {
        f.branch_length.resize(len->length);
        for (std::size_t i = 0; i < len->length; ++i) f.branch_length[i] = len->at(i);
    }
    return f;
}

}  // namespace tarnwick::bounds
