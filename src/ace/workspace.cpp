// Preparation, factor tables, tip-state replacement and memory estimate of
// the ACE fit workspace. Edges and table positions are 0-based; tip states
// are R's 1-based states (NA unknown).
#include "ace/workspace.h"

#include "core/threads.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tarnwick::ace {

namespace {

// 64 MiB of shared factor columns, blocks of at most 2 MiB, and blocks only
// when one holds at least 8192 factors.
constexpr std::size_t kSharedBytes = 67108864;
// 16 bytes per complex factor, so a block spans kBlockBytes / (16 k) edges: at k = 4 that is 32768
// edges.
constexpr std::size_t kBlockBytes = 2097152;
// Compared against k * N, the factor count of one block: at k = 2 with 3000 unique edges, N = 3000
// gives 6000 factors and no blocks are built.
constexpr std::size_t kMinBlockFactors = 8192;

// Shared columns for lengths that occur more than once (0.0 and -0.0 are one
// length), numbered in the order of their first edge until the cap; returns
// the number of ids made. Found by sorting (length, edge) pairs: a hash
// table of a million distinct lengths cost seconds.
std::int32_t assign_length_ids(AceFitWorkspace& ws) {
    const std::size_t E = ws.edge_length.size();
    std::vector<std::pair<double, std::uint32_t>> sorted;
    sorted.reserve(E);
    for (std::size_t e = 0; e < E; ++e) {
        const double t = ws.edge_length[e];
        // Non-finite lengths never get an id. The test t == 0.0 is also true for -0.0, so both
        // zeros share the key +0.0.
        if (std::isfinite(t)) sorted.emplace_back(t == 0.0 ? 0.0 : t, static_cast<std::uint32_t>(e));
    }
    // Pairs sort by length, then by edge index, so within a run of equal lengths the first pair
    // holds the smallest edge.
    std::sort(sorted.begin(), sorted.end());
    // Runs of one length with two or more edges, by their first edge.
    std::vector<std::pair<std::uint32_t, std::size_t>> runs;  // first edge, start in `sorted`
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j].first == sorted[i].first) ++j;
        // Only lengths that occur at least twice make a run; single lengths keep -1.
        if (j - i >= 2) runs.emplace_back(sorted[i].second, i);
        i = j;
    }
    // Sorting runs by their first edge numbers the ids in the order the lengths first appear along
    // the edges.
    std::sort(runs.begin(), runs.end());
    // Each id owns one column of k complex factors: at k = 4, 67108864 / 64 gives 1048576 ids at
    // most. Lengths past the cap stay at -1 and are handled as unique.
    const std::size_t cap = ws.k <= 0 ? 0 : kSharedBytes / (16 * static_cast<std::size_t>(ws.k));
    ws.length_id.assign(E, -1);
    std::int32_t ids = 0;
    for (const auto& run : runs) {
        if (static_cast<std::size_t>(ids) >= cap) break;
        const double key = sorted[run.second].first;
        for (std::size_t i = run.second; i < sorted.size() && sorted[i].first == key; ++i)
            ws.length_id[sorted[i].second] = ids;
        ++ids;
    }
    // shared_done tracks which columns hold this run's factors; begin_run clears it.
    ws.shared.assign(static_cast<std::size_t>(ws.k) * ids, cplx(0.0, 0.0));
    ws.shared_done.assign(ids, false);
    return ids;
}

