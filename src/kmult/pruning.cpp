#include "kmult/pruning.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "core/prefetch.h"

namespace tarnwick::kmult {

using tarnwick::ext_t;

namespace {

// Internal nodes whose contrasts are summed in double before they join the
// extended-precision sum of their column: short enough that the double sums
// lose nothing that matters, long enough that the 80-bit adds are rare.
constexpr int kStretch = 64;

// Tips ahead of the one being read whose records are fetched: each record
// is several cache lines, and fetching further ahead only fills the miss
// buffers sooner (measured at 60 columns on 100,000 tips).
constexpr std::size_t kFetchAhead = 8;


// The folds are also compiled for AVX2 where the compiler and loader can
// pick a version at run time; AVX2 without FMA rounds every operation as
// the baseline does, so the answer is the same on every machine.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KMULT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KMULT_CLONES
#endif

// Two children a and b into out (which may be either of them): the contrast
// (a - b)^2 w0 w1 / (w0 + w1) and the pruned value (w0 a + w1 b) / (w0 + w1).
KMULT_CLONES void fold_pair(const double* a, const double* b, double* out, double w0, double w1, double ip, double c,
               double* __restrict stretch, std::size_t w) {
#pragma omp simd
    for (std::size_t j = 0; j < w; ++j) {
        const double aj = a[j], bj = b[j];
        const double d = aj - bj;
        stretch[j] += d * d * c;
        out[j] = (w0 * aj + w1 * bj) * ip;
    }
}

// k children: the pruned value m and the sum of w_i (x_i - m)^2.
KMULT_CLONES void fold_many(const double* const* x, int k, const double* weight, double ip, double* out,
               double* __restrict stretch, std::size_t w) {
    for (std::size_t j = 0; j < w; ++j) {
        double m = 0;
        for (int i = 0; i < k; ++i) m += weight[i] * x[i][j];
        m *= ip;
        double q = 0;
        for (int i = 0; i < k; ++i) {
            const double d = x[i][j] - m;
            q += weight[i] * d * d;
        }
        stretch[j] += q;
        out[j] = m;
    }
}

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
std::vector<int> walk(const tarnwick::tree::Tree& t, const std::vector<int>& order) {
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

Program compile_program(const tarnwick::tree::Tree& t, const tarnwick::k::Cache& cache) {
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

    // Tips are read where their parent folds them; an internal child leaves
    // one slot on the stack.
    Program p;
    p.n_tip = t.n_tip;
    int depth = 0;
    for (int v : walk(t, order)) {
        if (t.is_tip(v)) continue;
        const int first = t.child_ptr[v], k = t.child_ptr[v + 1] - first;
        int stacked = 0;
        for (int c = first; c < first + k; ++c) {
            const int child = order[c];
            if (t.is_tip(child)) {
                p.source.push_back(child);
                p.tip_order.push_back(child);
            } else {
                p.source.push_back(-1);
                ++stacked;
            }
            p.weight.push_back(cache.outgoing_precision[child]);
        }
        p.arity.push_back(k);
        p.max_arity = std::max(p.max_arity, k);
        p.stacked.push_back(stacked);
        depth += 1 - stacked;
        p.slots = std::max(p.slots, depth);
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
      quadratic(static_cast<std::size_t>(width), 0),
      sources(static_cast<std::size_t>(program.max_arity), nullptr) {}

void order_rows(const Program& p, int* rows, int m, std::vector<int>& scratch) {
    const std::size_t n = p.tip_order.size();
    scratch.resize(n);
    for (int k = 0; k < m; ++k) {
        int* row = rows + static_cast<std::size_t>(k) * n;
        for (std::size_t r = 0; r < n; ++r) scratch[r] = row[p.tip_order[r]];
        std::copy(scratch.begin(), scratch.end(), row);
    }
}

void prune(const Program& p, const double* values, int width, const int* ordered, Scratch& s, double* root) {
    const std::size_t w = static_cast<std::size_t>(width);
    std::fill(s.stretch.begin(), s.stretch.begin() + width, 0.0);
    std::fill(s.quadratic.begin(), s.quadratic.begin() + width, ext_t(0));
    double* stack = s.stack.data();
    double* stretch = s.stretch.data();
    const std::size_t record_bytes = w * sizeof(double);
    const std::size_t n_read = p.tip_order.size();
    std::size_t read = 0, child = 0;
    int top = 0;
    const double** sources = s.sources.data();
    const std::size_t n_ops = p.arity.size();
    for (std::size_t op = 0; op < n_ops; ++op) {
        const int k = p.arity[op], stacked = p.stacked[op];
        const int base = top - stacked;
        // The values of the children in order: stacked ones from their
        // slots, tips from their records, which sit at random places of a
        // block that may exceed the cache and are fetched a few tips ahead.
        const double* a;
        const double* b = nullptr;
        int internal = 0;
        const auto value_of = [&](std::size_t c) -> const double* {
            if (p.source[c] < 0) return stack + (base + internal++) * w;
            if (read + kFetchAhead < n_read) {
                const char* ahead = reinterpret_cast<const char*>(values + ordered[read + kFetchAhead] * w);
                for (std::size_t byte = 0; byte < record_bytes; byte += 64) tarnwick::prefetch_for_read(ahead + byte);
            }
            return values + ordered[read++] * w;
        };
        double* out = stack + (stacked > 0 ? base : top) * w;
        if (k == 2) {
            a = value_of(child);
            b = value_of(child + 1);
            fold_pair(a, b, out, p.weight[child], p.weight[child + 1], p.inv_precision[op], p.contrast[op], stretch, w);
        } else if (k == 1) {
            // One child: the value passes up unchanged and adds no contrast.
            a = value_of(child);
            if (a != out) std::memcpy(out, a, record_bytes);
        } else {
            for (int i = 0; i < k; ++i) sources[i] = value_of(child + i);
            fold_many(sources, k, &p.weight[child], p.inv_precision[op], out, stretch, w);
        }
        child += static_cast<std::size_t>(k);
        top = (stacked > 0 ? base : top) + 1;
        if ((op + 1) % kStretch == 0) flush(s, width);
    }
    flush(s, width);
    std::copy(stack, stack + w, root);
}

}  // namespace tarnwick::kmult
