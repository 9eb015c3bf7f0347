// One crown clade of a binary-trait heterogeneity study: its compiled tree
// record checked for a strictly bifurcating tree with positive branches, the
// sister-clade contrast kernel of the D statistic built on it, the crown's
// 0/1 states in minority coding, and its D against the random-placement and
// Brownian-threshold nulls, both with the crown's own state counts.
//
// Index convention: the record's ids are 1-based as R holds them (tips
// 1..n_tip, internal nodes after them, `child_ptr` offsets starting at 1);
// everything stored here is 0-based.
//
// Free of R: draws come through tarnwick::Rng on the calling thread.
#ifndef TARNWICK_HETEROGENEITY_BINARY_CROWN_H
#define TARNWICK_HETEROGENEITY_BINARY_CROWN_H

#include <cstddef>
#include <string>
#include <vector>

#include "core/host.h"
#include "d/contrasts.h"
#include "tree/tree.h"

namespace tarnwick::heterogeneity {

template <typename T>
struct CrownSpan {
    const T* data = nullptr;
    std::size_t size = 0;
    const T& operator[](std::size_t i) const { return data[i]; }
};

// The fields of a compiled tree record that a binary crown reads.
struct BinaryCrownRecord {
    int n_tip = 0;
    int n_total = 0;
    int root = 0;  // 1-based
    CrownSpan<int> parent, preorder, postorder, child_ptr, children;
    CrownSpan<double> branch_length;
};

struct BinaryCrown {
    // The crown as the native tree, with the record's preorder and its
    // postorder (checked), which orders the kernel's sums; the layouts
    // below are the ones the D passes read.
    tree::Tree tree;
    std::vector<int> first_child;     // -1 for tips
    std::vector<int> second_child;
    std::vector<int> tips_below;
    std::vector<double> step_sd;      // sqrt of the branch length; 0 at the root
    double total_length = 0;          // over the non-root nodes
    // Contrast kernel whose weights are normalised to sum to one, so that
    // the extended branches never overflow however long the branches are.
    d::DContrasts kernel;

    // Throws the record's messages: "invalid binary crown core", "D crowns
    // require strictly positive branch lengths", "D crowns must be
    // bifurcating", "invalid binary crown children", "invalid binary crown
    // preorder", "invalid binary crown postorder", "invalid binary crown
    // topology", "invalid binary crown branch scale" and "phylo_d requires
    // strictly positive branch lengths.".
    static BinaryCrown read(const BinaryCrownRecord& record);
};

// The crown's tip states coded so that state 1 is the minority.
struct CrownStates {
    std::vector<double> states;  // 0/1 by tip id
    int k = 0;                   // number of ones, at most n_tip / 2
    bool flipped = false;
};

// Throws "incompatible D crown data", "D crown data must contain both
// states" or "D crown data require 0/1 states". Flips every state when ones
// outnumber zeros, or on a tie when the first tip is 1.
CrownStates code_minority(const BinaryCrown& crown, const double* data, std::size_t n);

extern const char* const kCrownOk;
extern const char* const kCrownUndefined;

// D of one crown against its two nulls.
struct CrownD {
    double observed = 0;       // sum of sister-clade differences
    double mean_random = 0;
    double mean_brownian = 0;
    double p_random = 0;       // share of random sums below the observed one
    double p_brownian = 0;     // share of Brownian sums above it
    double D = 0;              // NaN unless valid
    bool valid = false;
};

// Draws, per simulation, n_tip - 1 uniforms (shuffle) then one normal per
// non-root node in preorder (Brownian). Polls every 128 simulations.
CrownD crown_d(const BinaryCrown& crown, const CrownStates& x, int nsim, Rng& rng,
               Interrupt& interrupt);

}  // namespace tarnwick::heterogeneity

#endif
