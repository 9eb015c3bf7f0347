#include "k/permutation.h"
#include "core/fail.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/threads.h"
#include "k/exceedance.h"
#include "k/fused.h"
#include "k/profile.h"
#include "k/strategy.h"

namespace tarnwick::k {

namespace {


// Per-trait exceedance counting against the observed K.
struct Tally {
    const std::vector<double>& observed;
    const std::vector<char>& counted;  // observed K finite
    double* sim_K;
    std::int64_t nsim;

    void record(std::int64_t s, int trait, double k, double* counts) const {
        if (sim_K) sim_K[s + trait * nsim] = k;
        if (counted[trait] && exceeds(observed[trait], k)) counts[trait] += 1;
    }
};

// Shuffles drawn per batch of the one-at-a-time evaluation: the caller's
// simulation chunk, but no more rows than the block memory budget holds (at
// least one per thread), so memory stays bounded whatever chunk is passed.
// The draws and their order do not depend on the batch size.
int shuffle_batch(const PermutationOptions& o, std::size_t bytes_per_row, int threads) {
    const double fit = std::floor(o.budget_bytes / static_cast<double>(bytes_per_row));
    const int rows = fit >= o.nsim ? o.nsim : std::max(threads, static_cast<int>(fit));
    return std::max(1, std::min({o.simulation_chunk, o.nsim, rows}));
}

// The shuffles of one batch of internal permutations. With few traits they
// are drawn as permuted values, so evaluating a row reads it in order
// instead of X at random; otherwise as indices. With several threads the
// calling thread only draws the swap positions, and each worker builds its
// own rows from them (`build`) before evaluating them. The draws and the
// permutations are the same in every case.
class Batch {
public:
    Batch(const PreparedTest& test, int threads)
        : test_(test), n_(test.tree.n_tip), by_value_(test.p <= tarnwick::k::kMaxValueRecord), split_(threads > 1) {
        std::size_t per_tip = by_value_ ? sizeof(double) * test.p : sizeof(int);
        if (split_) per_tip += sizeof(int);
        capacity_ = shuffle_batch(test.options, per_tip * n_, threads);
        // Equal shares for the workers.
        if (split_ && capacity_ > threads) capacity_ -= capacity_ % threads;
        const std::size_t cells = static_cast<std::size_t>(capacity_) * n_;
        if (by_value_) {
            values_.resize(cells * test.p);
        } else {
            indices_.resize(cells);
        }
        if (split_) positions_.resize(static_cast<std::size_t>(capacity_) * steps());
    }

    int capacity() const { return capacity_; }

    // Rows of permutations start .. start + m - 1 (calling thread): made
    // whole, or with several threads only their swap positions.
    void draw(int m, std::int64_t start, tarnwick::Rng& rng) {
        const bool observed = test_.options.include_observed;
        if (split_) {
            identity_row_ = observed && start == 0 ? 0 : -1;
            for (int k = 0; k < m; ++k) {
                if (k != identity_row_) tarnwick::draw_swaps(positions_.data() + k * steps(), n_, rng);
            }
        } else if (by_value_) {
            tarnwick::k::generate_value_block(values_.data(), m, n_, test_.X, test_.p, start, observed, rng);
        } else {
            tarnwick::k::generate_block(indices_.data(), m, n_, start, observed, rng);
        }
    }

    // Row k from its drawn positions (several threads; any thread).
    void build(int k) {
        const int* positions = positions_.data() + k * steps();
        if (by_value_) {
            double* row = &values_[static_cast<std::size_t>(k) * n_ * test_.p];
            tarnwick::k::identity_values(row, n_, test_.X, test_.p);
            if (k != identity_row_) tarnwick::replay_swaps_records(row, test_.p, n_, positions);
        } else {
            int* row = &indices_[static_cast<std::size_t>(k) * n_];
            std::iota(row, row + n_, 0);
            if (k != identity_row_) tarnwick::replay_swaps(row, n_, positions);
        }
    }

