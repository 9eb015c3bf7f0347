#include "core/shuffle.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarnwick {

void fisher_yates(int* row, int n, Rng& rng) {
    for (int i = n - 1; i >= 1; --i) {
        const int j = std::min(i, static_cast<int>(std::floor(rng.runif(0.0, i + 1.0))));
        std::swap(row[i], row[j]);
    }
}

}  // namespace tarnwick
