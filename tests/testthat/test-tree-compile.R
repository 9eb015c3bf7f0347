test_that("the smallest tree and a cherry compile to the documented records", {
  one <- tw_call("compile_tree_cpp", matrix(c(2L, 1L), 1), 0.5, 1L)
  expect_identical(one$n_node, 1L)
  expect_identical(one$n_total, 2L)
  expect_identical(one$n_edge, 1L)
  expect_identical(one$root, 2L)
  expect_identical(one$parent, c(2L, 0L))
  expect_identical(one$child_ptr, c(1L, 1L, 2L))
  expect_identical(one$children, 1L)
  expect_identical(one$preorder, c(2L, 1L))
  expect_identical(one$postorder, c(1L, 2L))
  expect_false(tw_call("tree_core_validate_cpp", matrix(c(2L, 1L), 1), 0.5, 1L)$binary)

  cherry <- tw_call("compile_tree_cpp", matrix(c(3L, 3L, 2L, 1L), 2), c(0.25, 0.75), 2L)
  expect_identical(names(cherry), c(
    "n_tip", "n_node", "n_total", "n_edge", "root", "parent", "child_ptr",
    "children", "branch_length_by_node", "edge_length", "edge_index",
    "preorder", "postorder", "root_distance", "tip_nodes", "tip_index",
    "tip_order", "topology_bytes", "children_ptr", "children_offset",
    "branch_length", "node_to_tip"))
  expect_identical(cherry$children, c(2L, 1L))
  expect_identical(cherry$preorder, c(3L, 2L, 1L))
  expect_identical(cherry$postorder, c(2L, 1L, 3L))
  expect_identical(cherry$tip_order, c(2L, 1L))
  expect_identical(cherry$tip_nodes, c(1L, 2L))
  expect_identical(cherry$tip_index, c(1L, 2L, 0L))
  expect_identical(cherry$edge_index, c(2L, 1L, 0L))
  expect_identical(cherry$branch_length_by_node, c(0.75, 0.25, 0))
  expect_identical(cherry$root_distance, c(0.75, 0.25, 0))
  expect_identical(cherry$topology_bytes, 128)
  expect_identical(attributes(cherry)[c("class", "index_base", "root_branch_length")],
                   list(class = c("tarnwick_compiled_tree", "list"),
                        index_base = 1L, root_branch_length = 0))
  for (el in cherry) expect_null(attributes(el))
  expect_true(tw_call("tree_core_validate_cpp", matrix(c(3L, 3L, 2L, 1L), 2), c(0.25, 0.75), 2L)$binary)
})

test_that("integral doubles compile exactly like integers", {
  t <- random_tree(30, seed = 1, polytomies = TRUE)
  from_int <- tw_call("compile_tree_cpp", t$edge, t$edge_length, t$n_tip)
  storage.mode(t$edge) <- "double"
  expect_identical(tw_call("compile_tree_cpp", t$edge, t$edge_length, as.double(t$n_tip)), from_int)
  ok <- tw_call("compile_tree_cpp", matrix(c(3, 3, 2, 1), 2), c(1L, 2L), 2)
  expect_identical(ok$edge_length, c(1, 2))
})

