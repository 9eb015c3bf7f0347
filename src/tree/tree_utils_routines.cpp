// R side of the tree utilities: reads the R arguments into plain views, runs
// the kernels and writes their records back as R lists. Kernel records
// already hold 1-based indices, ranks, rows and column numbers; nothing here
// shifts an index.
//
// Results are built inside Rcpp::unwindProtect: a canonical graph of a large
// tree allocates millions of small R objects, and an allocation failure must
// still unwind the native records rather than jump over them.
#include "tree/utils_routines.h"

#include "boundary/frame.h"
#include "boundary/r_values.h"
#include "tree/byte_order.h"
#include "tree/canonical_graph.h"
#include "tree/mask_groups.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

using tarnwick::rvalues::NamedList;
namespace tree = tarnwick::tree;

namespace {

// A fresh integer vector holding f(values[i]) for i in [begin, end).
template <typename F>
SEXP mapped_ints(const std::vector<int>& values, std::size_t begin, std::size_t end, F f) {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(end - begin));
    int* p = INTEGER(out);
    for (std::size_t i = begin; i < end; ++i) *p++ = f(values[i]);
    return out;
}

SEXP ints(const std::vector<int>& values, std::size_t begin, std::size_t end) {
    return mapped_ints(values, begin, end, [](int v) { return v; });
}

// An R object shared by many elements of a result; marked so that no R code
// modifies it in place.
SEXP shared(SEXP x) {
    MARK_NOT_MUTABLE(x);
    return x;
}

SEXP named_list_of(std::size_t size, SEXP names) {
    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(size)));
    Rf_setAttrib(out, R_NamesSymbol, names);
    return out;
}

// Per node, its slice of a child list laid out by child_ptr; tips get
// `tip_value` (one shared empty vector, or NULL).
SEXP child_lists(const tree::CanonicalGraph& g, const std::vector<int>& list, SEXP tip_value) {
    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, g.n_total));
    for (int k = 1; k <= g.n_total; ++k)
        SET_VECTOR_ELT(out, k - 1, g.is_tip(k) ? tip_value : ints(list, g.child_begin(k), g.child_end(k)));
    return out;
}

// Element k describes the node whose descriptor id is k.
SEXP descriptors(const tree::CanonicalGraph& g, SEXP empty_ints) {
    Rcpp::Shield<SEXP> tip_names(shared(tarnwick::rvalues::strings({"kind", "label_rank", "child_descriptor_ids"})));
    Rcpp::Shield<SEXP> internal_names(shared(tarnwick::rvalues::strings(
        {"kind", "child_count", "child_min_tip_ranks", "child_descriptor_ids"})));
    Rcpp::Shield<SEXP> tip_kind(shared(Rf_mkString("tip")));
    Rcpp::Shield<SEXP> internal_kind(shared(Rf_mkString("internal")));

    // Child counts repeat (all 2 in a binary tree): one shared scalar each.
    const int n_shared_counts = 16;
    Rcpp::Shield<SEXP> counts(Rf_allocVector(VECSXP, n_shared_counts));
    auto count_scalar = [&](int n) {
        if (n >= n_shared_counts) return Rf_ScalarInteger(n);
        if (VECTOR_ELT(counts, n) == R_NilValue) SET_VECTOR_ELT(counts, n, shared(Rf_ScalarInteger(n)));
        return VECTOR_ELT(counts, n);
    };

    Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, g.n_total));
    for (int d = 1; d <= g.n_total; ++d) {
        const int v = g.descriptor_node[d - 1];
        if (g.is_tip(v)) {
            SEXP desc = named_list_of(3, tip_names);
            SET_VECTOR_ELT(out, d - 1, desc);
            SET_VECTOR_ELT(desc, 0, tip_kind);
            SET_VECTOR_ELT(desc, 1, Rf_ScalarInteger(g.tip_rank[v - 1]));
            SET_VECTOR_ELT(desc, 2, empty_ints);
            continue;
        }
        const std::size_t begin = g.child_begin(v), end = g.child_end(v);
        SEXP desc = named_list_of(4, internal_names);
        SET_VECTOR_ELT(out, d - 1, desc);
        SET_VECTOR_ELT(desc, 0, internal_kind);
        SET_VECTOR_ELT(desc, 1, count_scalar(static_cast<int>(end - begin)));
        SET_VECTOR_ELT(desc, 2, mapped_ints(g.ordered_children, begin, end,
                                            [&](int c) { return g.min_tip_rank[c - 1]; }));
        SET_VECTOR_ELT(desc, 3, mapped_ints(g.ordered_children, begin, end,
                                            [&](int c) { return g.descriptor_id[c - 1]; }));
    }
    return out;
}

