// Tree lambda engine (see engine.h). Node-major scratch layout: the messages
// of node u for the block's columns sit at u * block .. u * block + block - 1.
#include "lambda/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/na.h"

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

// Edge variances and the postorder pass for 1'V^-1 1 and log det V, in a
// sweep over the positions and a second one for the constants. Every edge
// variance is checked before any message: when several nodes have a bad
// variance the status names the smallest node id, and a message failure
// counts only when no variance failed. False with the status set on failure.
bool precision_messages(const LambdaTree& t, ext_t lambda, LambdaPrep& s) {
    const int root_pos = t.n_total - 1;
    int bad_variance = t.n_total;  // smallest node id with a bad variance
    const char* message_failure = nullptr;
    int failed_at = root_pos;      // postorder position of the message failure
    const auto fail_at = [&](int p, const char* message) {
        message_failure = message;
        failed_at = p;
    };
    // The A and B messages first. The constants C take one logarithm per
    // node, which is a library call: made in a loop of their own they leave
    // no extended value on the x87 stack across the call, and the sums are
    // then formed in the same order as in one sweep.
    for (int p = 0; p <= root_pos; ++p) {
        const int u = t.post_node[p];
        const bool tip = t.is_tip(u);
        ext_t v = 0;
        if (p != root_pos) {
            if (tip) {
                v = lambda * t.post_branch[p] + (1.0L - lambda) * t.post_distance[p];
                if (!finite(v) || !(v > 0.0L)) bad_variance = std::min(bad_variance, u);
            } else {
                v = lambda * t.post_branch[p];
                if (!finite(v) || v < 0.0L) bad_variance = std::min(bad_variance, u);
            }
        }
        // After a failure the sweep only looks for the first bad variance.
        if (bad_variance < t.n_total || message_failure) continue;

        PassNode& node = s.node[p];
        node.v = v;
        // A tip's messages (1/v twice and its constant) are formed where
        // its parent adds them up, which saves storing and reloading them.
        if (tip) {
            s.logs[p] = v;
            continue;
        }
        UpMessage& up = s.up[p];
        node.H = 1.0L;
        ext_t A = 0, B = 0;
        for (int i = t.post_child_ptr[p]; i < t.post_child_ptr[p + 1]; ++i) {
            const int c = t.post_children[i];
            if (t.post_tip[c]) {
                const ext_t q = 1.0L / s.node[c].v;
                A += q;
                B += q;
            } else {
                A += s.up[c].A;
                B += s.up[c].B;
            }
        }
        node.A = A;
        if (!(A > 0.0L) || !finite(A) || !finite(B)) {
            fail_at(p, "tree precision message is not finite");
            continue;
        }
        if (p == root_pos) {
            up.A = A;
            up.B = B;
            continue;
        }
        const ext_t G = v * A + 1.0L;
        if (!finite(G) || !(G > 0.0L)) {
            fail_at(p, "tree message denominator is not finite and positive");
            continue;
        }
        const ext_t H = 1.0L / G;
        const ext_t F = A * (A * v) * H;
        ext_t B_next = B - F;
        if (!finite(B_next)) {
            fail_at(p, "tree GLS precision message is not finite");
            continue;
        }
        if (B_next < 0.0L) {
            // Cancellation can leave a tiny negative remainder; anything
            // beyond rounding means the messages are broken.
            const ext_t scale = std::max(std::fabs(B), std::fabs(F));
            const ext_t limit = scale > 1.0L ? scale * kTwoPowMinus53 : kTwoPowMinus53;
            if (std::fabs(B_next) > limit) {
                fail_at(p, "tree GLS precision message is negative");
                continue;
            }
            B_next = 0.0L;
        }
        node.H = H;
        up.A = A * H;
        up.B = B_next;
        s.logs[p] = G;
    }
    if (bad_variance < t.n_total) {
        s.status = t.is_tip(bad_variance) ? "lambda produces a non-positive terminal variance"
                                          : "lambda produces a negative internal edge variance";
        return false;
    }
    // log v at the tips and log G at the internal nodes below the root, up
    // to the node that failed, whose own message is never formed.
    for (int p = 0; p < failed_at; ++p) s.logs[p] = std::log(s.logs[p]);
    // The constants; a constant that is not finite fails its node as part
    // of the precision check, which comes before the node's other checks.
    for (int p = 0; p <= failed_at; ++p) {
        if (t.is_tip(t.post_node[p])) continue;
        ext_t C = 0;
        for (int i = t.post_child_ptr[p]; i < t.post_child_ptr[p + 1]; ++i) {
            const int c = t.post_children[i];
            C += t.post_tip[c] ? -0.5L * (s.logs[c] + kLog2Pi) : s.up[c].C;
        }
        if (!finite(C)) {
            fail_at(p, "tree precision message is not finite");
            break;
        }
        if (message_failure && p == failed_at) break;
        s.up[p].C = p == root_pos ? C : C - 0.5L * s.logs[p];
    }
    if (message_failure) {
        s.status = message_failure;
        return false;
    }
    return true;
}

}  // namespace