void build_block_table(AceFitWorkspace& ws, int n_threads, std::int32_t ids, std::size_t unique) {
    // Blocks are filled by their own parallel region, so none are set up from inside one.
    if (in_parallel_region()) return;
    // 0 asks for the automatic count, two threads.
    const int thr = team_size(n_threads == 0 ? 2 : n_threads, std::numeric_limits<std::int64_t>::max());
    if (thr <= 1 || ws.k < 1) return;
    const std::size_t k = static_cast<std::size_t>(ws.k);
    // N is capped by the number of edges that need a block: at k = 3 the byte limit alone gives
    // 43690.
    const std::size_t N = std::min(kBlockBytes / (16 * k), unique);
    if (k * N < kMinBlockFactors) return;
    const std::size_t E = ws.edge_length.size();
    // With shared ids, each edge still at -1 gets the code -1 - (its position in unique_edges),
    // and eigen_factors decodes it as b = -1 - length_id[e]. Without ids, length_id has already
    // been cleared and block positions are edge indices.
    if (ids > 0 && E > 0) {
        for (std::size_t e = 0; e < E; ++e) {
            if (ws.length_id[e] != -1) continue;
            ws.length_id[e] = -1 - static_cast<std::int32_t>(ws.unique_edges.size());
            ws.unique_edges.push_back(static_cast<std::int32_t>(e));
        }
    }
    ws.block_width = N;
    ws.block.assign(k * N, cplx(0.0, 0.0));
    // One scratch column per thread. Its count later bounds the team in compute_block.
    ws.scratch.assign(thr, std::vector<cplx>(k));
    // Trees big enough for blocks are big enough to prune on the same
    // threads; the factors are then computed by whichever thread needs them.
    if (ace_build_prune_plan(ws.inputs(), thr, ws.plan)) ws.state.plan = &ws.plan;
}

// The exponent cache's gates: it pays on three-state fits of up to 2730
// edges whose rates repeat (bench/ace.R, 1000 tips, k = 3: repeated rates
// take less than half the time of new ones).
bool cache_applies(const AceFitWorkspace& ws) {
    const std::size_t E = ws.edge_length.size();
    // Three states, three rate columns and 64 to 2730 edges.
    if (ws.k != 3 || ws.rate_ncol != 3 || E < 64 || E > 2730) return false;
    // The cache only replaces the other factor sources, never runs alongside them.
    if (!ws.length_id.empty() || ws.has_blocks()) return false;
    // At least one rate_index entry must exceed 1.
    if (std::none_of(ws.rate_index.begin(), ws.rate_index.end(), [](int x) { return x > 1; }))
        return false;
    return std::all_of(ws.edge_length.begin(), ws.edge_length.end(),
                       [](double t) { return std::isfinite(t) && t > 0.0; });
}

template <typename T>
std::size_t bit_bytes(const std::vector<T>& bits) {
    // Counts capacity in bits at one byte per eight, as an estimate for the bit vectors it is
    // given.
    return bits.capacity() / 8;
}

}  // namespace

// The views point into this workspace's vectors. They stay valid only while those vectors are not
// reassigned or resized.
AceInputs AceFitWorkspace::inputs() const {
    AceInputs in;
    in.edge = {edge.data(), edge_nrow, edge_ncol};
    in.edge_length = edge_length.data();
    in.n_edge_length = edge_length.size();
    in.tip_state = tip_state.data();
    in.n_tip = tip_state.size();
    in.rate_index = {rate_index.data(), rate_nrow, rate_ncol};
    return in;
}

// Per-run reset: shared columns count as empty, and the empty block window makes the first block
// lookup compute one.
void AceFitWorkspace::begin_run() {
    std::fill(shared_done.begin(), shared_done.end(), false);
    block_start = block_end = 0;
    cache.end_run();
    values = nullptr;
}

// Keeps a pointer to v, so v must outlive the run: eigen_factors and compute_block read
// eigenvalues through it.
void AceFitWorkspace::begin_eigen_run(const std::vector<cplx>& v) {
    values = &v;
    if (cache.enabled()) cache.begin_run(v.data(), edge_length.data());
}

// Lookup order: cache, then shared column (filled on first use in the run), then block. nullptr
// tells child_message to compute the factors itself.
const cplx* AceFitWorkspace::eigen_factors(std::size_t e) {
    if (cache.filled()) {
        // Three entries suffice because cache_applies admits only k = 3.
        for (int i = 0; i < 3; ++i) gathered[i] = cache.factor(i, e);
        return gathered;
    }
    if (!length_id.empty() && length_id[e] >= 0) {
        const std::size_t id = static_cast<std::size_t>(length_id[e]);
        cplx* col = &shared[id * k];
        if (!shared_done[id]) {
            for (int i = 0; i < k; ++i) col[i] = mk_exp_factor(edge_length[e], (*values)[i]);
            shared_done[id] = true;
        }
        return col;
    }
    if (has_blocks()) {
        const std::size_t b = unique_edges.empty() ? e : static_cast<std::size_t>(-1 - length_id[e]);
        // The window restarts at b, so edges met in ascending order reuse one block.
        if (b < block_start || b >= block_end) compute_block(b);
        return &block[(b - block_start) * k];
    }
    return nullptr;
}

