// R side of the clade plan and tree map: reads the compiled record into
// plain vectors, runs the plan kernels and writes crowns as `phylo` lists.
// Node ids stay 1-based throughout, as in the record.
#include "heterogeneity/routines.h"

#include <cmath>
#include <optional>
#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "heterogeneity/plan.h"

using namespace tarnwick::heterogeneity;
using namespace tarnwick::rvalues;

namespace {

// A whole number in R's integer range, else -1 (never a valid id).
long long whole(double v) {
    // Fractional, infinite, NaN or out-of-range values all fall to -1, so one sentinel marks every
    // unusable entry; for example 4.0 gives 4, while 4.5 and 3e9 both give -1.
    return std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= 2147483647.0
               ? static_cast<long long>(v)
               : -1;
}

// Integer or double vectors read as whole numbers; other types read as
// nothing (an empty vector), which the index rejects by its length.
std::vector<long long> whole_numbers(SEXP x) {
    std::vector<long long> out;
    if (TYPEOF(x) == INTSXP) {
        const int* p = INTEGER(x);
        out.resize(Rf_xlength(x));
        // R's integer NA becomes -1 here too, so it is rejected with the other invalid entries.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i] == NA_INTEGER ? -1 : p[i];
    } else if (TYPEOF(x) == REALSXP) {
        const double* p = REAL(x);
        out.resize(Rf_xlength(x));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = whole(p[i]);
    }
    return out;
}

// Values from whole_numbers lie within int range (or are -1), so narrowing them keeps every value.
std::vector<int> ids(SEXP x) {
    const std::vector<long long> w = whole_numbers(x);
    return std::vector<int>(w.begin(), w.end());
}

// A length other than 1, including a field of an unreadable type (read as empty), gives -1.
long long scalar(SEXP x) {
    const std::vector<long long> w = whole_numbers(x);
    return w.size() == 1 ? w[0] : -1;
}

struct RecordFields {
    CladeTreeInput tree;
    std::vector<double> branch_length;  // branch_length_by_node
};

// Missing or mistyped fields come back as empty vectors or -1 scalars rather than throwing,
// leaving the rejection to the dimension check and the index; integer branch lengths are widened,
// with NA_INTEGER becoming NA_REAL.
RecordFields read_record(const Rcpp::List& record) {
    RecordFields f;
    f.tree.n_tip = scalar(element(record, "n_tip"));
    f.tree.n_total = scalar(element(record, "n_total"));
    f.tree.parent = ids(element(record, "parent"));
    f.tree.preorder = ids(element(record, "preorder"));
    f.tree.postorder = ids(element(record, "postorder"));
    SEXP branch = element(record, "branch_length_by_node");
    if (TYPEOF(branch) == REALSXP) {
        f.branch_length.assign(REAL(branch), REAL(branch) + Rf_xlength(branch));
    } else if (TYPEOF(branch) == INTSXP) {
        const int* p = INTEGER(branch);
        f.branch_length.resize(Rf_xlength(branch));
        for (std::size_t i = 0; i < f.branch_length.size(); ++i) {
            f.branch_length[i] = p[i] == NA_INTEGER ? NA_REAL : p[i];
        }
    }
    return f;
}

// The values are copied in order into a freshly allocated R matrix, so a column-major vector such
// as Crown::edge or TreeMap::edge keeps its layout.
SEXP int_matrix(const std::vector<int>& values, int nrow, int ncol) {
    SEXP out = Rf_allocMatrix(INTSXP, nrow, ncol);
    std::copy(values.begin(), values.end(), INTEGER(out));
    return out;
}

// The edge row count comes from the edge lengths. Each crown tip takes the label of its whole-tree
// id (1-based, hence the - 1), in the crown's increasing tip order. The class is set on the
// finished list, which makes it a phylo object.
SEXP crown_phylo(const Crown& c, const Rcpp::CharacterVector& labels) {
    const int rows = static_cast<int>(c.edge_length.size());
    NamedList phylo(4);
    phylo.add("edge", int_matrix(c.edge, rows, 2));
    phylo.add("edge.length", numeric(c.edge_length));
    SEXP tip_label = phylo.add("tip.label", Rf_allocVector(STRSXP, c.tips.size()));
    for (std::size_t i = 0; i < c.tips.size(); ++i) SET_STRING_ELT(tip_label, i, labels[c.tips[i] - 1]);
    phylo.add("Nnode", integer(c.n_node));
    SEXP out = phylo.finish();
    Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("phylo"));
    return out;
}

}  // namespace

