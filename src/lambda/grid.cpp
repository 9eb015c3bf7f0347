// Lambda grid over trait blocks (see grid.h).
#include "lambda/grid.h"

#include <algorithm>
#include <limits>


namespace tarnwick::lambda {

namespace {

// Status strings are matched by exact text. Any other text, kStatusOk included, becomes ok.
CellStatus code_of(const std::string& status) {
    if (status == kStatusMeanNotFinite) return CellStatus::mean_not_finite;
    if (status == kStatusConstantTrait) return CellStatus::constant_trait;
    if (status == kStatusFitNotFinite) return CellStatus::fit_not_finite;
    return CellStatus::ok;
}

}  // namespace

const std::string& LambdaGrid::status_text(int row, int col) const {
    // The texts are indexed by the enum's underlying value, so their order must follow CellStatus.
    // The empty entry at preparation_failed is never returned, because that code is answered from
    // lambda_status.
    static const std::string texts[] = {kStatusOk, "", kStatusMeanNotFinite,
                                        kStatusConstantTrait, kStatusFitNotFinite};
    // Column-major: cell (row, col) sits at col * m + row.
    const CellStatus code = status[static_cast<std::size_t>(col) * m + row];
    if (code == CellStatus::preparation_failed) return lambda_status[row];
    return texts[static_cast<int>(code)];
}

LambdaGrid lambda_grid(const LambdaTree& tree, const TraitMatrix& x,
                       const std::vector<double>& lambdas, int trait_chunk,
                       Interrupt& interrupt) {
    LambdaGrid g;
    g.m = static_cast<int>(lambdas.size());
    g.k = x.n_col;
    // The tree boundary is passed to prepare for every row and returned with the grid.
    g.max_lambda = tree_boundary(tree);
    const std::size_t cells = static_cast<std::size_t>(g.m) * g.k;
    g.gls_mean.assign(cells, 0.0);
    g.sigma2.assign(cells, 0.0);
    g.logLik.assign(cells, 0.0);
    g.valid.assign(cells, 0);
    g.status.assign(cells, CellStatus::ok);
    g.lambda_valid.assign(g.m, 0);
    g.lambda_status.assign(g.m, "");

    // A block never exceeds k, so fits is no larger than one pass needs.
    const int block = std::min(trait_chunk, g.k);
    // The preparation and the scratch buffers are reused across all rows and blocks; prepare
    // rewrites state for each lambda.
    LambdaPrep state;
    PassScratch scratch;
    std::vector<LambdaFit> fits(block);
    for (int row = 0; row < g.m; ++row) {
        interrupt.check();
        prepare(tree, lambdas[row], g.max_lambda, state);
        auto cell = [&](int col) { return static_cast<std::size_t>(col) * g.m + row; };
        // When preparation fails, every cell of the row gets the default LambdaFit values and
        // preparation_failed, valid stays 0, and the row keeps prepare's own status text.
        if (!state.valid) {
            g.lambda_status[row] = state.status;
            for (int col = 0; col < g.k; ++col) {
                const LambdaFit undefined;
                g.gls_mean[cell(col)] = undefined.gls_mean;
                g.sigma2[cell(col)] = undefined.sigma2;
                g.logLik[cell(col)] = undefined.logLik;
                g.status[cell(col)] = CellStatus::preparation_failed;
            }
            continue;
        }
        g.lambda_valid[row] = 1;
        g.lambda_status[row] = kStatusOk;
        // Columns are taken in blocks, and the last may be shorter: k = 10 with block 4 gives
        // passes of 4, 4 and 2.
        for (int first = 0; first < g.k; first += block) {
            const int count = std::min(block, g.k - first);
            scratch.reserve(tree.n_total, count);
            for (int i = 0; i < count; ++i) {
                // Each column is centred on its first tip's value. Resetting fits keeps results
                // from the previous row or block out of this pass.
                scratch.centre[i] = x.at(0, first + i);
                fits[i] = LambdaFit();
            }
            fit_block(tree, state, x, first, count, false, fits.data(), scratch);
            for (int i = 0; i < count; ++i) {
                const LambdaFit& fit = fits[i];
                const std::size_t c = cell(first + i);
                g.gls_mean[c] = fit.gls_mean;
                g.sigma2[c] = fit.sigma2;
                g.logLik[c] = fit.logLik;
                g.valid[c] = fit.valid;
                g.status[c] = code_of(fit.status);
                // One undefined cell marks the whole lambda row invalid, while the other cells
                // keep their own results.
                if (!fit.valid) {
                    g.lambda_valid[row] = 0;
                    g.lambda_status[row] = "one or more traits are undefined";
                }
            }
        }
    }
    return g;
}

}  // namespace tarnwick::lambda
