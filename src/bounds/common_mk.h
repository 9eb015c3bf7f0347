// The common Mk proposal: tip states simulated on a fixed tree under one Mk
// model (uniform root state), from cumulative transition tables computed
// once per distinct branch length; and the transition bank that encloses
// exactly those tables' probabilities, so that the verified likelihood
// bounds and the simulator agree to the bit.
//
// Index convention: node ids, states and classes are 0-based (the root's
// parent -1; states are written out 1..k). The table
// holds cdf(a, b, c) at (c * k + a) * k + b.
#ifndef TARNWICK_BOUNDS_COMMON_MK_H
#define TARNWICK_BOUNDS_COMMON_MK_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/mk.h"
#include "core/host.h"
#include "tree/tree.h"
#include "bounds/tree.h"

namespace tarnwick::bounds {

// The native tree of the record (built once its fields pass the
// preparation's checks) with the simulator's tables.
struct CommonMkWorkspace : tarnwick::tree::Tree {
    int n_states = 0;
    std::vector<int> branch_class;  // -1 at the root
    std::vector<int> state;         // simulator scratch, one per node
    int n_classes = 0;
    std::vector<double> cdf;
    std::mutex mutex;

    double cdf_at(int a, int b, int c) const {
        return cdf[(static_cast<std::size_t>(c) * n_states + a) * n_states + b];
    }
};

// Builds the workspace from the record's fields, the k x k rate pattern and
// the rates; throws with the preparation's messages. Polls `interrupt`
// before every 1024th node and every 1024th branch class.
std::unique_ptr<CommonMkWorkspace> common_mk_prepare(const TreeFields& fields,
                                                     const tarnwick::MkIndexView& rate_index,
                                                     const double* rates, std::size_t n_rates,
                                                     tarnwick::Interrupt& interrupt);

// Writes n_sim columns of n_tip states 1..k into `out` (column-major).
// Draws, in this order per simulation: the root state from runif(0, k),
// then one runif(0, 1) per non-root node in preorder.
void common_mk_simulate(CommonMkWorkspace& ws, int n_sim, tarnwick::Rng& rng,
                        tarnwick::Interrupt& interrupt, int* out);

// True when the Tree and the workspace describe the same tree.
bool common_mk_matches(const CommonMkWorkspace& ws, const Tree& tree);

// One interval matrix per Tree branch class, enclosing the differences of
// the simulator's cumulative table.
Bank common_mk_bank(const CommonMkWorkspace& ws, const Tree& tree);

}  // namespace tarnwick::bounds

#endif
