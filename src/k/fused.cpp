#include "k/fused.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "k/profile.h"

namespace tarnwick::k {

using tarnwick::tree::Tree;
using tarnwick::ext_t;

namespace {

// Adds term(i), i = 0 .. count-1, to four extended-precision partial sums,
// term i to sum i mod 4, in order. The sums stay in registers for the loop:
// an 80-bit store and reload per term costs more than the term.
template <class Term>
void add4(ext_t& a0, ext_t& a1, ext_t& a2, ext_t& a3, std::size_t count, Term term) {
    ext_t s0 = a0, s1 = a1, s2 = a2, s3 = a3;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += term(i);
        s1 += term(i + 1);
        s2 += term(i + 2);
        s3 += term(i + 3);
    }
    if (i < count) s0 += term(i);
    if (i + 1 < count) s1 += term(i + 1);
    if (i + 2 < count) s2 += term(i + 2);
    a0 = s0;
    a1 = s1;
    a2 = s2;
    a3 = s3;
}

// Extended-precision sum of term(i), i = 0 .. n-1, as four interleaved
// partial sums combined as (s0 + s1) + (s2 + s3). The order is fixed whatever
// the block layout, and the four dependency chains run side by side.
template <class Term>
ext_t sum4(std::size_t n, Term term) {
    ext_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    add4(s0, s1, s2, s3, n, term);
    return (s0 + s1) + (s2 + s3);
}

// Rows (or tips) per stretch whose squared terms are added column by column
// into the four partial sums. A multiple of 4, so a stretch starting at a
// multiple of it hands term i to sum i mod 4, as one pass over all rows
// would; small enough that the stretch's rows are still in cache.
constexpr std::size_t kStretch = 64;

// add4 over column col of the four partial-sum rows of `partial` (stride h).
template <class Term>
void add_column(ext_t* partial, std::size_t h, std::size_t col, std::size_t count, Term term) {
    add4(partial[col], partial[h + col], partial[2 * h + col], partial[3 * h + col], count, term);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();


std::size_t block_columns(int tn, int B, int n_total) {
    std::uint64_t h, cells;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(tn), static_cast<std::uint64_t>(B), &h) ||
        __builtin_mul_overflow(h, static_cast<std::uint64_t>(n_total), &cells) ||
        cells > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        fail("Permutation block workspace dimensions overflow.");
    }
    return static_cast<std::size_t>(h);
}

void check_storage(const Tree& t, const tarnwick::k::Cache& c) {
    const std::size_t n = static_cast<std::size_t>(t.n_total);
    const bool complete = t.n_tip >= 1 && t.n_total > t.n_tip && t.root >= 0 && t.root < t.n_total &&
                          t.parent.size() >= n && t.child_ptr.size() >= n + 1 && t.children.size() + 1 >= n &&
                          t.preorder.size() >= n && t.postorder.size() >= n && t.branch_length.size() >= n &&
                          c.outgoing_precision.size() >= n && c.schur_precision.size() >= n;
    if (!complete) fail("Tree, cache, or hybrid-vector storage is incomplete.");
}

// Up pass in reverse preorder (every node after its descendants): U_v =
// (sum_ch w_ch U_ch) / P_v over the H active columns of every internal node;
// the tip rows hold the residuals on entry. The sum stays in an
// extended-precision register, column by column.
void up_pass(std::size_t h, std::size_t H, Workspace& ws) {
    double* U = ws.up.data();
    for (auto r = ws.internal_rows.rbegin(); r != ws.internal_rows.rend(); ++r) {
        const int row = *r;
        const int first = ws.child_ptr[row], n_children = ws.child_ptr[row + 1] - first;
        const int* ch = &ws.child_rows[first];
        const double* w = &ws.child_precision[first];
        const ext_t inv_p = ws.inv_precision[row];
        double* out = U + row * h;
        if (n_children == 2) {
            const ext_t w0 = w[0], w1 = w[1];
            const double* u0 = U + ch[0] * h;
            const double* u1 = U + ch[1] * h;
            for (std::size_t col = 0; col < H; ++col) {
                out[col] = static_cast<double>((w0 * u0[col] + w1 * u1[col]) * inv_p);
            }
            continue;
        }
        for (std::size_t col = 0; col < H; ++col) {
            ext_t sum = 0;
            for (int k = 0; k < n_children; ++k) sum += w[k] * static_cast<ext_t>(U[ch[k] * h + col]);
            out[col] = static_cast<double>(sum * inv_p);
        }
    }
}

