// Stand-alone driver for the forest refinement and the mass bank: reads one
// command per line from stdin (numbers in C99 hex or decimal, NA for a
// missing tip state) and prints one line per command for
// test-bounds-forest.R: interval ends in hex, or "error <message>". A tree,
// a pattern matrix and a bank are set first and kept for later commands.
//
//   tree n_tip n_total root preorder... parent... length...   (root 0-based,
//   preorder and parent 1-based as in the compiled record)
//   patterns nrow ncol states...   | bank B pattern_of_column... lo hi ... tail...
//   eligible | summary | grid m | stationary Q | context Q | likelihood Q
//   jump m v... | upper m eps v... | certificate n v... w...   (v, w intervals)
//   polynomials Q gamma | probability Q gamma lo hi | massbank | mass gamma lo hi
//   workspace (a nuisance workspace on the tree, bank columns = patterns[, column's pattern])
//   cached Q gamma lo hi: whether the three cache slots were filled before
//     the call, the forest probability and the mass bound through them
// Q is the 3 x 3 rate box row-major, nine intervals (diagonal ignored).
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

#include "bounds/forest.h"
#include "bounds/mass.h"
#include "driver_io.h"

using tarnwick::bounds::I;

namespace {

struct State {
    tarnwick::bounds::TreeFields fields;
    std::unique_ptr<tarnwick::bounds::Tree> tree;
    std::unique_ptr<tarnwick::bounds::NuisanceWorkspace> ws;
    std::vector<int> patterns;
    int nrow = 0;
    int ncol = 0;
    std::vector<int> pattern_of_column;
    std::vector<I> proposal;
    std::vector<int> tail;

