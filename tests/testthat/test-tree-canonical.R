cherry <- list(edge = matrix(c(3L, 3L, 1L, 2L), 2), edge.length = c(0.5, 0.7),
               tip.label = c("b", "a"), Nnode = 1L)

# What must not depend on edge order or internal numbering, in canonical terms.
canonical_summary <- function(g) {
  pre <- g$canonical_preorder
  list(descriptor = g$descriptor, tip_rank = g$tip_rank,
       canonical_preorder = g$canonical_id[pre],
       canonical_postorder = g$canonical_id[g$canonical_postorder],
       parent = g$canonical_id[g$parent_for_child[pre]],
       edge_length = g$edge_len_by_child[pre],
       min_tip_rank = g$min_tip_rank[pre])
}

test_that("a cherry ranked in reverse has the documented graph", {
  g <- tw_canonical(cherry, tip_order = c(2L, 1L))
  expect_named(g, c("node_ids", "parent_idx", "child_idx", "children", "ordered_children",
                    "root_idx", "tip_idx", "internal_idx", "tip_order", "tip_rank",
                    "min_tip_rank", "canonical_id", "parent_for_child", "descriptor_id",
                    "descriptor", "postorder", "canonical_preorder", "canonical_postorder",
                    "edge_len_by_child", "edge_row_for_child", "metrics"))
  expect_identical(g$node_ids, c(1, 2, 3))
  expect_identical(g$children, list(integer(0), integer(0), 1:2))
  expect_identical(g$ordered_children, list(NULL, NULL, c(2L, 1L)))
  expect_identical(g$tip_rank, c(2L, 1L))
  expect_identical(g$min_tip_rank, c(2L, 1L, 1L))
  expect_identical(g$canonical_preorder, c(3L, 2L, 1L))
  expect_identical(g$canonical_postorder, c(2L, 1L, 3L))
  expect_identical(g$postorder, c(1L, 2L, 3L))
  expect_identical(g$canonical_id, 1:3)
  expect_identical(g$descriptor_id, c(2L, 1L, 3L))
  expect_identical(g$descriptor[[3]],
                   list(kind = "internal", child_count = 2L, child_min_tip_ranks = 1:2,
                        child_descriptor_ids = 1:2))
  expect_identical(g$descriptor[[1]],
                   list(kind = "tip", label_rank = 1L, child_descriptor_ids = integer(0)))
  expect_identical(g$parent_for_child, c(3L, 3L, NA))
  expect_identical(g$edge_len_by_child, c(0.5, 0.7, NA))
  expect_identical(g$edge_row_for_child, c(1L, 2L, 0L))
  expect_identical(g$metrics,
                   list(schema_version = 2L, full_edge_scans = 1L,
                        descendant_label_vectors_materialized = 0L, child_tuple_entries = 2L,
                        descriptor_entries = 3L, child_sort_calls = 1L, explicit_stack_peak = 3L))

  swapped <- cherry
  swapped$edge <- cherry$edge[2:1, ]
  swapped$edge.length <- cherry$edge.length[2:1]
  renumbered <- cherry
  renumbered$edge[, 1] <- 17L
  for (other in list(swapped, renumbered)) {
    h <- tw_canonical(other, tip_order = c(2L, 1L))
    for (field in c("ordered_children", "canonical_preorder", "descriptor_id", "descriptor",
                    "edge_len_by_child"))
      expect_identical(h[[field]], g[[field]], info = field)
  }
  expect_identical(tw_canonical(renumbered)$node_ids, c(1, 2, 17))
})

test_that("the graph of random trees agrees with a recursive R reference", {
  set.seed(11)
  trees <- list(ape::rtree(2), ape::rtree(25), ape::rtree(60, rooted = TRUE),
                ape::di2multi(ape::compute.brlen(ape::rtree(40), function(n) as.numeric(rbinom(n, 1, 0.6)))))
  for (tree in trees) {
    n_tip <- length(tree$tip.label)
    tip_order <- sample.int(n_tip)
    g <- tw_canonical(tree, tip_order)
    ref <- ref_canonical(tree, tip_order)
    ids <- as.integer(g$node_ids)
    internal <- g$internal_idx
    row_of <- match(ids, tree$edge[, 2])

    expect_identical(g$tip_order, tip_order)
    expect_identical(g$min_tip_rank, ref$min_rank[ids])
    expect_identical(lapply(g$ordered_children[internal], function(k) ids[k]),
                     unname(ref$ordered[ids[internal]]))
    expect_identical(ids[g$canonical_preorder], ref$preorder)
    expect_identical(ids[g$canonical_postorder], ref$postorder)
    expect_identical(ids[g$postorder], ref$structural_postorder)
    expect_identical(g$canonical_id[g$canonical_preorder[g$canonical_preorder > n_tip]],
                     n_tip + seq_len(tree$Nnode))
    expect_identical(ids[g$parent_for_child], tree$edge[row_of, 1])
    expect_identical(g$edge_len_by_child, tree$edge.length[row_of])
    expect_identical(ids[g$root_idx], ref$preorder[1])
    # each descriptor points at its ordered children's descriptors
    for (v in internal) {
      d <- g$descriptor[[g$descriptor_id[v]]]
      kids <- g$ordered_children[[v]]
      expect_identical(d$child_descriptor_ids, g$descriptor_id[kids])
      expect_identical(d$child_min_tip_ranks, g$min_tip_rank[kids])
    }
    expect_identical(vapply(g$descriptor[seq_len(n_tip)], `[[`, 0L, "label_rank"), seq_len(n_tip))
    expect_identical(g$metrics$child_tuple_entries, nrow(tree$edge))
    expect_identical(g$metrics$child_sort_calls, tree$Nnode)
  }
})

