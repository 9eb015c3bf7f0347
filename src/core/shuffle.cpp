#include "core/shuffle.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/prefetch.h"

namespace tarnwick {

namespace {

// Indices drawn ahead of their swaps, and how far ahead a swap's random row
// is fetched. The draws do not depend on the swaps, so drawing a block first
// keeps the order of draws and the result of the plain loop; on rows larger
// than the cache it lets the random accesses overlap instead of each one
// waiting for memory in turn.
constexpr int kDrawBlock = 1024;
constexpr int kFetchAhead = 16;

}  // namespace

void fisher_yates(int* row, int n, Rng& rng) {
    int drawn[kDrawBlock];
    for (int top = n - 1; top >= 1;) {
        const int count = std::min(kDrawBlock, top);  // steps i = top, ..., top - count + 1
        for (int k = 0; k < count; ++k) {
            const int i = top - k;
            drawn[k] = std::min(i, static_cast<int>(std::floor(rng.runif(0.0, i + 1.0))));
        }
        for (int k = 0; k < count; ++k) {
            if (k + kFetchAhead < count) prefetch_for_write(row + drawn[k + kFetchAhead]);
            std::swap(row[top - k], row[drawn[k]]);
        }
        top -= count;
    }
}

}  // namespace tarnwick
