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

}  // namespace tarnwick

namespace kperm {
using tarnwick::fisher_yates;
using tarnwick::fisher_yates_records;
}

#endif