test_that("the canonical graph ignores edge order and internal numbering, not topology", {
  set.seed(5)
  # a unary node (6) between the root and the cherry (1, 2)
  unary <- list(edge = matrix(c(4L, 6L, 5L, 5L, 4L, 6L, 5L, 1L, 2L, 3L), 5),
                edge.length = c(0.1, 0.2, 0.3, 0.4, 0.5), tip.label = c("x", "y", "z"), Nnode = 3L)
  trees <- list(ape::rtree(30), unary, ape::stree(8, "star"),
                ape::di2multi(ape::compute.brlen(ape::rtree(30), function(n) as.numeric(rbinom(n, 1, 0.5)))))
  trees[[3]]$edge.length <- runif(8)
  for (tree in trees) {
    g <- canonical_summary(tw_canonical(tree))
    for (i in 1:3) expect_identical(canonical_summary(tw_canonical(scramble_tree(tree))), g)
  }

  # Swapping two tip labels keeps the descriptors exactly when ape sees the
  # same labelled topology (for example when the two tips are a cherry).
  tree <- ape::rtree(12)
  tip_kids <- split(tree$edge[, 2], tree$edge[, 1])
  cherry_pair <- Filter(function(k) length(k) == 2 && all(k <= 12), tip_kids)[[1]]
  seen <- logical(0)
  for (pair in list(cherry_pair, c(1, 12), c(3, 7), c(5, 6), c(11, 12), c(2, 9))) {
    swapped <- tree
    swapped$tip.label[pair] <- tree$tip.label[rev(pair)]
    same_topology <- isTRUE(all.equal(tree, swapped, use.edge.length = FALSE))
    seen <- c(seen, same_topology)
    expect_identical(identical(tw_canonical(swapped)$descriptor, tw_canonical(tree)$descriptor),
                     same_topology, info = paste(pair, collapse = ","))
  }
  expect_true(seen[1])
  expect_true(any(!seen))
})

test_that("the structural walk reports its stack peak", {
  star <- ape::stree(6, "star")
  star$edge.length <- rep(1, 6)
  ladder <- ape::stree(6, "left")
  ladder$edge.length <- rep(1, nrow(ladder$edge))
  # root popped: its marker plus all six tips
  expect_identical(tw_canonical(star)$metrics$explicit_stack_peak, 7L)
  # Children are pushed last to first, so the first child is walked first:
  # with the tip listed first it is finished at once and each level adds one
  # marker; with the inner node first each level leaves a marker and a tip.
  expect_identical(tw_canonical(ladder)$metrics$explicit_stack_peak, ladder$Nnode + 2L)
  inner_first <- ladder
  inner_first$edge <- ladder$edge[c(rbind(seq(2, 10, 2), seq(1, 9, 2))), ]
  expect_identical(tw_canonical(inner_first)$metrics$explicit_stack_peak, 2L * ladder$Nnode + 1L)
})

test_that("a very deep ladder is walked without recursion", {
  n_tip <- 200000L
  ladder <- ape::stree(n_tip, "left")
  ladder$edge.length <- rep(1, nrow(ladder$edge))
  g <- tw_canonical(ladder, tip_order = rev(seq_len(n_tip)))
  root <- n_tip + 1L
  expect_identical(g$min_tip_rank[root], 1L)
  expect_identical(g$canonical_preorder[1:3], c(root, root + 1L, root + 2L))
  expect_identical(g$canonical_postorder[c(1, 2 * n_tip - 1)], c(n_tip, root))
  # the deepest cherry (tips n_tip - 1 and n_tip) is ordered by reversed rank
  expect_identical(g$ordered_children[[2L * n_tip - 1L]], c(n_tip, n_tip - 1L))
})

