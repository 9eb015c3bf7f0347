// One run of the Mk engine as its phases see it. engine.cpp drives the
// phases in order: the choice of transition method (recovery.cpp), the
// pruning pass (pruning.cpp), the marginal pass (marginal.cpp), and the
// output check with its stable rerun (recovery.cpp). Internal to ace/.
//
// Index convention: as in ace/engine.h (node numbers 1-based, rows 0-based).
#ifndef TARNWICK_ACE_RUN_H
#define TARNWICK_ACE_RUN_H

#include "ace/engine.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace tarnwick::ace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Everything one run needs besides the state.
struct Run {
    const AceInputs& in;
    AceEngineState& st;
    int k;
    long long n;
    AceMethod method;
    MkMatrix Q;
    double q = 0.0;  // the common rate on the equal-rates path
    bool projection = false;
    const cplx* const* columns = nullptr;  // the factor source's per-eigenvalue vectors
};

// Picks the transition method of the run (eigen path, else the closed
// equal-rates form or the stable path) and counts the recoveries.
AceMethod choose_method(Run& run, const double* par, std::size_t n_par, const AceRunOptions& opt);

// Real copies of V and V^-1 into the state when both are real.
bool real_decomposition(AceEngineState& st);

// Pruning pass: the log-likelihood sum, or NaN when a rescaling sum is not
// positive and finite.
double prune(Run& run);

// Marginal pass over A ((n - 1) x k, row i for node n + 1 + i).
void marginal_pass(const Run& run, std::vector<double>& A);

enum class Check { valid, invalid };

// Output check: repairs rows that are off by rounding, reports the first row
// that is off by more.
Check check_output(std::vector<double>& out, int k, AceEngineState& st);

}  // namespace tarnwick::ace

#endif