// The cache's columns, or nullptr when it is not filled for this run.
const cplx* const* AceFitWorkspace::run_columns() const {
    return cache.filled() ? cache.columns() : nullptr;
}

// Fills the window [b, min(B, b + block_width)). Each thread computes its row_share in its own
// scratch column and copies it to block at offset q * k, relative to block_start.
void AceFitWorkspace::compute_block(std::size_t b) {
    const std::size_t B = unique_edges.empty() ? edge_length.size() : unique_edges.size();
    block_start = b;
    block_end = std::min(B, b + block_width);
    const std::size_t R = block_end - block_start;
    const int T = team_size(static_cast<int>(scratch.size()), static_cast<std::int64_t>(R));
    // The workers adopt the caller's rounding mode, so the factors do not depend on which thread
    // computes them.
    const int rounding = std::fegetround();
    const cplx* lambda = values->data();
#pragma omp parallel num_threads(T)
    {
        const int tid = thread_id();
        const auto share = row_share(static_cast<std::int64_t>(R), team_threads(), tid);
        const std::size_t j = static_cast<std::size_t>(tid);
        const std::size_t first = static_cast<std::size_t>(share.first);
        const std::size_t count = static_cast<std::size_t>(share.second - share.first);
        // Workers compute under the calling thread's rounding mode.
        const int own = std::fegetround();
        if (own != rounding) std::fesetround(rounding);
        cplx* col = scratch[j].data();
        for (std::size_t q = first; q < first + count; ++q) {
            const std::size_t pos = block_start + q;
            const std::size_t edge_index = unique_edges.empty() ? pos : static_cast<std::size_t>(unique_edges[pos]);
            const double t = edge_length[edge_index];
            for (int i = 0; i < k; ++i) col[i] = mk_exp_factor(t, lambda[i]);
            std::copy(col, col + k, &block[q * k]);
        }
        if (own != rounding) std::fesetround(own);
    }
}

// Fills every shared column before threads start, so concurrent_factors only has to read.
void AceFitWorkspace::fill_for_threads() {
    // In edge order, as the single-threaded pass would first meet them.
    for (std::size_t e = 0; e < length_id.size(); ++e)
        if (length_id[e] >= 0) eigen_factors(e);
}

// Read-only, so fill_for_threads must run first. Unique edges get nullptr, and the caller computes
// their factors.
const cplx* AceFitWorkspace::concurrent_factors(std::size_t e) const {
    if (!length_id.empty() && length_id[e] >= 0) return &shared[static_cast<std::size_t>(length_id[e]) * k];
    return nullptr;
}

// Reuses the shared columns for the equal-rates pair, storing d and f as the real parts of the
// first two slots. This needs columns of at least two entries.
bool AceFitWorkspace::er_pair(std::size_t e, int k_states, double q, MkErPair& pair) {
    if (length_id.empty() || length_id[e] < 0) return false;
    const std::size_t id = static_cast<std::size_t>(length_id[e]);
    cplx* col = &shared[id * k];
    if (!shared_done[id]) {
        const MkErPair p = mk_er_pair(k_states, q, edge_length[e]);
        col[0] = cplx(p.d, 0.0);
        col[1] = cplx(p.f, 0.0);
        shared_done[id] = true;
    }
    pair = {col[0].real(), col[1].real()};
    return true;
}

