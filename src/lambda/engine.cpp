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

// Edge variances by postorder position. When several nodes fail, the
// status is that of the smallest node id.
bool edge_variances(const LambdaTree& t, ext_t lambda, LambdaPrep& s) {
    const int root_pos = t.n_total - 1;
    int failed_id = t.n_total;
    for (int p = 0; p < root_pos; ++p) {
        const int u = t.post_node[p];
        ext_t v;
        bool ok;
        if (t.is_tip(u)) {
            v = lambda * t.post_branch[p] + (1.0L - lambda) * t.post_distance[p];
            ok = finite(v) && v > 0.0L;
        } else {
            v = lambda * t.post_branch[p];
            ok = finite(v) && v >= 0.0L;
        }
        s.v[p] = v;
        if (!ok) failed_id = std::min(failed_id, u);
    }
    if (failed_id == t.n_total) return true;
    s.status = t.is_tip(failed_id) ? "lambda produces a non-positive terminal variance"
                                   : "lambda produces a negative internal edge variance";
    return false;
}

// Postorder pass for 1'V^-1 1 and log det V; false with the status set.
bool precision_messages(const LambdaTree& t, LambdaPrep& s) {
    const int root_pos = t.n_total - 1;
    for (int p = 0; p <= root_pos; ++p) {
        if (t.is_tip(t.post_node[p])) {
            const ext_t q = 1.0L / s.v[p];
            s.D[p] = s.A[p] = s.B[p] = q;
            s.D_up[p] = s.A_up[p] = s.B_up[p] = q;
            s.C_up[p] = -0.5L * (std::log(s.v[p]) + kLog2Pi);
            continue;
        }
        ext_t D = 0, A = 0, B = 0, C = 0;
        for (int i = t.post_child_ptr[p]; i < t.post_child_ptr[p + 1]; ++i) {
            const int c = t.post_children[i];
            D += s.D_up[c];
            A += s.A_up[c];
            B += s.B_up[c];
            C += s.C_up[c];
        }
        s.D[p] = D;
        s.A[p] = A;
        s.B[p] = B;
        if (!(D > 0.0L) || !finite(D) || !finite(A) || !finite(B) || !finite(C)) {
            s.status = "tree precision message is not finite";
            return false;
        }
        if (p == root_pos) {
            s.D_up[p] = D;
            s.A_up[p] = A;
            s.B_up[p] = B;
            s.C_up[p] = C;
            break;
        }
        const ext_t G = s.v[p] * D + 1.0L;
        if (!finite(G) || !(G > 0.0L)) {
            s.status = "tree message denominator is not finite and positive";
            return false;
        }
        const ext_t H = 1.0L / G;
        const ext_t F = A * (A * s.v[p]) * H;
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
        s.H[p] = H;
        s.D_up[p] = D * H;
        s.A_up[p] = A * H;
        s.B_up[p] = B_next;
        s.C_up[p] = C - 0.5L * std::log(G);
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
    // Every entry a valid preparation reads is rewritten below, so the
    // arrays are only sized here, not cleared.
    for (auto* a : {&s.v, &s.D, &s.A, &s.B, &s.D_up, &s.A_up, &s.B_up, &s.C_up, &s.H}) {
        a->resize(n);
    }
    s.v[n - 1] = 0.0L;  // the root has no edge above it
    s.H[n - 1] = 1.0L;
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

    const int r = t.n_total - 1;  // the root's postorder position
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
    const int root_pos = t.n_total - 1;
    for (int p = 0; p <= root_pos; ++p) {
        ext_t* Mp = M + p * k;
        ext_t* Rp = R + p * k;
        const int u = t.post_node[p];
        if (t.is_tip(u)) {
            const ext_t v = s.v[p];
            for (int i = 0; i < count; ++i) {
                Mp[i] = Rp[i] = (x.at(u, first + i) - centre[i]) / v;
            }
            continue;
        }
        for (int i = 0; i < count; ++i) Mp[i] = Rp[i] = 0.0L;
        for (int ci = t.post_child_ptr[p]; ci < t.post_child_ptr[p + 1]; ++ci) {
            const std::size_t c = t.post_children[ci];
            const ext_t* Mc = M + c * k;
            const ext_t* Rc = R + c * k;
            for (int i = 0; i < count; ++i) {
                Mp[i] += Mc[i];
                Rp[i] += Rc[i];
            }
        }
        const bool root = p == root_pos;
        const ext_t H = s.H[p], Av = s.A[p], v = s.v[p];
        for (int i = 0; i < count; ++i) {
            if (!root) {
                const ext_t sum_M = Mp[i];
                Mp[i] = H * sum_M;
                Rp[i] = Rp[i] - H * (Av * (v * sum_M));
            }
            if (!finite(Mp[i]) || !finite(Rp[i])) {
                throw std::runtime_error("lambda pruning messages are not finite.");
            }
        }
    }
    d.resize(count);
    const ext_t* R_root = R + root_pos * k;
    for (int i = 0; i < count; ++i) d[i] = R_root[i] / s.q1q;
}

void residual_pass(const LambdaTree& t, const LambdaPrep& s, const TraitMatrix& x, int first,
                   int count, const std::vector<ext_t>& centre, const std::vector<ext_t>& d,
                   const std::vector<char>& use, std::vector<ext_t>& Q, PassScratch& scratch) {
    scratch.reserve(t.n_total, count);
    ext_t* P = scratch.first.data();
    ext_t* S = scratch.second.data();
    const std::size_t k = count;
    const int root_pos = t.n_total - 1;
    for (int p = 0; p <= root_pos; ++p) {
        ext_t* Pp = P + p * k;
        ext_t* Sp = S + p * k;
        const int u = t.post_node[p];
        if (t.is_tip(u)) {
            const ext_t v = s.v[p];
            for (int i = 0; i < count; ++i) {
                if (!use[i]) continue;
                const ext_t f = x.at(u, first + i) - centre[i] - d[i];
                Pp[i] = f / v;
                Sp[i] = f * f / v;
            }
            continue;
        }
        for (int i = 0; i < count; ++i) Pp[i] = Sp[i] = 0.0L;
        for (int ci = t.post_child_ptr[p]; ci < t.post_child_ptr[p + 1]; ++ci) {
            const std::size_t c = t.post_children[ci];
            const ext_t* Pc = P + c * k;
            const ext_t* Sc = S + c * k;
            for (int i = 0; i < count; ++i) {
                if (!use[i]) continue;
                Pp[i] += Pc[i];
                Sp[i] += Sc[i];
            }
        }
        const bool root = p == root_pos;
        const ext_t H = s.H[p], v = s.v[p];
        for (int i = 0; i < count; ++i) {
            if (!use[i]) continue;
            const ext_t sum_S = Sp[i];
            if (!root) {
                const ext_t sum_P = Pp[i];
                Pp[i] = H * sum_P;
                Sp[i] = sum_S - H * v * (sum_P * sum_P);
            }
            if (!finite(Pp[i]) || !finite(Sp[i]) ||
                (Sp[i] < 0.0L &&
                 std::fabs(Sp[i]) > std::max(std::fabs(sum_S), 1.0L) * kTwoPowMinus53)) {
                throw std::runtime_error("lambda residual quadratic is not finite.");
            }
            if (Sp[i] < 0.0L) Sp[i] = 0.0L;
        }
    }
    Q.assign(count, 0.0L);
    const ext_t* S_root = S + root_pos * k;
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
