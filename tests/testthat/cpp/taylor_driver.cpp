// Stand-alone driver for the shared-generator Taylor models, for
// test-bounds-taylor.R. Reads one command per line from stdin (numbers in C99
// hex or decimal) and prints one line per command: interval ends and model
// fields in hex, "overflow <message>" for a budget or scaling failure, or
// "error <message>".
//
// A model is written as 18 numbers: c, r, range, g0..g5 (lo hi each).
//
//   variable lo hi k | posexp lo hi
//   sum|difference|product <model> <model> | scale <model> s.lo s.hi
//   probability <A> <B> d e has_O [<O>]
//   deep_message x           two tips' messages [0, x] joined by identity branches
//   tree n_tip n_total root(1-based) preorder.. parent.. length..
//   bank lo hi               every entry of the interval bank met by transitions
//   transitions lo1..lo6 hi1..hi6 rate_index(9, row-major)
//                            -> per class: 9 models
//   likelihood ncol states.. (column-major, 0 for NA)
//                            -> per pattern: scale, log-likelihood, value model
//   plan ncol states..       as likelihood through the repeat plan, preceded by
//                            the number of distinct internal messages
//   rank gamma d e ncol pattern_of_column(0-based).. proposal(lo hi).. tail..
//                            on the last likelihoods -> interval
//   pruning lo hi sharpen ncol states..
//                            interval pruning under the equal-rates bank over
//                            [lo, hi]: distinct internal messages, visits, then
//                            the enclosures column by column and through the
//                            subtree plan
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/taylor.h"
#include "bounds/tree.h"
#include "taylor_io.h"

using tarnwick::bounds::I;
namespace ht = tarnwick::bounds::taylor;

namespace {

struct State {
    std::unique_ptr<tarnwick::bounds::Tree> tree;
    I bank_entry{0.0, 1.0};
    std::vector<ht::Matrix> transitions;
    std::vector<ht::Likelihood> likelihoods;
};

std::string show(const std::vector<ht::Likelihood>& ls) {
    std::string s;
    for (const ht::Likelihood& l : ls)
        s += " " + hex(static_cast<double>(l.scale)) + " " + show(l.log_likelihood) + " " +
             show(l.value);
    return s;
}

std::string run(const std::string& line, State& st) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "variable") {
        const I x = interval(in);
        return show(ht::variable(x, integer(in)));
    }
    if (op == "posexp") return show(ht::positive_exp(interval(in)));
    if (op == "sum" || op == "difference" || op == "product") {
        const ht::T a = model(in);
        const ht::T b = model(in);
        if (op == "sum") return show(ht::sum(a, b));
        if (op == "difference") return show(ht::difference(a, b));
        return show(ht::product(a, b));
    }
    if (op == "scale") {
        const ht::T a = model(in);
        return show(ht::scale(a, interval(in)));
    }
    if (op == "probability") {
        const ht::T a = model(in);
        const ht::T b = model(in);
        const I bounds = interval(in);
        if (integer(in) == 0) return show(ht::probability(a, b, bounds, nullptr));
        const ht::T o = model(in);
        return show(ht::probability(a, b, bounds, &o));
    }
    if (op == "deep_message") {
        const double x = num(in);
        ht::Message tip;
        for (ht::T& m : tip.m) m = ht::constant({0.0, x});
        ht::Message out;
        ht::message(out, tip, ht::identity(), tip, ht::identity());
        return hex(static_cast<double>(out.scale)) + " " + show(out.m[0]);
    }
    if (op == "tree") {
        st.tree.reset(new tarnwick::bounds::Tree(tree_fields(in), 3));
        return "ok " + std::to_string(st.tree->lengths.size());
    }
    if (op == "bank") {
        st.bank_entry = interval(in);
        return "ok";
    }
    if (op == "transitions") {
        double lo[6], hi[6];
        for (double& x : lo) x = num(in);
        for (double& x : hi) x = num(in);
        int index[9];
        I box[9];
        for (int n = 0; n < 9; ++n) {
            index[n] = integer(in);
            box[n] = index[n] > 0 ? I{lo[index[n] - 1], hi[index[n] - 1]} : I{0.0, 0.0};
        }
        const std::vector<std::vector<I>> bank(st.tree->lengths.size(),
                                               std::vector<I>(9, st.bank_entry));
        st.transitions = ht::transitions(*st.tree, box, index, bank);
        std::string s;
        for (const ht::Matrix& p : st.transitions) s += " " + show(p);
        return s.empty() ? s : s.substr(1);
    }
    if (op == "likelihood" || op == "plan") {
        int ncol = 0;
        const std::vector<int> states = pattern_matrix(in, st.tree->n_tip, ncol);
        const tarnwick::bounds::PatternView view{states.data(), st.tree->n_tip, ncol};
        tarnwick::NoInterrupt none;
        if (op == "likelihood") {
            st.likelihoods = ht::likelihood(*st.tree, view, st.transitions, none);
            return show(st.likelihoods).substr(1);
        }
        const ht::RepeatPlan plan(*st.tree, view);
        st.likelihoods = plan.likelihood(*st.tree, st.transitions, none);
        return std::to_string(plan.distinct_messages) + " " +
               std::to_string(plan.visits_without_reuse) + show(st.likelihoods);
    }
    if (op == "pruning") {
        const double lo = num(in);
        const double hi = num(in);
        const bool sharpen = integer(in) != 0;
        int ncol = 0;
        const std::vector<int> states = pattern_matrix(in, st.tree->n_tip, ncol);
        const tarnwick::bounds::PatternView view{states.data(), st.tree->n_tip, ncol};
        tarnwick::bounds::Bank bank;
        for (double t : st.tree->lengths) bank.push_back(tarnwick::bounds::er_transition(t, 3, lo, hi));
        tarnwick::NoInterrupt none;
        const std::vector<I> direct = st.tree->likelihood(view, bank, sharpen, none);
        const tarnwick::bounds::SubtreePlan plan(*st.tree, view);
        const std::vector<I> planned = st.tree->likelihood(plan, bank, sharpen, none);
        return std::to_string(plan.distinct_messages) + " " +
               std::to_string(plan.visits_without_reuse) + " " + show(direct) + " " +
               show(planned);
    }
    if (op == "rank") {
        const double gamma = num(in);
        const I bounds = interval(in);
        const int columns = integer(in);
        std::vector<int> pattern(static_cast<std::size_t>(columns));
        std::vector<I> proposal(static_cast<std::size_t>(columns));
        std::vector<int> tail(static_cast<std::size_t>(columns));
        for (int& p : pattern) p = integer(in);
        for (I& q : proposal) q = interval(in);
        for (int& t : tail) t = integer(in);
        return show(ht::rank(st.likelihoods, pattern, proposal, tail, gamma, bounds));
    }
    return "error unknown operation " + op;
}

}  // namespace

int main() {
    State st;
    return serve_with_overflow([&st](const std::string& line) { return run(line, st); });
}
