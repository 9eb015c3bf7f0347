// Sister-clade differences of the D statistic on trees with polytomies, one
// column at a time (the kernel the D stream runs when a node has more than
// two children).
//
// A node with children c_1..c_e takes the mean of their values weighted by
// w_m = 1 / (extended branch of c_m) and adds every child's distance from
// it, sum_m |x[c_m] - v|; on two children that is |x[c_1] - x[c_2]|, the
// sister-clade difference. The node's own branch is then extended by
// 1 / sum_m w_m, the variance of that weighted mean (Felsenstein's
// extension, which on two children is e*f / (e + f)). A node with one child
// passes its value up. These are the sums `phylo_d_sums` computes on
// polytomies, taken column by column so that a column's sum depends on its
// own values only.
//
// Index convention: edge ids are 1-based as in R; nodes are 0-based inside
// (node v at position v - 1).
#ifndef TARNWICK_D_POLYTOMY_H
#define TARNWICK_D_POLYTOMY_H

#include "d/contrasts.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tarnwick::d {

class DPolytomyContrasts {
public:
    int n_tip = 0;
    int n_nodes = 0;
    std::vector<int> node;                 // one step per internal node, postorder
    std::vector<std::size_t> child_start;  // steps + 1 offsets into child and weight
    std::vector<int> child;                // 0-based, in edge-row order
    std::vector<double> weight;            // 1 / extended branch of each child
    std::vector<double> weight_sum;        // per step; 1 for a node with one child

    // Throws the messages of EdgeRuns::scan (any number of children) and
    // "phylo_d requires strictly positive branch lengths." when a node of two
    // or more children has a child whose extended branch is not positive and
    // finite.
    static DPolytomyContrasts from_edges(const EdgeView& edges, int n_tip);

    std::size_t steps() const { return node.size(); }

    // Sum of the tip values tips[0..n_tip); `scratch` holds n_nodes doubles
    // owned by the caller. T is the accumulator, as in DContrasts::sum.
    template <typename T = ext_t>
    double sum(const double* tips, double* scratch) const;
};

template <typename T>
double DPolytomyContrasts::sum(const double* tips, double* scratch) const {
    double* x = scratch;
    for (int i = 0; i < n_tip; ++i) x[i] = tips[i];
    T total = 0;
    for (std::size_t k = 0; k < node.size(); ++k) {
        const std::size_t a = child_start[k], b = child_start[k + 1];
        if (b - a == 1) {
            x[node[k]] = x[child[a]];
            continue;
        }
        double mean = 0.0;
        for (std::size_t m = a; m < b; ++m) mean += weight[m] * x[child[m]];
        const double v = mean / weight_sum[k];
        x[node[k]] = v;
        double step = 0.0;
        for (std::size_t m = a; m < b; ++m) step += std::fabs(x[child[m]] - v);
        total += static_cast<T>(step);
    }
    return static_cast<double>(total);
}

}  // namespace tarnwick::d

#endif
