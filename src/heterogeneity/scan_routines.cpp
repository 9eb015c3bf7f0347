// R side of the clade scan: walks the plan's crowns, prunes each crown once
// per observation pattern with ape's keep.tip, compiles the pruned crown,
// and runs the K batch or the lambda optimiser on all traits of the pattern
// at once; for delta it hands every pattern of a clade to the package's R
// batch function in one call.
//
// Errors of this library while a clade's patterns are processed are caught
// and written on that clade's rows. R code called from here (keep.tip,
// .safe_canonicalize_core, .heterogeneity_delta_batch, as.list) runs under
// unwind protection: an R condition it raises, or a user interrupt, unwinds
// the native frames as a non-std exception that no guard here catches, and
// the call frame resumes it unchanged.
//
// Index convention: clades and traits are 0-based in loops; output row
// c * T + t; `plan$tips` holds 1-based data rows; traits passed to the delta
// batch are 0-based, data rows 1-based.
#include "heterogeneity/routines.h"
#include "core/fail.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary/host_r.h"
#include "boundary/r_values.h"
#include "heterogeneity/scan.h"
#include "k/batch.h"
#include "boundary/record_r.h"
#include "lambda/optimize.h"

using namespace tarnwick::heterogeneity;
using namespace tarnwick::rvalues;
using tarnwick::fail;

namespace {

enum class Method { K, lambda, D, Delta };

// Settings of the per-pattern kernel calls.
constexpr int k_trait_chunk = 64;
constexpr int lambda_profile_points = 101;
// The tolerance of phylo_signal(), so that a crown's lambda is the one the
// crown alone would get.
const double lambda_tol = 1e-8;


Method parse_method(const std::string& m) {
    if (m == "K") return Method::K;
    if (m == "lambda") return Method::lambda;
    if (m == "D") return Method::D;
    if (m == "Delta") return Method::Delta;
    fail("unknown clade signal method");
}

// Evaluates R code with unwind protection (see the header comment).
SEXP eval_protected(SEXP call, SEXP env) {
    return Rcpp::unwindProtect([call, env]() -> SEXP { return Rf_eval(call, env); });
}

// fun(args...) evaluated in the global environment, arguments by position.
SEXP call_r(SEXP fun, std::initializer_list<SEXP> args) {
    Rcpp::Shield<SEXP> call(Rf_allocVector(LANGSXP, static_cast<R_xlen_t>(args.size()) + 1));
    SETCAR(call, fun);
    SEXP slot = CDR(call);
    for (SEXP a : args) {
        SETCAR(slot, a);
        slot = CDR(slot);
    }
    return eval_protected(call, R_GlobalEnv);
}

SEXP as_list(SEXP x) {
    if (TYPEOF(x) == VECSXP) return x;
    Rcpp::Shield<SEXP> held(x);
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), x));
    return eval_protected(call, R_BaseNamespace);
}

// The function `name` of namespace `ns`, found through R (which loads the
// namespace if needed and raises R's own error if the function is absent).
SEXP namespace_function(const char* ns, const char* name) {
    return Rcpp::unwindProtect([ns, name]() -> SEXP {
        SEXP space = PROTECT(R_FindNamespace(Rf_mkString(ns)));
        SEXP fun = Rf_findFun(Rf_install(name), space);
        UNPROTECT(1);
        return fun;
    });
}

// A function looked up on first use and kept for the rest of the call.
class LazyFunction {
public:
    LazyFunction(const char* ns, const char* name) : ns_(ns), name_(name) {}
    SEXP get() {
        if (fun_.isNULL()) fun_ = namespace_function(ns_, name_);
        return fun_;
    }

private:
    const char* ns_;
    const char* name_;
    Rcpp::RObject fun_;
};

bool same_string(SEXP a, SEXP b) {
    if (a == NA_STRING || b == NA_STRING) return a == b;
    return std::strcmp(Rf_translateCharUTF8(a), Rf_translateCharUTF8(b)) == 0;
}

// One pattern of one clade, pruned and compiled.
struct PrunedGroup {
    Rcpp::RObject tree;                  // the pruned tree list
    tarnwick::tree::TreeCore core;       // its tree (not for delta)
    Rcpp::RObject compiled;              // and the compiled record of it
    std::vector<double> X;               // retained tips x group traits, column-major
    int n = 0;
};

