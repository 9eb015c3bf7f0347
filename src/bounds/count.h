// The count proposal: a sequential urn over k states that ignores the tree.
// Every state starts with weight 1 (total k); each draw adds 1 to the drawn
// state. Its log-probability bounds follow the same urn.
//
// Index convention: states are 1..k as R writes them; vectors and matrices
// are R's column-major integer storage with NA as INT_MIN (logical NA too).
#ifndef TARNWICK_BOUNDS_COUNT_H
#define TARNWICK_BOUNDS_COUNT_H

#include <vector>

#include "core/host.h"
#include "bounds/interval.h"
#include "bounds/tree.h"

namespace tarnwick::bounds {

// Fills `out` (length n) with a state 1..k where mask is TRUE and NA where
// it is FALSE; one runif(0, 1) per TRUE position, in order.
void count_simulate(int k, const int* mask, int n, tarnwick::Rng& rng,
                    tarnwick::Interrupt& interrupt, int* out);

// Enclosure of the natural-log probability of each bank column.
std::vector<I> count_loglik(const PatternView& bank, int k, tarnwick::Interrupt& interrupt);

}  // namespace tarnwick::bounds

#endif
