// Stand-alone driver for the interval operations: reads one operation per
// line from stdin (numbers in C99 hex or decimal), prints one line per
// operation for test-bounds-interval.R: the resulting interval ends in hex,
// or "error <message>".
//
//   up x (up, down, max(0, down), then the same by nextafter) | add|sub|posadd|exact_posadd|posmul|divpos|times|plus|minus|meet a.lo a.hi b.lo b.hi
//   negexp_point x | negexp lo hi | exp_nonpositive lo hi | log_mantissa x | log2 | logpoint x
//   dot sharpen n p1.lo p1.hi ... v1.lo v1.hi ...   | tighten n m11.lo m11.hi ...
//   er t k rate_lo rate_hi
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bounds/interval.h"
#include "driver_io.h"

using tarnwick::bounds::I;

namespace {

std::string run(const std::string& line) {
    namespace hb = tarnwick::bounds;
    namespace ht = tarnwick::bounds::taylor;
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "up") {
        const double x = num(in);
        const double below = std::nextafter(x, -INFINITY);
        return hex(hb::up(x)) + " " + hex(hb::down(x)) + " " + hex(hb::down0(x)) + " " +
               hex(std::nextafter(x, INFINITY)) + " " + hex(below) + " " +
               hex(below > 0.0 ? below : 0.0);
    }
    if (op == "negexp_point") return show({hb::negexp_point(num(in))});
    if (op == "negexp") return show({hb::negexp(interval(in))});
    if (op == "exp_nonpositive") return show({hb::exp_nonpositive(interval(in))});
    if (op == "log_mantissa") return show({hb::log_mantissa(num(in))});
    if (op == "log2") return show({hb::log2_interval()});
    if (op == "logpoint") return show({hb::logpoint(num(in))});
    if (op == "dot") {
        const bool sharpen = num(in) != 0.0;
        const int n = static_cast<int>(num(in));
        const std::vector<I> p = intervals(in, n);
        const std::vector<I> v = intervals(in, n);
        return show({hb::stochastic_dot(p.data(), v.data(), n, sharpen)});
    }
    if (op == "tighten") {
        const int n = static_cast<int>(num(in));
        std::vector<I> m = intervals(in, n * n);
        hb::tighten_rows(m, n);
        return show(m);
    }
    if (op == "er") {
        const double t = num(in);
        const int k = static_cast<int>(num(in));
        const double lo = num(in);
        return show(hb::er_transition(t, k, lo, num(in)));
    }
    const I a = interval(in);
    const I b = interval(in);
    if (op == "add") return show({hb::add(a, b)});
    if (op == "sub") return show({hb::sub(a, b)});
    if (op == "posadd") return show({hb::posadd(a, b)});
    if (op == "exact_posadd") return show({hb::exact_posadd(a, b)});
    if (op == "posmul") return show({hb::posmul(a, b)});
    if (op == "divpos") return show({hb::divpos(a, b)});
    if (op == "times") return show({ht::times(a, b)});
    if (op == "plus") return show({ht::plus(a, b)});
    if (op == "minus") return show({ht::minus(a, b)});
    if (op == "meet") return show({ht::meet(a, b)});
    return "error unknown operation " + op;
}

}  // namespace

int main() { return serve(run); }
