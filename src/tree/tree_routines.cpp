// R side of the compiled tree: reads the raw R arguments into plain views,
// lets the tree core validate them, and writes the core back as the
// compiled tree record (1-based ids and offsets throughout).
#include "tree/routines.h"

#include "boundary/r_values.h"
#include "boundary/record_r.h"
#include "tree/tree_core.h"

#include <exception>
#include <string>

using tarnwick::tree::TreeCore;

namespace {

TreeCore build(SEXP edge, SEXP edge_length, SEXP n_tip) {
    using namespace tarnwick::tree;
    return build_tree_core(vector_input(n_tip), matrix_input(edge), vector_input(edge_length));
}

// Node-indexed offsets are 0-based in the core and 1-based in the record.
SEXP one_based(const std::vector<int>& offsets) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, offsets.size()));
    int* p = INTEGER(out);
    for (std::size_t i = 0; i < offsets.size(); ++i) p[i] = offsets[i] + 1;
    UNPROTECT(1);
    return out;
}

}  // namespace

SEXP compile_tree_cpp(SEXP edge, SEXP edge_length, SEXP n_tip) {
    using namespace tarnwick::rvalues;
    const TreeCore t = build(edge, edge_length, n_tip);

    std::vector<int> tip_nodes(t.n_tip), tip_index(t.n_total, 0);
    for (int v = 1; v <= t.n_tip; ++v) tip_nodes[v - 1] = tip_index[v - 1] = v;

    NamedList record(22);
    record.add("n_tip", integer(t.n_tip));
    record.add("n_node", integer(t.n_node));
    record.add("n_total", integer(t.n_total));
    record.add("n_edge", integer(t.n_edge()));
    record.add("root", integer(t.root));
    record.add("parent", integer(t.parent));
    SEXP child_ptr = record.add("child_ptr", one_based(t.child_ptr));
    record.add("children", integer(t.children));
    SEXP branch = record.add("branch_length_by_node", numeric(t.branch_length));
    record.add("edge_length", numeric(t.edge_length));
    record.add("edge_index", integer(t.edge_index));
    record.add("preorder", integer(t.preorder));
    record.add("postorder", integer(t.postorder));
    record.add("root_distance", numeric(t.root_distance));
    record.add("tip_nodes", integer(tip_nodes));
    SEXP node_to_tip = record.add("tip_index", integer(tip_index));
    record.add("tip_order", integer(t.tip_order));
    record.add("topology_bytes", numeric(t.topology_bytes()));
    // Aliases hold the very same vectors, for readers that use these names.
    record.add("children_ptr", child_ptr);
    record.add("children_offset", child_ptr);
    record.add("branch_length", branch);
    record.add("node_to_tip", node_to_tip);

    SEXP out = record.finish();
    Rf_setAttrib(out, R_ClassSymbol, strings({"tarnwick_compiled_tree", "list"}));
    Rf_setAttrib(out, Rf_install("index_base"), integer(1));
    Rf_setAttrib(out, Rf_install("root_branch_length"), numeric(0.0));
    return out;
}

SEXP tree_core_validate_cpp(SEXP edge, SEXP edge_length, SEXP n_tip) {
    using namespace tarnwick::rvalues;
    std::string message;
    try {
        const TreeCore t = build(edge, edge_length, n_tip);
        NamedList ok(7);
        ok.add("valid", logical(true));
        ok.add("message", string(""));
        ok.add("n_tip", integer(t.n_tip));
        ok.add("n_node", integer(t.n_node));
        ok.add("n_total", integer(t.n_total));
        ok.add("root", integer(t.root));
        ok.add("binary", logical(t.binary()));
        return ok.finish();
    } catch (const std::exception& e) {
        message = e.what();
    }
    NamedList failed(2);
    failed.add("valid", logical(false));
    failed.add("message", string(message));
    return failed.finish();
}