class Scan {
public:
    Scan(const Rcpp::List& plan, const Rcpp::NumericMatrix& data, Method method, int min_obs,
         bool keep_cores, SEXP delta_control, bool signal_test);
    SEXP run();

private:
    void clade(int c);
    void set_row(R_xlen_t r, const char* status, const char* message);
    void prune(SEXP tree, SEXP labels, const std::vector<int>& rows, const std::vector<int>& positions,
               const std::vector<int>& traits, PrunedGroup& out);
    void signal_group(int c, const std::vector<int>& traits, PrunedGroup& g, SEXP cores, SEXP kept);
    void delta_clade(int c, SEXP tree, SEXP labels, const std::vector<int>& rows, const TraitGroups& groups);

    SEXP trees_, tips_;
    const Rcpp::NumericMatrix& data_;
    Method method_;
    int min_obs_;
    bool keep_cores_;
    SEXP delta_control_;
    bool signal_test_;
    int C_ = 0, T_ = 0;

    Rcpp::NumericVector estimate_, P_signal_;
    Rcpp::IntegerVector n_obs_;
    Rcpp::CharacterVector status_, message_;
    Rcpp::LogicalVector blocked_;
    Rcpp::List cores_, kept_data_, delta_details_, delta_contexts_;

    LazyFunction keep_tip_{"ape", "keep.tip"};
    LazyFunction canonicalize_{"tarnwick", ".safe_canonicalize_core"};
};

Scan::Scan(const Rcpp::List& plan, const Rcpp::NumericMatrix& data, Method method, int min_obs,
           bool keep_cores, SEXP delta_control, bool signal_test)
    : trees_(element(plan, "trees")), tips_(element(plan, "tips")), data_(data), method_(method),
      min_obs_(min_obs), keep_cores_(keep_cores), delta_control_(delta_control), signal_test_(signal_test) {
    if (TYPEOF(trees_) != VECSXP || TYPEOF(tips_) != VECSXP || Rf_xlength(trees_) != Rf_xlength(tips_) ||
        min_obs < 3) {
        fail("invalid clade scan dimensions");
    }
    const long long C = Rf_xlength(trees_), T = data.ncol();
    if (T < 1 || C * T > INT_MAX) fail("too many clade/trait output rows");
    C_ = static_cast<int>(C);
    T_ = static_cast<int>(T);
    const R_xlen_t rows = static_cast<R_xlen_t>(C) * T;
    estimate_ = Rcpp::NumericVector(rows, NA_REAL);
    P_signal_ = Rcpp::NumericVector(rows, NA_REAL);
    n_obs_ = Rcpp::IntegerVector(rows, 0);
    status_ = Rcpp::CharacterVector(rows, "insufficient_data");
    message_ = Rcpp::CharacterVector(rows, ("fewer than " + std::to_string(min_obs) + " observed species").c_str());
    blocked_ = Rcpp::LogicalVector(C_, FALSE);
    cores_ = Rcpp::List(C_);
    kept_data_ = Rcpp::List(C_);
    const bool delta = method == Method::Delta;
    delta_details_ = Rcpp::List(delta ? C_ : 0);
    delta_contexts_ = Rcpp::List(delta && keep_cores ? C_ : 0);
}

// A null message is NA.
void Scan::set_row(R_xlen_t r, const char* status, const char* message) {
    SET_STRING_ELT(status_, r, Rf_mkChar(status));
    SET_STRING_ELT(message_, r, message ? Rf_mkCharCE(message, CE_UTF8) : NA_STRING);
}

SEXP Scan::run() {
    tarnwick::Interrupt& interrupt = tarnwick::r_interrupt();
    for (int c = 0; c < C_; ++c) {
        interrupt.check();
        clade(c);
    }
    NamedList out(10);
    out.add("estimate", estimate_);
    out.add("n_obs", n_obs_);
    out.add("status", status_);
    out.add("message", message_);
    out.add("blocked", blocked_);
    out.add("cores", cores_);
    out.add("data", kept_data_);
    out.add("delta_details", delta_details_);
    out.add("delta_contexts", delta_contexts_);
    out.add("P_signal", P_signal_);
    return out.finish();
}