// Preorder (row order) from the root held at 0: D_v = D_p + h_v (U_v - D_p)
// at internal nodes. The squared step (z_v - D_p)^2 / b_v of every non-root
// node (z_v the residual at a tip, D_v at an internal node) replaces U_v,
// which no later row reads, and is added, while its stretch of rows is in
// cache, into the column's r'C^-1 r: four interleaved partial sums (row r
// into sum (r - 1) mod 4) combined as (s0 + s1) + (s2 + s3), the order of
// sum4 over the rows.
void down_pass(std::size_t h, std::size_t H, Workspace& ws) {
    double* U = ws.up.data();
    double* D = ws.down.data();
    ext_t* partial = ws.partial.data();
    std::fill(D, D + H, 0.0);
    std::fill(partial, partial + 4 * h, ext_t(0));
    const std::size_t n_rows = static_cast<std::size_t>(ws.n_total);
    for (std::size_t first = 1; first < n_rows; first += kStretch) {
        const std::size_t last = std::min(first + kStretch, n_rows);
        for (std::size_t row = first; row < last; ++row) {
            const std::size_t level = static_cast<std::size_t>(ws.depth[row]);
            const double* __restrict dp = D + (level - 1) * h;
            double* __restrict u = U + row * h;
            const double inv_b = ws.inv_branch[row];
            const double hv = ws.interpolation[row];
            if (ws.tip_row[row]) {
#pragma omp simd
                for (std::size_t col = 0; col < H; ++col) {
                    const double d = u[col] - dp[col];
                    u[col] = d * d * inv_b;
                }
            } else {
                double* __restrict d_v = D + level * h;
#pragma omp simd
                for (std::size_t col = 0; col < H; ++col) {
                    d_v[col] = dp[col] + hv * (u[col] - dp[col]);
                    const double d = d_v[col] - dp[col];
                    u[col] = d * d * inv_b;
                }
            }
        }
        // Row first + i goes to sum i mod 4, that is (row - 1) mod 4.
        const double* stretch = U + first * h;
        for (std::size_t col = 0; col < H; ++col) {
            add_column(partial, h, col, last - first,
                       [&](std::size_t i) { return static_cast<ext_t>(stretch[i * h + col]); });
        }
    }
    for (std::size_t col = 0; col < H; ++col) {
        ws.denominator[col] = (partial[col] + partial[h + col]) + (partial[2 * h + col] + partial[3 * h + col]);
    }
}

}  // namespace

Workspace::Workspace(const Tree& t, const tarnwick::k::Cache& c, int width_, int capacity_)
    : n_total(t.n_total), width(width_), capacity(capacity_) {
    const std::size_t h = block_columns(width_, capacity_, n_total);
    const std::size_t n = static_cast<std::size_t>(n_total);
    up.assign(h * n, 0.0);
    shift.assign(h, 0.0);
    mean.assign(h, 0.0);
    out.assign(h, nan);
    numerator.assign(h, 0);
    denominator.assign(h, 0);
    partial.assign(4 * h, 0);
    check_storage(t, c);
    down.assign(h * depth_levels(t), 0.0);
    // Rows are preorder positions, so both passes stream through the arrays.
    std::vector<int> row_of(n);
    for (std::size_t r = 0; r < n; ++r) row_of[t.preorder[r]] = static_cast<int>(r);
    depth.assign(n, 0);
    tip_row.assign(n, 0);
    inv_branch.assign(n, 0.0);
    interpolation.assign(n, 1.0);
    inv_precision.assign(n, 0);
    child_ptr.assign(n + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
        const int v = t.preorder[r];
        child_ptr[r + 1] = child_ptr[r];
        if (t.is_tip(v)) {
            tip_row[r] = 1;
            tips.emplace_back(static_cast<int>(r), v);
        } else {
            internal_rows.push_back(static_cast<int>(r));
            inv_precision[r] = 1 / static_cast<ext_t>(c.schur_precision[v]);
            for (int k = t.child_ptr[v]; k < t.child_ptr[v + 1]; ++k) {
                child_rows.push_back(row_of[t.children[k]]);
                child_precision.push_back(c.outgoing_precision[t.children[k]]);
                ++child_ptr[r + 1];
            }
        }
        if (r == 0) continue;
        depth[r] = depth[row_of[t.parent[v]]] + 1;
        inv_branch[r] = 1.0 / t.branch_length[v];
        interpolation[r] = tarnwick::k::interpolation(t, c, v);
    }
    // Sized here so that evaluating a block never allocates (workers run it).
    hybrid_by_tip.assign(tips.size(), 0.0);
    values.assign(tips.size() * h, 0.0);
}

