// Text protocol shared by the stand-alone interval drivers: numbers travel
// as C99 hexadecimal floats so that the R side reads back every bit, and
// interval ends are read as pairs. Each driver is its own program, so these
// live in an unnamed namespace.
#ifndef TARNWICK_TEST_DRIVER_IO_H
#define TARNWICK_TEST_DRIVER_IO_H

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bounds/interval.h"

namespace {

using tarnwick::bounds::I;

std::string hex(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", x);
    return buf;
}

std::string show(I x) { return hex(x.lo) + " " + hex(x.hi); }

std::string show(const std::vector<I>& v) {
    std::string s;
    for (const I& x : v) s += show(x) + " ";
    if (!s.empty()) s.pop_back();
    return s;
}

double num(std::istringstream& in) {
    std::string t;
    in >> t;
    return std::strtod(t.c_str(), nullptr);
}

// "NA" stands for R's missing integer.
int integer(std::istringstream& in) {
    std::string t;
    in >> t;
    return t == "NA" ? INT_MIN : static_cast<int>(std::strtod(t.c_str(), nullptr));
}

I interval(std::istringstream& in) {
    const double lo = num(in);
    return {lo, num(in)};
}

std::vector<I> intervals(std::istringstream& in, int n) {
    std::vector<I> v;
    for (int i = 0; i < n; ++i) v.push_back(interval(in));
    return v;
}

// One request per line on standard input, one answer per line out; a
// failure answers "error <message>" and the driver goes on.
template <class Run>
int serve(Run run) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        try {
            std::cout << run(line) << '\n';
        } catch (const std::exception& e) {
            std::cout << "error " << e.what() << '\n';
        }
    }
    return 0;
}

}  // namespace

#endif
