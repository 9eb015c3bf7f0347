// The measurement-error pruning pass (see pass.h).
#include "me/pass.h"

#include <cmath>

namespace tarnwick::me {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;

// A running product kept as a double mantissa and a binary exponent, so
// that the log of a product of n_total factors costs a few logs instead of
// n_total. The mantissa is renormalised when it leaves [2^-500, 2^500];
// a factor outside that range (never met with sensible branch lengths) is
// logged on its own.
class LogProduct {
public:
    void times(double f) {
        if (f > 0x1p-500 && f < 0x1p500) {
            mantissa_ *= f;
            if (!(mantissa_ > 0x1p-500 && mantissa_ < 0x1p500)) normalise();
        } else {
            logs_ += std::log(f);
        }
    }
    ext_t log() {
        normalise();
        return logs_ + std::log(mantissa_) + exponent_ * 0.69314718055994530941723212145817657L;
    }

private:
    void normalise() {
        int e = 0;
        mantissa_ = std::frexp(mantissa_, &e);
        exponent_ += e;
    }
    double mantissa_ = 1;
    long long exponent_ = 0;
    ext_t logs_ = 0;
};

// Length of the tip branch at postorder position p under lambda: the
// branch, stretched back towards the root by 1 - lambda of its depth.
inline double tip_length(const LambdaTree& t, int p, double lambda) {
    return lambda == 1.0 ? t.post_branch[p]
                         : lambda * t.post_branch[p] +
                               (1.0 - lambda) * static_cast<double>(t.post_distance[p]);
}

// Variance of a tip's value: its branch times sigma2 plus its squared
// standard error (none when se2 is null).
inline double tip_variance(double length, double sigma2, const double* se2, int tip) {
    double v = sigma2 * length;
    if (se2 != nullptr) v += se2[tip];
    return v;
}

}  // namespace

double gaussian_loglik(int n, double log_det, double Q) {
    return -0.5 * (n * kLog2Pi + log_det + Q);
}

Evaluation evaluate(const LambdaTree& t, double lambda, double sigma2, const double* x,
                    const double* se2, PassScratch& s) {
    Evaluation out;
    const int n = t.n_total;
    double* mean = s.mean.data();
    double* precision = s.precision.data();
    const double internal_scale = sigma2 * lambda;
    // Every branch into a child contributes log s_c = -log w_c and every
    // internal node below the root log(sum of w_c); the root's own term
    // cancels against the density of the GLS mean.
    LogProduct sent, formed;
    ext_t Q = 0;
    for (int p = 0; p < n; ++p) {
        if (t.post_tip[p]) {
            const int tip = t.post_node[p];
            const double length = tip_length(t, p, lambda);
            const double v = tip_variance(length, sigma2, se2, tip);
            if (!(v > 0.0) || !std::isfinite(v)) return out;
            mean[p] = x[tip];
            precision[p] = 1.0 / v;
            continue;
        }
        const int first = t.post_child_ptr[p], last = t.post_child_ptr[p + 1];
        double w = 0, wm = 0;
        for (int i = first; i < last; ++i) {
            const int c = t.post_children[i];
            w += precision[c];
            wm += precision[c] * mean[c];
            sent.times(precision[c]);
        }
        const double m = wm / w;
        double q = 0;
        for (int i = first; i < last; ++i) {
            const int c = t.post_children[i];
            const double r = mean[c] - m;
            q += precision[c] * r * r;
        }
        Q += q;
        mean[p] = m;
        if (p == n - 1) {
            out.gls_mean = m;
            out.q1q = w;
            break;
        }
        formed.times(w);
        const double v = 1.0 / w + internal_scale * t.post_branch[p];
        if (!(v > 0.0) || !std::isfinite(v)) return out;
        precision[p] = 1.0 / v;
    }
    out.Q = static_cast<double>(Q);
    out.log_det = static_cast<double>(formed.log() - sent.log());
    out.logLik = gaussian_loglik(t.n_tip, out.log_det, out.Q);
    out.ok = std::isfinite(out.logLik) && std::isfinite(out.gls_mean) && out.q1q > 0 &&
             std::isfinite(out.q1q);
    return out;
}

