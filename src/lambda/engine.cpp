// Tree lambda engine (see engine.h). Node-major scratch layout: the messages
// of node u for the block's columns sit at u * block .. u * block + block - 1.
#include "lambda/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "lambda/chisq.h"

namespace tarnwick::lambda {

const char* const kStatusOk = "ok";
const char* const kStatusMeanNotFinite = "GLS mean is not finite";
const char* const kStatusConstantTrait = "non-positive residual quadratic (constant trait)";
const char* const kStatusFitNotFinite = "sigma2 or logLik is not finite";

namespace {

const ext_t kLog2Pi = 1.8378770664093454836L;
const ext_t kDoubleMax = std::numeric_limits<double>::max();
const ext_t kTwoPowMinus53 = std::ldexp(1.0L, -53);

bool finite(ext_t x) { return std::isfinite(x); }
bool in_double_range(ext_t x) { return std::isfinite(x) && std::fabs(x) <= kDoubleMax; }

std::string outside_domain(double bound) {
    std::ostringstream text;
    text << "lambda is outside phytools domain [0, " << bound << "]";
    return text.str();
}

// Edge variances; false (with the status set) at the first failing node.
bool edge_variances(const LambdaTree& t, ext_t lambda, LambdaPrep& s) {
    for (int u = 0; u < t.n_total; ++u) {
        if (t.is_tip(u)) {
            const ext_t v = lambda * t.branch_length[u] + (1.0L - lambda) * t.root_distance[u];
            if (!finite(v) || !(v > 0.0L)) {
                s.status = "lambda produces a non-positive terminal variance";
                return false;
            }
            s.v[u] = v;
        } else if (u != t.root) {
            const ext_t v = lambda * t.branch_length[u];
            if (!finite(v) || v < 0.0L) {
                s.status = "lambda produces a negative internal edge variance";
                return false;
            }
            s.v[u] = v;
        }
    }
    return true;
}

// Postorder pass for 1'V^-1 1 and log det V; false with the status set.
bool precision_messages(const LambdaTree& t, LambdaPrep& s) {
    for (int u : t.postorder) {
        if (t.is_tip(u)) {
            const ext_t p = 1.0L / s.v[u];
            s.D[u] = s.A[u] = s.B[u] = p;
            s.D_up[u] = s.A_up[u] = s.B_up[u] = p;
            s.C_up[u] = -0.5L * (std::log(s.v[u]) + kLog2Pi);
            continue;
        }
        ext_t D = 0, A = 0, B = 0, C = 0;
        for (int i = t.first_child(u); i < t.end_child(u); ++i) {
            const int c = t.children[i];
            D += s.D_up[c];
            A += s.A_up[c];
            B += s.B_up[c];
            C += s.C_up[c];
        }
        s.D[u] = D;
        s.A[u] = A;
        s.B[u] = B;
        if (!(D > 0.0L) || !finite(D) || !finite(A) || !finite(B) || !finite(C)) {
            s.status = "tree precision message is not finite";
            return false;
        }
        if (u == t.root) {
            s.D_up[u] = D;
            s.A_up[u] = A;
            s.B_up[u] = B;
            s.C_up[u] = C;
            break;
        }
        const ext_t G = s.v[u] * D + 1.0L;
        if (!finite(G) || !(G > 0.0L)) {
            s.status = "tree message denominator is not finite and positive";
            return false;
        }
        const ext_t H = 1.0L / G;
        const ext_t F = A * (A * s.v[u]) * H;
        ext_t B_next = B - F;
        if (!finite(B_next)) {
            s.status = "tree GLS precision message is not finite";
            return false;
        }
        if (B_next < 0.0L) {
            // Cancellation can leave a tiny negative remainder; anything
            // beyond rounding means the messages are broken.
            const ext_t scale = std::max(std::fabs(B), std::fabs(F));
            const ext_t limit = scale > 1.0L ? scale * kTwoPowMinus53 : kTwoPowMinus53;
            if (std::fabs(B_next) > limit) {
                s.status = "tree GLS precision message is negative";
                return false;
            }
            B_next = 0.0L;
        }
        s.H[u] = H;
        s.D_up[u] = D * H;
        s.A_up[u] = A * H;
        s.B_up[u] = B_next;
        s.C_up[u] = C - 0.5L * std::log(G);
    }
    return true;
}

}  // namespace

LambdaFit::LambdaFit()
    : gls_mean(na_real()), sigma2(na_real()), logLik(-std::numeric_limits<double>::infinity()) {}

void PassScratch::reserve(int n_total, int block) {
    const std::size_t size = static_cast<std::size_t>(n_total) * block;
    if (first.size() < size) first.resize(size);
    if (second.size() < size) second.resize(size);
}

void prepare(const LambdaTree& t, double lambda, double bound, LambdaPrep& s) {
    const std::size_t n = t.n_total;
    s.v.assign(n, 0.0L);
    s.D.assign(n, 0.0L);
    s.A.assign(n, 0.0L);
    s.B.assign(n, 0.0L);
    s.D_up.assign(n, 0.0L);
    s.A_up.assign(n, 0.0L);
    s.B_up.assign(n, 0.0L);
    s.C_up.assign(n, 0.0L);
    s.H.assign(n, 1.0L);
    s.q1q = 0;
    s.log_det = 0;
    s.valid = false;
    s.prepared = true;
    s.input_lambda = lambda;
    s.input_bound = bound;
    s.lambda = lambda;

    if (!std::isfinite(lambda)) {
        s.status = "lambda is not finite";
        return;
    }
    const double slack = std::max(std::fabs(bound), 1.0) * std::ldexp(1.0, -44);
    if (lambda < 0.0 || lambda > bound + slack) {
        s.status = outside_domain(bound);
        return;
    }
    s.lambda = std::min(lambda, bound);
    if (!edge_variances(t, s.lambda, s) || !precision_messages(t, s)) return;

    const int r = t.root;
    if (!(s.B[r] > 0.0L) || !finite(s.B[r]) || !finite(s.C_up[r])) {
        s.status = "1'Q1 is not finite and positive";
        return;
    }
    s.q1q = s.B[r];
    s.log_det = -2.0L * s.C_up[r] - static_cast<ext_t>(t.n_tip) * kLog2Pi;
    if (!in_double_range(s.log_det)) {
        s.status = "lambda covariance log determinant is not finite";
        return;
    }
    s.valid = true;
    s.status = kStatusOk;
}

std::vector<ext_t> centres(const TraitMatrix& x, int first, int count) {
    std::vector<ext_t> c(count);
    for (int i = 0; i < count; ++i) c[i] = x.at(0, first + i);
    return c;
}

void mean_pass(const LambdaTree& t, const LambdaPrep& s, const TraitMatrix& x, int first,
               int count, const std::vector<ext_t>& centre, std::vector<ext_t>& d,
               PassScratch& scratch) {
    scratch.reserve(t.n_total, count);
    ext_t* M = scratch.first.data();
    ext_t* R = scratch.second.data();
    const std::size_t k = count;
    for (int u : t.postorder) {
        ext_t* Mu = M + u * k;
        ext_t* Ru = R + u * k;
        if (t.is_tip(u)) {
            const ext_t v = s.v[u];
            for (int i = 0; i < count; ++i) {
                Mu[i] = Ru[i] = (x.at(u, first + i) - centre[i]) / v;
            }
            continue;
        }
        for (int i = 0; i < count; ++i) Mu[i] = Ru[i] = 0.0L;
        for (int ci = t.first_child(u); ci < t.end_child(u); ++ci) {
            const int c = t.children[ci];
            const ext_t* Mc = M + c * k;
            const ext_t* Rc = R + c * k;
            for (int i = 0; i < count; ++i) {
                Mu[i] += Mc[i];
                Ru[i] += Rc[i];
            }
        }
        const bool root = u == t.root;
        const ext_t H = s.H[u], Av = s.A[u], v = s.v[u];
        for (int i = 0; i < count; ++i) {
            if (!root) {
                const ext_t sum_M = Mu[i];
                Mu[i] = H * sum_M;
                Ru[i] = Ru[i] - H * (Av * (v * sum_M));
            }
            if (!finite(Mu[i]) || !finite(Ru[i])) {
                throw std::runtime_error("lambda pruning messages are not finite.");
            }
        }
    }
    d.resize(count);
    const ext_t* R_root = R + t.root * k;
    for (int i = 0; i < count; ++i) d[i] = R_root[i] / s.q1q;
}

void residual_pass(const LambdaTree& t, const LambdaPrep& s, const TraitMatrix& x, int first,
                   int count, const std::vector<ext_t>& centre, const std::vector<ext_t>& d,
                   const std::vector<char>& use, std::vector<ext_t>& Q, PassScratch& scratch) {
    scratch.reserve(t.n_total, count);
    ext_t* P = scratch.first.data();
    ext_t* S = scratch.second.data();
    const std::size_t k = count;
    for (int u : t.postorder) {
        ext_t* Pu = P + u * k;
        ext_t* Su = S + u * k;
        if (t.is_tip(u)) {
            const ext_t v = s.v[u];
            for (int i = 0; i < count; ++i) {
                if (!use[i]) continue;
                const ext_t f = x.at(u, first + i) - centre[i] - d[i];
                Pu[i] = f / v;
                Su[i] = f * f / v;
            }
            continue;
        }
        for (int i = 0; i < count; ++i) Pu[i] = Su[i] = 0.0L;
        for (int ci = t.first_child(u); ci < t.end_child(u); ++ci) {
            const int c = t.children[ci];
            const ext_t* Pc = P + c * k;
            const ext_t* Sc = S + c * k;
            for (int i = 0; i < count; ++i) {
                if (!use[i]) continue;
                Pu[i] += Pc[i];
                Su[i] += Sc[i];
            }
        }
        const bool root = u == t.root;
        const ext_t H = s.H[u], v = s.v[u];
        for (int i = 0; i < count; ++i) {
            if (!use[i]) continue;
            const ext_t sum_S = Su[i];
            if (!root) {
                const ext_t sum_P = Pu[i];
                Pu[i] = H * sum_P;
                Su[i] = sum_S - H * v * (sum_P * sum_P);
            }
            if (!finite(Pu[i]) || !finite(Su[i]) ||
                (Su[i] < 0.0L &&
                 std::fabs(Su[i]) > std::max(std::fabs(sum_S), 1.0L) * kTwoPowMinus53)) {
                throw std::runtime_error("lambda residual quadratic is not finite.");
            }
            if (Su[i] < 0.0L) Su[i] = 0.0L;
        }
    }
    Q.assign(count, 0.0L);
    const ext_t* S_root = S + t.root * k;
    for (int i = 0; i < count; ++i) {
        if (use[i]) Q[i] = S_root[i];
    }
}

bool set_mean(ext_t centre, ext_t d, LambdaFit& fit) {
    const ext_t mu = centre + d;
    if (!finite(d) || !in_double_range(mu)) {
        fit.gls_mean = na_real();
        fit.valid = false;
        fit.status = kStatusMeanNotFinite;
        return false;
    }
    fit.gls_mean = static_cast<double>(mu);
    return true;
}

void finish_fit(const LambdaTree& t, const LambdaPrep& s, ext_t Q, bool reml, LambdaFit& fit) {
    fit.sigma2 = na_real();
    fit.logLik = -std::numeric_limits<double>::infinity();
    fit.valid = false;
    const ext_t k = reml ? t.n_tip - 1 : t.n_tip;
    const ext_t sigma2 = Q / k;
    if (!finite(Q) || !(Q > 0.0L) || !finite(sigma2) || !(sigma2 > 0.0L)) {
        fit.status = kStatusConstantTrait;
        return;
    }
    const ext_t ll = -0.5L * Q / sigma2 - 0.5L * k * kLog2Pi -
                     0.5L * (k * std::log(sigma2) + s.log_det + (reml ? std::log(s.q1q) : 0.0L));
    if (!in_double_range(ll) || sigma2 > kDoubleMax) {
        fit.status = kStatusFitNotFinite;
        return;
    }
    fit.sigma2 = static_cast<double>(sigma2);
    fit.logLik = static_cast<double>(ll);
    fit.valid = true;
    fit.status = kStatusOk;
}

LambdaFit fit_single_trait(const LambdaTree& t, const TraitMatrix& x, int column, double lambda,
                           double bound, bool reml, LambdaPrep& state, PassScratch& scratch) {
    const bool same = state.prepared && state.input_bound == bound &&
                      (state.input_lambda == lambda ||
                       (std::isnan(state.input_lambda) && std::isnan(lambda)));
    if (!same) prepare(t, lambda, bound, state);
    LambdaFit fit;
    if (!state.valid) {
        fit.status = state.status;
        return fit;
    }
    const std::vector<ext_t> centre = centres(x, column, 1);
    std::vector<ext_t> d, Q;
    mean_pass(t, state, x, column, 1, centre, d, scratch);
    if (!set_mean(centre[0], d[0], fit)) return fit;
    residual_pass(t, state, x, column, 1, centre, d, std::vector<char>(1, 1), Q, scratch);
    finish_fit(t, state, Q[0], reml, fit);
    return fit;
}

LambdaTraitCache::LambdaTraitCache(const LambdaTree& tree, const TraitMatrix& x, double bound)
    : tree_(tree), x_(x), bound_(bound) {}

const LambdaFit& LambdaTraitCache::fit(double lambda, int column) {
    const auto key = std::make_pair(lambda, column);
    auto found = fits_.find(key);
    if (found != fits_.end()) return found->second;
    LambdaFit f = fit_single_trait(tree_, x_, column, lambda, bound_, false, state_, scratch_);
    return fits_.emplace(key, std::move(f)).first->second;
}

}  // namespace tarnwick::lambda
