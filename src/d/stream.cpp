// Chunked simulation of the D nulls. Edge ids are 1-based on input; nodes
// and tip positions are 0-based inside.
#include "d/stream.h"
#include "core/allocation.h"

#include "core/shuffle.h"

#include "d/polytomy.h"
#include "d/thresholds.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace tarnwick::d {

namespace {

[[noreturn]] void not_binary() {
    throw std::runtime_error("phylo_d_stream_cpp requires an ordinary binary tree.");
}

[[noreturn]] void no_root() { throw std::runtime_error("Could not identify the root node."); }

// The stream takes trees rooted at n_tip + 1 whose internal nodes have two
// or more children. Returns whether every one has exactly two, in which
// case the two edges of each node must be on consecutive rows; the rows of
// a polytomy are checked by the kernel's scan.
bool require_tree(const EdgeMatrix& edge, int n_tip) {
    // Checked before any edge check, so a one-tip call reports this message even if the edges are
    // also bad.
    if (n_tip < 2) throw std::runtime_error("n_tip must be at least two for phylo.d.");
    edge.require_shape();
    edge.require_ids(n_tip);
    const EdgeView edges = edge.view();
    int largest = 0;
    for (std::size_t r = 0; r < edges.n; ++r) {
        if (!(std::isfinite(edges.length[r]) && edges.length[r] >= 0.0))
            throw std::runtime_error("edge_length must be finite and non-negative.");
        if (edges.parent[r] < 1 || edges.child[r] < 1)
            throw std::runtime_error("edge contains node numbers outside the expected range.");
        // The largest id over both columns sizes the child counts, so no count below is indexed
        // past its vector.
        largest = std::max({largest, edges.parent[r], edges.child[r]});
    }
    // With no id above n_tip there is no internal node, so the root n_tip + 1 cannot exist.
    if (largest < n_tip + 1) no_root();
    std::vector<int> n_children(static_cast<std::size_t>(largest) + 1, 0);
    bool root_has_parent = false;
    for (std::size_t r = 0; r < edges.n; ++r) {
        ++n_children[edges.parent[r]];
        // An edge leading into n_tip + 1 means the fixed root has a parent.
        if (edges.child[r] == n_tip + 1) root_has_parent = true;
    }
    bool binary = true;
    // Any id from n_tip + 1 to largest with fewer than two child rows throws, including an id that
    // never appears as a parent. This error comes before the root error.
    for (int id = n_tip + 1; id <= largest; ++id) {
        if (n_children[id] < 2)
            throw std::runtime_error(
                "phylo_d_stream_cpp requires every internal node to have two or more children.");
        binary = binary && n_children[id] == 2;
    }
    if (root_has_parent) no_root();
    if (!binary) return false;
    // A binary tree has two rows per internal node, so an odd row count cannot be paired.
    if (edges.n % 2 != 0) not_binary();
    // Rows are taken in pairs from row 0: each pair must share a parent, and the next pair must
    // not continue it. Parents 5,5,6,6 pass; 5,6,5,6 fails at the first pair.
    for (std::size_t r = 0; r < edges.n; r += 2)
        if (edges.parent[r] != edges.parent[r + 1] ||
            (r >= 2 && edges.parent[r] == edges.parent[r - 1]))
            not_binary();
    return true;
}

// The observed sum and the two nulls with one contrast kernel: DContrasts
// on a bifurcating tree, the polytomy kernel otherwise.
template <class Kernel>
DStreamResult run_stream(const Kernel& kernel, const double* observed, const EdgeMatrix& edge,
                         const DStreamOptions& opt, Rng& rng, Interrupt& interrupt) {
    // opt.n_tip is the 0-based position of node n_tip + 1, the root that require_tree fixed.
    const BrownianTree tree = BrownianTree::build(edge.view(), kernel.n_nodes, opt.n_tip);
    const std::size_t n_tip = static_cast<std::size_t>(opt.n_tip);
    const std::size_t nsim = static_cast<std::size_t>(opt.nsim);
    const std::size_t chunk = static_cast<std::size_t>(opt.chunk_size);
    // The buffers never need more columns than there are simulations: nsim 100 with chunk 256
    // gives width 100.
    const std::size_t width = std::min(chunk, nsim);

    DStreamResult out;
    std::vector<double> scratch(static_cast<std::size_t>(kernel.n_nodes));
    // The observed sum uses no draws, so it is the same for any seed.
    out.observed = kernel.template sum<double>(observed, scratch.data());
    if (opt.return_sims) {
        resize_named(out.random, nsim, "the nsim random-shuffle sums");
        resize_named(out.brownian, nsim, "the nsim Brownian sums");
    }

    // Chunk buffers, allocated once at the width of the widest chunk.
    std::vector<int> perm(n_tip);
    std::vector<double> random_states(n_tip * width), brownian_states(n_tip * width);
    std::vector<double> node_values(static_cast<std::size_t>(kernel.n_nodes));
    std::vector<double> random_sums(width), brownian_sums(width), work;
    std::vector<int> stack;

    ext_t random_total = 0, brownian_total = 0;
    std::size_t random_below = 0, brownian_above = 0;
    // The last chunk may be short: nsim 600 with chunk 256 gives chunks of 256, 256 and 88.
    for (std::size_t s0 = 0; s0 < nsim; s0 += chunk) {
        interrupt.check();
        const std::size_t z = std::min(chunk, nsim - s0);
        for (std::size_t k = 0; k < z; ++k) {
            // perm is reset to the identity before each shuffle, so every shuffle is a fresh
            // permutation of the tips. Column entry m takes observed[perm[m]].
            std::iota(perm.begin(), perm.end(), 0);
            fisher_yates(perm.data(), static_cast<int>(n_tip), rng);
            double* column = random_states.data() + k * n_tip;
            for (std::size_t m = 0; m < n_tip; ++m) column[m] = observed[perm[m]];
        }
        // Every shuffle of a chunk is drawn before any of its Brownian runs. Changing this order
        // changes which draws feed which null for a given seed.
        for (std::size_t k = 0; k < z; ++k) {
            tree.simulate(rng, node_values.data(), stack);
            threshold_states(node_values.data(), n_tip, opt.prop_state1, work,
                             brownian_states.data() + k * n_tip);
        }
        // The sums run only after all draws of the chunk, so n_threads cannot change the draws.
        sum_columns(kernel, random_states.data(), z, opt.n_threads, scratch, random_sums.data());
        sum_columns(kernel, brownian_states.data(), z, opt.n_threads, scratch,
                    brownian_sums.data());
        for (std::size_t k = 0; k < z; ++k) {
            // Both tests are strict, so a tie with the observed sum counts toward neither p value.
            if (out.observed > random_sums[k]) ++random_below;
            if (out.observed < brownian_sums[k]) ++brownian_above;
            random_total += random_sums[k];
            brownian_total += brownian_sums[k];
            if (opt.return_sims) {
                out.random[s0 + k] = random_sums[k];
                out.brownian[s0 + k] = brownian_sums[k];
            }
        }
    }
    const double n = static_cast<double>(nsim);
    // Both totals are accumulated in ext_t and divided by nsim only once, after the last chunk.
    out.mean_random = static_cast<double>(random_total / n);
    out.mean_brownian = static_cast<double>(brownian_total / n);
    out.p_random = static_cast<double>(random_below) / n;
    out.p_brownian = static_cast<double>(brownian_above) / n;
    return out;
}

}  // namespace