    // Rows first .. first + g - 1, traits t0 .. t0 + tn - 1, into ws.out.
    void evaluate(int first, int g, int G, int t0, int tn, tarnwick::k::Workspace& ws) const {
        const PreparedTest& t = test_;
        if (by_value_) {
            tarnwick::k::compute_block_values(t.tree, t.cache, t.hybrid, row_values(first), t.p, t0, tn, g, G, ws);
        } else {
            tarnwick::k::compute_block(t.tree, t.cache, t.hybrid, t.X, t.p, t0, tn, row_indices(first), g, G, ws);
        }
    }

    // Every trait of row k into out.
    void evaluate_one(int k, tarnwick::k::Workspace& ws, double* out) const {
        const PreparedTest& t = test_;
        const int chunk = t.options.trait_chunk;
        if (by_value_) {
            tarnwick::k::compute_one_hybrid_values(t.tree, t.cache, t.hybrid, row_values(k), t.p, chunk, out, ws);
        } else {
            tarnwick::k::compute_one_hybrid(t.tree, t.cache, t.hybrid, t.X, t.p, row_indices(k), chunk, out, ws);
        }
    }

private:
    std::size_t steps() const { return static_cast<std::size_t>(std::max(n_ - 1, 0)); }
    const double* row_values(int k) const { return &values_[static_cast<std::size_t>(k) * n_ * test_.p]; }
    const int* row_indices(int k) const { return &indices_[static_cast<std::size_t>(k) * n_]; }

