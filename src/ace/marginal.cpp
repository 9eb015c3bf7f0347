// Marginal pass of the Mk engine (the downward pass of Yang, Kumar and Nei
// 1995 as ape's ace does it): from the root's pair down, each internal
// child's row takes the parent's information over its edge, rows normalised
// lazily as they are reached. Node numbers are 1-based (R's); rows are
// 0-based, row i for node n + 1 + i.
#include "core/arma.h"

#include "ace/run.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick::ace {

namespace {

// Full transition matrix of one edge on the run's path (marginal pass).
void edge_transition(const Run& run, double t, MkMatrix& P) {
    switch (run.method) {
    case AceMethod::eigen: mk_eigen_transition(run.st.eigen, t, P); break;
    case AceMethod::equal_rates: mk_er_transition(run.k, run.q, t, P); break;
    case AceMethod::stable: mk_stable_transition(run.Q, t, P); break;
    }
}

}  // namespace

// Marginal pass over A ((n - 1) x k, row i for node n + 1 + i).
void marginal_pass(const Run& run, std::vector<double>& A) {
    const int k = run.k;
    const long long n = run.n;
    const MkIndexView& edge = run.in.edge;
    const bool er_pattern = mk_is_er_pattern(run.in.rate_index);
    const std::size_t pairs = static_cast<std::size_t>(edge.nrow) / 2;
    std::vector<std::uint32_t> done(static_cast<std::size_t>(n - 1), 0);
    auto row = [&](long long node) { return &A[static_cast<std::size_t>(node - n - 1) * k]; };
    auto owed = [&](long long node) -> std::uint32_t& { return done[static_cast<std::size_t>(node - n - 1)]; };
    MkMatrix P;
    std::uint32_t step = 0;
    for (std::size_t pr = pairs; pr-- > 0; ++step) {
        const std::size_t r = 2 * pr;
        const long long p = edge(r, 0);
        catch_up_normalise(row(p), k, owed(p), step);
        for (std::size_t e = r; e < r + 2; ++e) {
            const long long c = edge(e, 1);
            if (c <= n) continue;
            catch_up_normalise(row(c), k, owed(c), step);
            edge_transition(run, run.in.edge_length[e], P);
            marginal_child_update(row(p), row(c), P, er_pattern);
        }
    }
    for (long long x = n + 1; x <= 2 * n - 1; ++x)
        catch_up_normalise(row(x), k, owed(x), static_cast<std::uint32_t>(pairs));
}

}  // namespace tarnwick::ace

namespace tarnwick::ace {

void catch_up_normalise(double* row, int k, std::uint32_t& done, std::uint32_t target) {
    if (target <= done) {
        done = target;
        return;
    }
    std::uint32_t owed = target - done;
    done = target;
    std::vector<double> a1(row, row + k);
    std::vector<double> a2;
    auto equal = [&](const std::vector<double>& b) { return std::equal(row, row + k, b.begin()); };
    for (;;) {
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += row[j];
        if (s == 0.0 || s == 1.0) return;
        a1.assign(row, row + k);
        for (int j = 0; j < k; ++j) row[j] /= s;
        --owed;
        if (equal(a1)) return;
        if (!a2.empty() && equal(a2)) {
            if (owed % 2 == 1) std::copy(a1.begin(), a1.end(), row);
            return;
        }
        a2 = a1;
        if (owed == 0) return;
    }
}
void marginal_child_update(const double* a, double* b, const MkMatrix& P, bool er_pattern) {
    const int k = P.k;
    const arma::mat p(const_cast<double*>(P.a.data()), k, k, false, true);
    arma::vec child(b, k, false, true);
    arma::vec m = er_pattern ? arma::vec((child.t() * p).t()) : arma::vec(p * child);
    arma::vec h(k);
    // A zero message says the child's subtree rules state j out at the
    // parent, so the parent's marginal for j is zero too (exactly, or up to
    // the rounding of a message formed the other way in the pruning pass):
    // nothing of it passes down. Zero-length edges above a node whose
    // conditional row has zeros make such messages routinely.
    for (int j = 0; j < k; ++j) h[j] = m[j] != 0.0 ? a[j] / m[j] : 0.0;
    const arma::vec up = (h.t() * p).t();
    for (int j = 0; j < k; ++j) b[j] *= up[j];
}

}  // namespace tarnwick::ace
