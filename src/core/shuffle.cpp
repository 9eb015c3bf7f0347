#include "core/shuffle.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/prefetch.h"

namespace tarnwick {

namespace {

// Indices drawn ahead of their swaps. The draws do not depend on the swaps,
// so drawing a block first keeps the order of draws and the result of the
// plain loop; each drawn position is fetched as it is drawn, so on rows
// larger than the cache the random accesses overlap the generator's work
// and the swaps find their positions in cache.
constexpr int kDrawBlock = 1024;

// The Fisher-Yates steps on positions 0..n-1: swap(i, j) for i = n-1 down to
// 1 with j = floor(U(0, i + 1)); fetch(j) announces the swap's j.
template <class Swap, class Fetch>
void shuffle_steps(int n, Rng& rng, Swap swap, Fetch fetch) {
    int drawn[kDrawBlock];
    for (int top = n - 1; top >= 1;) {
        const int count = std::min(kDrawBlock, top);  // steps i = top, ..., top - count + 1
        for (int k = 0; k < count; ++k) {
            const int i = top - k;
            drawn[k] = std::min(i, static_cast<int>(std::floor(rng.runif(0.0, i + 1.0))));
            fetch(drawn[k]);
        }
        for (int k = 0; k < count; ++k) swap(top - k, drawn[k]);
        top -= count;
    }
}

}  // namespace

void fisher_yates(int* row, int n, Rng& rng) {
    shuffle_steps(
        n, rng, [row](int i, int j) { std::swap(row[i], row[j]); },
        [row](int j) { prefetch_for_write(row + j); });
}

void fisher_yates_records(double* records, int width, int n, Rng& rng) {
    if (width == 1) {
        shuffle_steps(
            n, rng, [records](int i, int j) { std::swap(records[i], records[j]); },
            [records](int j) { prefetch_for_write(records + j); });
        return;
    }
    const std::size_t w = static_cast<std::size_t>(width);
    shuffle_steps(
        n, rng,
        [records, w](int i, int j) {
            std::swap_ranges(records + i * w, records + (i + 1) * w, records + j * w);
        },
        [records, w](int j) { prefetch_for_write(records + j * w); });
}

}  // namespace tarnwick
