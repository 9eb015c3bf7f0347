#include "k/batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/host.h"

namespace kperm {

using tarnwick::ext_t;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// A count or id given as one number; `at_least_one` adds the lower bound.
long long numeric_scalar(const Field& f, const std::string& display, bool at_least_one) {
    if (!f.numeric() || f.length != 1) fail(display + " must be a single numeric value.");
    const double v = f.at(0);
    if (!std::isfinite(v)) fail(display + " must be finite.");
    if (!is_int32(v) || (at_least_one && v < 1)) {
        fail(display + " must be an integer" + (at_least_one ? " >= 1." : "."));
    }
    return static_cast<long long>(v);
}

std::vector<long long> integer_vector(const Field& f, std::size_t length, const std::string& display) {
    if (!f.numeric() || f.length != length) fail(display + " has an incompatible length or type.");
    std::vector<long long> out(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double v = f.at(i);
        if (!is_int32(v)) fail(display + " must contain integer values.");
        out[i] = static_cast<long long>(v);
    }
    return out;
}

const Field* first_of(const Record& record, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const Field* f = record.find(name)) return f;
    }
    return nullptr;
}

}  // namespace

Tree read_batch_tree(const Record& record) {
    const Field* n_tip_field = record.find("n_tip");
    const Field* n_total_field = record.find("n_total");
    if (!n_tip_field || !n_total_field) fail("compiled_tree must contain n_tip and n_total.");
    const long long n_tip = numeric_scalar(*n_tip_field, "compiled_tree$n_tip", true);
    const long long n_total = numeric_scalar(*n_total_field, "compiled_tree$n_total", true);
    if (!(n_tip > 1 && n_tip < n_total)) fail("compiled_tree must contain at least two tips and one internal node.");
    long long root = -1;
    if (const Field* f = record.find("root")) {
        root = numeric_scalar(*f, "compiled_tree$root", false);
        if (root != 0) --root;
    }

    const Field* offsets_field = first_of(record, {"child_ptr", "children_ptr", "children_offset"});
    const Field* children_field = record.find("children");
    if (!offsets_field || !children_field) fail("compiled_tree must contain CSR child_ptr and children arrays.");
    const std::size_t n = static_cast<std::size_t>(n_total);
    std::vector<long long> offsets = integer_vector(*offsets_field, n + 1, "compiled_tree child_ptr");
    std::vector<long long> kids = integer_vector(*children_field, n - 1, "compiled_tree children");

    const long long base = offsets.front();
    if (!((base == 0 && offsets.back() == n_total - 1) || (base == 1 && offsets.back() == n_total))) {
        fail("compiled_tree child_ptr must be a contiguous CSR offset array.");
    }
    for (std::size_t i = 0; i <= n; ++i) {
        offsets[i] -= base;
        if (offsets[i] < 0 || offsets[i] >= n_total || (i > 0 && offsets[i] < offsets[i - 1])) {
            fail("compiled_tree child_ptr is not monotone and in range.");
        }
    }
    if (offsets.back() + 1 != n_total) fail("compiled_tree child_ptr does not span all edges.");
    const long long child_base = std::find(kids.begin(), kids.end(), 0LL) != kids.end() ? 0 : 1;
    for (long long& c : kids) {
        c -= child_base;
        if (c < 0 || c >= n_total) fail("compiled_tree children contain an out-of-range node.");
    }

    const Field* branch_field = first_of(record, {"branch_length_by_node", "branch_length"});
    if (!branch_field) fail("compiled_tree must contain branch_length_by_node.");
    const std::string branch_name = "compiled_tree branch_length_by_node";
    if (!branch_field->numeric() || branch_field->length != n) fail(branch_name + " has an incompatible length or type.");

    Tree t;
    t.n_tip = static_cast<int>(n_tip);
    t.n_total = static_cast<int>(n_total);
    t.branch_length_by_node.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        t.branch_length_by_node[v] = branch_field->at(v);
        if (!std::isfinite(t.branch_length_by_node[v])) fail(branch_name + " must contain only finite values.");
    }
    t.child_ptr.assign(offsets.begin(), offsets.end());
    t.children.assign(kids.begin(), kids.end());

    if (root < 0) {
        std::vector<char> named(n, 0);
        for (int c : t.children) named[c] = 1;
        const long long unnamed = std::count(named.begin(), named.end(), 0);
        if (unnamed == 0) fail("compiled_tree has no root.");
        if (unnamed > 1) fail("compiled_tree must have exactly one root.");
        root = std::find(named.begin(), named.end(), 0) - named.begin();
    }
    if (root < n_tip || root >= n_total) fail("compiled_tree root must be an internal node.");
    t.root = static_cast<int>(root);

    t.parent.assign(n, -1);
    for (int v = 0; v < t.n_total; ++v) {
        for (int k = t.child_ptr[v]; k < t.child_ptr[v + 1]; ++k) {
            const int c = t.children[k];
            if (t.parent[c] != -1) fail("compiled_tree has a child with more than one parent.");
            if (c == t.root) fail("compiled_tree root must have no parent.");
            t.parent[c] = v;
        }
    }
    for (int v = 0; v < t.n_total; ++v) {
        const bool has_children = t.child_ptr[v + 1] > t.child_ptr[v];
        if (t.is_tip(v) && has_children) fail("tip nodes must not have children in compiled_tree.");
        if (!t.is_tip(v) && !has_children) fail("internal nodes must have at least one child.");
        if (v != t.root && t.parent[v] < 0) fail("compiled_tree is disconnected from its root.");
    }
    for (int v = 0; v < t.n_total; ++v) {
        if (v != t.root && !(t.branch_length_by_node[v] > 0)) {
            fail("fast_k_tree_batch_cpp currently requires strictly positive branch lengths.");
        }
    }

    // Depth-first walk with an explicit stack of (node, next child position).
    std::vector<char> seen(n, 0);
    std::vector<std::pair<int, int>> stack;
    t.preorder.reserve(n);
    t.postorder.reserve(n);
    stack.emplace_back(t.root, t.child_ptr[t.root]);
    seen[t.root] = 1;
    t.preorder.push_back(t.root);
    while (!stack.empty()) {
        auto& top = stack.back();
        const int v = top.first;
        if (top.second == t.child_ptr[v + 1]) {
            t.postorder.push_back(v);
            stack.pop_back();
            continue;
        }
        const int c = t.children[top.second++];
        if (seen[c]) fail("compiled_tree contains a cycle or repeated node.");
        seen[c] = 1;
        t.preorder.push_back(c);
        stack.emplace_back(c, t.child_ptr[c]);
    }
    if (t.preorder.size() != n) fail("compiled_tree is disconnected from its root.");

    t.root_distance.assign(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) {
        const int v = t.preorder[k];
        t.root_distance[v] = t.branch_length_by_node[v] + t.root_distance[t.parent[v]];
        if (!std::isfinite(t.root_distance[v])) fail("compiled_tree root distances are not finite.");
    }
    return t;
}

