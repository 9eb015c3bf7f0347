# D on trees with polytomies: phylo_d() on a tree with a third of its
# internal branches collapsed, beside the same call on the bifurcating tree
# it came from (the baseline kernel) and caper::phylo.d on the polytomous
# tree where caper is installed. CPU seconds (user + system), medians.
#
#   Rscript bench/d_polytomy.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))

cases <- function(n_tip) {
  set.seed(n_tip)
  tree <- ape::rtree(n_tip)
  inner <- which(tree$edge[, 2] > n_tip & tree$edge[, 1] != n_tip + 1L)  # caper needs a bifurcating root
  collapsed <- tree
  collapsed$edge.length[inner[seq(1, length(inner), by = 3)]] <- 0
  list(bifurcating = tree, polytomous = ape::di2multi(collapsed, tol = 1e-300),
       x = stats::setNames(rbinom(n_tip, 1, 0.5), tree$tip.label))
}

nsim <- 1000L
cat(sprintf("phylo_d(nsim = %d) | load average %s\n\n", nsim, load_avg()))
rows <- list()
for (n_tip in c(200L, 1000L, 10000L)) {
  f <- cases(n_tip)
  bif <- cpu_median(function() phylo_d(f$bifurcating, f$x, nsim = nsim, keep_sims = FALSE), 3)
  pol <- cpu_median(function() phylo_d(f$polytomous, f$x, nsim = nsim, keep_sims = FALSE), 3)
  peer <- NA_real_
  if (n_tip <= 1000L && requireNamespace("caper", quietly = TRUE)) {
    frame <- data.frame(species = names(f$x), b = unname(f$x))
    peer <- cpu_median(function() {
      suppressWarnings(caper::phylo.d(frame, f$polytomous, names.col = species, binvar = b,
                                      permut = nsim))
    }, 1)
  }
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n_tip, nodes = f$polytomous$Nnode, bifurcating_s = bif, polytomous_s = pol,
    caper_polytomous_s = peer, caper_over_tarnwick = round(peer / pol, 1))
}
print(do.call(rbind, rows), row.names = FALSE)