SEXP metrics(const tree::CanonicalGraph& g) {
    using tarnwick::rvalues::integer;
    NamedList m(7);
    m.add("schema_version", integer(2));
    m.add("full_edge_scans", integer(1));
    m.add("descendant_label_vectors_materialized", integer(0));
    m.add("child_tuple_entries", integer(g.n_edge));
    m.add("descriptor_entries", integer(g.n_total));
    m.add("child_sort_calls", integer(g.n_node));
    m.add("explicit_stack_peak", integer(g.explicit_stack_peak));
    return m.finish();
}

SEXP canonical_graph_result(const tree::CanonicalGraph& g, const double* edge_length) {
    using tarnwick::rvalues::integer;
    using tarnwick::rvalues::numeric;
    const std::size_t n = static_cast<std::size_t>(g.n_total);
    Rcpp::Shield<SEXP> empty_ints(shared(Rf_allocVector(INTSXP, 0)));

    std::vector<int> tip_idx(g.n_tip), internal_idx(g.n_node), tip_order(g.n_tip);
    for (int k = 1; k <= g.n_tip; ++k) tip_idx[k - 1] = k;
    for (int k = 1; k <= g.n_node; ++k) internal_idx[k - 1] = g.n_tip + k;
    for (int k = 1; k <= g.n_tip; ++k) tip_order[g.tip_rank[k - 1] - 1] = k;

    NamedList out(21);
    out.add("node_ids", numeric(g.node_ids));
    out.add("parent_idx", integer(g.parent_idx));
    out.add("child_idx", integer(g.child_idx));
    out.add("children", child_lists(g, g.children, empty_ints));
    out.add("ordered_children", child_lists(g, g.ordered_children, R_NilValue));
    out.add("root_idx", integer(g.root));
    out.add("tip_idx", integer(tip_idx));
    out.add("internal_idx", integer(internal_idx));
    out.add("tip_order", integer(tip_order));
    out.add("tip_rank", integer(g.tip_rank));
    out.add("min_tip_rank", integer(g.min_tip_rank));
    out.add("canonical_id", integer(g.canonical_id));
    SEXP parent = out.add("parent_for_child", integer(g.parent_for_child));
    INTEGER(parent)[g.root - 1] = NA_INTEGER;
    out.add("descriptor_id", integer(g.descriptor_id));
    out.add("descriptor", descriptors(g, empty_ints));
    out.add("postorder", integer(g.postorder));
    out.add("canonical_preorder", integer(g.canonical_preorder));
    out.add("canonical_postorder", integer(g.canonical_postorder));
    SEXP len = out.add("edge_len_by_child", Rf_allocVector(REALSXP, g.n_total));
    for (std::size_t k = 0; k < n; ++k) {
        const int row = g.edge_row_for_child[k];
        REAL(len)[k] = row ? edge_length[row - 1] : NA_REAL;
    }
    out.add("edge_row_for_child", integer(g.edge_row_for_child));
    out.add("metrics", metrics(g));
    return out.finish();
}

