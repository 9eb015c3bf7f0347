// Rcpp before the bare R headers of record_r.h.
#include "boundary/r_values.h"

#include "boundary/record_r.h"

namespace tarnwick::tree {

// The view points straight into R's own integer or double storage, so nothing is copied and the
// SEXP must stay alive while the view is used. Any other type keeps the default storage that the
// header calls Storage::other.
VectorInput vector_input(SEXP x) {
    VectorInput in;
    if (TYPEOF(x) == INTSXP) {
        in.storage = Storage::integer;
        in.ints = INTEGER(x);
    } else if (TYPEOF(x) == REALSXP) {
        in.storage = Storage::real;
        in.reals = REAL(x);
    } else if (x == R_NilValue) {
        in.storage = Storage::null;
    }
    // The length is taken for every type, including NULL (length 0) and types whose data is not
    // viewed.
    in.length = static_cast<std::size_t>(Rf_xlength(x));
    return in;
}

MatrixInput matrix_input(SEXP x) {
    MatrixInput in;
    // The vector part fills the base subobject first, so storage, pointers and length match
    // vector_input exactly. The dimensions are then added on top.
    static_cast<VectorInput&>(in) = vector_input(x);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    // A dim that is missing, not integer, or not of length two leaves has_dim2 false and nrow/ncol
    // at their defaults.
    if (TYPEOF(dim) == INTSXP && Rf_xlength(dim) == 2) {
        in.has_dim2 = true;
        in.nrow = INTEGER(dim)[0];
        in.ncol = INTEGER(dim)[1];
    }
    return in;
}

Record record_view(SEXP list) {
    Record record;
    if (TYPEOF(list) != VECSXP) return record;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return record;
    const R_xlen_t n = Rf_xlength(list);
    for (R_xlen_t i = 0; i < n; ++i) {
        // Names are translated to UTF-8 so that record lookups compare one encoding. Elements keep
        // list order.
        record.add(Rf_translateCharUTF8(STRING_ELT(names, i)), vector_input(VECTOR_ELT(list, i)));
    }
    return record;
}

namespace {

// Ids, rows and offsets are 0-based in the core (-1 for none) and 1-based
// in the record (0 for none).
SEXP one_based(const std::vector<int>& values) {
    // Each value is shifted by one. For example, a parent of -1 (the root) becomes 0, and node 4
    // becomes 5. The vector is unprotected before returning, so the caller must store it, as
    // NamedList::add does, before allocating again.
    SEXP out = PROTECT(Rf_allocVector(INTSXP, values.size()));
    int* p = INTEGER(out);
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i] + 1;
    UNPROTECT(1);
    return out;
}

}  // namespace

TreeCore read_tree_core(SEXP edge, SEXP edge_length, SEXP n_tip) {
    return build_tree_core(vector_input(n_tip), matrix_input(edge), vector_input(edge_length));
}

SEXP compiled_record(const TreeCore& core) {
    using namespace tarnwick::rvalues;
    const Tree& t = core.tree;

    // Tips are the first n_tip nodes. For example, with n_tip 3 and n_total 5, tip_nodes is
    // {1,2,3} and tip_index is {1,2,3,0,0}, where 0 marks an internal node.
    std::vector<int> tip_nodes(t.n_tip), tip_index(t.n_total, 0);
    for (int v = 1; v <= t.n_tip; ++v) tip_nodes[v - 1] = tip_index[v - 1] = v;

    // There are 22 slots: 18 fields plus 4 aliases. finish() needs every slot filled, so this
    // count must change with the add calls.
    NamedList record(22);
    record.add("n_tip", integer(t.n_tip));
    record.add("n_node", integer(core.n_node));
    record.add("n_total", integer(t.n_total));
    record.add("n_edge", integer(t.n_edge()));
    // The root is a scalar, so it is shifted here rather than through one_based.
    record.add("root", integer(t.root + 1));
    record.add("parent", one_based(t.parent));
    // The returned SEXP is already protected by the list, so it can be added again below as an
    // alias without a copy.
    SEXP child_ptr = record.add("child_ptr", one_based(t.child_ptr));
    record.add("children", one_based(t.children));
    SEXP branch = record.add("branch_length_by_node", numeric(t.branch_length));
    record.add("edge_length", numeric(core.edge_length));
    record.add("edge_index", one_based(core.edge_index));
    record.add("preorder", one_based(t.preorder));
    record.add("postorder", one_based(t.postorder));
    record.add("root_distance", numeric(core.root_distance));
    record.add("tip_nodes", integer(tip_nodes));
    SEXP node_to_tip = record.add("tip_index", integer(tip_index));
    record.add("tip_order", one_based(core.tip_order));
    record.add("topology_bytes", numeric(core.topology_bytes()));
    // Aliases hold the very same vectors, for readers that use these names.
    record.add("children_ptr", child_ptr);
    record.add("children_offset", child_ptr);
    record.add("branch_length", branch);
    record.add("node_to_tip", node_to_tip);

    SEXP out = record.finish();
    // The attributes are set on the finished list, after every element and the names are in place.
    Rf_setAttrib(out, R_ClassSymbol, strings({"tarnwick_compiled_tree", "list"}));
    Rf_setAttrib(out, Rf_install("index_base"), integer(1));
    Rf_setAttrib(out, Rf_install("root_branch_length"), numeric(0.0));
    return out;
}

}  // namespace tarnwick::tree
