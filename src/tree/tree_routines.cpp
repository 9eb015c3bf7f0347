// R side of the compiled tree: the record of an edge matrix and the
// validation report (boundary/record_r.h does the reading and writing).
#include "tree/routines.h"

#include "boundary/r_values.h"
#include "boundary/record_r.h"

#include <exception>
#include <string>

using tarnwick::tree::TreeCore;

SEXP compile_tree_cpp(SEXP edge, SEXP edge_length, SEXP n_tip) {
    using namespace tarnwick::tree;
    return compiled_record(read_tree_core(edge, edge_length, n_tip));
}

SEXP tree_core_validate_cpp(SEXP edge, SEXP edge_length, SEXP n_tip) {
    using namespace tarnwick::rvalues;
    // Declared outside the try block so that the catch can hand the exception text to the failure
    // list, which is built only after the catch ends.
    std::string message;
    try {
        const TreeCore core = tarnwick::tree::read_tree_core(edge, edge_length, n_tip);
        const tarnwick::tree::Tree& t = core.tree;
        NamedList ok(7);
        ok.add("valid", logical(true));
        ok.add("message", string(""));
        ok.add("n_tip", integer(t.n_tip));
        ok.add("n_node", integer(core.n_node));
        ok.add("n_total", integer(t.n_total));
        // The native tree stores 0-based node ids, so 1 is added back to report R's node id for
        // the root.
        ok.add("root", integer(t.root + 1));
        ok.add("binary", logical(core.binary()));
        return ok.finish();
    } catch (const std::exception& e) {
        message = e.what();
    }
    // A failed validation reports only two fields: valid is FALSE and message holds the text of
    // the first check that failed.
    NamedList failed(2);
    failed.add("valid", logical(false));
    failed.add("message", string(message));
    return failed.finish();
}
