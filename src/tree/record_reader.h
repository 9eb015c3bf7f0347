// The one reader of the compiled tree record into the native tree. Two
// readings, chosen by the policy:
// - lenient (batch K, lambda, and the fits built on lambda): counts, an
//   optional root, the child lists under any of their alias names with 0-
//   or 1-based offsets and child ids, the branch lengths, then the parent
//   links and a depth-first walk rebuilt here;
// - canonical (K with its shuffles, multivariate K): every field that
//   compile_tree_cpp writes under its own name, 1-based, the traversals and
//   parent links taken as stored once their ids are in range.
// Each caller hands in its policy (which lengths it rejects, and where) and
// keeps its own messages for those checks; the rest are common.
//
// Index convention: the record's ids and offsets may be 0- or 1-based; the
// native tree returned is 0-based (tree/tree.h).
#ifndef TARNWICK_TREE_RECORD_READER_H
#define TARNWICK_TREE_RECORD_READER_H

#include "tree/record.h"
#include "tree/tree.h"

namespace tarnwick::tree {

struct ReaderPolicy {
    // The canonical reading; of the options below only `nonpositive_branch`
    // applies to it (checked after the child lists, before the parents).
    bool canonical = false;
    // Message for a non-finite length (and a negative one when
    // `negative_lengths_invalid`), checked as the lengths are read.
    const char* invalid_length = nullptr;
    bool negative_lengths_invalid = false;
    // A whole-number double of -2^31 counts as an integer (R's integer range
    // read inclusively).
    bool int_min_is_integer = false;
    // A declared root below 0 counts as no declared root (found from the
    // child lists instead).
    bool negative_root_is_absent = false;
    // The root-has-a-parent check runs as each parent is linked rather than
    // after all of them.
    bool root_parent_while_linking = false;
    // When set, every non-root length must be positive; checked after the
    // links, before the walk.
    const char* nonpositive_branch = nullptr;
};

// Throws std::runtime_error with the message of the first failed check.
Tree read_tree_record(const Record& record, const ReaderPolicy& policy);

}  // namespace tarnwick::tree

#endif
