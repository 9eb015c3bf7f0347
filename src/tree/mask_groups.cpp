// Presence-mask grouping (see mask_groups.h for the layout and the index
// convention). One pass over the matrix; masks are compared whole words at a
// time.
#include "tree/mask_groups.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace tarnwick::tree {

namespace {

// R stores both integer and logical NA as the smallest int, so this value marks a missing cell for
// both of those readers.
constexpr int na_integer = std::numeric_limits<int>::min();

// Bit mixer used by mask_hash: alternating xor-shifts and multiplies spread every input bit across
// the whole word.
std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ULL;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z;
}

[[noreturn]] void fail_na() { throw std::runtime_error("present contains NA; presence masks must be complete."); }
[[noreturn]] void fail_not_binary() {
    throw std::runtime_error("numeric presence masks must contain only 0 and 1.");
}

// Cell readers: true when present, false when absent, throw when invalid.
struct LogicalCell {
    const int* p;
    // Any nonzero logical other than NA counts as present. Only NA is rejected.
    bool operator()(std::size_t i) const {
        if (p[i] == na_integer) fail_na();
        return p[i] != 0;
    }
};

struct IntegerCell {
    const int* p;
    bool operator()(std::size_t i) const {
        const int x = p[i];
        if (x == na_integer) fail_na();
        if (x != 0 && x != 1) fail_not_binary();
        return x == 1;
    }
};

struct RealCell {
    const double* p;
    bool operator()(std::size_t i) const {
        const double x = p[i];
        // isfinite rejects NA, NaN and both infinities alike, all with this one message.
        if (!std::isfinite(x))
            throw std::runtime_error("present contains NA/non-finite values; presence masks must be complete.");
        if (x != 0.0 && x != 1.0) fail_not_binary();
        return x == 1.0;
    }
};

template <typename Cell>
void read_mask(const Cell& cell, std::size_t first, std::size_t nrow, std::uint64_t* words) {
    std::size_t i = 0;
    for (std::size_t w = 0; i < nrow; ++w) {
        const std::size_t end = std::min(nrow, i + 64);
        std::uint64_t word = 0;
        for (unsigned bit = 0; i < end; ++i, ++bit)
            if (cell(first + i)) word |= std::uint64_t{1} << bit;
        words[w] = word;
    }
}

template <typename Cell>
MaskGroups group_with(const Cell& cell, std::int64_t nrow_in, std::int64_t ncol_in) {
    const std::size_t nrow = static_cast<std::size_t>(nrow_in);
    const std::size_t ncol = static_cast<std::size_t>(ncol_in);
    MaskGroups out;
    out.nrow = nrow_in;
    out.n_word = mask_words(nrow_in);
    out.group_id.resize(ncol);
    const std::size_t n_word = out.n_word;

    // hash -> most recent group with that hash; `same_hash` chains the rest.
    std::unordered_map<std::uint64_t, int> table(2 * ncol + 1);
    std::vector<int> same_hash;
    std::vector<std::uint64_t> mask(n_word);

    for (std::size_t v = 0; v < ncol; ++v) {
        read_mask(cell, v * nrow, nrow, mask.data());
        const std::uint64_t h = mask_hash(mask.data(), n_word);
        auto [slot, fresh] = table.try_emplace(h, -1);
        int g = fresh ? -1 : slot->second;
        // Follows the chain until a stored mask matches word for word. With nrow = 0 there are no
        // words, so the first candidate matches and all columns form one group.
        while (g >= 0 &&
               (n_word != 0 &&
                std::memcmp(&out.masks[g * n_word], mask.data(), n_word * sizeof(std::uint64_t)) != 0))
            g = same_hash[g];
        // New group: its number is the count so far, and it becomes the head of its hash chain.
        // The old head, or -1 for a fresh slot, is saved in same_hash.
        if (g < 0) {
            g = static_cast<int>(out.groups.size());
            same_hash.push_back(slot->second);
            slot->second = g;
            out.masks.insert(out.masks.end(), mask.begin(), mask.end());
            MaskGroup group;
            for (std::size_t i = 0; i < nrow; ++i)
                if (mask[i >> 6] >> (i & 63) & 1U) group.keep.push_back(static_cast<int>(i + 1));
            out.groups.push_back(std::move(group));
        }
        // Columns are appended in increasing v, so each group's column list stays ascending.
        out.groups[g].columns.push_back(static_cast<int>(v + 1));
        out.group_id[v] = g + 1;
    }
    return out;
}

}  // namespace

// Ceiling of nrow/64: 64 rows need 1 word, 65 rows need 2, and 0 rows need none.
std::size_t mask_words(std::int64_t nrow) { return static_cast<std::size_t>((nrow + 63) / 64); }

std::uint64_t mask_hash(const std::uint64_t* words, std::size_t n_word) {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (std::size_t j = 0; j < n_word; ++j)
        h = mix(mix(words[j] + 0x9e3779b97f4a7c15ULL * (j + 1)) ^ h);
    // Each word is offset by its position before mixing, and the word count is mixed in last.
    return mix(h ^ static_cast<std::uint64_t>(n_word));
}

// Example: nrow = 3 with rows 1 and 3 present gives word 5 and the key n=3;0000000000000005.
std::string MaskGroups::key(std::size_t group) const {
    std::string text = "n=" + std::to_string(nrow) + ";";
    char word[17];
    for (std::size_t j = 0; j < n_word; ++j) {
        if (j) text += ':';
        // The 17-byte buffer holds 16 hex digits plus the terminator; the cast matches %llx.
        std::snprintf(word, sizeof word, "%016llx",
                      static_cast<unsigned long long>(masks[group * n_word + j]));
        text += word;
    }
    return text;
}

MaskGroups group_presence_masks(const MaskInput& in) {
    switch (in.storage) {
    case MaskStorage::logical:
        return group_with(LogicalCell{in.ints}, in.nrow, in.ncol);
    case MaskStorage::integer:
        return group_with(IntegerCell{in.ints}, in.nrow, in.ncol);
    case MaskStorage::real:
        return group_with(RealCell{in.reals}, in.nrow, in.ncol);
    }
    // Reached only when storage holds a value outside the three enumerators.
    throw std::logic_error("unknown presence storage");
}

}  // namespace tarnwick::tree