test_that("records agree with an independent reading of random trees", {
  cases <- list(
    list(n = 2, seed = 11), list(n = 40, seed = 12),
    list(n = 60, seed = 13, polytomies = TRUE),
    list(n = 25, seed = 14, singles = 4L),
    list(n = 50, seed = 15, polytomies = TRUE, singles = 2L))
  for (case in cases) {
    t <- random_tree(case$n, case$seed, isTRUE(case$polytomies), if (is.null(case$singles)) 0L else case$singles)
    rec <- tw_call("compile_tree_cpp", t$edge, t$edge_length, t$n_tip)
    ref <- read_edges(t$edge, t$edge_length, t$n_tip)
    n_total <- max(t$edge)
    info <- paste("case", case$seed)

    expect_identical(rec$n_total, n_total, info = info)
    expect_identical(rec$root, ref$root, info = info)
    expect_identical(rec$parent, as.integer(ref$parent), info = info)
    kids <- lapply(seq_len(n_total), function(v) {
      if (rec$child_ptr[v + 1] > rec$child_ptr[v])
        rec$children[rec$child_ptr[v]:(rec$child_ptr[v + 1] - 1)] else integer(0)
    })
    expect_identical(kids, lapply(ref$children, as.integer), info = info)
    expect_equal(rec$root_distance, ref$dist, tolerance = 1e-14, info = info)
    expect_identical(rec$branch_length_by_node[t$edge[, 2]], t$edge_length, info = info)
    expect_identical(rec$edge_index[t$edge[, 2]], seq_len(nrow(t$edge)), info = info)

    # Orders: permutations of the nodes, parents before (pre) / after (post)
    # their children, root first / last, tips in preorder.
    pre_pos <- match(seq_len(n_total), rec$preorder)
    post_pos <- match(seq_len(n_total), rec$postorder)
    expect_false(anyNA(pre_pos) || anyNA(post_pos), info = info)
    expect_true(all(pre_pos[t$edge[, 1]] < pre_pos[t$edge[, 2]]), info = info)
    expect_true(all(post_pos[t$edge[, 1]] > post_pos[t$edge[, 2]]), info = info)
    expect_identical(rec$preorder[1], ref$root, info = info)
    expect_identical(rec$postorder[n_total], ref$root, info = info)
    expect_identical(rec$tip_order, rec$preorder[rec$preorder <= t$n_tip], info = info)
    # Depth first: every subtree occupies a contiguous run of the preorder.
    for (v in (t$n_tip + 1):n_total) {
      size <- sum(vapply(rec$preorder, function(u) {
        while (u != 0L && u != v) u <- rec$parent[u]
        u == v
      }, logical(1)))
      expect_identical(rec$preorder[pre_pos[v] + seq_len(size) - 1L][1], v, info = info)
      expect_true(all(rec$postorder[post_pos[v] - seq_len(size) + 1L] %in% rec$preorder[pre_pos[v] + seq_len(size) - 1L]), info = info)
    }

    # Aliases hold the values of the fields they name.
    expect_identical(rec$children_ptr, rec$child_ptr)
    expect_identical(rec$children_offset, rec$child_ptr)
    expect_identical(rec$branch_length, rec$branch_length_by_node)
    expect_identical(rec$node_to_tip, rec$tip_index)
    expect_identical(rec$topology_bytes, 4 * (10 * n_total + t$n_tip))

    v <- tw_call("tree_core_validate_cpp", t$edge, t$edge_length, t$n_tip)
    expect_identical(v$binary, all(tabulate(t$edge[, 1], n_total)[(t$n_tip + 1):n_total] == 2), info = info)
  }
})

test_that("root distances match ape's node depths", {
  skip_if_not_installed("ape")
  set.seed(3)
  for (tree in list(ape::rtree(80), ape::rcoal(50), ape::di2multi(ape::rtree(40, br = function(n) round(runif(n), 1))))) {
    rec <- tw_compile(tree)
    expect_equal(rec$root_distance, ape::node.depth.edgelength(tree), tolerance = 1e-12)
  }
})

test_that("a caterpillar of 100000 tips compiles without recursion", {
  n <- 100000L
  spine <- (n + 1L):(2L * n - 1L)
  edge <- rbind(cbind(spine, 1:(n - 1L)), cbind(spine[-length(spine)], spine[-1]), c(2L * n - 1L, n))
  rec <- tw_call("compile_tree_cpp", edge, rep(1, nrow(edge)), n)
  expect_identical(rec$root, n + 1L)
  expect_identical(max(rec$root_distance), n - 1)
  expect_identical(rec$postorder[length(rec$postorder)], n + 1L)
})

