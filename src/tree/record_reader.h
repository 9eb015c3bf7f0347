// The lenient reader of the compiled tree record, shared by the batch K and
// lambda tree routines: counts, an optional root, the child lists under any
// of their alias names with 0- or 1-based offsets and child ids, the branch
// lengths, then the parent links and a depth-first walk rebuilt here.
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