// The dimensions are checked before the index is built, because the index reads the record's
// vectors by the ids they hold. Clades are then selected, and each is cut and written out in
// selection order.
SEXP heterogeneity_plan_cpp(Rcpp::List tree, Rcpp::CharacterVector tip_labels, SEXP nodes, int min_tips,
                            int max_tips, double max_total_tips) {
    const RecordFields f = read_record(tree);
    const bool given = !Rf_isNull(nodes);
    PlanBounds bounds;
    bounds.n_labels = tip_labels.size();
    bounds.n_branch = static_cast<long long>(f.branch_length.size());
    bounds.min_tips = min_tips;
    bounds.max_tips = max_tips;
    bounds.max_total_tips = max_total_tips;
    check_plan_dimensions(f.tree, bounds, given);
    const CladeIndex index = build_clade_index(f.tree);

    std::optional<std::vector<long long>> chosen;
    if (given) {
        // Entries that are not whole numbers (or not numbers) are rejected
        // as invalid nodes.
        chosen = whole_numbers(nodes);
        // A non-numeric `nodes`, such as a character vector, reads as empty. It is replaced by one
        // -1 per entry, so c("a", "b") becomes {-1, -1} and select_clades reports invalid nodes
        // instead of a wrong count.
        if (TYPEOF(nodes) != INTSXP && TYPEOF(nodes) != REALSXP) chosen->assign(Rf_xlength(nodes), -1);
    }
    const CladeSelection s = select_clades(index, chosen, bounds);

    const int k = static_cast<int>(s.nodes.size());
    Rcpp::List trees(k), tips(k);
    Rcpp::IntegerVector n_tip(k);
    // Indexed by whole-tree tip id - 1. A tip shared by overlapping crowns is simply set to TRUE
    // again.
    Rcpp::LogicalVector covered(index.n_tip, FALSE);
    // One buffer is reused for every crown; it has n_total + 1 slots so that 1-based node ids
    // index it directly.
    std::vector<int> scratch(static_cast<std::size_t>(index.n_total) + 1, 0);
    tarnwick::Interrupt& interrupt = tarnwick::r_interrupt();
    for (int j = 0; j < k; ++j) {
        interrupt.check();
        const Crown c = cut_crown(index, f.branch_length.data(), s.nodes[j], scratch);
        trees[j] = crown_phylo(c, tip_labels);
        tips[j] = integer(c.tips);
        n_tip[j] = static_cast<int>(c.tips.size());
        for (int t : c.tips) covered[t - 1] = TRUE;
    }
    NamedList out(7);
    out.add("nodes", integer(s.nodes));
    out.add("trees", trees);
    out.add("tips", tips);
    out.add("n_tip", n_tip);
    out.add("covered", covered);
    out.add("overlap", logical(s.overlap));
    out.add("total", numeric(s.total));
    return out.finish();
}

// No plan bounds are checked here. The index is rebuilt from the record, and map_clades checks the
// given clades against it. The edge matrix has n_total - 1 rows, one per non-root node.
SEXP heterogeneity_tree_map_cpp(Rcpp::List tree, Rcpp::IntegerVector nodes, Rcpp::IntegerVector clade_tips,
                                Rcpp::IntegerVector clade_offsets) {
    const RecordFields f = read_record(tree);
    const CladeIndex index = build_clade_index(f.tree);
    const TreeMap m = map_clades(index, f.branch_length.data(), f.branch_length.size(),
                                 std::vector<int>(nodes.begin(), nodes.end()),
                                 std::vector<int>(clade_tips.begin(), clade_tips.end()),
                                 std::vector<int>(clade_offsets.begin(), clade_offsets.end()),
                                 tarnwick::r_interrupt());
    NamedList out(6);
    out.add("edge", int_matrix(m.edge, index.n_total - 1, 2));
    out.add("edge_length", numeric(m.edge_length));
    out.add("edge_owner", integer(m.edge_owner));
    out.add("node_owner", integer(m.node_owner));
    out.add("source_to_plot", integer(m.source_to_plot));
    out.add("source_internal", integer(m.source_internal));
    return out.finish();
}
