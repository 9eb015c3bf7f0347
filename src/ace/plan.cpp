// The plan of a threaded pruning pass: the postorder pair list cut into
// independent subtrees for the worker threads, largest first, and the pairs
// above them for the calling thread; with the per-thread working vectors.
// Node numbers are 1-based (R's); pairs and arrays are 0-based.
#include "ace/engine.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace tarnwick::ace {

void AceMessageWork::size(int k) {
    const std::size_t n = static_cast<std::size_t>(k);
    for (auto* v : {&cu, &cw, &ce})
        if (v->size() != n) v->assign(n, cplx(0.0, 0.0));
    for (auto* v : {&m1, &m2, &prod, &ure, &wre})
        if (v->size() != n) v->assign(n, 0.0);
}

bool ace_build_prune_plan(const AceInputs& in, int threads, AcePrunePlan& plan) {
    plan = AcePrunePlan();
    const long long n = static_cast<long long>(in.n_tip);
    const std::size_t rows = static_cast<std::size_t>(in.edge.nrow);
    if (threads < 2 || n < 3 || in.edge.ncol != 2 || static_cast<long long>(rows) != 2 * (n - 1)) return false;
    const std::size_t pairs = rows / 2;
    const int* parent = in.edge.data;
    const int* child = parent + rows;
    // pair_of[node - 1]: the pair whose parent is the node; seen: the node
    // has been a child already.
    std::vector<long long> pair_of(static_cast<std::size_t>(2 * n - 1), -1);
    std::vector<unsigned char> seen(static_cast<std::size_t>(2 * n - 1), 0);
    std::vector<std::uint32_t> size(pairs, 1);  // pairs in the subtree
    for (std::size_t pr = 0; pr < pairs; ++pr) {
        const long long p = parent[2 * pr];
        if (parent[2 * pr + 1] != p || !(p > n && p <= 2 * n - 1) || pair_of[p - 1] != -1) return false;
        for (std::size_t c = 2 * pr; c < 2 * pr + 2; ++c) {
            const long long x = child[c];
            if (!(x >= 1 && x <= 2 * n - 1) || seen[x - 1]) return false;
            seen[x - 1] = 1;
            if (x > n) {
                if (pair_of[x - 1] < 0) return false;  // its pair must come first
                size[pr] += size[static_cast<std::size_t>(pair_of[x - 1])];
            }
        }
        pair_of[p - 1] = static_cast<long long>(pr);
    }
    if (size[pairs - 1] != pairs) return false;  // one tree, rooted at the last pair

    // Split the largest subtree until every piece is small enough to balance
    // the threads; the pairs split off stay with the calling thread.
    const std::uint32_t piece = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(pairs / (32 * static_cast<std::size_t>(threads))));
    std::vector<std::uint32_t> pieces, open{static_cast<std::uint32_t>(pairs - 1)};
    while (!open.empty()) {
        const std::uint32_t pr = open.back();
        open.pop_back();
        if (size[pr] <= piece) {
            pieces.push_back(pr);
            continue;
        }
        for (std::size_t c = 2 * pr; c < 2 * static_cast<std::size_t>(pr) + 2; ++c)
            if (child[c] > n) open.push_back(static_cast<std::uint32_t>(pair_of[child[c] - 1]));
    }
    // Largest pieces first; each piece's pairs in edge order.
    std::sort(pieces.begin(), pieces.end(), [&](std::uint32_t a, std::uint32_t b) {
        return size[a] != size[b] ? size[a] > size[b] : a < b;
    });
    std::vector<std::uint32_t> piece_of(pairs, 0);  // 0: top, q + 1: piece q
    for (std::size_t q = 0; q < pieces.size(); ++q) piece_of[pieces[q]] = static_cast<std::uint32_t>(q + 1);
    // Pieces flow from each root down to its pairs (parents come after
    // their children, so walk the pairs backwards).
    for (std::size_t pr = pairs; pr-- > 0;) {
        if (piece_of[pr] == 0) continue;
        for (std::size_t c = 2 * pr; c < 2 * pr + 2; ++c)
            if (child[c] > n) piece_of[static_cast<std::size_t>(pair_of[child[c] - 1])] = piece_of[pr];
    }
    plan.pieces.assign(pieces.size(), {});
    for (std::size_t pr = 0; pr < pairs; ++pr) {
        if (piece_of[pr] == 0)
            plan.top.push_back(static_cast<std::uint32_t>(pr));
        else
            plan.pieces[piece_of[pr] - 1].push_back(static_cast<std::uint32_t>(pr));
    }
    plan.team = threads;
    plan.logs.assign(pairs, 0.0);
    plan.work.resize(threads);
    plan.failed.assign(threads, 0);
    return true;
}

}  // namespace tarnwick::ace
