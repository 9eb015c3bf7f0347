// Stand-alone driver for the R-free search helpers: runs brent_search on a
// fixed set of objectives and chi_square1_upper_tail on given values, and
// prints one line per case for test-lambda-brent.R to parse.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/brent.h"
#include "core/global_min.h"
#include "lambda/chisq.h"

namespace {

double objective(int id, double x) {
    switch (id) {
    case 1: return (x - 1.0 / 3.0) * (x - 1.0 / 3.0);
    case 2: return std::sin(3.0 * x) + x / 5.0;
    case 3: return x < 0.5 ? std::numeric_limits<double>::infinity() : (x - 0.7) * (x - 0.7);
    case 4: return std::fabs(x - 0.25);
    // A wide shallow well that Brent's first points lead into, and a narrow
    // deep one at 0.15.
    case 6: return -std::exp(-std::pow((x - 0.15) / 0.03, 2)) - 0.6 * std::exp(-std::pow((x - 0.62) / 0.15, 2));
    default: return std::exp(x) - 2.0 * x;
    }
}

bool is_r_na(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return std::isnan(v) && (bits & 0xffffffffu) == 1954u;
}

}  // namespace

int main(int argc, char** argv) {
    // brent <id> <lower> <upper> <tol>  |  chisq <x>
    if (argc >= 6 && std::strcmp(argv[1], "brent") == 0) {
        const int id = std::atoi(argv[2]);
        const double lower = std::strtod(argv[3], nullptr);
        const double upper = std::strtod(argv[4], nullptr);
        const double tol = std::strtod(argv[5], nullptr);
        int evals = 0;
        bool touched_end = false;
        auto f = [&](double x) {
            ++evals;
            if (x == lower || x == upper) touched_end = true;
            return objective(id, x);
        };
        const tarnwick::BrentResult r = tarnwick::brent_search(lower, upper, tol, f);
        const double x2 = tarnwick::brent_minimize(lower, upper, tol, f);
        std::printf("%.17g %.17g %d %d %d\n", r.x, r.fx, evals / 2, touched_end ? 1 : 0,
                    x2 == r.x ? 1 : 0);
        return 0;
    }
    // global <id> <lower> <upper> <tol> <intervals>
    if (argc >= 7 && std::strcmp(argv[1], "global") == 0) {
        const int id = std::atoi(argv[2]);
        const double lower = std::strtod(argv[3], nullptr);
        const double upper = std::strtod(argv[4], nullptr);
        const double tol = std::strtod(argv[5], nullptr);
        const int intervals = std::atoi(argv[6]);
        auto f = [&](double x) { return objective(id, x); };
        const tarnwick::GlobalMinimum g = tarnwick::global_minimum(lower, upper, tol, intervals, f);
        const tarnwick::BrentResult first = tarnwick::brent_search(lower, upper, tol, f);
        std::printf("%.17g %.17g %d %d %.17g %.17g\n", g.best.x, g.best.fx, g.basins, g.moved ? 1 : 0,
                    first.x, first.fx);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "chisq") == 0) {
        const double v = tarnwick::lambda::chi_square1_upper_tail(std::strtod(argv[2], nullptr));
        if (is_r_na(v)) {
            std::printf("NA\n");
        } else {
            std::printf("%.17g\n", v);
        }
        return 0;
    }
    return 2;
}