BatchCache build_batch_cache(const Tree& t) {
    const char* schur = "tree Schur-complement precision is not finite and positive.";
    const std::size_t n = static_cast<std::size_t>(t.n_total);
    BatchCache cache;
    cache.outgoing_precision.assign(n, 0.0);
    cache.interpolation.assign(n, 1.0);
    for (int v : t.postorder) {
        const double b = t.branch_length_by_node[v];
        const double c = subtree_precision(t, cache.outgoing_precision, v);
        if (!positive_finite(c)) fail(schur);
        double w = c;
        if (!t.is_tip(v) && v != t.root) {
            w = 1.0 / (1.0 / c + b);
            if (!positive_finite(w)) fail(schur);
            const double h = w * b;
            if (!std::isfinite(h)) fail("tree state interpolation is not finite.");
            cache.interpolation[v] = std::min(1.0, std::max(0.0, h));
        }
        cache.outgoing_precision[v] = w;
    }

    std::vector<double> g(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) {
        const int v = t.preorder[k];
        const double gp = g[t.parent[v]];
        g[v] = gp + (1.0 - gp) * cache.interpolation[v];
    }
    ext_t sum_inv = 0, trace = 0;
    for (int i = 0; i < t.n_tip; ++i) {
        sum_inv += (1.0 - g[t.parent[i]]) / t.branch_length_by_node[i];
        trace += t.root_distance[i];
    }
    cache.sum_inv = static_cast<double>(sum_inv);
    if (!positive_finite(cache.sum_inv)) fail("1'Q1 is not finite and positive for compiled_tree.");
    cache.normalization =
        (static_cast<double>(trace) - t.n_tip / cache.sum_inv) / static_cast<double>(t.n_tip - 1);
    if (!positive_finite(cache.normalization)) {
        fail("the Brownian-tree K normalization is not finite and positive.");
    }
    return cache;
}

void check_batch_input(const Tree& t, long long n_rows, long long n_traits, int trait_chunk) {
    if (n_rows != t.n_tip) fail("X must have one row per compiled_tree tip (in tip-id order).");
    if (n_traits < 1) fail("X must contain at least one trait column.");
    if (trait_chunk < 1) fail("trait_chunk must be a positive integer.");
}

