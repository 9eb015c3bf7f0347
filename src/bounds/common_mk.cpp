// Common Mk proposal: preparation of the cumulative transition tables,
// the simulator, and the transition bank of the verified bounds.
// Conventions in bounds/common_mk.h.
#include "bounds/common_mk.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarnwick::bounds {

namespace {

using tarnwick::MkMatrix;

// Row-sum tolerance of the simulator's tables, which are used as computed
// (mk_stable_tolerance is for the repaired transitions of the ACE engine).
constexpr double kTableTolerance = 1e-8;

// Running sums of the clamped row, over the clamped row total; the last
// entry is exactly 1.
void cumulative_rows(const MkMatrix& P, double* cdf) {
    const int k = P.k;
    for (int a = 0; a < k; ++a) {
        double total = 0.0;
        for (int b = 0; b < k; ++b) total += std::max(0.0, P(a, b));
        double running = 0.0;
        double* row = cdf + static_cast<std::size_t>(a) * k;
        for (int b = 0; b < k; ++b) {
            running += std::max(0.0, P(a, b));
            row[b] = running / total;
        }
        // Forcing the last entry to 1 makes the bank's differences in each row sum to exactly 1,
        // whatever rounding the running sums picked up.
        row[k - 1] = 1.0;
    }
}

}  // namespace

// Validates the fields and the preorder, builds the tree and groups non-root branches into classes
// by length. It then computes one transition matrix per class and stores its cumulative rows. The
// eigen route is tried first; Padé is used when there is no decomposition or when the result fails
// the validity check.
std::unique_ptr<CommonMkWorkspace> common_mk_prepare(const TreeFields& f,
                                                     const tarnwick::MkIndexView& rate_index,
                                                     const double* rates, std::size_t n_rates,
                                                     tarnwick::Interrupt& interrupt) {
    const int k = rate_index.nrow;
    const int n_total = f.n_total;
    const auto n = static_cast<std::size_t>(n_total);
    // Every branch of non-zero length mixes completely.
    const bool instant = n_rates == 1 && rates[0] == kInf && tarnwick::mk_is_er_pattern(rate_index);
    bool rates_ok = true;
    for (std::size_t i = 0; i < n_rates; ++i) {
        if (rates[i] < 0.0) rates_ok = false;
        // An infinite rate is accepted only in the instant case. A negative rate is never
        // accepted.
        if (!std::isfinite(rates[i]) && !instant) rates_ok = false;
    }
    // This requires at least two tips and fewer tips than nodes, at least two states and a square
    // index. All three vectors must have length n_total. The root must come first in the preorder
    // and have parent -1.
    if (f.n_tip <= 1 || f.n_tip >= n_total || k <= 1 || rate_index.ncol != k ||
        f.preorder.size() != n || f.parent.size() != n || f.branch_length.size() != n ||
        f.root < 0 || f.root >= n_total || f.preorder[0] != f.root || f.parent[f.root] != -1 ||
        !rates_ok)
        fail("invalid common Mk simulation workspace");

    auto ws = std::make_unique<CommonMkWorkspace>();
    ws->n_states = k;
    ws->branch_class.assign(n, -1);

    std::vector<char> met(n, 0);
    std::vector<int> non_root;
    non_root.reserve(n - 1);
    // Each node must appear once, and each non-root node's parent must appear earlier with a
    // finite, non-negative branch length. The simulator relies on this order, since it reads the
    // parent's state before drawing the child's.
    for (std::size_t i = 0; i < n; ++i) {
        interrupt.every(i, 1023);
        const int node = f.preorder[i];
        if (node < 0 || node >= n_total || met[node]) fail("invalid Mk preorder");
        if (i > 0) {
            const int p = f.parent[node];
            const double len = f.branch_length[node];
            if (p < 0 || p >= n_total || p == node || !met[p] || !std::isfinite(len) || len < 0.0)
                fail("invalid Mk branch/parent");
            non_root.push_back(node);
        }
        met[node] = 1;
    }
    // Only the Tree base of the workspace is overwritten here. The simulator fields set above stay
    // as they are.
    static_cast<tarnwick::tree::Tree&>(*ws) =
        tarnwick::tree::tree_from_parents(f.n_tip, f.preorder, f.parent, f.branch_length);

    // number_branch_classes fills branch_class for each non-root node and returns one length per
    // class. The root keeps -1.
    const std::vector<double> class_length =
        number_branch_classes(non_root, f.branch_length, ws->branch_class);
    const std::size_t n_classes = class_length.size();
    // Each class costs k*k doubles of 8 bytes. With k = 4 that is 128 bytes, so at most 524288
    // classes fit under the 64 MiB limit.
    if (static_cast<double>(n_classes) * k * k * 8.0 > 67108864.0)
        fail("common Mk transition cache exceeds 64 MiB for distinct branch lengths; reduce tree "
             "size or state count");

    MkMatrix Q;
    tarnwick::MkEigen eigen;
    bool have_eigen = false;
    if (!instant) {
        Q = tarnwick::mk_rate_matrix(rate_index, rates, n_rates);
        have_eigen = tarnwick::mk_eigen_decompose(Q, eigen);
    }

    ws->n_classes = static_cast<int>(n_classes);
    ws->cdf.assign(n_classes * k * k, 0.0);
    MkMatrix P;
    for (std::size_t c = 0; c < n_classes; ++c) {
        interrupt.every(c, 1023);
        const double t = class_length[c];
        if (instant) {
            // In the instant case a branch of non-zero length gets the uniform matrix 1/k, and a
            // zero-length branch gets the identity.
            P = MkMatrix(k, t != 0.0 ? 1.0 / k : 0.0);
            if (t == 0.0)
                for (int a = 0; a < k; ++a) P(a, a) = 1.0;
        } else {
            if (have_eigen) {
                tarnwick::mk_eigen_transition(eigen, t, P);
            } else {
                tarnwick::mk_pade_transition(Q, t, P);
            }
            // A failed check on an eigen result is retried with Padé. If that also fails,
            // preparation stops with an error.
            if (!tarnwick::mk_transition_is_valid(P, kTableTolerance)) {
                tarnwick::mk_pade_transition(Q, t, P);
                if (!tarnwick::mk_transition_is_valid(P, kTableTolerance))
                    fail("common Mk transition probabilities are numerically invalid");
            }
        }
        // Class c's k*k cumulative rows start at offset c*k*k, matching cdf_at.
        cumulative_rows(P, &ws->cdf[c * k * k]);
    }
    ws->state.assign(n, 0);
    return ws;
}