std::size_t depth_levels(const Tree& t) {
    // Preorder: a parent's depth is known before its children's.
    std::vector<int> d(static_cast<std::size_t>(t.n_total), 0);
    int deepest = 0;
    for (int r = 1; r < t.n_total; ++r) {
        const int v = t.preorder[r];
        d[v] = d[t.parent[v]] + 1;
        deepest = std::max(deepest, d[v]);
    }
    return static_cast<std::size_t>(deepest) + 1;
}

void generate_block(int* destination, int m, int n_tip, std::int64_t first, bool include_observed,
                    tarnwick::Rng& rng) {
    for (int k = 0; k < m; ++k) {
        int* row = destination + static_cast<std::size_t>(k) * n_tip;
        std::iota(row, row + n_tip, 0);
        if (!(include_observed && first + k == 0)) tarnwick::fisher_yates(row, n_tip, rng);
    }
}

void identity_values(double* row, int n_tip, const double* X, int p) {
    const std::size_t n = static_cast<std::size_t>(n_tip), width = static_cast<std::size_t>(p);
    if (width == 1) {
        std::copy(X, X + n, row);  // one copy rather than a strided loop
        return;
    }
    for (std::size_t j = 0; j < width; ++j) {
        const double* column = X + j * n;
        for (std::size_t i = 0; i < n; ++i) row[i * width + j] = column[i];
    }
}

void generate_value_block(double* destination, int m, int n_tip, const double* X, int p, std::int64_t first,
                          bool include_observed, tarnwick::Rng& rng) {
    const std::size_t cells = static_cast<std::size_t>(n_tip) * static_cast<std::size_t>(p);
    for (int k = 0; k < m; ++k) {
        double* row = destination + static_cast<std::size_t>(k) * cells;
        identity_values(row, n_tip, X, p);
        if (!(include_observed && first + k == 0)) tarnwick::fisher_yates_records(row, p, n_tip, rng);
    }
}

namespace {

// The GLS means, residuals and numerators of m permutations x tn traits, then
// the passes and K into ws.out. value(k, j, i) is the value that permutation
// k gives tip i in trait t0 + j.
template <class Value>
void evaluate_block(const Tree& t, const tarnwick::k::Cache& c, const std::vector<double>& hybrid, int tn, int m, int B,
                    Workspace& ws, Value value) {
    check_storage(t, c);
    if (hybrid.size() < static_cast<std::size_t>(t.n_tip)) fail("Tree, cache, or hybrid-vector storage is incomplete.");
    const std::size_t h = block_columns(tn, B, t.n_total);
    if (ws.n_total != t.n_total || static_cast<std::size_t>(ws.width) * ws.capacity < h) {
        fail("Invalid dimensions or pointers for permutation block evaluation.");
    }
    const std::size_t H = static_cast<std::size_t>(m) * tn;
    double* U = ws.up.data();
    const ext_t sum_inv = c.sum_inv;

    // Tips are visited in row (preorder) order; tip q is node ws.tips[q].
    // The hybrid vector is laid out in that order once per hybrid vector.
    const std::size_t n_tips = ws.tips.size();
    if (ws.hybrid_source != hybrid.data()) {
        for (std::size_t q = 0; q < n_tips; ++q) ws.hybrid_by_tip[q] = hybrid[ws.tips[q].second];
        ws.hybrid_source = hybrid.data();
    }
    {
        KPROFILE_SCOPE(gather);
        // Column col = k * tn + j. The GLS mean is one dot product with the
        // hybrid vector, gathering the column's shifted values in tip-row
        // order (column-major in ws.values).
        double* v = ws.values.data();
        const double* omega = ws.hybrid_by_tip.data();
        for (int k = 0; k < m; ++k) {
            for (int j = 0; j < tn; ++j) {
                const std::size_t col = static_cast<std::size_t>(k) * tn + j;
                const double shift = value(k, j, 0);
                double* vc = v + col * n_tips;
                const ext_t dot = sum4(n_tips, [&](std::size_t q) {
                    vc[q] = value(k, j, ws.tips[q].second) - shift;
                    return vc[q] * static_cast<ext_t>(omega[q]);
                });
                ws.shift[col] = shift;
                ws.mean[col] = static_cast<double>(dot / sum_inv);
            }
        }
        // The residuals go to the tip rows of U, a stretch of tips at a time
        // column by column; their squares go to four interleaved partial
        // sums per column (tip q into sum q mod 4), combined in the order of
        // sum4.
        ext_t* partial = ws.partial.data();
        std::fill(partial, partial + 4 * h, ext_t(0));
        for (std::size_t first = 0; first < n_tips; first += kStretch) {
            const std::size_t count = std::min(kStretch, n_tips - first);
            const std::pair<int, int>* tips = &ws.tips[first];
            for (std::size_t col = 0; col < H; ++col) {
                const double* vc = v + col * n_tips + first;
                const double mean = ws.mean[col];
                add_column(partial, h, col, count, [&](std::size_t i) {
                    const double r = vc[i] - mean;
                    U[tips[i].first * h + col] = r;
                    return static_cast<ext_t>(r) * r;
                });
            }
        }
        for (std::size_t col = 0; col < H; ++col) {
            ws.numerator[col] = (partial[col] + partial[h + col]) + (partial[2 * h + col] + partial[3 * h + col]);
        }
    }
    {
        KPROFILE_SCOPE(passes);
        up_pass(h, H, ws);
        down_pass(h, H, ws);
    }

    std::fill(ws.out.begin(), ws.out.begin() + H, nan);
    for (std::size_t col = 0; col < H; ++col) {
        const double numerator = static_cast<double>(ws.numerator[col]);
        const double denominator = static_cast<double>(ws.denominator[col]);
        if (std::isfinite(denominator) && denominator > 0 && std::isfinite(numerator)) {
            ws.out[col] = numerator / denominator / c.normalization;
        }
    }
}

// All p traits of one arrangement, `trait_chunk` traits per sweep, into out.
template <class Block>
void evaluate_traits(int p, int trait_chunk, double* out, Workspace& ws, Block block) {
    std::fill(out, out + p, nan);
    const int width = std::max(1, std::min(trait_chunk, p));
    for (int t0 = 0; t0 < p; t0 += width) {
        const int tn = std::min(width, p - t0);
        block(t0, tn);
        std::copy(ws.out.begin(), ws.out.begin() + tn, out + t0);
    }
}

}  // namespace

