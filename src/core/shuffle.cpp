#include "core/shuffle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/prefetch.h"

namespace tarnwick {

namespace {

// Positions drawn ahead of their swaps. The draws do not depend on the
// swaps, so drawing a block first keeps the order of draws and the result of
// the plain loop; each drawn position is fetched as it is drawn, so on rows
// larger than the cache the random accesses overlap the generator's work
// and the swaps find their positions in cache.
constexpr int kDrawBlock = 1024;
// How far ahead swaps from stored positions fetch their random row.
constexpr int kFetchAhead = 32;

// j = floor(U(0, i + 1)) for the steps i = top, ..., top - count + 1 into
// drawn[0..count), announcing each with fetch(j); `uniform(b)` draws U(0, b).
template <class Uniform, class Fetch>
void draw_steps_with(Uniform uniform, int top, int count, int* drawn, Fetch fetch) {
    for (int k = 0; k < count; ++k) {
        const int i = top - k;
        // U > 0, so truncation is the floor.
        drawn[k] = std::min(i, static_cast<int>(uniform(i + 1.0)));
        fetch(drawn[k]);
    }
}

// The same from the host's unif_rand, called directly where it can be.
template <class Fetch>
void draw_steps(int top, int count, int* drawn, Rng& rng, Fetch fetch) {
    if (const Rng::UnifFunction unif = rng.unif_function()) {
        draw_steps_with([unif](double b) { return runif_upto(unif, b); }, top, count, drawn, fetch);
    } else {
        draw_steps_with([&rng](double b) { return rng.runif(0.0, b); }, top, count, drawn, fetch);
    }
}

// The Fisher-Yates steps on positions 0..n-1: swap(i, j) for i = n-1 down to
// 1 with j = floor(U(0, i + 1)).
template <class Swap, class Fetch>
void shuffle_steps(int n, Rng& rng, Swap swap, Fetch fetch) {
    int drawn[kDrawBlock];
    for (int top = n - 1; top >= 1;) {
        const int count = std::min(kDrawBlock, top);
        draw_steps(top, count, drawn, rng, fetch);
        for (int k = 0; k < count; ++k) swap(top - k, drawn[k]);
        top -= count;
    }
}

// The steps of a shuffle whose positions were drawn before.
template <class Swap, class Fetch>
void replay_steps(int n, const int* positions, Swap swap, Fetch fetch) {
    const int steps = n - 1;
    for (int k = 0; k < steps; ++k) {
        if (k + kFetchAhead < steps) fetch(positions[k + kFetchAhead]);
        swap(n - 1 - k, positions[k]);
    }
}

// Swaps of records of `width` doubles, with the fetch of a record.
struct RecordSwap {
    double* records;
    std::size_t width;
    void operator()(int i, int j) const {
        if (width == 1) {
            std::swap(records[i], records[j]);
        } else {
            std::swap_ranges(records + i * width, records + (i + 1) * width, records + j * width);
        }
    }
};

struct RecordFetch {
    const double* records;
    std::size_t width;
    void operator()(int j) const { prefetch_for_write(records + j * width); }
};

}  // namespace

void fisher_yates(int* row, int n, Rng& rng) {
    shuffle_steps(
        n, rng, [row](int i, int j) { std::swap(row[i], row[j]); },
        [row](int j) { prefetch_for_write(row + j); });
}

void fisher_yates_records(double* records, int width, int n, Rng& rng) {
    const std::size_t w = static_cast<std::size_t>(width);
    shuffle_steps(n, rng, RecordSwap{records, w}, RecordFetch{records, w});
}

void draw_swaps(int* positions, int n, Rng& rng) {
    for (int top = n - 1, k = 0; top >= 1;) {
        const int count = std::min(kDrawBlock, top);
        draw_steps(top, count, positions + k, rng, [](int) {});
        top -= count;
        k += count;
    }
}

void replay_swaps(int* row, int n, const int* positions) {
    replay_steps(
        n, positions, [row](int i, int j) { std::swap(row[i], row[j]); },
        [row](int j) { prefetch_for_write(row + j); });
}

void replay_swaps_records(double* records, int width, int n, const int* positions) {
    const std::size_t w = static_cast<std::size_t>(width);
    replay_steps(n, positions, RecordSwap{records, w}, RecordFetch{records, w});
}

}  // namespace tarnwick
