# Fixtures and plain-R references for the canonical tree graph and the
# presence-mask grouping.

# Canonical graph of an ape tree, tips ranked by sorted label unless given.
tw_canonical <- function(tree, tip_order = order(tree$tip.label)) {
  tw_call("canonical_tree_graph_cpp", tree$edge, tree$edge.length,
          length(tree$tip.label), tree$Nnode, as.integer(tip_order))
}

# The same tree stored differently: edge rows shuffled and internal nodes
# renumbered with scattered ids above n_tip.
scramble_tree <- function(tree) {
  n_tip <- length(tree$tip.label)
  old <- n_tip + seq_len(tree$Nnode)
  new <- n_tip + sort(sample.int(10L * tree$Nnode, tree$Nnode))[sample.int(tree$Nnode)]
  edge <- tree$edge
  internal <- edge > n_tip
  edge[internal] <- new[match(edge[internal], old)]
  rows <- sample.int(nrow(edge))
  tree$edge <- edge[rows, , drop = FALSE]
  storage.mode(tree$edge) <- "integer"
  tree$edge.length <- tree$edge.length[rows]
  tree
}

# Canonical structure computed in R by recursion over node ids: smallest tip
# rank below each node, children ordered by it, and the preorder they induce.
ref_canonical <- function(tree, tip_order) {
  n_tip <- length(tree$tip.label)
  n_total <- n_tip + tree$Nnode
  rank <- integer(n_tip)
  rank[tip_order] <- seq_len(n_tip)
  kids <- split(tree$edge[, 2], factor(tree$edge[, 1], levels = seq_len(n_total)))
  min_rank <- integer(n_total)
  low <- function(v) {
    if (v <= n_tip) return(min_rank[v] <<- rank[v])
    min_rank[v] <<- min(vapply(kids[[v]], low, 0L))
  }
  root <- setdiff(tree$edge[, 1], tree$edge[, 2])
  low(root)
  ordered <- lapply(kids, function(k) k[order(min_rank[k])])
  pre <- post <- structural <- integer(0)
  visit <- function(v) {
    pre <<- c(pre, v)
    for (k in ordered[[v]]) visit(k)
    post <<- c(post, v)
  }
  visit(root)
  visit_rows <- function(v) {
    for (k in kids[[v]]) visit_rows(k)
    structural <<- c(structural, v)
  }
  visit_rows(root)
  list(min_rank = min_rank, ordered = ordered, preorder = pre, postorder = post,
       structural_postorder = structural)
}

# Groups of columns with the same presence pattern, in order of first column.
ref_mask_groups <- function(present) {
  pattern <- apply(present, 2, function(x) paste(as.integer(x), collapse = ""))
  if (!ncol(present)) pattern <- character(0)
  columns <- unname(split(seq_len(ncol(present)), factor(pattern, levels = unique(pattern))))
  keep <- lapply(columns, function(cols) which(as.logical(present[, cols[1]])))
  list(group_id = match(pattern, unique(pattern)), columns = columns, keep = keep,
       count = lengths(columns), n_keep = lengths(keep), n_group = length(columns))
}

# A 0/1 matrix whose columns repeat a few random patterns.
random_presence <- function(nrow, ncol, n_pattern) {
  patterns <- matrix(rbinom(nrow * n_pattern, 1L, 0.7), nrow, n_pattern)
  patterns[, sample.int(n_pattern, ncol, replace = TRUE), drop = FALSE]
}
