// Grouping of the columns of a presence matrix by their presence pattern.
// Each column's pattern is packed into 64-bit words (row i at bit i mod 64 of
// word i div 64, bit 0 least significant, unused high bits zero); columns
// whose words are equal form one group, groups numbered in order of their
// first columns. Masks are found through a hash of their words, and a lookup
// compares the candidates' words, so a hash collision never merges masks.
//
// Index convention: rows and columns are read 0-based; the group record
// holds 1-based group numbers, column numbers and row numbers, as R sees them.
#ifndef TARNWICK_TREE_MASK_GROUPS_H
#define TARNWICK_TREE_MASK_GROUPS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::tree {

enum class MaskStorage { logical, integer, real };

struct MaskInput {
    MaskStorage storage = MaskStorage::logical;
    const int* ints = nullptr;      // logical or integer cells (NA is INT_MIN)
    const double* reals = nullptr;  // double cells
    std::int64_t nrow = 0;
    std::int64_t ncol = 0;
};

struct MaskGroup {
    std::vector<int> columns;  // 1-based, ascending
    std::vector<int> keep;     // 1-based present rows, ascending
};

struct MaskGroups {
    std::int64_t nrow = 0;
    std::size_t n_word = 0;
    std::vector<int> group_id;          // by column, 1-based group number
    std::vector<MaskGroup> groups;
    std::vector<std::uint64_t> masks;   // n_word words per group, in group order

    // "n=<nrow>;" followed by the group's words as 16 lowercase hex digits,
    // separated by ':'.
    std::string key(std::size_t group) const;
};

std::size_t mask_words(std::int64_t nrow);

// Hash of a mask of `n_word` words (SplitMix64 output function as mixer).
std::uint64_t mask_hash(const std::uint64_t* words, std::size_t n_word);

// Reads and groups every column; the first invalid cell in column-major
// order throws std::runtime_error with its message.
MaskGroups group_presence_masks(const MaskInput& in);

}  // namespace tarnwick::tree

#endif