test_that("every validation failure has its message, raised or reported", {
  cherry <- matrix(c(3L, 3L, 2L, 1L), 2)
  cases <- list(
    list(cherry, c(1, 1), c(2, 3), "n_tip must be a single positive integer."),
    list(cherry, c(1, 1), 0, "n_tip must be a single positive integer."),
    list(cherry, c(1, 1), NA_integer_, "n_tip must be a single positive integer."),
    list(cherry, c(1, 1), 2.5, "n_tip must be a single positive integer."),
    list(cherry, c(1, 1), 3e9, "n_tip must be a single positive integer."),
    list(cherry, c(1, 1), TRUE, "n_tip must be a single positive integer."),
    list(c(3L, 3L, 2L, 1L), c(1, 1), 2L, "edge must be a two-column integer matrix."),
    list(matrix(c("3", "3", "2", "1"), 2), c(1, 1), 2L, "edge must be a two-column integer matrix."),
    list(matrix(1:6, 2), c(1, 1), 2L, "edge must have exactly two columns (parent, child)."),
    list(matrix(integer(0), 0, 2), numeric(0), 2L, "edge must contain at least one row."),
    list(matrix(c(3L, 3L, 2L, NA), 2), c(1, 1), 2L, "edge contains missing node numbers."),
    list(matrix(c(3, 3, 2, 2.5), 2), c(1, 1), 2L, "edge node numbers must be finite positive integers."),
    list(matrix(c(3, 3, 2, NA), 2), c(1, 1), 2L, "edge node numbers must be finite positive integers."),
    list(matrix(c(3L, 3L, 2L, 0L), 2), c(1, 1), 2L, "edge node numbers must be finite positive integers."),
    list(matrix(c(3, 3, 2, 3e9), 2), c(1, 1), 2L, "edge node numbers must be finite positive integers."),
    list(cherry, 1, 2L, "edge_length must be a numeric vector with one value per edge."),
    list(cherry, c("1", "1"), 2L, "edge_length must be a numeric vector with one value per edge."),
    list(cherry, c(1, -1), 2L, "edge_length must contain finite non-negative values."),
    list(cherry, c(1, NA_integer_), 2L, "edge_length must contain finite non-negative values."),
    list(cherry, c(1, Inf), 2L, "edge_length must contain finite non-negative values."),
    list(cherry, c(1, 1), 3L, "edge must include at least one internal node (node ids n_tip + 1 onward)."),
    list(matrix(c(2147483647, 2147483647, 2, 1), 2), c(1, 1), 2L, "tree has too many nodes for an integer representation."),
    list(matrix(c(3L, 3L, 3L, 2L, 1L, 4L), 3), c(1, 1, 1), 2L, "internal nodes must have at least one child."),
    # id 7 with 6 missing: six rows break contiguity, five rows the edge count
    list(matrix(c(4L, 4L, 5L, 5L, 7L, 5L, 1L, 2L, 3L, 4L, 5L, 7L), 6), rep(1, 6), 3L, "edge node numbers must be contiguous from 1 through the largest node id."),
    list(matrix(c(4L, 4L, 5L, 5L, 7L, 1L, 2L, 3L, 4L, 5L), 5), rep(1, 5), 3L, "a rooted tree must have exactly n_total - 1 edges; edge topology is invalid."),
    list(matrix(c(3L, 3L, 2L, 2L), 2), c(1, 1), 2L, "each node must have at most one parent; duplicate child in edge."),
    list(matrix(c(3L, 3L, 1L, 3L), 2), c(1, 1), 2L, "edge contains a self-loop; tree topology is invalid."),
    list(matrix(c(3L, 1L, 1L, 2L), 2), c(1, 1), 2L, "tip nodes (1:n_tip) must occur exactly once as children and never as parents."),
    # a cycle 4 -> 5 -> 6 -> 4 beside root 3 with tips 1 and 2
    list(matrix(c(3L, 3L, 4L, 5L, 6L, 1L, 2L, 5L, 6L, 4L), 5), rep(1, 5), 2L, "edge topology is disconnected from its root."),
    list(cherry, c(1e308, 1e308), 2L, NULL),
    list(matrix(c(3L, 4L, 4L, 4L, 1L, 2L), 3), c(1e308, 1e308, 1), 2L, "root distances overflow; branch lengths are too large."))
  for (case in cases) {
    msg <- case[[4]]
    if (is.null(msg)) {
      expect_true(tw_call("tree_core_validate_cpp", case[[1]], case[[2]], case[[3]])$valid)
      next
    }
    expect_error(tw_call("compile_tree_cpp", case[[1]], case[[2]], case[[3]]), msg, fixed = TRUE)
    v <- tw_call("tree_core_validate_cpp", case[[1]], case[[2]], case[[3]])
    expect_identical(v, list(valid = FALSE, message = msg))
  }
})

test_that("zero, negative-zero lengths and one-child nodes are valid", {
  rec <- tw_call("compile_tree_cpp", matrix(c(4L, 3L, 3L, 3L, 1L, 2L), 3), c(-0, 0, 1), 2L)
  expect_identical(rec$root, 4L)
  expect_identical(rec$preorder, c(4L, 3L, 1L, 2L))
  v <- tw_call("tree_core_validate_cpp", matrix(c(4L, 3L, 3L, 3L, 1L, 2L), 3), c(-0, 0, 1), 2L)
  expect_identical(v[c("valid", "message", "n_node", "root", "binary")],
                   list(valid = TRUE, message = "", n_node = 2L, root = 4L, binary = FALSE))
})