void Scan::clade(int c) {
    Rcpp::RObject tree(VECTOR_ELT(trees_, c));
    if (method_ == Method::Delta) {
        Rcpp::RObject canonical(call_r(canonicalize_.get(), {tree}));
        tree = as_list(canonical);
    }
    SEXP labels = element(tree, "tip.label");
    SEXP tip_rows = VECTOR_ELT(tips_, c);
    const R_xlen_t n_tips = Rf_xlength(tip_rows);
    if (TYPEOF(labels) != STRSXP || Rf_xlength(labels) != n_tips) fail("inconsistent clade labels/tips");
    std::vector<int> rows(n_tips);
    for (R_xlen_t i = 0; i < n_tips; ++i) {
        double v = NA_REAL;
        if (TYPEOF(tip_rows) == INTSXP) {
            if (INTEGER(tip_rows)[i] != NA_INTEGER) v = INTEGER(tip_rows)[i];
        } else if (TYPEOF(tip_rows) == REALSXP) {
            v = REAL(tip_rows)[i];
        }
        if (!(v >= 1 && v <= data_.nrow() && v == std::floor(v))) fail("clade tip outside data matrix");
        rows[i] = static_cast<int>(v) - 1;
    }

    const TraitGroups groups = group_traits(data_.begin(), data_.nrow(), T_, rows, min_obs_, R_IsNA);
    const R_xlen_t base = static_cast<R_xlen_t>(c) * T_;
    for (int t = 0; t < T_; ++t) {
        n_obs_[base + t] = groups.n_obs[t];
        if (groups.n_obs[t] < min_obs_) continue;
        if (groups.bad[t]) {
            set_row(base + t, "invalid_trait", "trait contains non-finite values other than NA");
        } else {
            set_row(base + t, "ok", nullptr);
        }
    }
    if (groups.traits.empty()) return;

    SEXP edge = element(tree, "edge");
    SEXP length = element(tree, "edge.length");
    SEXP dim = Rf_getAttrib(edge, R_DimSymbol);
    if (TYPEOF(edge) != INTSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[1] != 2 ||
        (TYPEOF(length) != REALSXP && TYPEOF(length) != INTSXP) ||
        Rf_xlength(length) != INTEGER(dim)[0]) {
        fail("inconsistent crown edges/lengths");
    }
    const std::size_t n_edge = static_cast<std::size_t>(INTEGER(dim)[0]);
    Rcpp::NumericVector lengths(length);
    if (crown_blocked(INTEGER(edge) + n_edge, lengths.begin(), n_edge, n_tips, method_ == Method::lambda)) {
        blocked_[c] = TRUE;
        for (const std::vector<int>& traits : groups.traits) {
            for (int t : traits) set_row(base + t, "invalid_subtree", nullptr);
        }
        return;
    }

    try {
        if (method_ == Method::Delta) {
            delta_clade(c, tree, labels, rows, groups);
            return;
        }
        // The clade's kept inputs are stored only once all of its patterns
        // went through, so a failed clade leaves none behind.
        Rcpp::List cores(keep_cores_ ? T_ : 0), kept(keep_cores_ ? T_ : 0);
        for (std::size_t g = 0; g < groups.traits.size(); ++g) {
            PrunedGroup pruned;
            prune(tree, labels, rows, groups.positions[g], groups.traits[g], pruned);
            signal_group(c, groups.traits[g], pruned, cores, kept);
        }
        if (keep_cores_) {
            cores_[c] = cores;
            kept_data_[c] = kept;
        }
    } catch (const std::exception& e) {
        for (const std::vector<int>& traits : groups.traits) {
            for (int t : traits) {
                estimate_[base + t] = NA_REAL;
                P_signal_[base + t] = NA_REAL;
                set_row(base + t, "invalid_subtree", e.what());
            }
        }
    }
}