SEXP mask_groups_result(const tree::MaskGroups& m) {
    using tarnwick::rvalues::integer;
    const R_xlen_t n_group = static_cast<R_xlen_t>(m.groups.size());
    Rcpp::Shield<SEXP> columns(Rf_allocVector(VECSXP, n_group));
    Rcpp::Shield<SEXP> keep(Rf_allocVector(VECSXP, n_group));
    Rcpp::Shield<SEXP> count(Rf_allocVector(INTSXP, n_group));
    Rcpp::Shield<SEXP> n_keep(Rf_allocVector(INTSXP, n_group));
    Rcpp::Shield<SEXP> key(Rf_allocVector(STRSXP, n_group));
    for (R_xlen_t g = 0; g < n_group; ++g) {
        const tree::MaskGroup& group = m.groups[g];
        SET_VECTOR_ELT(columns, g, integer(group.columns));
        SET_VECTOR_ELT(keep, g, integer(group.keep));
        INTEGER(count)[g] = static_cast<int>(group.columns.size());
        INTEGER(n_keep)[g] = static_cast<int>(group.keep.size());
        SET_STRING_ELT(key, g, Rf_mkChar(m.key(g).c_str()));
    }
    NamedList out(8);
    out.add("group_id", integer(m.group_id));
    out.add("columns", columns);
    out.add("keep", keep);
    out.add("count", count);
    out.add("n_keep", n_keep);
    out.add("key", key);
    out.add("n_group", integer(static_cast<int>(n_group)));
    out.add("n_word", integer(static_cast<int>(m.n_word)));
    return out.finish();
}

// Storage and shape of a presence matrix, checked in the order the messages
// are documented.
tree::MaskInput mask_input(SEXP present) {
    tree::MaskInput in;
    switch (TYPEOF(present)) {
    case LGLSXP:
        in.storage = tree::MaskStorage::logical;
        in.ints = LOGICAL(present);
        break;
    case INTSXP:
        in.storage = tree::MaskStorage::integer;
        in.ints = INTEGER(present);
        break;
    case REALSXP:
        in.storage = tree::MaskStorage::real;
        in.reals = REAL(present);
        break;
    default:
        throw std::runtime_error("present must be a logical or numeric matrix.");
    }
    const char* not_two_dims = "present must be a matrix with two dimensions.";
    SEXP dim = Rf_getAttrib(present, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) throw std::runtime_error(not_two_dims);
    in.nrow = INTEGER(dim)[0];
    in.ncol = INTEGER(dim)[1];
    if (in.nrow < 0 || in.ncol < 0) throw std::runtime_error("present matrix dimensions must be non-negative.");
    // R keeps dim consistent with the length; a hand-built object that does
    // not must not be read past its end.
    if (in.nrow * in.ncol != static_cast<std::int64_t>(Rf_xlength(present)))
        throw std::runtime_error(not_two_dims);
    return in;
}

}  // namespace

SEXP canonical_order_bytes_cpp(Rcpp::List x) {
    const R_xlen_t n = x.size();
    // Elements that are not raw are coerced by the host and kept here.
    Rcpp::Shield<SEXP> coerced(Rf_allocVector(VECSXP, n));
    std::vector<tree::ByteView> views(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP e = VECTOR_ELT(x, i);
        if (TYPEOF(e) != RAWSXP) {
            SET_VECTOR_ELT(coerced, i,
                           tarnwick::frame::convert_named<Rcpp::RawVector>(e, "x[[" + std::to_string(i + 1) + "]]"));
            e = VECTOR_ELT(coerced, i);
        }
        views[i] = {RAW(e), static_cast<std::size_t>(Rf_xlength(e))};
    }
    const std::vector<int> order = tree::stable_byte_order(views);
    return Rcpp::unwindProtect([&] { return tarnwick::rvalues::integer(order); });
}

SEXP canonical_tree_graph_cpp(Rcpp::IntegerMatrix edge, Rcpp::NumericVector edge_length, int n_tip,
                              int Nnode, Rcpp::IntegerVector tip_order) {
    tree::CanonicalInput in;
    in.edge = edge.begin();
    in.edge_rows = edge.nrow();
    in.edge_cols = edge.ncol();
    in.edge_length_size = static_cast<std::size_t>(edge_length.size());
    in.tip_order = tip_order.begin();
    in.tip_order_size = static_cast<std::size_t>(tip_order.size());
    in.n_tip = n_tip;
    in.n_node = Nnode;
    const tree::CanonicalGraph g = tree::build_canonical_graph(in);
    const double* lengths = edge_length.begin();
    return Rcpp::unwindProtect([&] { return canonical_graph_result(g, lengths); });
}

SEXP group_na_masks_cpp(SEXP present) {
    const tree::MaskGroups groups = tree::group_presence_masks(mask_input(present));
    return Rcpp::unwindProtect([&] { return mask_groups_result(groups); });
}
