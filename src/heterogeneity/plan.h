// The clade plan (which crowns a heterogeneity study compares, each cut out
// as a stand-alone tree) and the tree map (a finished study drawn back onto
// the whole tree, with the clade that owns every edge and node).
//
// Index convention: node and tip ids are the 1-based ids of the compiled
// record; crown node numbers are 1-based phylo numbers (tips 1..t, crown
// root t + 1). Edge matrices are column-major with two columns.
#ifndef TARNWICK_HETEROGENEITY_PLAN_H
#define TARNWICK_HETEROGENEITY_PLAN_H

#include <optional>
#include <vector>

#include "core/host.h"
#include "heterogeneity/clade_index.h"

namespace tarnwick::heterogeneity {

struct PlanBounds {
    long long n_labels = 0;         // length of tip_labels
    long long n_branch = 0;         // length of branch_length_by_node
    int min_tips = 0;
    int max_tips = 0;
    double max_total_tips = 0;
};

// Throws "invalid clade plan dimensions" unless the labels and branch
// lengths fit the tree and the size bounds are usable.
void check_plan_dimensions(const CladeTreeInput& tree, const PlanBounds& bounds, bool nodes_given);

struct CladeSelection {
    std::vector<int> nodes;  // selection order
    bool overlap = false;
    double total = 0;        // tips summed over crowns
};

// The highest clades within [min_tips, max_tips], in preorder (automatic),
// or the given nodes checked (given entries that are not whole numbers are
// -1). Throws the plan's selection messages.
CladeSelection select_clades(const CladeIndex& index, const std::optional<std::vector<long long>>& given,
                             const PlanBounds& bounds);

struct Crown {
    std::vector<int> tips;          // tip ids of the whole tree, increasing
    std::vector<int> edge;          // (rows x 2) column-major, crown numbers
    std::vector<double> edge_length;
    int n_node = 0;
};

// The crown of internal node `node`; `scratch` (n_total + 1 entries, any
// content) receives crown numbers of the subtree's nodes.
Crown cut_crown(const CladeIndex& index, const double* branch_length_by_node, int node,
                std::vector<int>& scratch);

struct TreeMap {
    std::vector<int> edge;          // (n_total - 1) x 2, column-major, plot numbers
    std::vector<double> edge_length;
    std::vector<int> edge_owner;
    std::vector<int> node_owner;     // by plot number - 1
    std::vector<int> source_to_plot; // by node - 1
    std::vector<int> source_internal;
};

// Checks a result's clades against the tree and maps them onto it; polls
// for an interrupt before each clade and every 8192 nodes.
TreeMap map_clades(const CladeIndex& index, const double* branch_length_by_node, std::size_t n_branch,
                   const std::vector<int>& nodes, const std::vector<int>& clade_tips,
                   const std::vector<int>& clade_offsets, Interrupt& interrupt);

}  // namespace tarnwick::heterogeneity

#endif
