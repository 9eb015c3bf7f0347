# Transcriptions for the K heterogeneity tests: Brownian tip values drawn in
# the documented order, then K from the existing batch routine.

# Non-root nodes of a compiled record in the depth-first preorder of its
# child lists (children in list order), with their parents. 1-based ids.
hk_preorder <- function(record) {
  ptr <- record$child_ptr
  kids <- record$children
  parent <- integer(record$n_total)
  pre <- integer(0)
  stack <- record$root
  while (length(stack)) {
    v <- stack[length(stack)]
    stack <- stack[-length(stack)]
    pre <- c(pre, v)
    ch <- kids[seq_len(ptr[v + 1] - ptr[v]) + ptr[v] - 1]
    parent[ch] <- v
    stack <- c(stack, rev(ch))
  }
  list(node = pre[-1], parent = parent[pre[-1]])
}

# nsim Brownian simulations (unit rate, root 0): one rnorm per non-root node
# in preorder, value = z * sqrt(b) + parent's value. Tips x simulations.
hk_bm_tips <- function(record, nsim) {
  order <- hk_preorder(record)
  sd <- sqrt(record$branch_length_by_node)
  vapply(seq_len(nsim), function(s) {
    value <- numeric(record$n_total)
    for (k in seq_along(order$node)) {
      v <- order$node[k]
      value[v] <- rnorm(1) * sd[v] + value[order$parent[k]]
    }
    value[seq_len(record$n_tip)]
  }, numeric(record$n_tip))
}

hk_bm_k <- function(record, nsim) {
  X <- hk_bm_tips(record, nsim)
  tw_call("fast_k_tree_batch_cpp", record, X, ncol(X))$K
}

hk_calibrate <- function(trees, observed, nsim, bm_block = 64L, return_null = TRUE) {
  tw_call("heterogeneity_calibrate_cpp", trees, observed, as.integer(nsim), as.integer(bm_block),
          return_null)
}

hk_signal <- function(cores, data, eligible, nsim, simulation_chunk = 1000L) {
  tw_call("heterogeneity_k_signal_cpp", cores, data, eligible, as.integer(nsim),
          as.integer(simulation_chunk))
}

# A cherry whose branches are so long that the sum of squared residuals
# overflows in some simulations: K is then NaN, a degenerate simulation.
hk_overflow_cherry <- function() {
  tw_call("compile_tree_cpp", matrix(c(3L, 3L, 1L, 2L), 2), c(0.5e308, 0.5e308), 2)
}
