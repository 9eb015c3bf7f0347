// Pagel's lambda on a tree in linear time: the lambda-transformed edge
// variances, the tree's precision messages (1'V^-1 1 and log det V) by one
// pruning pass, then per trait the GLS mean and the residual quadratic form
// by two more pruning passes over blocks of trait columns (Felsenstein's
// pruning; Ho & Ane 2014, "A linear-time algorithm for Gaussian and
// non-Gaussian trait evolution models").
//
// Lambda multiplies every internal edge and lengthens every terminal edge so
// that each tip keeps its root distance: C_lambda = lambda C + (1 - lambda)
// diag(C). Mean and rate are profiled out.
//
// All sums run in extended precision (tarnwick::ext_t, see boundary/host.h);
// values are rounded to double only when stored in a fit.
//
// Index convention: 0-based node ids as in lambda/tree_reader.h, per-node
// arrays indexed by postorder position; trait matrices are column-major with
// one row per tip in tip-id order.
#ifndef TARNWICK_LAMBDA_ENGINE_H
#define TARNWICK_LAMBDA_ENGINE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/host.h"
#include "lambda/tree_reader.h"

namespace tarnwick::lambda {

// Column-major trait matrix viewed in place: n_row tips by n_col traits.
// With `by_position` the rows are postorder positions instead (n_row =
// n_total; only tip positions are read), so that a pass reads the values in
// the order it visits the tips.
struct TraitMatrix {
    const double* data = nullptr;
    int n_row = 0;
    int n_col = 0;
    bool by_position = false;
    double at(int row, int col) const {
        return data[static_cast<std::size_t>(col) * n_row + row];
    }
    // The value of tip `tip`, found at postorder position `pos`.
    double tip_value(int pos, int tip, int col) const {
        return at(by_position ? pos : tip, col);
    }
};

// What the trait passes read of one node.
struct PassNode {
    ext_t v;  // lambda-transformed variance of the edge above (0 at the root)
    ext_t H;  // 1 / (1 + v A) for internal non-root nodes, 1 at the root
    ext_t A;  // sum of the children's A messages (internal nodes)
};

// The messages a node passes to its parent. The precision sum D and the
// pass sum A are formed by the same operations on the same values (1/v at
// the tips, sums of the children, times H), so they are one value, kept as
// A; B differs from them by the GLS correction, which the precision test
// reads.
struct UpMessage {
    ext_t A, B;
    ext_t C;  // log-likelihood constant
};

// Per-lambda preparation, one entry per node stored by the node's postorder
// position (LambdaTree::post_node), root last. Entries are meaningful only
// when `valid`; of a tip only node.v is set (its messages are formed where
// its parent adds them up).
struct LambdaPrep {
    std::vector<PassNode> node;
    std::vector<UpMessage> up;
    std::vector<ext_t> logs;              // log v at a tip, log G at an internal node below the root
    ext_t q1q = 0;                        // 1' V^-1 1
    ext_t log_det = 0;                    // log det V
    double lambda = 0;                    // the lambda used (clamped to the bound)
    bool prepared = false;                // set once prepare() has run
    double input_lambda = 0;              // arguments of the last prepare()
    double input_bound = 0;
    bool valid = false;
    std::string status;
};

// One trait at one lambda.
struct LambdaFit {
    double gls_mean;
    double sigma2;
    double logLik;
    bool valid = false;
    std::string status = "undefined";
    LambdaFit();
};

// What the lambda searches minimise: -logLik, or +Inf where the fit is not
// valid or its log-likelihood not finite.
double search_objective(const LambdaFit& fit);

// Scratch of the block passes and fits, kept between calls so that an
// evaluation allocates nothing: messages for n_total nodes x block columns,
// and per column the centring value, the mean correction, the quadratic
// form and whether the mean was finite.
struct PassScratch {
    std::vector<ext_t> first, second;
    std::vector<ext_t> centre, d, Q;
    std::vector<char> use;
    void reserve(int n_total, int block);
};

// Status texts of a trait column.
extern const char* const kStatusOk;
extern const char* const kStatusMeanNotFinite;
extern const char* const kStatusConstantTrait;
extern const char* const kStatusFitNotFinite;

// Fills `state` for lambda with tree boundary `bound`. A lambda that cannot
// be evaluated leaves state.valid false with the reason in state.status.
void prepare(const LambdaTree& tree, double lambda, double bound, LambdaPrep& state);

// Mean pass over columns first..first+count-1 (valid preparation): the GLS
// mean of column j is centre[i] + d[i], i = j - first. Throws "lambda pruning
// messages are not finite." when a message overflows.
void mean_pass(const LambdaTree& tree, const LambdaPrep& state, const TraitMatrix& x, int first,
               int count, const std::vector<ext_t>& centre, std::vector<ext_t>& d,
               PassScratch& scratch);

// Residual pass: Q[i] = (x - mean)' V^-1 (x - mean) for the same columns;
// columns with use[i] false are skipped. Throws "lambda residual quadratic is
// not finite." on overflow or a clearly negative quadratic.
void residual_pass(const LambdaTree& tree, const LambdaPrep& state, const TraitMatrix& x,
                   int first, int count, const std::vector<ext_t>& centre,
                   const std::vector<ext_t>& d, const std::vector<char>& use,
                   std::vector<ext_t>& Q, PassScratch& scratch);

// The log-likelihood of one column from its quadratic form; REML subtracts
// one degree of freedom and adds log 1'V^-1 1. Sets every field of `fit`
// except gls_mean.
void finish_fit(const LambdaTree& tree, const LambdaPrep& state, ext_t Q, bool reml,
                LambdaFit& fit);

// The GLS mean of one column from its centring value and correction, or an
// invalid fit with "GLS mean is not finite".
bool set_mean(ext_t centre, ext_t d, LambdaFit& fit);

// Fits columns first..first+count-1 of x at the lambda of the valid
// preparation `state` into fits[0..count-1]: block mean and residual passes
// and the log-likelihoods. scratch.centre[0..count-1] must hold the
// columns' centring values. Every column gets exactly the values that a
// pass over that column alone would give.
void fit_block(const LambdaTree& tree, const LambdaPrep& state, const TraitMatrix& x, int first,
               int count, bool reml, LambdaFit* fits, PassScratch& scratch);

// True when `state` holds a preparation for exactly this lambda and bound.
bool prepared_for(const LambdaPrep& state, double lambda, double bound);

// One trait at one lambda: preparation (reusing `state` when it already holds
// this lambda), mean pass, residual pass and log-likelihood.
LambdaFit fit_single_trait(const LambdaTree& tree, const TraitMatrix& x, int column,
                           double lambda, double bound, bool reml, LambdaPrep& state,
                           PassScratch& scratch);

// Memoised ML fits of (lambda, column) pairs for one call: every pair is
// evaluated at most once. The tree and the trait matrix must outlive it.
class LambdaTraitCache {
public:
    LambdaTraitCache(const LambdaTree& tree, const TraitMatrix& x, double bound);
    const LambdaFit& fit(double lambda, int column);
    double bound() const { return bound_; }
    const LambdaTree& tree() const { return tree_; }

private:
    const LambdaTree& tree_;
    TraitMatrix x_;
    int column_ = -1;                    // the column held in postorder below
    std::vector<double> column_values_;  // its tip values by postorder position
    double bound_;
    LambdaPrep state_;
    PassScratch scratch_;
    std::map<std::pair<double, int>, LambdaFit> fits_;
};

}  // namespace tarnwick::lambda

#endif
