// Fisher-Yates shuffle on the host generator, shared by the K permutation
// tests and the D statistic's random null.
#ifndef TARNWICK_CORE_SHUFFLE_H
#define TARNWICK_CORE_SHUFFLE_H

#include "core/host.h"

namespace tarnwick {

// Shuffles row[0..n) in place: for i = n-1 down to 1, j = floor(U(0, i+1))
// from the host generator, swap i and j (n - 1 draws, on the calling thread).
void fisher_yates(int* row, int n, Rng& rng);

// The same steps and draws on n records of `width` doubles each (record i at
// records[i * width]): the records end where fisher_yates sends the indices,
// so shuffling values equals gathering them through the shuffled indices.
void fisher_yates_records(double* records, int width, int n, Rng& rng);

// A shuffle in two halves: draw_swaps makes the n - 1 draws of fisher_yates
// (calling thread) and stores the positions, positions[k] for step
// i = n - 1 - k; replay_swaps applies them to a row, on any thread, with the
// result fisher_yates gives with the same draws.
void draw_swaps(int* positions, int n, Rng& rng);
void replay_swaps(int* row, int n, const int* positions);
void replay_swaps_records(double* records, int width, int n, const int* positions);

}  // namespace tarnwick

#endif
