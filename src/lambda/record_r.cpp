/*
 * Converts an R list into the record view that read_lambda_tree checks. Each element is found by
 * name with a linear scan of the list's names attribute, and a NULL element counts as absent. For
 * the child offsets and the branch lengths, several alias names are tried in a fixed order, and
 * the first one present is taken.
 */
#include "lambda/record_r.h"

#include "tree/input_r.h"

#include <cstring>
#include <optional>

namespace tarnwick::lambda {

namespace {

// The named element of `record`, or nothing when it is missing or NULL.
std::optional<VectorInput> field(const Rcpp::List& record, const char* name) {
    // A list without a character names attribute, such as an unnamed list, yields no field at all,
    // so every lookup comes back empty.
    SEXP names = Rf_getAttrib(record, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return std::nullopt;
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
        // Names must match exactly, and with duplicate names the first matching element is used.
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) != 0) continue;
        SEXP x = VECTOR_ELT(record, i);
        if (Rf_isNull(x)) return std::nullopt;
        return tree::vector_input(x);
    }
    return std::nullopt;
}

// The fold tries each name in order, and the ternary skips the lookup once something is found: a
// record holding both "children_ptr" and "children_offset" gives children_ptr.
template <typename... Names>
std::optional<VectorInput> first_field(const Rcpp::List& record, Names... names) {
    std::optional<VectorInput> found;
    ((found = found ? found : field(record, names)), ...);
    return found;
}

}  // namespace

// Fields left empty are not rejected here; read_lambda_tree decides whether their absence is an
// error.
LambdaTree read_lambda_tree_record(const Rcpp::List& record) {
    TreeRecordView view;
    view.n_tip = field(record, "n_tip");
    view.n_total = field(record, "n_total");
    view.root = field(record, "root");
    view.child_ptr = first_field(record, "child_ptr", "children_ptr", "children_offset");
    view.children = field(record, "children");
    view.branch_length = first_field(record, "branch_length_by_node", "branch_length");
    return read_lambda_tree(view);
}

}  // namespace tarnwick::lambda