    const PreparedTest& test_;
    int n_;
    bool by_value_, split_;
    int capacity_ = 1;
    int identity_row_ = -1;
    std::vector<double> values_;
    std::vector<int> indices_, positions_;
};

// Evaluates permutations s0 .. s0 + m - 1 in one sweep over the tree per
// trait chunk (`block(t0, tn)` fills ws.out) and tallies them.
template <class Block>
void sweep(const PreparedTest& test, std::int64_t s0, int m, const Tally& tally, double* counts,
           const tarnwick::k::Workspace& ws, Block block) {
    for (int t0 = 0; t0 < test.p; t0 += ws.width) {
        const int tn = std::min(ws.width, test.p - t0);
        block(t0, tn);
        for (int k = 0; k < m; ++k) {
            for (int j = 0; j < tn; ++j) tally.record(s0 + k, t0 + j, ws.out[k * tn + j], counts);
        }
    }
}

// Working set a sweep of several permutations aims to stay within: half of
// a 32 MiB last-level cache. A sweep whose arrays spill far beyond it runs
// slower than a narrower one that stays inside; where the arrays of a few
// permutations alone exceed it, the passes stream from memory anyway and
// wider sweeps only share more of each row's work.
constexpr double kSweepCacheBytes = 16.0 * 1048576;

// Permutations per sweep when a thread evaluates a batch of shuffles: the
// most whose up messages, down states (and shift, mean, output) fit the
// budget, and the cache where at least two fit there; at most 64.
int sweep_width(const tarnwick::tree::Tree& tree, int width, double budget) {
    const double rows = static_cast<double>(tree.n_total) + static_cast<double>(tarnwick::k::depth_levels(tree));
    const double per_permutation = 8.0 * width * (rows + 3);
    double fit = std::floor(budget / per_permutation);
    const double in_cache = std::floor(kSweepCacheBytes / per_permutation);
    if (in_cache >= 2) fit = std::min(fit, in_cache);
    return static_cast<int>(std::max(1.0, std::min(64.0, fit)));
}

void fused(const PreparedTest& test, const tarnwick::k::Strategy& strategy, const int* supplied, const Tally& tally,
           std::vector<double>& counts, tarnwick::Rng& rng, tarnwick::Interrupt& interrupt) {
    const int n = test.tree.n_tip, p = test.p, nsim = test.options.nsim;
    const int B = strategy.block;
    const int width = std::max(1, std::min(p, test.options.trait_chunk));
    tarnwick::k::Workspace ws(test.tree, test.cache, width, B);
    std::vector<int> rows(static_cast<std::size_t>(B) * n);
    for (int s0 = 0; s0 < nsim; s0 += B) {
        interrupt.check();
        const int m = std::min(B, nsim - s0);
        if (supplied) {
            for (int i = 0; i < n; ++i) {
                const int* column = supplied + s0 + static_cast<std::int64_t>(i) * nsim;
                for (int k = 0; k < m; ++k) rows[k * n + i] = column[k] - 1;
            }
        } else {
            KPROFILE_SCOPE(draw);
            tarnwick::k::generate_block(rows.data(), m, n, s0, test.options.include_observed, rng);
        }
        sweep(test, s0, m, tally, counts.data(), ws, [&](int t0, int tn) {
            tarnwick::k::compute_block(test.tree, test.cache, test.hybrid, test.X, p, t0, tn, rows.data(), m, B, ws);
        });
    }
}

// body(tid, first, last) on T contiguous, equal shares of `count` rows in
// one parallel region (the first count mod T threads take one row more); the
// first failure is rethrown after the region.
template <class Body>
void in_shares(int T, std::int64_t count, Body body) {
    std::exception_ptr failure;
#pragma omp parallel num_threads(T)
    {
        const int tid = tarnwick::thread_id();
        const auto share = tarnwick::row_share(count, tarnwick::team_threads(), tid);
        try {
            body(tid, share.first, share.second);
        } catch (...) {
#pragma omp critical(kperm_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// One permutation at a time over rows [first, first + count):
// `evaluate(s, buffer, ws, k_values)` writes the K of every trait under
// permutation s into k_values, with the thread's own buffer and workspace.
// T > 1 splits the rows into contiguous shares; counts are per thread.
template <class Evaluate>
void one_at_a_time(const PreparedTest& test, std::int64_t first, std::int64_t count, Evaluate evaluate_row,
                   const Tally& tally, std::vector<tarnwick::k::Workspace>& ws, std::vector<std::vector<int>>& buffers,
                   std::vector<std::vector<double>>& k_values, std::vector<std::vector<double>>& counts,
                   tarnwick::Interrupt& interrupt) {
    const int T = tarnwick::team_size(test.threads, count), p = test.p;
    const auto evaluate = [&](int tid, std::int64_t s) {
        evaluate_row(s, buffers[tid].data(), ws[tid], k_values[tid].data());
        for (int j = 0; j < p; ++j) tally.record(s, j, k_values[tid][j], counts[tid].data());
    };
    if (T == 1) {
        for (std::int64_t s = 0; s < count; ++s) {
            if (s > 0) interrupt.every(static_cast<std::uint64_t>(s), 63);
            evaluate(0, first + s);
        }
        return;
    }
    in_shares(T, count, [&](int tid, std::int64_t a, std::int64_t b) {
        for (std::int64_t s = a; s < b; ++s) evaluate(tid, first + s);
    });
}

// Several threads on a drawn batch of m internal permutations (numbers
// start ..): each worker builds its share of the rows from the drawn
// positions and evaluates them G at a time in its own workspace.
void build_and_sweep(const PreparedTest& test, std::int64_t start, int m, int G, Batch& batch, const Tally& tally,
                     std::vector<tarnwick::k::Workspace>& ws, std::vector<std::vector<double>>& counts) {
    in_shares(tarnwick::team_size(test.threads, m), m, [&](int tid, std::int64_t a, std::int64_t b) {
        for (std::int64_t k = a; k < b; ++k) batch.build(static_cast<int>(k));
        for (std::int64_t g0 = a; g0 < b; g0 += G) {
            const int first = static_cast<int>(g0), g = static_cast<int>(std::min<std::int64_t>(G, b - g0));
            sweep(test, start + first, g, tally, counts[tid].data(), ws[tid],
                  [&](int t0, int tn) { batch.evaluate(first, g, G, t0, tn, ws[tid]); });
        }
    });
}

}  // namespace

PreparedTest prepare_permutation_test(const Record& compiled_tree, const double* X, long long n_rows,
                                      long long n_traits, const PermutationOptions& options) {
    if (options.nsim < 1) fail("nsim must be a positive integer.");
    if (options.trait_chunk < 1) fail("trait_chunk must be positive.");
    if (options.simulation_chunk < 1) fail("simulation_chunk must be a positive integer.");
    PreparedTest test;
    test.tree = parse_tree(compiled_tree);
    if (n_rows != test.tree.n_tip || n_traits < 1) {
        fail("X must have one row per compiled tree tip and at least one trait.");
    }
    const std::size_t cells = static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(n_traits);
    for (std::size_t k = 0; k < cells; ++k) {
        if (!std::isfinite(X[k])) fail("X must contain only finite values.");
    }
    test.cache = build_cache(test.tree);
    test.threads = effective_threads(options.n_threads);
    test.hybrid = hybrid_vector(test.tree, test.cache);
    test.X = X;
    test.p = static_cast<int>(n_traits);
    test.options = options;
    return test;
}

void check_permutations(const PreparedTest& test, const int* perms, long long n_rows, long long n_cols) {
    const int n = test.tree.n_tip;
    if (n_rows != test.options.nsim || n_cols != n) fail("permutations must have nsim rows and one column per tip.");
    // Rows are gathered 64 at a time, so the column-major matrix is read in
    // contiguous runs.
    constexpr std::int64_t block = 64;
    std::vector<int> rows(static_cast<std::size_t>(block) * n);
    std::vector<std::int64_t> seen(static_cast<std::size_t>(n), -1);
    for (std::int64_t s0 = 0; s0 < n_rows; s0 += block) {
        const std::int64_t m = std::min<std::int64_t>(block, n_rows - s0);
        for (int i = 0; i < n; ++i) {
            const int* column = perms + s0 + i * n_rows;
            for (std::int64_t k = 0; k < m; ++k) rows[k * n + i] = column[k];
        }
        for (std::int64_t k = 0; k < m; ++k) {
            for (int i = 0; i < n; ++i) {
                const int v = rows[k * n + i];
                if (v < 1 || v > n || seen[v - 1] == s0 + k) fail("each permutation row must contain 1:n exactly once.");
                seen[v - 1] = s0 + k;
            }
        }
    }
}

PermutationResult run_permutation_test(const PreparedTest& test, const int* supplied, double* sim_K,
                                       tarnwick::Rng& rng, tarnwick::Interrupt& interrupt) {
    const PermutationOptions& o = test.options;
    const int n = test.tree.n_tip, p = test.p, T = test.threads;
    const bool internal = supplied == nullptr;
    const bool with_observed = internal && o.include_observed;

    tarnwick::k::Strategy strategy =
        tarnwick::k::select(n, p, o.nsim, o.budget_bytes, test.tree.n_total, o.trait_chunk);
    if (T != 1) tarnwick::k::unfuse(strategy);

    PermutationResult r;
    r.K.assign(p, 0.0);
    const int width = std::max(1, std::min(p, o.trait_chunk));
    // Internal shuffles one at a time: batches of drawn shuffles, and
    // permutations per sweep as many as the budget holds, with several
    // threads as many as a thread's share of the budget and of a batch
    // holds. The observed K takes the first thread's workspace, built at
    // that width once, since at large n building one costs as much as a few
    // permutations.
    std::optional<Batch> batch;
    int G = 1;
    if (internal && !strategy.fuse) {
        batch.emplace(test, T);
        G = std::min((batch->capacity() + T - 1) / T, sweep_width(test.tree, width, o.budget_bytes / T));
    }
    std::vector<tarnwick::k::Workspace> ws;
    ws.emplace_back(test.tree, test.cache, width, G);
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    tarnwick::k::compute_one_hybrid(test.tree, test.cache, test.hybrid, test.X, p, identity.data(), o.trait_chunk,
                               r.K.data(), ws[0]);
    std::vector<char> counted(p);
    for (int j = 0; j < p; ++j) counted[j] = std::isfinite(r.K[j]);
    const Tally tally{r.K, counted, sim_K, o.nsim};

    std::vector<std::vector<double>> counts(T, std::vector<double>(p, 0.0));
    if (strategy.fuse) {
        fused(test, strategy, supplied, tally, counts[0], rng, interrupt);
    } else {
        // Everything a worker touches exists before the loop.
        while (static_cast<int>(ws.size()) < T) ws.emplace_back(test.tree, test.cache, width, G);
        std::vector<std::vector<int>> buffers(T, std::vector<int>(n));
        std::vector<std::vector<double>> k_values(T, std::vector<double>(p));
        const auto by_row = [&](const int* row, tarnwick::k::Workspace& w, double* out) {
            tarnwick::k::compute_one_hybrid(test.tree, test.cache, test.hybrid, test.X, p, row, o.trait_chunk, out, w);
        };
        if (internal) {
            const int C = batch->capacity();
            for (std::int64_t start = 0; start < o.nsim; start += C) {
                interrupt.check();
                const int m = static_cast<int>(std::min<std::int64_t>(C, o.nsim - start));
                {
                    KPROFILE_SCOPE(draw);
                    batch->draw(m, start, rng);
                }
                if (T > 1) {
                    build_and_sweep(test, start, m, G, *batch, tally, ws, counts);
                } else if (G > 1) {
                    for (int g0 = 0; g0 < m; g0 += G) {
                        const int g = std::min(G, m - g0);
                        sweep(test, start + g0, g, tally, counts[0].data(), ws[0],
                              [&](int t0, int tn) { batch->evaluate(g0, g, G, t0, tn, ws[0]); });
                    }
                } else {
                    const auto evaluate = [&](std::int64_t s, int*, tarnwick::k::Workspace& w, double* out) {
                        batch->evaluate_one(static_cast<int>(s - start), w, out);
                    };
                    one_at_a_time(test, start, m, evaluate, tally, ws, buffers, k_values, counts, interrupt);
                }
            }
        } else {
            const std::int64_t nsim = o.nsim;
            const auto evaluate = [&](std::int64_t s, int* buffer, tarnwick::k::Workspace& w, double* out) {
                for (int i = 0; i < n; ++i) buffer[i] = supplied[s + i * nsim] - 1;
                by_row(buffer, w, out);
            };
            one_at_a_time(test, 0, nsim, evaluate, tally, ws, buffers, k_values, counts, interrupt);
        }
    }

    KPROFILE_REPORT();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.include_observed = with_observed;
    r.n_randomizations = with_observed ? std::max(o.nsim - 1, 0) : o.nsim;
    const double n_rand = r.n_randomizations;
    r.P.assign(p, nan);
    r.MCSE_P.assign(p, nan);
    r.exceedance_count.assign(p, 0.0);
    r.nsim_successful.assign(p, 0);
    for (int j = 0; j < p; ++j) {
        if (!counted[j]) continue;
        double c = 0;
        for (int t = 0; t < T; ++t) c += counts[t][j];
        r.exceedance_count[j] = c;
        r.nsim_successful[j] = o.nsim;
        const double P = c / o.nsim;
        r.P[j] = P;
        if (n_rand < 1) continue;
        if (!with_observed) {
            r.MCSE_P[j] = std::sqrt(P * (1 - P) / n_rand);
        } else {
            const double q = (c - 1) / n_rand;
            r.MCSE_P[j] = (q <= 0 || q >= 1) ? 0.0 : std::sqrt(n_rand * q * (1 - q)) / o.nsim;
        }
    }
    return r;
}

}  // namespace tarnwick::k