void compute_block(const Tree& t, const tarnwick::k::Cache& c, const std::vector<double>& hybrid, const double* X,
                   int p, int t0, int tn, const int* perms, int m, int B, Workspace& ws) {
    if (p <= 0 || tn <= 0 || m <= 0 || B <= 0 || t0 < 0 || t0 > p - tn || m > B || !X || !perms) {
        fail("Invalid dimensions or pointers for permutation block evaluation.");
    }
    const std::size_t n = static_cast<std::size_t>(t.n_tip);
    evaluate_block(t, c, hybrid, tn, m, B, ws, [&](int k, int j, int i) {
        return X[static_cast<std::size_t>(t0 + j) * n + perms[static_cast<std::size_t>(k) * n + i]];
    });
}

void compute_block_values(const Tree& t, const tarnwick::k::Cache& c, const std::vector<double>& hybrid,
                          const double* values, int p, int t0, int tn, int m, int B, Workspace& ws) {
    if (p <= 0 || tn <= 0 || m <= 0 || B <= 0 || t0 < 0 || t0 > p - tn || m > B || !values) {
        fail("Invalid dimensions or pointers for permutation block evaluation.");
    }
    const std::size_t n = static_cast<std::size_t>(t.n_tip), width = static_cast<std::size_t>(p);
    evaluate_block(t, c, hybrid, tn, m, B, ws, [&](int k, int j, int i) {
        return values[(static_cast<std::size_t>(k) * n + i) * width + t0 + j];
    });
}

void compute_one_hybrid(const Tree& t, const tarnwick::k::Cache& c, const std::vector<double>& hybrid, const double* X,
                        int p, const int* permutation, int trait_chunk, double* out, Workspace& ws) {
    evaluate_traits(p, trait_chunk, out, ws, [&](int t0, int tn) {
        compute_block(t, c, hybrid, X, p, t0, tn, permutation, 1, 1, ws);
    });
}

void compute_one_hybrid_values(const Tree& t, const tarnwick::k::Cache& c, const std::vector<double>& hybrid,
                               const double* values, int p, int trait_chunk, double* out, Workspace& ws) {
    evaluate_traits(p, trait_chunk, out, ws, [&](int t0, int tn) {
        compute_block_values(t, c, hybrid, values, p, t0, tn, 1, 1, ws);
    });
}

}  // namespace tarnwick::k
