// Mk pruning likelihood with marginal ancestral states (Felsenstein's
// pruning pass, then the downward pass of Yang, Kumar and Nei 1995 as ape's
// ace does it), and the recovery ladder that keeps it honest: eigen path
// while the eigenvectors are well conditioned, else the closed equal-rates
// form or a matrix exponential per edge; ancestral rows that stray from
// [0, 1] are clamped by a rounding repair or recomputed on the stable path.
//
// Index convention: node numbers are R's, 1-based (tips 1..n, internal
// nodes n+1..2n-1); arrays are 0-based with node x in row x - 1. The edge
// matrix is a column-major view with rows in pairs (the two child edges of
// one parent), pairs in postorder, the root's pair last. Conditional
// likelihoods and ancestral output are row-major, one row of k per node.
#ifndef TARNWICK_ACE_ENGINE_H
#define TARNWICK_ACE_ENGINE_H

#include "core/mk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::ace {

// Plain views of one tree and one character.
struct AceInputs {
    MkIndexView edge;  // 2 columns: parent, child
    const double* edge_length = nullptr;
    std::size_t n_edge_length = 0;
    const int* tip_state = nullptr;  // 1-based states, NA unknown
    std::size_t n_tip = 0;
    MkIndexView rate_index;
};

// Source of precomputed exponential factors and equal-rates pairs for the
// edges of a prepared tree (the fit workspace). Without one, every factor
// is computed on the spot.
class AceFactorSource {
public:
    virtual ~AceFactorSource() = default;
    // Start of a run: nothing computed for an earlier rate vector survives.
    virtual void begin_run() = 0;
    // The run takes the eigen path with tip projections; `values` stays
    // valid for the rest of the run.
    virtual void begin_eigen_run(const std::vector<cplx>& values) = 0;
    // The k factors exp(t lambda_i) of edge `e`, or null when the source
    // keeps none for that edge.
    virtual const cplx* eigen_factors(std::size_t e) = 0;
    // The equal-rates pair of edge `e` at rate q, when the source keeps one.
    virtual bool er_pair(std::size_t e, int k, double q, MkErPair& pair) = 0;
    // When the source holds the factors of every edge for this run as one
    // vector per eigenvalue: those k vectors (indexed by edge); else null.
    virtual const cplx* const* run_columns() const { return nullptr; }
    // For a pruning pass on several threads: every table the source fills
    // lazily is filled now, and `concurrent_factors` then only reads (null
    // when the edge's factors are to be computed on the spot).
    virtual void fill_for_threads() {}
    virtual const cplx* concurrent_factors(std::size_t e) const {
        static_cast<void>(e);
        return nullptr;
    }
};

// Working vectors of one thread of the pruning pass.
struct AceMessageWork {
    std::vector<cplx> cu, cw, ce;
    std::vector<double> m1, m2, prod, ure, wre;
    void size(int k);
};

// Independent subtrees of a postorder pair list for a pruning pass on
// several threads: the threads take whole subtrees (closed under
// descendants), largest first, as they come free, so a thread that the
// system holds back delays the pass by little; the pairs above the subtrees
// are left to the calling thread. Every pair's ln s is kept so that the
// log-likelihood is summed in pair order whatever the thread count.
struct AcePrunePlan {
    std::vector<std::vector<std::uint32_t>> pieces;  // subtrees, pairs in edge order
    std::vector<std::uint32_t> top;                  // calling thread, after the others
    std::vector<double> logs;                        // ln s per pair
    std::vector<AceMessageWork> work;                // per thread
    std::vector<unsigned char> failed;               // per thread
    int team = 0;
    int threads() const { return team; }
};

// Builds a plan for `threads` threads when the edge matrix is a well-formed
// postorder pair list (every node in range, each internal node the parent of
// one pair that comes after its children's pairs, each node but the root a
// child once); false, with the plan emptied, otherwise.
bool ace_build_prune_plan(const AceInputs& in, int threads, AcePrunePlan& plan);

enum class AceMethod { eigen, equal_rates, stable };

// State of the engine: conditional likelihoods (tip rows built once and
// reused), the current decomposition, projections of tip vectors, working
// vectors and the recovery counters. A standalone call uses a fresh state;
// the fit workspace keeps one alive across runs.
struct AceEngineState {
    int k = 0;
    std::vector<double> L;  // (2n - 1) x k, row-major
    bool tips_built = false;

    MkEigen eigen;
    std::vector<cplx> projection;  // k x (k + 1), column s = V^-1 e_s, column k = V^-1 1
    std::vector<bool> projection_done;

    AceMessageWork work;     // the calling thread's working vectors
    std::vector<cplx> cm;    // complex working vector of the memory estimate
    // Real parts of V and V^-1 when every imaginary part is zero (reversible
    // models), for the real form of the eigen messages.
    bool real_eigen = false;
    std::vector<double> vectors_re, inverse_re;

    std::uint32_t er_recoveries = 0;
    std::uint32_t stable_recoveries = 0;
    std::uint32_t probability_recoveries = 0;

    AceFactorSource* tables = nullptr;  // not owned
    AcePrunePlan* plan = nullptr;       // not owned; threads for the eigen pruning pass
};

// Weights of the root states in the likelihood: 1 each (the sum over root
// states), given weights, the stationary distribution of Q, or the root's own
// conditional likelihoods normalised (FitzJohn, Maddison and Otto 2009).
enum class AceRoot { sum, weights, stationary, conditional };

struct AceRunOptions {
    bool conditional_only = false;
    bool tip_projection = false;
    bool force_stable = false;
    bool stiffness_check = false;
    AceRoot root = AceRoot::sum;
    const double* root_weights = nullptr;  // k values, for AceRoot::weights
};

// Builds the tip rows of L (unit rows for known states, ones for NA) unless
// they are built. Throws "tip_state values must be 1-based state indices."
void ace_build_tip_rows(const AceInputs& in, int k, AceEngineState& state);

// Deviance (-2 log-likelihood, root states weighted as `options.root` says)
// of the character, or +Inf when
// a rescaling sum or an ancestral repair fails beyond recovery. With `out`,
// fills it with (n - 1) x k ancestral rows (row i for node n + 1 + i):
// scaled conditional likelihoods, or marginal probabilities (the root's row
// weighted before the downward pass).
double ace_engine_run(const AceInputs& in, const double* par, std::size_t n_par,
                      std::vector<double>* out, const AceRunOptions& options,
                      AceEngineState& state);

// Lazy row normalisation of the marginal pass: applies the divisions by the
// row sum that the row still owes to reach `target`, stopping early at exact
// sums of 0 or 1, at fixed points and at two-cycles.
void catch_up_normalise(double* row, int k, std::uint32_t& done, std::uint32_t target);

// Downward update of internal child row `b` from parent row `a` over an edge
// with transition P; a zero message passes nothing down.
void marginal_child_update(const double* a, double* b, const MkMatrix& P, bool er_pattern);

}  // namespace tarnwick::ace

#endif