LambdaFit::LambdaFit()
    : gls_mean(na_real()), sigma2(na_real()), logLik(-std::numeric_limits<double>::infinity()) {}

double search_objective(const LambdaFit& fit) {
    return fit.valid && std::isfinite(fit.logLik) ? -fit.logLik
                                                  : std::numeric_limits<double>::infinity();
}

void PassScratch::reserve(int n_total, int block) {
    const std::size_t size = static_cast<std::size_t>(n_total) * block;
    if (first.size() < size) first.resize(size);
    if (second.size() < size) second.resize(size);
    if (centre.size() < static_cast<std::size_t>(block)) centre.resize(block);
}

void prepare(const LambdaTree& t, double lambda, double bound, LambdaPrep& s) {
    const std::size_t n = t.n_total;
    // Every entry a valid preparation reads is rewritten by the sweep, so
    // the arrays are only sized here, not cleared.
    s.node.resize(n);
    s.up.resize(n);
    s.logs.resize(n);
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
    if (!precision_messages(t, s.lambda, s)) return;

    const UpMessage& root = s.up[t.n_total - 1];
    if (!(root.B > 0.0L) || !finite(root.B) || !finite(root.C)) {
        s.status = "1'Q1 is not finite and positive";
        return;
    }
    s.q1q = root.B;
    s.log_det = -2.0L * root.C - static_cast<ext_t>(t.n_tip) * kLog2Pi;
    if (!in_double_range(s.log_det)) {
        s.status = "lambda covariance log determinant is not finite";
        return;
    }
    s.valid = true;
    s.status = kStatusOk;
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
        if (t.post_tip[p]) {
            // A tip's two messages are equal: only M is stored, and its
            // parent reads it for both.
            const ext_t v = s.node[p].v;
            for (int i = 0; i < count; ++i) Mp[i] = (x.tip_value(p, u, first + i) - centre[i]) / v;
            continue;
        }
        const bool root = p == root_pos;
        const ext_t H = s.node[p].H, Av = s.node[p].A, v = s.node[p].v;
        const int* child = t.post_children.data() + t.post_child_ptr[p];
        const int n_child = t.post_child_ptr[p + 1] - t.post_child_ptr[p];
        // Column by column, so that the sums over the children stay in
        // registers; each column's sums run over the children in order.
        for (int i = 0; i < count; ++i) {
            ext_t sum_M = 0, sum_R = 0;
            for (int ci = 0; ci < n_child; ++ci) {
                const std::size_t c = child[ci] * k + i;
                sum_M += M[c];
                sum_R += (t.post_tip[child[ci]] ? M : R)[c];
            }
            ext_t m = sum_M, r = sum_R;
            if (!root) {
                m = H * sum_M;
                r = sum_R - H * (Av * (v * sum_M));
            }
            if (!finite(m) || !finite(r)) {
                throw std::runtime_error("lambda pruning messages are not finite.");
            }
            Mp[i] = m;
            Rp[i] = r;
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
        if (t.post_tip[p]) {
            const ext_t v = s.node[p].v;
            for (int i = 0; i < count; ++i) {
                if (!use[i]) continue;
                const ext_t f = x.tip_value(p, u, first + i) - centre[i] - d[i];
                Pp[i] = f / v;
                Sp[i] = f * f / v;
            }
            continue;
        }
        const bool root = p == root_pos;
        const ext_t H = s.node[p].H, v = s.node[p].v;
        const int* child = t.post_children.data() + t.post_child_ptr[p];
        const int n_child = t.post_child_ptr[p + 1] - t.post_child_ptr[p];
        for (int i = 0; i < count; ++i) {
            if (!use[i]) continue;
            ext_t sum_P = 0, sum_S = 0;
            for (int ci = 0; ci < n_child; ++ci) {
                const std::size_t c = child[ci] * k + i;
                sum_P += P[c];
                sum_S += S[c];
            }
            ext_t q = sum_P, r = sum_S;
            if (!root) {
                q = H * sum_P;
                r = sum_S - H * v * (sum_P * sum_P);
            }
            if (!finite(q) || !finite(r) ||
                (r < 0.0L && std::fabs(r) > std::max(std::fabs(sum_S), 1.0L) * kTwoPowMinus53)) {
                throw std::runtime_error("lambda residual quadratic is not finite.");
            }
            Pp[i] = q;
            Sp[i] = r < 0.0L ? 0.0L : r;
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

void fit_block(const LambdaTree& t, const LambdaPrep& state, const TraitMatrix& x, int first,
               int count, bool reml, LambdaFit* fits, PassScratch& scratch) {
    mean_pass(t, state, x, first, count, scratch.centre, scratch.d, scratch);
    scratch.use.assign(count, 0);
    for (int i = 0; i < count; ++i) scratch.use[i] = set_mean(scratch.centre[i], scratch.d[i], fits[i]);
    residual_pass(t, state, x, first, count, scratch.centre, scratch.d, scratch.use, scratch.Q, scratch);
    for (int i = 0; i < count; ++i) {
        if (scratch.use[i]) finish_fit(t, state, scratch.Q[i], reml, fits[i]);
    }
}

bool prepared_for(const LambdaPrep& state, double lambda, double bound) {
    return state.prepared && state.input_bound == bound &&
           (state.input_lambda == lambda || (std::isnan(state.input_lambda) && std::isnan(lambda)));
}

namespace {

// One column with its centring value given: preparation (reused when the
// state already holds this lambda), the two passes and the likelihood.
LambdaFit fit_column(const LambdaTree& t, const TraitMatrix& x, int column, ext_t centre,
                     double lambda, double bound, bool reml, LambdaPrep& state,
                     PassScratch& scratch) {
    if (!prepared_for(state, lambda, bound)) prepare(t, lambda, bound, state);
    LambdaFit fit;
    if (!state.valid) {
        fit.status = state.status;
        return fit;
    }
    scratch.reserve(t.n_total, 1);
    scratch.centre[0] = centre;
    fit_block(t, state, x, column, 1, reml, &fit, scratch);
    return fit;
}

}  // namespace

LambdaFit fit_single_trait(const LambdaTree& t, const TraitMatrix& x, int column, double lambda,
                           double bound, bool reml, LambdaPrep& state, PassScratch& scratch) {
    return fit_column(t, x, column, x.at(0, column), lambda, bound, reml, state, scratch);
}

LambdaTraitCache::LambdaTraitCache(const LambdaTree& tree, const TraitMatrix& x, double bound)
    : tree_(tree), x_(x), bound_(bound) {}

const LambdaFit& LambdaTraitCache::fit(double lambda, int column) {
    const auto key = std::make_pair(lambda, column);
    auto found = fits_.find(key);
    if (found != fits_.end()) return found->second;
    if (column != column_) {
        // A search evaluates one column many times: lay its tip values out
        // in postorder once, so that every pass reads them in sequence.
        column_values_.assign(tree_.n_total, 0.0);
        for (int p = 0; p < tree_.n_total; ++p) {
            const int u = tree_.post_node[p];
            if (tree_.is_tip(u)) column_values_[p] = x_.at(u, column);
        }
        column_ = column;
    }
    const TraitMatrix by_position{column_values_.data(), tree_.n_total, 1, true};
    LambdaFit f = fit_column(tree_, by_position, 0, x_.at(0, column), lambda, bound_, false,
                             state_, scratch_);
    return fits_.emplace(key, std::move(f)).first->second;
}

}  // namespace tarnwick::lambda