std::unique_ptr<AceFitWorkspace> ace_fit_prepare(const AceInputs& in, int n_threads) {
    // Rejects a negative n_threads; 0 asks for the automatic count.
    if (n_threads < 0)
        throw std::runtime_error("n_threads must be non-negative (0 selects automatic threads).");
    auto ws = std::make_unique<AceFitWorkspace>();
    const std::size_t edge_cells = static_cast<std::size_t>(in.edge.nrow) * in.edge.ncol;
    ws->edge.assign(in.edge.data, in.edge.data + edge_cells);
    ws->edge_nrow = in.edge.nrow;
    ws->edge_ncol = in.edge.ncol;
    const std::size_t rate_cells = static_cast<std::size_t>(in.rate_index.nrow) * in.rate_index.ncol;
    ws->rate_index.assign(in.rate_index.data, in.rate_index.data + rate_cells);
    ws->rate_nrow = in.rate_index.nrow;
    ws->rate_ncol = in.rate_index.ncol;
    ws->tip_state.assign(in.tip_state, in.tip_state + in.n_tip);
    ws->edge_length.assign(in.edge_length, in.edge_length + in.n_edge_length);
    // The state count is the rate index's row count.
    ws->k = in.rate_index.nrow;
    // Points back at the workspace. make_unique keeps its address fixed for the handle's life.
    ws->state.tables = ws.get();

    const std::int32_t ids = assign_length_ids(*ws);
    // Counted before any clearing: with no ids every edge is -1, so unique equals the edge count,
    // including non-finite lengths.
    const std::size_t unique = static_cast<std::size_t>(std::count(ws->length_id.begin(), ws->length_id.end(), -1));
    // An empty length_id is the "no sharing" signal that every lookup tests first.
    if (ids == 0) {
        ws->length_id.clear();
        ws->length_id.shrink_to_fit();
    }
    build_block_table(*ws, n_threads, ids, unique);
    // Runs last because cache_applies rejects workspaces with ids or blocks.
    if (cache_applies(*ws)) ws->cache.configure(ws->edge_length.size());
    return ws;
}

void ace_fit_update(AceFitWorkspace& ws, const int* tip_state, std::size_t n) {
    // Validates every state before copying, so a bad vector leaves the old tips intact.
    if (n != ws.tip_state.size()) throw std::runtime_error("ACE state count does not match the prepared tree.");
    for (std::size_t i = 0; i < n; ++i) {
        const int s = tip_state[i];
        if (s != mk_na_integer && (s < 1 || s > ws.rate_nrow))
            throw std::runtime_error("tip_state values must be 1-based state indices.");
    }
    std::copy(tip_state, tip_state + n, ws.tip_state.begin());
    // Makes ace_build_tip_rows rebuild the tip rows of L on the next run, and restarts the
    // recovery counts.
    ws.state.tips_built = false;
    ws.state.er_recoveries = 0;
    ws.state.stable_recoveries = 0;
    ws.state.probability_recoveries = 0;
}

// An estimate at 4 bytes per int, 8 per double and 16 per complex. Some terms use size and others
// capacity.
double ace_fit_bytes(const AceFitWorkspace& ws) {
    const AceEngineState& st = ws.state;
    std::size_t b = sizeof(AceFitWorkspace);
    b += 4 * (ws.edge.size() + ws.rate_index.size() + ws.tip_state.size());
    b += 8 * (st.L.size() + ws.edge_length.size() + st.work.m1.size() + st.work.m2.size() + st.work.prod.size());
    b += 16 * (st.eigen.values.size() + st.eigen.vectors.size() + st.eigen.inverse.size() +
               st.projection.size() + ws.shared.size() + ws.block.size() + st.work.cu.size() +
               st.work.cw.size() + st.work.ce.size() + st.cm.size());
    const AceGradientScratch& g = ws.gradient;
    b += 8 * (g.L.capacity() + g.msg.capacity() + g.O.capacity() + g.proj_r.capacity() + g.ex_r.capacity());
    b += 16 * (g.proj_c.capacity() + g.ex_c.capacity());
    for (const auto& col : ws.scratch) b += 16 * col.size();
    b += bit_bytes(st.projection_done) + bit_bytes(ws.shared_done);
    b += 4 * (ws.length_id.capacity() + ws.unique_edges.capacity());
    b += ws.cache.bytes();
    return static_cast<double>(b);
}

}  // namespace tarnwick::ace
