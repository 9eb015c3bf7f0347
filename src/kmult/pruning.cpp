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

}  // namespace

Program compile_program(const kperm::Tree& t, const kperm::Cache& cache) {
    const int n = t.n_total;
    // Stack slots a subtree needs: 1 at a tip; at an internal node with its
    // children in decreasing need, the largest need(child_i) + i.
    std::vector<int> need(static_cast<std::size_t>(n), 1);
    std::vector<int> order(t.children.begin(), t.children.end());
    for (int v : t.postorder) {
        if (t.is_tip(v)) continue;
        auto first = order.begin() + t.child_ptr[v], last = order.begin() + t.child_ptr[v + 1];
        std::stable_sort(first, last, [&](int a, int b) { return need[a] > need[b]; });
        int most = 1;
        for (auto c = first; c != last; ++c) most = std::max(most, need[*c] + static_cast<int>(c - first));
        need[v] = most;
    }

    Program p;
    p.n_tip = t.n_tip;
    p.slots = need[t.root];
    p.steps.reserve(static_cast<std::size_t>(n));
    p.tip_order.reserve(static_cast<std::size_t>(t.n_tip));
    // Depth-first from the root without recursion (a caterpillar is as deep
    // as it has tips): each frame is a node and its next child.
    std::vector<std::pair<int, int>> frames;
    frames.emplace_back(t.root, t.child_ptr[t.root]);
    while (!frames.empty()) {
        auto& [v, next] = frames.back();
        if (!t.is_tip(v) && next < t.child_ptr[v + 1]) {
            const int child = order[next++];
            frames.emplace_back(child, t.is_tip(child) ? 0 : t.child_ptr[child]);
            continue;
        }
        if (t.is_tip(v)) {
            p.steps.push_back(v);
            p.tip_order.push_back(v);
        } else {
            const int first = t.child_ptr[v], k = t.child_ptr[v + 1] - first;
            p.steps.push_back(-k);
            for (int c = first; c < first + k; ++c) p.weight.push_back(cache.outgoing_precision[order[c]]);
            p.inv_precision.push_back(1.0 / cache.schur_precision[v]);
            const double w0 = cache.outgoing_precision[order[first]];
            p.contrast.push_back(k == 2 ? w0 * cache.outgoing_precision[order[first + 1]] / cache.schur_precision[v]
                                        : 0.0);
        }
        frames.pop_back();
    }
    if (p.steps.size() != static_cast<std::size_t>(n) || p.tip_order.size() != static_cast<std::size_t>(t.n_tip)) {
        throw std::runtime_error("compiled_tree is not one connected tree.");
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