test_that("invalid trees fail with prefixed messages", {
  m <- function(...) matrix(as.integer(c(...)), ncol = 2, byrow = TRUE)
  cases <- list(
    list(m(3, 1, 3, 2), 2, 1, 1:2, NULL),
    list(m(2, 1), 1, 1, 1L, "invalid canonical graph input dimensions"),
    list(m(3, 1, 3, 2), 2, 0, 1:2, "invalid canonical graph input dimensions"),
    list(matrix(c(3L, 3L, 1L, 2L, 0L, 0L), 2), 2, 1, 1:2, "invalid canonical graph input dimensions"),
    list(m(3, 1, 3, 2), 2, 2, 1:2, "invalid canonical graph input dimensions"),
    list(m(3, 1, 3, 2), 2, 1, 1:3, "invalid canonical graph input dimensions"),
    list(m(3, 1, 3, 2), .Machine$integer.max, 1, 1:2, "invalid canonical graph input dimensions"),
    list(m(3, 1, 3, 0), 2, 1, 1:2, "edge endpoints include an unrecognised node ID"),
    list(m(3, 1, NA, 2), 2, 1, 1:2, "edge endpoints include an unrecognised node ID"),
    list(m(3, 1, 4, 2), 2, 1, 1:2, "edge endpoints do not define exactly Nnode internal IDs"),
    list(m(3, 1, 3, 2, 3, 1), 2, 2, 1:2, "edge endpoints do not define exactly Nnode internal IDs"),
    list(m(3, 1, 3, 2, 4, 4), 2, 2, 1:2, "tree contains a self-loop"),
    list(m(3, 1, 1, 2), 2, 1, 1:2, "tip nodes cannot be parents"),
    # tip 1 has two parents, but every tip is first tested for children
    list(m(4, 1, 4, 1, 2, 3), 3, 1, 1:3, "tip nodes cannot be parents"),
    list(m(3, 1, 3, 1), 2, 1, 1:2, "each tip must have exactly one parent"),
    list(m(3, 1, 4, 2, 3, 5, 4, 5), 2, 3, 1:2, "internal nodes must not have multiple parents"),
    list(m(3, 1, 3, 2, 3, 4, 3, 5), 2, 3, 1:2, "internal nodes must have at least one child"),
    list(m(3, 1, 3, 2, 4, 5, 5, 4), 2, 3, 1:2, "tree is disconnected from its structural root"),
    list(m(3, 1, 3, 2), 2, 1, c(1, 1), "invalid canonical tip order"),
    list(m(3, 1, 3, 2), 2, 1, c(0, 2), "invalid canonical tip order"),
    list(m(3, 1, 3, 2), 2, 1, c(1, 3), "invalid canonical tip order"),
    list(m(3, 1, 3, 2), 2, 1, c(NA, 1), "invalid canonical tip order"))
  for (case in cases) {
    edge <- case[[1]]
    run <- function() tw_call("canonical_tree_graph_cpp", edge, rep(1, nrow(edge)),
                              as.integer(case[[2]]), as.integer(case[[3]]), as.integer(case[[4]]))
    if (is.null(case[[5]])) {
      expect_type(run(), "list")
    } else {
      expect_error(run(), paste0("tarnwick V2: ", case[[5]]), fixed = TRUE, info = case[[5]])
    }
  }
  expect_error(tw_call("canonical_tree_graph_cpp", c(3L, 3L, 1L, 2L), c(1, 1), 2L, 1L, 1:2),
               "edge must be a matrix.", fixed = TRUE)
})

test_that("byte strings are ordered bytewise, prefixes first, ties stable", {
  bytes <- function(...) as.raw(c(...))
  expect_identical(tw_call("canonical_order_bytes_cpp",
                           list(bytes(1, 2), bytes(1), bytes(1, 2), bytes(0, 255))),
                   c(4L, 2L, 1L, 3L))
  expect_identical(tw_call("canonical_order_bytes_cpp", list()), integer(0))
  expect_identical(tw_call("canonical_order_bytes_cpp", list(bytes(128), bytes(127), raw(0))),
                   c(3L, 2L, 1L))

  # Reference: hex text of each string sorted by the radix method, which
  # compares bytes in C order and is stable.
  set.seed(3)
  pool <- lapply(1:12, function(i) as.raw(sample(c(0:3, 250:255), sample(0:4, 1), TRUE)))
  x <- pool[sample.int(12, 300, replace = TRUE)]
  hex <- vapply(x, function(r) paste(as.character(r), collapse = ""), "")
  expect_identical(tw_call("canonical_order_bytes_cpp", x), order(hex, method = "radix"))

  # Other atomic vectors are coerced to raw by R; what cannot be is an error.
  expect_identical(tw_call("canonical_order_bytes_cpp", list(c(2L, 1L), bytes(2), c(1, 9))),
                   c(3L, 2L, 1L))
  expect_error(tw_call("canonical_order_bytes_cpp", list(bytes(1), "a")),
               "Not compatible with requested type: [type=character; target=raw].", fixed = TRUE)
})