DStreamResult phylo_d_stream(const double* observed, std::size_t n_observed,
                             const EdgeMatrix& edge, const DStreamOptions& opt, Rng& rng,
                             Interrupt& interrupt) {
    // The arguments are checked in this order, so the first failing check decides the message.
    if (opt.nsim < 1) throw std::runtime_error("nsim must be positive.");
    if (!(std::isfinite(opt.prop_state1) && opt.prop_state1 >= 0.0 && opt.prop_state1 <= 1.0))
        throw std::runtime_error("prop_state1 must be in [0, 1].");
    if (opt.chunk_size < 32 || opt.chunk_size > 512)
        throw std::runtime_error("chunk_size must be an integer between 32 and 512.");
    // A negative n_tip is rejected before the cast to size_t, which would otherwise wrap it to a
    // huge count.
    if (opt.n_tip < 0 || n_observed != static_cast<std::size_t>(opt.n_tip))
        throw std::runtime_error("observed must have one value per tip.");
    for (std::size_t i = 0; i < n_observed; ++i)
        if (!std::isfinite(observed[i]))
            throw std::runtime_error("observed must contain only finite values.");
    // require_tree returns true only for a strictly bifurcating tree with paired rows. Any other
    // tree that passes its checks goes to the polytomy kernel.
    if (require_tree(edge, opt.n_tip))
        return run_stream(DContrasts::from_edges(edge.view(), opt.n_tip), observed, edge, opt,
                          rng, interrupt);
    return run_stream(DPolytomyContrasts::from_edges(edge.view(), opt.n_tip), observed, edge,
                      opt, rng, interrupt);
}

}  // namespace tarnwick::d
