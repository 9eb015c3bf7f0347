/*
 * Runs the permutation test of multivariate K: run checks the inputs, builds the cache, the
 * pruning program and a Plan, then evaluates the identity arrangement and each batch of shuffled
 * rows. Evaluator walks the columns in blocks of plan width, loading each into a centred row-major
 * Block, prunes every arrangement over that block and adds its per-column sums into Totals in
 * extended precision. Rows go through order_rows before each evaluate call. Once all blocks are
 * summed, each arrangement's K_mult is residual / quadratic / normalization.
 */
#include "kmult/test.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/threads.h"
#include "k/exceedance.h"
#include "k/fused.h"

namespace tarnwick::kmult {

using tarnwick::ext_t;

namespace {


// Columns first .. first + width - 1 of X, centred on their means and laid
// out one record per row, with the plain sums of the stored values.
struct Block {
    int first = 0, width = 0;
    std::vector<double> values;
    std::vector<ext_t> sum, sum_sq;

    // Each column's mean is taken in ext_t and subtracted; the sums of the centred values are kept
    // rather than assumed zero, since rounding leaves them slightly off. Example: column 1, 2, 3
    // has mean 2, values -1, 0, 1, sum 0 and sum_sq 2.
    void fill(const double* X, int n, int first_column, int w) {
        first = first_column;
        width = w;
        values.resize(static_cast<std::size_t>(n) * w);
        sum.assign(static_cast<std::size_t>(w), 0);
        sum_sq.assign(static_cast<std::size_t>(w), 0);
        for (int j = 0; j < w; ++j) {
            // X is column-major, so column first_column + j starts n values in per column, while
            // the copy below is row-major: value (i, j) sits at i * w + j.
            const double* x = X + static_cast<std::size_t>(first_column + j) * n;
            ext_t total = 0;
            for (int i = 0; i < n; ++i) total += x[i];
            const double mean = static_cast<double>(total / n);
            for (int i = 0; i < n; ++i) {
                const double v = x[i] - mean;
                values[static_cast<std::size_t>(i) * w + j] = v;
                sum[j] += v;
                sum_sq[j] += static_cast<ext_t>(v) * v;
            }
        }
    }
};

// Per-arrangement sums over the columns seen so far.
struct Totals {
    std::vector<ext_t> residual, quadratic;  // sum_j e_j'e_j, sum_j e_j'C^-1 e_j

    void reset(int m) {
        residual.assign(static_cast<std::size_t>(m), 0);
        quadratic.assign(static_cast<std::size_t>(m), 0);
    }
};

class Evaluator {
public:
    Evaluator(const Program& program, double normalization, const double* X, int p, const Plan& plan, int threads)
        : n_(program.n_tip), p_(p), X_(X), plan_(plan), threads_(threads), normalization_(normalization),
          program_(program) {
        // Everything a worker touches exists before a region opens.
        for (int t = 0; t < threads_; ++t) {
            scratch_.emplace_back(program_, plan_.width);
            roots_.emplace_back(static_cast<std::size_t>(plan_.width));
        }
        // When one block covers all p columns it is filled here, and the check in evaluate then
        // never refills it; with several blocks, each evaluate call refills from the first block.
        if (plan_.width == p_) block_.fill(X_, n_, 0, p_);
    }

    // K_mult of m arrangements (rows of n tip indices) into out.
    void evaluate(const int* rows, int m, double* out, tarnwick::Interrupt& interrupt) {
        // Totals are per arrangement and start at zero on every call, so a call's m arrangements
        // share nothing with the previous call's.
        totals_.reset(m);
        for (int first = 0; first < p_; first += plan_.width) {
            const int w = std::min(plan_.width, p_ - first);
            if (block_.first != first || block_.width != w || block_.values.empty()) block_.fill(X_, n_, first, w);
            // The interrupt is polled once per block, on the calling thread, outside any parallel
            // region.
            interrupt.check();
            // Each arrangement k is handled by one thread only, so totals_ entry k has a single
            // writer, and blocks run in column order, so its sum order does not depend on the
            // thread count.
            over_rows(m, [&](int tid, int k) { add_block(rows + static_cast<std::size_t>(k) * n_, k, tid); });
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < m; ++k) {
            const double residual = static_cast<double>(totals_.residual[k]);
            const double quadratic = static_cast<double>(totals_.quadratic[k]);
            // NaN when the quadratic sum is zero, negative or not finite, or the residual sum is
            // not finite.
            out[k] = std::isfinite(quadratic) && quadratic > 0 && std::isfinite(residual)
                         ? residual / quadratic / normalization_
                         : nan;
        }
    }

private:
    // e_j'e_j = sum (x_i - g)^2 with g the GLS mean, from the stored sums.
    void add_block(const int* perm, int k, int tid) {
        Scratch& s = scratch_[tid];
        double* root = roots_[tid].data();
        prune(program_, block_.values.data(), block_.width, perm, s, root);
        // The running totals of earlier blocks are read, extended and written back for this
        // arrangement only.
        ext_t residual = totals_.residual[k], quadratic = totals_.quadratic[k];
        for (int j = 0; j < block_.width; ++j) {
            const ext_t g = root[j];
            // Expands sum_i (v_i - g)^2 as sum_sq - 2 g sum + n g^2. Example: values -1, 0, 1 with
            // g = 0.5 give 2 - 0 + 3 * 0.25 = 2.75, equal to 2.25 + 0.25 + 0.25.
            residual += block_.sum_sq[j] - 2 * g * block_.sum[j] + n_ * g * g;
            quadratic += s.quadratic[j];
        }
        totals_.residual[k] = residual;
        totals_.quadratic[k] = quadratic;
    }

