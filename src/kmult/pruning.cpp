#include "kmult/pruning.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "core/prefetch.h"

namespace kmult {

using tarnwick::ext_t;

namespace {

// Internal nodes whose contrasts are summed in double before they join the
// extended-precision sum of their column: short enough that the double sums
// lose nothing that matters, long enough that the 80-bit adds are rare.
constexpr int kStretch = 64;

// Tips ahead of the one being pushed whose records are fetched.
constexpr int kFetchAhead = 16;

void flush(Scratch& s, int width) {
    for (int j = 0; j < width; ++j) {
        s.quadratic[j] += s.stretch[j];
        s.stretch[j] = 0;
    }
}

// Nodes in postorder from a depth-first walk of the children lists, visiting
// the children of v in order[child_ptr[v] .. child_ptr[v + 1]); each node
// must be reached once, from the root, and every internal node must have a
// child, or the record is not a tree the pass can read.
std::vector<int> walk(const kperm::Tree& t, const std::vector<int>& order) {
    const int n = t.n_total;
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    std::vector<int> post;
    post.reserve(static_cast<std::size_t>(n));
    // Without recursion (a caterpillar is as deep as it has tips): each
    // frame is a node and its next child.
    std::vector<std::pair<int, int>> frames;
    frames.emplace_back(t.root, t.child_ptr[t.root]);
    seen[t.root] = 1;
    while (!frames.empty()) {
        auto& [v, next] = frames.back();
        if (!t.is_tip(v) && next < t.child_ptr[v + 1]) {
            const int child = order[next++];
            if (child < 0 || child >= n || seen[child]) throw std::runtime_error("compiled_tree is not one connected tree.");
            seen[child] = 1;
            frames.emplace_back(child, t.is_tip(child) ? 0 : t.child_ptr[child]);
            continue;
        }
        if (!t.is_tip(v) && t.child_ptr[v + 1] == t.child_ptr[v]) {
            throw std::runtime_error("compiled_tree has an internal node without children.");
        }
        post.push_back(v);
        frames.pop_back();
    }
    if (post.size() != static_cast<std::size_t>(n)) throw std::runtime_error("compiled_tree is not one connected tree.");
    return post;
}

}  // namespace

Program compile_program(const kperm::Tree& t, const kperm::Cache& cache) {
    // Stack slots a subtree needs: 1 at a tip; at an internal node with its
    // children in decreasing need, the largest need(child_i) + i.
    std::vector<int> order(t.children.begin(), t.children.end());
    std::vector<int> need(static_cast<std::size_t>(t.n_total), 1);
    for (int v : walk(t, order)) {
        if (t.is_tip(v)) continue;
        auto first = order.begin() + t.child_ptr[v], last = order.begin() + t.child_ptr[v + 1];
        std::stable_sort(first, last, [&](int a, int b) { return need[a] > need[b]; });
        int most = 1;
        for (auto c = first; c != last; ++c) most = std::max(most, need[*c] + static_cast<int>(c - first));
        need[v] = most;
    }

    Program p;
    p.n_tip = t.n_tip;
    int depth = 0;
    for (int v : walk(t, order)) {
        if (t.is_tip(v)) {
            p.steps.push_back(v);
            p.tip_order.push_back(v);
            p.slots = std::max(p.slots, ++depth);
            continue;
        }
        const int first = t.child_ptr[v], k = t.child_ptr[v + 1] - first;
        p.steps.push_back(-k);
        depth -= k - 1;
        for (int c = first; c < first + k; ++c) p.weight.push_back(cache.outgoing_precision[order[c]]);
        p.inv_precision.push_back(1.0 / cache.schur_precision[v]);
        p.contrast.push_back(k == 2 ? cache.outgoing_precision[order[first]] *
                                          cache.outgoing_precision[order[first + 1]] / cache.schur_precision[v]
                                    : 0.0);
    }
    return p;
}

Scratch::Scratch(const Program& program, int width)
    : stack(static_cast<std::size_t>(program.slots) * width, 0.0),
      stretch(static_cast<std::size_t>(width), 0.0),
      quadratic(static_cast<std::size_t>(width), 0) {}

void prune(const Program& p, const double* values, int width, const int* perm, Scratch& s, double* root) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::fill(s.stretch.begin(), s.stretch.begin() + width, 0.0);
    std::fill(s.quadratic.begin(), s.quadratic.begin() + width, ext_t(0));
    double* stack = s.stack.data();
    double* stretch = s.stretch.data();
    const std::size_t record_bytes = w * sizeof(double);
    const int n_tip = p.n_tip;
    int top = 0, pushed = 0, internal = 0;
    std::size_t wi = 0;
    for (int step : p.steps) {
        if (step >= 0) {
            // The record of a tip further on is fetched now: records sit at
            // random places of a matrix larger than the cache.
            if (pushed + kFetchAhead < n_tip) {
                const char* ahead = reinterpret_cast<const char*>(values + perm[p.tip_order[pushed + kFetchAhead]] * w);
                for (std::size_t b = 0; b < record_bytes; b += 64) tarnwick::prefetch_for_read(ahead + b);
            }
            std::memcpy(stack + top * w, values + perm[step] * w, record_bytes);
            ++top;
            ++pushed;
            continue;
        }
        const int k = -step;
        const int base = top - k;
        double* __restrict a = stack + base * w;
        if (k == 2) {
            const double* __restrict b = a + w;
            const double w0 = p.weight[wi], w1 = p.weight[wi + 1];
            const double ip = p.inv_precision[internal], c = p.contrast[internal];
#pragma omp simd
            for (std::size_t j = 0; j < w; ++j) {
                const double d = a[j] - b[j];
                stretch[j] += d * d * c;
                a[j] = (w0 * a[j] + w1 * b[j]) * ip;
            }
        } else if (k > 2) {
            const double* weight = &p.weight[wi];
            const double ip = p.inv_precision[internal];
            for (std::size_t j = 0; j < w; ++j) {
                double m = 0;
                for (int i = 0; i < k; ++i) m += weight[i] * a[i * w + j];
                m *= ip;
                double q = 0;
                for (int i = 0; i < k; ++i) {
                    const double d = a[i * w + j] - m;
                    q += weight[i] * d * d;
                }
                stretch[j] += q;
                a[j] = m;
            }
        }
        // One child: the value passes up unchanged and adds no contrast.
        wi += static_cast<std::size_t>(k);
        top = base + 1;
        if ((++internal % kStretch) == 0) flush(s, width);
    }
    flush(s, width);
    std::copy(stack, stack + w, root);
}

}  // namespace kmult
