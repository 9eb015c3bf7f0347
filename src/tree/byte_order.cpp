#include "tree/byte_order.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tarnwick::tree {

namespace {

bool less(const ByteView& a, const ByteView& b) {
    const std::size_t n = std::min(a.size, b.size);
    // memcmp compares as unsigned char; n = 0 is allowed with any pointer.
    const int c = n ? std::memcmp(a.data, b.data, n) : 0;
    return c != 0 ? c < 0 : a.size < b.size;
}

}  // namespace

std::vector<int> stable_byte_order(const std::vector<ByteView>& strings) {
    std::vector<int> order(strings.size());
    std::iota(order.begin(), order.end(), 1);
    // libstdc++'s stable_sort is a buffered merge sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return less(strings[a - 1], strings[b - 1]); });
    return order;
}

}  // namespace tarnwick::tree
