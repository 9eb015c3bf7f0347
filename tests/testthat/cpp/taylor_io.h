// Taylor models and pattern matrices in the drivers' text protocol: a model
// is 18 numbers, c, r, range and g0..g5 (lo hi each); a pattern matrix is
// its column count and states, column-major, 0 for NA.
#ifndef TARNWICK_TEST_TAYLOR_IO_H
#define TARNWICK_TEST_TAYLOR_IO_H

#include "bounds/overflow.h"
#include "bounds/taylor.h"
#include "bounds/tree.h"
#include "driver_io.h"

namespace {

std::string show(const tarnwick::bounds::taylor::T& t) {
    std::string s = show(t.c) + " " + show(t.r) + " " + show(t.range);
    for (const I& g : t.g) s += " " + show(g);
    return s;
}

std::string show(const tarnwick::bounds::taylor::Matrix& m) {
    std::string s;
    for (const tarnwick::bounds::taylor::T& t : m) s += " " + show(t);
    return s.substr(1);
}

tarnwick::bounds::taylor::T model(std::istringstream& in) {
    tarnwick::bounds::taylor::T t;
    t.c = interval(in);
    t.r = interval(in);
    t.range = interval(in);
    for (I& g : t.g) g = interval(in);
    return t;
}

std::vector<int> pattern_matrix(std::istringstream& in, int n_tip, int& ncol) {
    ncol = integer(in);
    std::vector<int> states(static_cast<std::size_t>(n_tip) * ncol);
    for (int& s : states) {
        s = integer(in);
        if (s == 0) s = INT_MIN;
    }
    return states;
}

// "tree n_tip n_total root preorder.. parent.. length..", ids 1-based as in
// the compiled record (parent 0 at the root); the fields are 0-based.
tarnwick::bounds::TreeFields tree_fields(std::istringstream& in) {
    tarnwick::bounds::TreeFields f;
    f.n_tip = integer(in);
    f.n_total = integer(in);
    f.root = integer(in) - 1;
    for (int i = 0; i < f.n_total; ++i) f.preorder.push_back(integer(in) - 1);
    for (int i = 0; i < f.n_total; ++i) f.parent.push_back(integer(in) - 1);
    for (int i = 0; i < f.n_total; ++i) f.branch_length.push_back(num(in));
    return f;
}

// serve(), with the budget failures of the refinements answered as
// "overflow <message>", their own kind, told apart from ordinary errors.
template <class Run>
int serve_with_overflow(Run run) {
    return serve([&run](const std::string& line) -> std::string {
        try {
            return run(line);
        } catch (const tarnwick::bounds::Overflow& e) {
            return std::string("overflow ") + e.what();
        }
    });
}

}  // namespace

#endif
