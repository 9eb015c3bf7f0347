// Multivariate K (Adams 2014, Syst. Biol. 63:685) under a permutation of the
// tip values, in one postorder pass per arrangement for all coordinates.
//
// With e the residuals of a column from its GLS mean, e'C^-1 e is the sum
// over internal nodes v of sum_ch w_ch (U_ch - U_v)^2 (Felsenstein's
// contrasts: U the pruned value of a subtree, w_ch the precision a child
// sends up, U_v = sum_ch w_ch U_ch / sum_ch w_ch); the pruned value at the
// root is the GLS mean, so e'e follows from the column's plain sums. K_mult
// is (sum_j e_j'e_j / sum_j e_j'C^-1 e_j) / ((tr C - n / 1'C^-1 1) / (n - 1)).
// Only pruned values of subtrees whose parent is pending are held, on a
// stack; children are visited largest need first (Sethi-Ullman), so the
// stack stays shallow (about log2 n slots for random trees) and every
// arrangement reads the tree once and the tip values once.
//
// Index convention: tips 0..n_tip-1 and nodes as in tarnwick::tree::Tree (0-based);
// a permutation row holds, for tip i, the 0-based row of the values it takes,
// until order_rows puts it in the order the pass reads the tips (then entry r
// is the row for the r-th tip read). Values are row-major, one record of `width` doubles per row.
// Sums per column are extended precision (tarnwick::ext_t, see core/host.h),
// in a fixed order that does not depend on how columns are grouped.
#ifndef TARNWICK_KMULT_PRUNING_H
#define TARNWICK_KMULT_PRUNING_H

#include <vector>

#include "core/host.h"
#include "k/tree_kernel.h"

namespace tarnwick::kmult {

// The postorder pass as a program, one operation per internal node: `arity`
// children, `stacked` of them internal (their pruned values are the top
// slots of the stack, in order); child c of the run (over all operations in
// turn) is source[c] (a tip id, or -1 for the next stacked child) with
// precision weight[c]. Each operation has inv_precision = 1 / sum of its
// weights and contrast = w_0 w_1 / (w_0 + w_1) for two children (else 0),
// and leaves its pruned value in one slot.
struct Program {
    int n_tip = 0;
    int slots = 0;  // deepest stack
    int max_arity = 0;
    std::vector<int> arity, stacked, source;
    std::vector<int> tip_order;  // tips in the order they are read
    std::vector<double> weight, inv_precision, contrast;
};

Program compile_program(const tarnwick::tree::Tree& tree, const tarnwick::k::Cache& cache);

// Per-thread scratch of one pass over `width` columns.
struct Scratch {
    std::vector<double> stack, stretch;
    std::vector<tarnwick::ext_t> quadratic;
    std::vector<const double*> sources;  // children of a polytomy

    Scratch(const Program& program, int width);
};

// Rows of m arrangements (tip i takes record row[i]) rewritten in the order
// the pass reads the tips (entry r: the record of tip_order[r]), so that the
// pass reads them in sequence whatever the arrangement.
void order_rows(const Program& program, int* rows, int m, std::vector<int>& scratch);

// Pruning of one arrangement: `values` holds n_tip records of `width`
// doubles; the r-th tip read takes record ordered[r] (a row of order_rows).
// On return quadratic[j] = e_j'C^-1 e_j and root[j] the GLS mean of column
// j, for j < width.
void prune(const Program& program, const double* values, int width, const int* ordered, Scratch& scratch,
           double* root);

}  // namespace tarnwick::kmult

#endif