// For each simulation, draws the root uniformly, then walks the preorder so each node's draw uses
// its parent's state and its own branch class's table.
void common_mk_simulate(CommonMkWorkspace& ws, int n_sim, tarnwick::Rng& rng,
                        tarnwick::Interrupt& interrupt, int* out) {
    const int k = ws.n_states;
    const std::size_t k2 = static_cast<std::size_t>(k) * k;
    int* state = ws.state.data();
    const double* cdf = ws.cdf.data();
    for (int sim = 0; sim < n_sim; ++sim) {
        interrupt.check();
        const double u = rng.runif(0.0, k);
        // The min keeps the state at k-1 should runif return exactly k.
        state[ws.root] = std::min(static_cast<int>(std::floor(u)), k - 1);
        for (int i = 1; i < ws.n_total; ++i) {
            if ((i & 8191) == 0) interrupt.check();
            const int node = ws.preorder[i];
            const int ps = state[ws.parent[node]];
            const double* row = cdf + ws.branch_class[node] * k2 + static_cast<std::size_t>(ps) * k;
            const double v = rng.runif(0.0, 1.0);
            int s = 0;
            while (s < k - 1 && !(v < row[s])) ++s;
            state[node] = s;
        }
        int* column = out + static_cast<std::size_t>(sim) * ws.n_tip;
        // Tips are nodes 0 to n_tip-1, and their 0-based states are shifted to 1..k.
        for (int t = 0; t < ws.n_tip; ++t) column[t] = state[t] + 1;
    }
}

// Compares the topology and the node order only. Branch lengths are not part of the comparison.
bool common_mk_matches(const CommonMkWorkspace& ws, const Tree& tree) {
    return ws.n_tip == tree.n_tip && ws.n_total == tree.n_total && ws.root == tree.root &&
           ws.preorder == tree.preorder && ws.parent == tree.parent;
}

// Fills each Tree branch class's matrix from the first node that uses it, reading the workspace
// class of that same node. Each entry encloses the difference of two consecutive cumulative
// values, after clamping them to at most 1 and making them non-decreasing.
Bank common_mk_bank(const CommonMkWorkspace& ws, const Tree& tree) {
    const int k = ws.n_states;
    Bank bank(tree.lengths.size());
    for (std::size_t i = 1; i < tree.preorder.size(); ++i) {
        const int node = tree.preorder[i];
        std::vector<I>& m = bank[tree.branch_class[node]];
        // A class already filled by an earlier node is skipped, so each class is computed once.
        if (!m.empty()) continue;
        m.resize(static_cast<std::size_t>(k) * k);
        const int c = ws.branch_class[node];
        for (int a = 0; a < k; ++a) {
            double prev = 0.0;
            for (int b = 0; b < k; ++b) {
                double F = ws.cdf_at(a, b, c);
                const double G = std::min(F, 1.0);
                // The running value stays within [prev, 1], so every difference is non-negative. A
                // non-positive F keeps prev and gives a zero-width entry.
                F = (F > 0.0 && G > prev) ? G : prev;
                m[static_cast<std::size_t>(a) * k + b] = {down0(F - prev),
                                                          clamp1(up(F - prev))};
                prev = F;
            }
        }
    }
    return bank;
}

}  // namespace tarnwick::bounds
