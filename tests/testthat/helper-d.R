# Fixtures and independent R computations for the D statistic.

# A random binary tree with rows in postorder, as the D routines need them.
d_tree <- function(n, seed) {
  set.seed(seed)
  ape::reorder.phylo(ape::rtree(n), "postorder")
}

# Sum of sister-clade differences, by recursion from the root: every node
# takes the weighted mean of its children (weights 1 / extended branch), adds
# the absolute deviations of its children from that mean (|x1 - x2| for two
# children), and passes 1 / (sum of weights) up as the extension of its own
# branch. A node with one child passes the child's value up and no extension.
d_ref_sum <- function(tree, x) {
  n <- length(tree$tip.label)
  rows_of <- split(seq_len(nrow(tree$edge)), tree$edge[, 1])
  total <- 0
  visit <- function(v) {
    if (v <= n) return(c(value = x[v], extra = 0))
    rows <- rows_of[[as.character(v)]]
    parts <- vapply(rows, function(r) {
      s <- visit(tree$edge[r, 2])
      c(s[["value"]], tree$edge.length[r] + s[["extra"]])
    }, numeric(2))
    if (length(rows) == 1) return(c(value = parts[1, 1], extra = 0))
    w <- 1 / parts[2, ]
    m <- sum(w * parts[1, ]) / sum(w)
    total <<- total + sum(abs(parts[1, ] - m))
    c(value = m, extra = 1 / sum(w))
  }
  visit(n + 1)
  total
}

# One Brownian simulation thresholded at `prop`, drawing one rnorm per edge
# in the routines' order: pop a node from a stack that starts at the root,
# visit its children in row order, push the children that have children.
d_ref_brownian_states <- function(tree, prop) {
  n <- length(tree$tip.label)
  e <- tree$edge
  values <- numeric(max(e))
  stack <- n + 1
  while (length(stack)) {
    v <- stack[length(stack)]
    stack <- stack[-length(stack)]
    for (r in which(e[, 1] == v)) {
      c <- e[r, 2]
      values[c] <- values[v] + sqrt(tree$edge.length[r]) * rnorm(1)
      if (any(e[, 1] == c)) stack <- c(stack, c)
    }
  }
  tips <- values[seq_len(n)]
  as.integer(stats::quantile(tips, prop, type = 7, names = FALSE) > tips)
}

# Fisher-Yates shuffle drawing runif(0, i + 1) for i = n-1, ..., 1.
d_ref_shuffle <- function(x) {
  n <- length(x)
  perm <- seq_len(n)
  for (i in (n - 1):1) {
    j <- min(floor(runif(1, 0, i + 1)), i)
    perm[c(i + 1, j + 1)] <- perm[c(j + 1, i + 1)]
  }
  x[perm]
}

# The streaming simulation's draws transcribed: per chunk all shuffles, then
# all Brownian simulations. Returns both sets of simulated sums.
d_ref_stream <- function(tree, x, nsim, prop, chunk) {
  random <- brownian <- numeric(nsim)
  for (s0 in seq(0, nsim - 1, by = chunk)) {
    z <- min(chunk, nsim - s0)
    shuffled <- replicate(z, d_ref_shuffle(x), simplify = FALSE)
    states <- replicate(z, d_ref_brownian_states(tree, prop), simplify = FALSE)
    random[s0 + seq_len(z)] <- vapply(shuffled, d_ref_sum, 0, tree = tree)
    brownian[s0 + seq_len(z)] <- vapply(states, d_ref_sum, 0, tree = tree)
  }
  list(random = random, brownian = brownian)
}

# A small tree written out by hand: a polytomy of tips 1-3 (node 6, lengths
# 1, 1, 2) under the root 5, whose other child is tip 4. Rows in postorder.
d_polytomy_tree <- function() {
  structure(list(
    edge = matrix(c(6L, 1L, 6L, 2L, 6L, 3L, 5L, 6L, 5L, 4L), ncol = 2, byrow = TRUE),
    edge.length = c(1, 1, 2, 1, 1), Nnode = 2L, tip.label = paste0("t", 1:4)
  ), class = "phylo")
}