    tarnwick::bounds::PatternView view() const { return {patterns.data(), nrow, ncol}; }
};

std::string run(State& st, const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "tree") {
        tarnwick::bounds::TreeFields f;
        f.n_tip = integer(in);
        f.n_total = integer(in);
        f.root = integer(in);
        for (int i = 0; i < f.n_total; ++i) f.preorder.push_back(integer(in) - 1);
        for (int i = 0; i < f.n_total; ++i) f.parent.push_back(integer(in) - 1);
        for (int i = 0; i < f.n_total; ++i) f.branch_length.push_back(num(in));
        st.tree = std::make_unique<tarnwick::bounds::Tree>(f, 3);
        st.fields = f;
        return "0";
    }
    if (op == "patterns") {
        st.nrow = integer(in);
        st.ncol = integer(in);
        st.patterns.clear();
        for (int i = 0; i < st.nrow * st.ncol; ++i) st.patterns.push_back(integer(in));
        return "0";
    }
    if (op == "bank") {
        const int B = integer(in);
        st.pattern_of_column.clear();
        st.tail.clear();
        for (int i = 0; i < B; ++i) st.pattern_of_column.push_back(integer(in));
        st.proposal = intervals(in, B);
        for (int i = 0; i < B; ++i) st.tail.push_back(integer(in));
        return "0";
    }
    if (op == "workspace") {
        std::vector<int> bank;
        for (int u : st.pattern_of_column)
            bank.insert(bank.end(), st.patterns.begin() + static_cast<std::size_t>(u) * st.nrow,
                        st.patterns.begin() + static_cast<std::size_t>(u + 1) * st.nrow);
        const int B = static_cast<int>(st.pattern_of_column.size());
        std::vector<double> proposal(2 * B);
        for (int c = 0; c < B; ++c) {
            proposal[c] = st.proposal[c].lo;
            proposal[B + c] = st.proposal[c].hi;
        }
        const std::vector<int> rate_index = {0, 1, 2, 3, 0, 4, 5, 6, 0};
        tarnwick::bounds::NuisanceInput in;
        in.bank = {bank.data(), st.nrow, B};
        in.rate_index = {rate_index.data(), 3, 3};
        in.proposal = proposal.data();
        in.proposal_rows = B;
        in.proposal_cols = 2;
        in.tail = st.tail.data();
        in.tail_length = B;
        in.equal_rates = false;
        st.ws = std::make_unique<tarnwick::bounds::NuisanceWorkspace>(st.fields, in);
        return std::to_string(st.ws->n_unique);
    }
    if (op == "eligible") return tarnwick::bounds::forest::eligible(st.view()) ? "1" : "0";
    if (op == "summary") {
        const tarnwick::bounds::forest::Summary s(st.view());
        return std::to_string(s.count) + " " + show(s.log_max);
    }
    if (op == "grid") return show(tarnwick::bounds::forest::Grid(integer(in)).inverse);
    if (op == "jump" || op == "upper") {
        const tarnwick::bounds::forest::Grid grid(integer(in));
        const double eps = op == "upper" ? num(in) : 0.0;
        const std::vector<I> v = intervals(in, grid.size);
        return show(op == "jump" ? grid.jump(v) : grid.upper(v, eps));
    }
    if (op == "certificate") {
        const int n = integer(in);
        const std::vector<I> v = intervals(in, n);
        return tarnwick::bounds::forest::certificate(v, intervals(in, n)) ? "1" : "0";
    }
    if (op == "massbank" || op == "mass") {
        const tarnwick::bounds::mass::Bank bank(*st.tree, st.view(), st.pattern_of_column, st.proposal,
                                     st.tail);
        if (op == "mass") {
            const double gamma = num(in);
            const std::vector<I> b = intervals(in, 1);
            return show({bank.upper(gamma, b[0])});
        }
        std::string s = std::to_string(bank.valid) + " " +
                        std::to_string(bank.observed_constant_state) + " " +
                        hex(bank.constant_floor) + " " + hex(bank.max_tail_fraction);
        for (int u : bank.constant_pattern) s += " " + std::to_string(u);
        return s + " " + show({bank.observed_proposal});
    }
    const std::vector<I> q = intervals(in, 9);
    if (op == "stationary") {
        const auto pi = tarnwick::bounds::forest::stationary(q);
        return show({pi[0], pi[1], pi[2]});
    }
    if (op == "cached") {
        tarnwick::bounds::NuisanceWorkspace& ws = *st.ws;
        const std::string filled = std::to_string(ws.forest_summary != nullptr) + " " +
                                   std::to_string(ws.forest_bank != nullptr) + " " +
                                   std::to_string(ws.mass_bank != nullptr);
        const double gamma = num(in);
        const I b = intervals(in, 1)[0];
        const tarnwick::bounds::forest::Bank& bank = tarnwick::bounds::forest::cached_bank(ws);
        const tarnwick::bounds::forest::Context context(
            ws, q, {ws.unique_patterns.data(), ws.n_tip, ws.n_unique});
        tarnwick::NoInterrupt none;
        const tarnwick::bounds::forest::Probability p = tarnwick::bounds::forest::probability(bank, context, gamma, b, none);
        const I mass = tarnwick::bounds::mass::cached_bank(ws).upper(gamma, b);
        return filled + " " + show({p.bound, mass}) + " " + std::to_string(p.cells);
    }
    const tarnwick::bounds::forest::Context context(*st.tree, q, st.view());
    if (op == "context") {
        return hex(context.beta) + " " + hex(context.tip_error) + " " +
               show({context.pi[0], context.pi[1], context.pi[2]}) + " " + show(context.tip_decay);
    }
    if (op == "likelihood") return show(tarnwick::bounds::forest::Summary(st.view()).likelihood(context));
    const tarnwick::bounds::forest::Summary summary(st.view());
    const tarnwick::bounds::forest::Bank bank(summary, st.pattern_of_column, st.proposal, st.tail);
    const double gamma = num(in);
    if (op == "polynomials") {
        std::string s;
        for (const auto& p : bank.polynomials(context, gamma)) s += show(p) + " ";
        s.pop_back();
        return s;
    }
    if (op == "probability") {
        const std::vector<I> b = intervals(in, 1);
        tarnwick::NoInterrupt none;
        const tarnwick::bounds::forest::Probability p =
            tarnwick::bounds::forest::probability(bank, context, gamma, b[0], none);
        return show({p.bound}) + " " + std::to_string(p.excluded) + " " + std::to_string(p.cells);
    }
    return "error unknown operation " + op;
}

}  // namespace

int main() {
    State st;
    return serve([&st](const std::string& line) { return run(st, line); });
}