void Scan::prune(SEXP tree, SEXP labels, const std::vector<int>& rows, const std::vector<int>& positions,
                 const std::vector<int>& traits, PrunedGroup& out) {
    const int n = static_cast<int>(positions.size());
    Rcpp::CharacterVector observed(n);
    for (int i = 0; i < n; ++i) observed[i] = STRING_ELT(labels, positions[i]);
    if (n == Rf_xlength(labels)) {
        out.tree = tree;
    } else {
        Rcpp::RObject kept(call_r(keep_tip_.get(), {tree, observed}));
        out.tree = as_list(kept);
    }
    SEXP retained = element(out.tree, "tip.label");
    if (Rf_xlength(retained) != n) fail("unexpected retained clade tips");
    for (int i = 0; i < n; ++i) {
        if (TYPEOF(retained) != STRSXP || !same_string(STRING_ELT(retained, i), observed[i])) {
            fail("unexpected retained clade tip order");
        }
    }
    out.n = n;
    out.X.resize(static_cast<std::size_t>(n) * traits.size());
    const std::size_t n_row = static_cast<std::size_t>(data_.nrow());
    double* x = out.X.data();
    for (int t : traits) {
        const double* column = data_.begin() + static_cast<std::size_t>(t) * n_row;
        for (int i = 0; i < n; ++i) *x++ = column[rows[positions[i]]];
    }
    if (method_ != Method::Delta) {
        Rcpp::Shield<SEXP> n_tip(Rf_ScalarReal(n));
        out.core = tarnwick::tree::read_tree_core(element(out.tree, "edge"), element(out.tree, "edge.length"), n_tip);
        out.compiled = tarnwick::tree::compiled_record(out.core);
    }
}

// Why a crown's lambda likelihood has no maximum, naming the tied tips
// (0-based ids into `labels`).
std::string unbounded_message(SEXP labels, const std::vector<int>& tied) {
    std::string tips;
    for (std::size_t i = 0; i < tied.size(); ++i) {
        if (i > 0) tips += i + 1 == tied.size() ? " and " : ", ";
        tips += Rf_translateCharUTF8(STRING_ELT(labels, tied[i]));
    }
    return "the likelihood grows without limit as lambda approaches its upper bound: sister tips " + tips +
           " have identical values";
}

// K, lambda or the D screen on every trait of one pattern.
void Scan::signal_group(int c, const std::vector<int>& traits, PrunedGroup& g, SEXP cores, SEXP kept) {
    const int p = static_cast<int>(traits.size());
    const R_xlen_t base = static_cast<R_xlen_t>(c) * T_;
    std::vector<double> estimates(p, NA_REAL);
    tarnwick::lambda::LambdaOptimum fit;
    // The kernels read the crown's tree as it was built; its record is only
    // handed back to the caller.
    if (method_ == Method::K) {
        const tarnwick::tree::Tree& tree = g.core.tree;
        tarnwick::k::check_batch_tree(tree);
        tarnwick::k::check_batch_input(tree, g.n, p, k_trait_chunk);
        const tarnwick::k::BatchCache cache = tarnwick::k::build_batch_cache(tree);
        estimates = tarnwick::k::batch_k(tree, cache, g.X.data(), p, k_trait_chunk).K;
    } else if (method_ == Method::lambda) {
        using namespace tarnwick::lambda;
        const LambdaTree tree = lambda_tree(g.core.tree);
        // The crown's bound from its double root distances, as the scan has
        // always read it, beside the fit's own in extended precision.
        const double upper = tree_boundary(g.core.tree, g.core.root_distance);
        const double bound = search_bound(tree_boundary(tree), upper);
        const TraitMatrix x{g.X.data(), g.n, p};
        fit = optimize_lambda(tree, x, bound, signal_test_, false, lambda_profile_points, lambda_tol,
                              tarnwick::r_interrupt());
        estimates = fit.lambda;
    }
    bool binary_crown = true;
    if (method_ == Method::D) {
        binary_crown = g.core.binary();
    }
    for (int j = 0; j < p; ++j) {
        const int t = traits[j];
        const R_xlen_t r = base + t;
        const double* x = g.X.data() + static_cast<std::size_t>(j) * g.n;
        estimate_[r] = estimates[j];
        if (method_ == Method::lambda && signal_test_ && fit.valid[j]) P_signal_[r] = fit.P[j];
        if (keep_cores_) {
            SET_VECTOR_ELT(cores, t, g.compiled);
            if (method_ != Method::K || signal_test_) {
                SET_VECTOR_ELT(kept, t, numeric(std::vector<double>(x, x + g.n)));
            }
        }
        switch (method_) {
        case Method::D:
            if (!binary_01(x, g.n)) fail("D requires binary states coded as 0/1");
            if (!binary_crown) {
                set_row(r, "invalid_subtree", "D heterogeneity requires bifurcating crowns; resolve polytomies explicitly");
            } else if (std::all_of(x, x + g.n, [x](double v) { return v == x[0]; })) {
                set_row(r, "undefined", "D is undefined for a single-state crown");
            }
            break;
        case Method::K:
            if (!std::isfinite(estimates[j])) {
                set_row(r, "undefined", "K is undefined for a constant or numerically degenerate trait");
            }
            break;
        case Method::lambda:
            if (!fit.tied[j].empty()) {
                set_row(r, "unbounded", unbounded_message(element(g.tree, "tip.label"), fit.tied[j]).c_str());
            } else if (!fit.valid[j]) {
                set_row(r, "undefined", fit.status[j].c_str());
            } else if (fit.peaks[j] > 1) {
                const std::string note = "the likelihood has " + std::to_string(fit.peaks[j]) +
                                         " peaks on [0, upper]; the highest is reported";
                set_row(r, "ok", note.c_str());
            }
            break;
        case Method::Delta:
            break;
        }
    }
}

