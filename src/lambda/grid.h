// Lambda likelihoods of many traits over a grid of lambda values on one
// tree, one preparation per lambda and block passes over the trait columns.
//
// Index convention: result matrices are column-major, m lambda rows by k
// trait columns; tip and node ids are 0-based as in lambda/engine.h.
#ifndef TARNWICK_LAMBDA_GRID_H
#define TARNWICK_LAMBDA_GRID_H

#include <string>
#include <vector>

#include "core/host.h"
#include "lambda/engine.h"

namespace tarnwick::lambda {

// Outcome of one (lambda, trait) cell.
enum class CellStatus : unsigned char {
    ok,
    preparation_failed,  // the row's preparation status applies
    mean_not_finite,
    constant_trait,
    fit_not_finite,
};

struct LambdaGrid {
    int m = 0;  // lambda values
    int k = 0;  // trait columns
    std::vector<double> gls_mean, sigma2, logLik;
    std::vector<char> valid;
    std::vector<CellStatus> status;
    std::vector<char> lambda_valid;
    std::vector<std::string> lambda_status;
    double max_lambda = 1;

    // Text of cell (row, col).
    const std::string& status_text(int row, int col) const;
};

// Evaluates every lambda of `lambdas` for every column of `x`, `trait_chunk`
// columns per pass; polls for an interrupt once per lambda.
LambdaGrid lambda_grid(const LambdaTree& tree, const TraitMatrix& x,
                       const std::vector<double>& lambdas, int trait_chunk,
                       Interrupt& interrupt);

}  // namespace tarnwick::lambda

#endif