namespace {

// The derivative pass; without `Second` the second derivatives are left 0.
template <bool Second>
Derivatives derivative_pass(const LambdaTree& t, double lambda, double sigma2, const double* x,
                            const double* se2, PassScratch& s) {
    Derivatives out;
    const int n = t.n_total;
    double* mean = s.mean.data();
    double* prec = s.precision.data();
    double* dm = s.d_mean.data();
    double* dp = s.d_precision.data();
    double* d2m = s.d2_mean.data();
    double* d2p = s.d2_precision.data();
    const double internal_scale = sigma2 * lambda;
    LogProduct sent, formed;
    // The derivatives steer the search and its bounds; double sums suffice.
    ext_t Q = 0;
    double dQ = 0, d2Q = 0, dld = 0, d2ld = 0;
    for (int p = 0; p < n; ++p) {
        if (t.post_tip[p]) {
            const int tip = t.post_node[p];
            const double length = tip_length(t, p, lambda);
            const double v = tip_variance(length, sigma2, se2, tip);
            if (!(v > 0.0) || !std::isfinite(v)) return out;
            const double w = 1.0 / v;
            mean[p] = x[tip];
            dm[p] = 0;
            prec[p] = w;
            dp[p] = -length * w * w;
            // log det gains log v: derivatives length / v and -(length / v)^2.
            const double g = length * w;
            dld += g;
            if constexpr (Second) {
                d2m[p] = 0;
                d2p[p] = 2 * g * g * w;
                d2ld -= g * g;
            }
            continue;
        }
        const int first = t.post_child_ptr[p], last = t.post_child_ptr[p + 1];
        double W = 0, dW = 0, d2W = 0, S = 0, dS = 0, d2S = 0;
        for (int i = first; i < last; ++i) {
            const int c = t.post_children[i];
            W += prec[c];
            dW += dp[c];
            S += prec[c] * mean[c];
            dS += dp[c] * mean[c] + prec[c] * dm[c];
            if constexpr (Second) {
                d2W += d2p[c];
                d2S += d2p[c] * mean[c] + 2 * dp[c] * dm[c] + prec[c] * d2m[c];
            }
            sent.times(prec[c]);
        }
        const double iW = 1.0 / W;
        const double m = S * iW;
        const double m1 = (dS - m * dW) * iW;
        const double m2 = Second ? (d2S - 2 * m1 * dW - m * d2W) * iW : 0.0;
        double q = 0, q1 = 0, q2 = 0;
        for (int i = first; i < last; ++i) {
            const int c = t.post_children[i];
            const double r = mean[c] - m, r1 = dm[c] - m1;
            q += prec[c] * r * r;
            q1 += dp[c] * r * r + 2 * prec[c] * r * r1;
            if constexpr (Second) {
                const double r2 = d2m[c] - m2;
                q2 += d2p[c] * r * r + 4 * dp[c] * r * r1 + 2 * prec[c] * (r1 * r1 + r * r2);
            }
        }
        Q += q;
        dQ += q1;
        d2Q += q2;
        mean[p] = m;
        dm[p] = m1;
        if constexpr (Second) d2m[p] = m2;
        if (p == n - 1) {
            out.at.gls_mean = m;
            out.at.q1q = W;
            break;
        }
        formed.times(W);
        // log det gains log W here and log v of the branch above (log v = -log w).
        const double gW = dW * iW;
        dld += gW;
        const double b = lambda * t.post_branch[p];
        const double v = iW + internal_scale * t.post_branch[p];
        if (!(v > 0.0) || !std::isfinite(v)) return out;
        const double dv = -dW * iW * iW + b;
        const double w = 1.0 / v;
        prec[p] = w;
        dp[p] = -dv * w * w;
        const double gv = dv * w;
        dld += gv;
        if constexpr (Second) {
            const double d2v = -d2W * iW * iW + 2 * dW * dW * iW * iW * iW;
            d2p[p] = -d2v * w * w + 2 * dv * dv * w * w * w;
            d2ld += d2W * iW - gW * gW + d2v * w - gv * gv;
        }
    }
    Evaluation& e = out.at;
    e.Q = static_cast<double>(Q);
    e.log_det = static_cast<double>(formed.log() - sent.log());
    e.logLik = gaussian_loglik(t.n_tip, e.log_det, e.Q);
    e.ok = std::isfinite(e.logLik) && std::isfinite(e.gls_mean) && e.q1q > 0 && std::isfinite(e.q1q);
    out.d_log_det = dld;
    out.d2_log_det = d2ld;
    out.dQ = dQ;
    out.d2Q = d2Q;
    e.ok = e.ok && std::isfinite(dld) && std::isfinite(d2ld) && std::isfinite(dQ) && std::isfinite(d2Q);
    return out;
}

}  // namespace

Derivatives evaluate_derivatives(const LambdaTree& t, double lambda, double sigma2, const double* x,
                                 const double* se2, PassScratch& s, bool second) {
    return second ? derivative_pass<true>(t, lambda, sigma2, x, se2, s)
                  : derivative_pass<false>(t, lambda, sigma2, x, se2, s);
}

}  // namespace tarnwick::me