// Numbers of a delta batch result's element, position t + 1 for trait t.
double result_number(SEXP v, int t) {
    if (Rf_xlength(v) <= t) fail("delta batch result lacks a value for a computed trait");
    switch (TYPEOF(v)) {
    case REALSXP:
        return REAL(v)[t];
    case INTSXP:
    case LGLSXP:
        return INTEGER(v)[t] == NA_INTEGER ? NA_REAL : INTEGER(v)[t];
    default:
        fail("delta batch result lacks a value for a computed trait");
    }
}

SEXP result_text(SEXP v, int t) {
    if (TYPEOF(v) != STRSXP || Rf_xlength(v) <= t) fail("delta batch result lacks a value for a computed trait");
    return STRING_ELT(v, t);
}

void Scan::delta_clade(int c, SEXP tree, SEXP labels, const std::vector<int>& rows, const TraitGroups& groups) {
    const R_xlen_t n_groups = static_cast<R_xlen_t>(groups.traits.size());
    Rcpp::List trees(n_groups), matrices(n_groups), traits(n_groups), kept_rows(n_groups);
    for (R_xlen_t g = 0; g < n_groups; ++g) {
        PrunedGroup pruned;
        const std::vector<int>& positions = groups.positions[g];
        prune(tree, labels, rows, positions, groups.traits[g], pruned);
        trees[g] = pruned.tree;
        Rcpp::NumericMatrix X(pruned.n, static_cast<int>(groups.traits[g].size()));
        std::copy(pruned.X.begin(), pruned.X.end(), X.begin());
        matrices[g] = X;
        traits[g] = integer(groups.traits[g]);
        if (keep_cores_) {
            std::vector<int> data_rows(positions.size());
            for (std::size_t i = 0; i < positions.size(); ++i) data_rows[i] = rows[positions[i]] + 1;
            kept_rows[g] = integer(data_rows);
        }
    }
    SEXP batch_fun = namespace_function("tarnwick", ".heterogeneity_delta_batch");
    Rcpp::RObject fun(batch_fun);
    Rcpp::Shield<SEXP> n_traits(Rf_ScalarInteger(T_));
    Rcpp::RObject raw(call_r(fun, {trees, matrices, traits, delta_control_, n_traits,
                                   keep_cores_ ? static_cast<SEXP>(kept_rows) : R_NilValue}));
    Rcpp::RObject result(as_list(raw));
    SEXP estimate = element(result, "estimate");
    SEXP status = element(result, "status");
    SEXP message = element(result, "message");
    SEXP details = element(result, "details");
    Rcpp::List clade_details(T_);
    const R_xlen_t base = static_cast<R_xlen_t>(c) * T_;
    for (const std::vector<int>& group : groups.traits) {
        for (int t : group) {
            if (TYPEOF(details) != VECSXP || Rf_xlength(details) <= t) {
                fail("delta batch result lacks a value for a computed trait");
            }
            estimate_[base + t] = result_number(estimate, t);
            SET_STRING_ELT(status_, base + t, result_text(status, t));
            SET_STRING_ELT(message_, base + t, result_text(message, t));
            clade_details[t] = VECTOR_ELT(details, t);
        }
    }
    delta_details_[c] = clade_details;
    if (keep_cores_) delta_contexts_[c] = element(result, "contexts");
}

}  // namespace

SEXP heterogeneity_scan_cpp(Rcpp::List plan, Rcpp::NumericMatrix data, std::string method, int min_obs,
                            bool keep_cores, SEXP delta_control, bool signal_test) {
    const Method m = parse_method(method);
    Scan scan(plan, data, m, min_obs, keep_cores, delta_control, signal_test);
    return scan.run();
}
