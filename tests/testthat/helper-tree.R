# Tree fixtures shared by the tree tests.

# A random tree whose edge rows are shuffled, with polytomies and, where
# asked, single-child nodes spliced onto a few edges.
random_tree <- function(n, seed, polytomies = FALSE, singles = 0L) {
  set.seed(seed)
  tree <- ape::rtree(n)
  if (polytomies) {
    short <- tree$edge[, 2] > n & runif(nrow(tree$edge)) < 0.4
    tree$edge.length[short] <- 0
    tree <- ape::di2multi(tree)
  }
  edge <- tree$edge
  len <- tree$edge.length
  for (s in seq_len(singles)) {
    # Split edge r at its midpoint with a new internal node of one child.
    r <- sample.int(nrow(edge), 1L)
    new_id <- max(edge) + 1L
    half <- len[r] / 2
    edge <- rbind(edge, c(edge[r, 1], new_id))
    len <- c(len, half)
    edge[r, 1] <- new_id
    len[r] <- half
  }
  perm <- sample.int(nrow(edge))
  list(edge = edge[perm, , drop = FALSE], edge_length = len[perm], n_tip = n)
}

# Independent reading of an edge matrix: parent, children in row order,
# root distances by repeated relaxation over the rows.
read_edges <- function(edge, len, n_tip) {
  n_total <- max(edge)
  parent <- integer(n_total)
  parent[edge[, 2]] <- edge[, 1]
  children <- lapply(seq_len(n_total), function(v) edge[edge[, 1] == v, 2])
  dist <- rep(NA_real_, n_total)
  root <- which(parent == 0L)
  dist[root] <- 0
  while (anyNA(dist)) {
    ready <- !is.na(dist[edge[, 1]]) & is.na(dist[edge[, 2]])
    dist[edge[ready, 2]] <- dist[edge[ready, 1]] + len[ready]
  }
  list(parent = parent, children = children, dist = dist, root = root)
}
