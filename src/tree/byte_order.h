// Stable lexicographic order of byte strings: bytes compare as unsigned
// values and a proper prefix sorts before the longer string. Equal strings
// keep their input order (a stable merge sort, O(n log n) comparisons).
//
// Index convention: the input is 0-based; the order returned holds 1-based
// positions, as R indexes the list it came from.
#ifndef TARNWICK_TREE_BYTE_ORDER_H
#define TARNWICK_TREE_BYTE_ORDER_H

#include <cstddef>
#include <vector>

namespace tarnwick::tree {

struct ByteView {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

std::vector<int> stable_byte_order(const std::vector<ByteView>& strings);

}  // namespace tarnwick::tree

#endif
