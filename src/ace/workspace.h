// The ACE fit workspace: everything about one tree and one character that
// does not depend on the rates, prepared once for an optimiser's many
// deviance evaluations. Private copies of the inputs, the engine state (tip
// rows built once), and the sources of exponential factors for the eigen
// path: shared columns for repeated branch lengths, blocks computed ahead by
// several threads, and the three-state exponent cache.
//
// Index convention: node numbers and states are 1-based as in R; edges,
// ids, list positions and block columns are 0-based.
#ifndef TARNWICK_ACE_WORKSPACE_H
#define TARNWICK_ACE_WORKSPACE_H

#include "ace/engine.h"
#include "ace/exponent_cache.h"
#include "ace/gradient.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick::ace {

struct AceFitWorkspace final : AceFactorSource {
    // Copies of the inputs (column-major matrices).
    std::vector<int> edge;
    int edge_nrow = 0, edge_ncol = 0;
    std::vector<int> rate_index;
    int rate_nrow = 0, rate_ncol = 0;
    std::vector<int> tip_state;
    std::vector<double> edge_length;

    AceEngineState state;

    // Per-edge length id: -1 none, >= 0 shared column, ~p position p in the
    // unique-edge list (only when both shared ids and blocks exist).
    std::vector<std::int32_t> length_id;
    std::vector<cplx> shared;  // k x ids
    std::vector<bool> shared_done;

    std::vector<std::int32_t> unique_edges;
    std::vector<cplx> block;  // k x block_width
    std::size_t block_width = 0;
    std::vector<std::vector<cplx>> scratch;  // one column per block thread
    std::size_t block_start = 0, block_end = 0;

    AceExponentCache cache;
    AcePrunePlan plan;  // with a block table: the pruning pass on its threads
    AceGradientScratch gradient;  // the gradient passes' vectors between evaluations

    int k = 0;
    const std::vector<cplx>* values = nullptr;  // eigenvalues of the current run
    cplx gathered[3];

    AceInputs inputs() const;
    bool has_blocks() const { return !scratch.empty(); }

    void begin_run() override;
    void begin_eigen_run(const std::vector<cplx>& values) override;
    const cplx* eigen_factors(std::size_t e) override;
    const cplx* const* run_columns() const override;
    bool er_pair(std::size_t e, int k, double q, MkErPair& pair) override;
    void fill_for_threads() override;
    const cplx* concurrent_factors(std::size_t e) const override;

private:
    void compute_block(std::size_t b);
};

// Builds a workspace; `n_threads` 0 selects automatic threads. Throws
// "n_threads must be non-negative (0 selects automatic threads)."
std::unique_ptr<AceFitWorkspace> ace_fit_prepare(const AceInputs& in, int n_threads);

// Replaces the tip states; nothing changes when a value is rejected.
void ace_fit_update(AceFitWorkspace& ws, const int* tip_state, std::size_t n);

// Estimated bytes held by the workspace.
double ace_fit_bytes(const AceFitWorkspace& ws);

}  // namespace tarnwick::ace

#endif