    // body(tid, k) for k in [0, m), contiguous shares over the threads.
    template <class Body>
    void over_rows(int m, Body body) {
        // With a team of one the body runs inline as thread 0, with no parallel region.
        const int T = tarnwick::team_size(threads_, m);
        if (T == 1) {
            for (int k = 0; k < m; ++k) body(0, k);
            return;
        }
#pragma omp parallel num_threads(T)
        {
            const int tid = tarnwick::thread_id();
            // The share is computed from the team's actual size, so each k in [0, m) is visited
            // once.
            const auto share = tarnwick::row_share(m, tarnwick::team_threads(), tid);
            for (std::int64_t k = share.first; k < share.second; ++k) body(tid, static_cast<int>(k));
        }
    }

    int n_, p_;
    const double* X_;
    Plan plan_;
    int threads_;
    double normalization_;
    const Program& program_;
    std::vector<Scratch> scratch_;
    std::vector<std::vector<double>> roots_;
    Block block_;
    Totals totals_;
};

}  // namespace

// Example: n = 1000, 4 threads, 10 slots and a 536870912-byte budget give per_column = 8000 + 4 *
// 120 = 8480 and width min(p, 31655); rows = max(4, 262) = 262, and the budget term
// floor(134217728 / 4024) = 33354, so batch = min(nsim, 262).
Plan plan(const Program& program, int n_tip, int p, int nsim, int threads, double budget) {
    Plan out;
    const double n = n_tip;
    // Per column: the row-major copy, and per thread a stack column and
    // three sums.
    const double per_column = 8.0 * n + threads * (8.0 * program.slots + 40.0);
    out.width = static_cast<int>(std::max(1.0, std::min<double>(p, std::floor(budget / 2 / per_column))));
    // A shuffle is pruned soon after it is drawn, while its row is still in
    // cache: a batch holds about 1 MiB of rows, and at least one per thread.
    const double rows = std::max<double>(threads, std::floor(1048576.0 / (4.0 * n)));
    const double batch = std::min({static_cast<double>(nsim), 1024.0, rows, std::floor(budget / 4 / (4.0 * n + 24.0))});
    out.batch = static_cast<int>(std::max(1.0, batch));
    return out;
}

Result run(const tarnwick::tree::Tree& tree, const double* X, long long n_rows, long long p, const Options& o,
           tarnwick::Rng& rng, tarnwick::Interrupt& interrupt) {
    if (o.nsim < 1) fail("nsim must be a positive integer.");
    // p is limited to int because the width, column offsets and Plan use int.
    if (n_rows != tree.n_tip || p < 1 || p > std::numeric_limits<int>::max()) {
        fail("X must have one row per compiled tree tip and at least one column.");
    }
    const std::size_t cells = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(p);
    for (std::size_t k = 0; k < cells; ++k) {
        if (!std::isfinite(X[k])) fail("X must contain only finite values.");
    }
    // Written negated so that a NaN budget also fails.
    if (!(std::isfinite(o.budget_bytes) && o.budget_bytes > 0)) fail("budget_mb must be one positive number.");
    const int threads = tarnwick::k::effective_threads(o.threads);
    const int n = tree.n_tip;

    const tarnwick::k::Cache cache = tarnwick::k::build_cache(tree);
    const Program program = compile_program(tree, cache);
    const Plan pl = plan(program, n, static_cast<int>(p), o.nsim, threads, o.budget_bytes);
    Evaluator eval(program, cache.normalization, X, static_cast<int>(p), pl, threads);
    Result r;
    r.normalization = cache.normalization;
    r.width = pl.width;
    r.batch = pl.batch;

    // batch is at least 1, so the buffer holds the identity row used for the observed value.
    std::vector<int> rows(static_cast<std::size_t>(pl.batch) * n);
    std::vector<int> reorder;
    // The observed arrangement is the identity row, reordered like the shuffles so evaluate reads
    // it the same way.
    std::iota(rows.begin(), rows.begin() + n, 0);
    order_rows(program, rows.data(), 1, reorder);
    eval.evaluate(rows.data(), 1, &r.observed, interrupt);

    r.simulated.assign(static_cast<std::size_t>(o.nsim), 0.0);
    for (int start = 0; start < o.nsim; start += pl.batch) {
        interrupt.check();
        // The last batch may be partial.
        const int m = std::min(pl.batch, o.nsim - start);
        tarnwick::k::generate_block(rows.data(), m, n, start, o.include_observed, rng);
        order_rows(program, rows.data(), m, reorder);
        // Each batch's values land at offset start, so simulated keeps draw order.
        eval.evaluate(rows.data(), m, r.simulated.data() + start, interrupt);
    }
    // When the observed K_mult is NaN, exceedance_count stays 0.
    if (std::isfinite(r.observed)) {
        for (double k : r.simulated) r.exceedance_count += tarnwick::k::exceeds(r.observed, k) ? 1 : 0;
    }
    return r;
}

}  // namespace tarnwick::kmult
