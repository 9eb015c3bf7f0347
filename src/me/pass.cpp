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
            const double length = lambda == 1.0 ? t.post_branch[p]
                                                : lambda * t.post_branch[p] +
                                                      (1.0 - lambda) * static_cast<double>(t.post_distance[p]);
            double v = sigma2 * length;
            if (se2 != nullptr) v += se2[tip];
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

}  // namespace tarnwick::me
