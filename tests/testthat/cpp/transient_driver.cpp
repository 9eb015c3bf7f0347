// Stand-alone driver for the transient enclosures, for
// test-bounds-transient.R. Reads one command per line from stdin (numbers in
// C99 hex or decimal) and prints one line per command: interval ends and
// model fields in hex (models as in taylor_io.h), "overflow <message>" for a
// budget or scaling failure, or "error <message>".
//
//   logmean_point a | logmean_derivative a | poisson_tail2 lo hi
//   logmean <model> | decay <model> t t_min | meet <model z> <model g>
//   tree n_tip n_total root(1-based) preorder.. parent.. length..
//   context lo1..lo6 hi1..hi6 rate_index(9, row-major)
//       -> status edge1 edge2 delta error rho ratio, then the slow matrix
//   transitions rho.lo rho.hi ratio.lo ratio.hi -> per class: 9 models
//   patterns ncol states..          the unique patterns (0 for NA)
//   columns B pattern_of_column(0-based).. proposal(lo hi).. tail..
//   evaluate gamma d e plan shift
//       -> lo hi cells excluded, then the per-pattern log-likelihood hull;
//          L is the interval pruning bound of the context's box (boundary
//          power 12) moved by `shift`; plan 1 runs through the repeat plan
#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bounds/ard.h"
#include "bounds/overflow.h"
#include "bounds/transient.h"
#include "taylor_io.h"

namespace ht = tarnwick::bounds::taylor;
namespace tr = tarnwick::bounds::transient;

namespace {

struct State {
    std::unique_ptr<tarnwick::bounds::Tree> tree;
    std::vector<I> box;
    std::unique_ptr<tr::Context> context;
    std::vector<int> patterns;
    int n_patterns = 0;
    std::vector<int> pattern_of_column;
    std::vector<I> proposal;
    std::vector<int> tail;
};

std::string run(const std::string& line, State& st) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "logmean_point") return show(tr::logmean_point(num(in)));
    if (op == "logmean_derivative") return show(tr::logmean_derivative(num(in)));
    if (op == "poisson_tail2") return show(tr::poisson_tail2(interval(in)));
    if (op == "logmean") return show(tr::logmean(model(in)));
    if (op == "decay") {
        const ht::T x = model(in);
        const double t = num(in);
        return show(tr::decay(x, t, num(in)));
    }
    if (op == "meet") {
        ht::T z = model(in);
        tr::meet(z, model(in));
        return show(z);
    }
    if (op == "tree") {
        st.tree.reset(new tarnwick::bounds::Tree(tree_fields(in), 3));
        return "ok " + std::to_string(st.tree->lengths.size());
    }
    if (op == "context") {
        double lo[6], hi[6];
        for (double& x : lo) x = num(in);
        for (double& x : hi) x = num(in);
        st.box.assign(9, I{0.0, 0.0});
        for (int n = 0; n < 9; ++n) {
            const int r = integer(in);
            if (r > 0) st.box[n] = {lo[r - 1], hi[r - 1]};
        }
        st.context.reset(new tr::Context(*st.tree, st.box.data()));
        const tr::Context& c = *st.context;
        return hex(c.status) + " " + hex(c.fast_edge_1) + " " + hex(c.fast_edge_2) + " " +
               hex(c.delta) + " " + hex(c.error) + " " + show(c.rho) + " " + show(c.ratio) +
               " " + show(c.slow);
    }
    if (op == "transitions") {
        const I rho = interval(in);
        const I ratio = interval(in);
        std::string s;
        for (const ht::Matrix& p : tr::transitions(*st.tree, *st.context, rho, ratio))
            s += " " + show(p);
        return s.substr(1);
    }
    if (op == "patterns") {
        st.patterns = pattern_matrix(in, st.tree->n_tip, st.n_patterns);
        return "ok";
    }
    if (op == "columns") {
        const int b = integer(in);
        st.pattern_of_column.resize(static_cast<std::size_t>(b));
        st.proposal.resize(static_cast<std::size_t>(b));
        st.tail.resize(static_cast<std::size_t>(b));
        for (int& p : st.pattern_of_column) p = integer(in);
        for (I& q : st.proposal) q = interval(in);
        for (int& t : st.tail) t = integer(in);
        return "ok";
    }
    if (op == "evaluate") {
        const double gamma = num(in);
        const I bounds = interval(in);
        const bool use_plan = integer(in) != 0;
        const double shift = num(in);
        const tarnwick::bounds::PatternView view{st.patterns.data(), st.tree->n_tip, st.n_patterns};
        tarnwick::bounds::Bank bank;
        for (double t : st.tree->lengths) bank.push_back(tarnwick::bounds::ard_box_transition(t, st.box, 12));
        tarnwick::NoInterrupt none;
        std::vector<I> L = st.tree->likelihood(view, bank, true, none);
        for (I& x : L) x = {x.lo + shift, x.hi + shift};
        std::unique_ptr<ht::RepeatPlan> plan;
        if (use_plan) plan.reset(new ht::RepeatPlan(*st.tree, view));
        const tr::Evaluation e =
            tr::evaluate(*st.tree, view, *st.context, st.pattern_of_column, st.proposal, st.tail,
                         gamma, bounds, L, plan.get(), none);
        return show(e.bound) + " " + hex(e.cells) + " " + hex(e.excluded ? 1 : 0) + " " +
               show(e.log_likelihood) + " " + show(L);
    }
    return "error unknown operation " + op;
}

}  // namespace

int main() {
    State st;
    return serve_with_overflow([&st](const std::string& line) { return run(line, st); });
}