namespace {

// Up and down passes of one chunk: U (messages) and D (states) are
// node-major, n_total x tn. The tip rows of U hold the shifted values on
// entry; D is filled for internal nodes only (tips are never parents).
void batch_passes(const Tree& t, const BatchCache& cache, int tn, std::vector<double>& U,
                  std::vector<double>& D, std::vector<ext_t>& acc) {
    const std::size_t w = static_cast<std::size_t>(tn);
    for (int v : t.postorder) {
        if (t.is_tip(v)) continue;
        ext_t precision = 0;
        std::fill(acc.begin(), acc.end(), ext_t(0));
        for (int k = t.child_ptr[v]; k < t.child_ptr[v + 1]; ++k) {
            const int ch = t.children[k];
            const ext_t wc = cache.outgoing_precision[ch];
            precision += wc;
            const double* u = &U[ch * w];
            for (std::size_t j = 0; j < w; ++j) acc[j] += wc * u[j];
        }
        const double P = static_cast<double>(precision);
        if (!positive_finite(P)) fail("tree Schur-complement precision is not finite and positive.");
        double* out = &U[v * w];
        for (std::size_t j = 0; j < w; ++j) {
            out[j] = static_cast<double>(acc[j] / P);
            if (!std::isfinite(out[j])) fail("tree Gaussian messages are not finite.");
        }
    }
    std::fill(D.begin() + t.root * w, D.begin() + (t.root + 1) * w, 0.0);
    for (std::size_t k = 1; k < t.preorder.size(); ++k) {
        const int v = t.preorder[k];
        if (t.is_tip(v)) continue;
        const double h = cache.interpolation[v];
        const double* dp = &D[t.parent[v] * w];
        const double* u = &U[v * w];
        double* d = &D[v * w];
        for (std::size_t j = 0; j < w; ++j) {
            d[j] = dp[j] + h * (u[j] - dp[j]);
            if (!std::isfinite(d[j])) fail("tree Gaussian states are not finite.");
        }
    }
}

}  // namespace

BatchResult batch_k(const Tree& t, const BatchCache& cache, const double* X, int p, int trait_chunk) {
    const std::size_t n_tip = static_cast<std::size_t>(t.n_tip);
    const std::size_t n = static_cast<std::size_t>(t.n_total);
    const int chunk = std::min(trait_chunk, p);
    BatchResult r;
    r.K.assign(p, 0.0);
    r.gls_mean.assign(p, 0.0);
    r.numerator.assign(p, 0.0);
    r.denominator.assign(p, 0.0);
    std::vector<double> U(n * chunk), D(n * chunk), shift(chunk), mean(chunk);
    std::vector<ext_t> acc(chunk), num(chunk), den(chunk);

    for (int t0 = 0; t0 < p; t0 += chunk) {
        const int tn = std::min(chunk, p - t0);
        const std::size_t w = static_cast<std::size_t>(tn);
        U.resize(n * w);
        D.resize(n * w);
        acc.resize(w);
        for (std::size_t j = 0; j < w; ++j) {
            const double* y = X + (t0 + j) * n_tip;
            shift[j] = y[0];
            for (std::size_t i = 0; i < n_tip; ++i) {
                if (!std::isfinite(y[i])) fail("X must contain only finite trait values.");
                U[i * w + j] = y[i] - shift[j];
            }
        }
        batch_passes(t, cache, tn, U, D, acc);
        std::fill(acc.begin(), acc.end(), ext_t(0));
        for (std::size_t i = 0; i < n_tip; ++i) {
            const double* dp = &D[t.parent[i] * w];
            const double b = t.branch_length_by_node[i];
            for (std::size_t j = 0; j < w; ++j) acc[j] += (U[i * w + j] - dp[j]) / b;
        }
        for (std::size_t j = 0; j < w; ++j) {
            mean[j] = static_cast<double>(acc[j] / cache.sum_inv);
            r.gls_mean[t0 + j] = mean[j] + shift[j];
            if (!std::isfinite(r.gls_mean[t0 + j])) fail("GLS means are not finite for X.");
        }

        // Second sweep on the residuals about the GLS mean.
        for (std::size_t i = 0; i < n_tip; ++i) {
            for (std::size_t j = 0; j < w; ++j) {
                U[i * w + j] = X[(t0 + j) * n_tip + i] - shift[j] - mean[j];
            }
        }
        batch_passes(t, cache, tn, U, D, acc);
        std::fill(num.begin(), num.end(), ext_t(0));
        std::fill(den.begin(), den.end(), ext_t(0));
        for (std::size_t i = 0; i < n_tip; ++i) {
            for (std::size_t j = 0; j < w; ++j) num[j] += static_cast<ext_t>(U[i * w + j]) * U[i * w + j];
        }
        for (std::size_t k = 1; k < n; ++k) {
            const int v = t.preorder[k];
            const double* z = t.is_tip(v) ? &U[v * w] : &D[v * w];
            const double* dp = &D[t.parent[v] * w];
            const double b = t.branch_length_by_node[v];
            for (std::size_t j = 0; j < w; ++j) {
                const double d = z[j] - dp[j];
                den[j] += d * d / b;
            }
        }
        for (std::size_t j = 0; j < w; ++j) {
            const double numerator = static_cast<double>(num[j]);
            const double denominator = static_cast<double>(den[j]);
            r.numerator[t0 + j] = numerator;
            r.denominator[t0 + j] = denominator;
            r.K[t0 + j] = positive_finite(denominator) && std::isfinite(numerator)
                              ? numerator / denominator / cache.normalization
                              : std::numeric_limits<double>::quiet_NaN();
        }
    }
    return r;
}

}  // namespace kperm
