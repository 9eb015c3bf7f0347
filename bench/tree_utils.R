# Tree utilities against baselines in the same run.
#  1. Canonical tree graph of random trees of 1e4, 1e5 and 1e6 tips, beside
#     ape's postorder reordering of the same tree (one linear traversal in C).
#     The native pass is linear but for the child sorts; the result holds
#     about 3 R objects per node, so at 1e6 tips R's full garbage collections
#     take a large share (column gc_share) and ns per node rises.
#  2. Grouping of a 1000 x 1e5 presence matrix with repeated patterns, beside
#     the plain R reference: columns split by their pasted pattern.
# Medians of repeated runs (seconds). Run: R_LIBS=.lib Rscript bench/tree_utils.R
suppressPackageStartupMessages(library(tarnwick))
tw_call <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

# Median elapsed seconds, and the share of them spent in R's garbage collector.
timed <- function(expr_fn, reps) {
  runs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    gc0 <- gc.time()[3]
    elapsed <- system.time(expr_fn(), gcFirst = FALSE)[["elapsed"]]
    c(elapsed, gc.time()[3] - gc0)
  }, c(0, 0))
  c(seconds = median(runs[1, ]), gc_share = sum(runs[2, ]) / sum(runs[1, ]))
}
median_time <- function(expr_fn, reps) timed(expr_fn, reps)[["seconds"]]

set.seed(1)
cat("canonical_tree_graph_cpp vs ape::reorder(tree, \"postorder\")\n")
rows <- list()
for (n_tip in c(1e4, 1e5, 1e6)) {
  tree <- ape::rtree(n_tip)
  tip_order <- order(tree$tip.label)
  reps <- if (n_tip >= 1e6) 3 else 7
  canonical_run <- timed(function()
    tw_call("canonical_tree_graph_cpp", tree$edge, tree$edge.length, as.integer(n_tip),
            tree$Nnode, tip_order), reps)
  canonical <- canonical_run[["seconds"]]
  postorder <- median_time(function() ape::reorder.phylo(tree, "postorder"), reps)
  n_total <- n_tip + tree$Nnode
  rows[[length(rows) + 1]] <- data.frame(
    n_tip = format(n_tip, scientific = TRUE), canonical_s = canonical, ape_postorder_s = postorder,
    ratio = canonical / postorder, canonical_ns_per_node = 1e9 * canonical / n_total,
    gc_share = canonical_run[["gc_share"]])
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

cat("\ngroup_na_masks_cpp vs split of columns by pasted pattern (1000 x 1e5, 500 patterns)\n")
nrow <- 1000L
ncol <- 100000L
patterns <- matrix(runif(nrow * 500) < 0.8, nrow, 500)
present <- patterns[, sample.int(500, ncol, replace = TRUE)]
reference <- function(x) {
  key <- apply(x, 2, function(col) paste(as.integer(col), collapse = ""))
  split(seq_len(ncol(x)), factor(key, levels = unique(key)))
}
ours <- median_time(function() tw_call("group_na_masks_cpp", present), 5)
ref <- median_time(function() reference(present), 1)
check <- identical(unname(reference(present)), tw_call("group_na_masks_cpp", present)$columns)
print(data.frame(group_na_masks_s = ours, r_reference_s = ref, speedup = ref / ours,
                 same_groups = check), digits = 3, row.names = FALSE)
