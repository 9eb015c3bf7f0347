# Fixtures for the clade plan, tree map and clade scan: ape trees with
# shuffled edge rows and polytomies, and an independent construction of
# subtrees, crowns and owners from the edge matrix alone.

# A random phylo of `n` tips with shuffled edge rows; `polytomies` collapses
# about a third of the internal edges.
het_tree <- function(n, seed, polytomies = FALSE, ultrametric = FALSE) {
  set.seed(seed)
  tree <- if (ultrametric) ape::rcoal(n) else ape::rtree(n)
  if (polytomies) {
    internal <- which(tree$edge[, 2] > n)
    tree$edge.length[internal[runif(length(internal)) < 0.35]] <- 0
    tree <- ape::di2multi(tree, tol = 1e-12)
  }
  rows <- sample.int(nrow(tree$edge))
  tree$edge <- tree$edge[rows, , drop = FALSE]
  tree$edge.length <- tree$edge.length[rows]
  attr(tree, "order") <- NULL
  tree
}

# A phylo from a Newick text (for hand-drawn fixtures).
het_newick <- function(text) ape::read.tree(text = text)

# Every node of the subtree of v (v included), from the edge matrix.
het_subtree <- function(tree, v) {
  out <- v
  frontier <- v
  while (length(frontier)) {
    frontier <- tree$edge[tree$edge[, 1] %in% frontier, 2]
    out <- c(out, frontier)
  }
  out
}

het_n_tips_below <- function(tree, v) {
  sum(het_subtree(tree, v) <= length(tree$tip.label))
}

# The crown of node v: tips by increasing number, v next, the other internal
# nodes in the record's preorder.
het_crown <- function(tree, record, v) {
  n <- length(tree$tip.label)
  sub <- het_subtree(tree, v)
  visit <- record$preorder[record$preorder %in% sub]
  tips <- sort(sub[sub <= n])
  inner <- visit[visit > n]
  number <- integer(max(tree$edge))
  number[tips] <- seq_along(tips)
  number[inner] <- length(tips) + seq_along(inner)
  below <- visit[-1]
  row <- match(below, tree$edge[, 2])
  structure(list(edge = cbind(number[tree$edge[row, 1]], number[below]),
                 edge.length = tree$edge.length[row],
                 tip.label = tree$tip.label[tips],
                 Nnode = length(inner)),
            class = "phylo")
}

# The highest internal nodes with min_tips..max_tips tips, in the record's
# preorder, by descending from the root.
het_auto_select <- function(tree, record, min_tips, max_tips) {
  n <- length(tree$tip.label)
  walk <- function(v) {
    k <- het_n_tips_below(tree, v)
    if (v > n && k >= min_tips && k <= max_tips) return(v)
    if (k < min_tips) return(integer())
    kids <- tree$edge[tree$edge[, 1] == v, 2]
    unlist(lapply(kids[order(match(kids, record$preorder))], walk))
  }
  as.integer(walk(record$root))
}

# The plan and map routines, with the compiled record of `tree`.
het_plan <- function(tree, nodes = NULL, min_tips = 3L, max_tips = 1e6L, max_total = Inf,
                     record = tw_compile(tree)) {
  tw_call("heterogeneity_plan_cpp", record, tree$tip.label, nodes, as.integer(min_tips),
          as.integer(max_tips), max_total)
}

het_map <- function(record, plan) {
  tw_call("heterogeneity_tree_map_cpp", record, plan$nodes, unlist(plan$tips),
          c(0L, cumsum(plan$n_tip)))
}

het_scan <- function(plan, data, method, min_obs = 3L, keep_cores = FALSE, delta_control = NULL,
                     signal_test = FALSE) {
  tw_call("heterogeneity_scan_cpp", plan, data, method, as.integer(min_obs), keep_cores,
          delta_control, signal_test)
}

# Replaces a function in a package namespace until the calling test ends.
het_local_replace <- function(name, fun, package, env = parent.frame()) {
  original <- get(name, envir = asNamespace(package))
  utils::assignInNamespace(name, fun, package)
  withr::defer(utils::assignInNamespace(name, original, package), envir = env)
}

# One (clade, trait) pair the slow way: prune the crown to the observed
# tips with keep.tip and compile it.
het_pruned <- function(plan, data, clade, trait) {
  crown <- plan$trees[[clade]]
  x <- data[plan$tips[[clade]], trait]
  seen <- !is.na(x)
  pruned <- if (all(seen)) crown else ape::keep.tip(crown, crown$tip.label[seen])
  list(tree = pruned, record = tw_compile(pruned), x = x[seen])
}
