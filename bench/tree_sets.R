# K with 999 shuffles over a tree set: phylo_signal() on a multiPhylo under
# plan(sequential) against plan(multisession, workers = 2), and against a
# plain lapply over phytools::phylosig on a few trees, scaled up to the set.
# Elapsed seconds (one run each: the set itself is the repetition); the load
# average is printed because other processes share the cores, and the
# speed-up of two workers can only be read on an idle machine.
#
#   Rscript bench/tree_sets.R [trees] [phytools trees]   (defaults 1000 and 3)
suppressPackageStartupMessages(library(tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_trees <- if (length(args) >= 1L) args[1L] else 1000L
n_peer <- if (length(args) >= 2L) args[2L] else 3L
n_tip <- 1000L
nsim <- 999L
load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")

set.seed(1)
trees <- ape::rmtree(n_trees, n_tip)
labels <- paste0("s", seq_len(n_tip))
for (i in seq_along(trees)) trees[[i]]$tip.label <- labels
x <- stats::setNames(rnorm(n_tip), labels)
cat(sprintf("K, %d shuffles, over %d trees of %d tips; load average at start: %s\n\n",
            nsim, n_trees, n_tip, load_avg()))

timed <- function(expr) system.time(expr)[["elapsed"]]
future::plan(future::sequential)
set.seed(2)
t_seq <- timed(seq_res <- phylo_signal(trees, x, nsim = nsim))
future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(NULL)))  # start the workers outside the timing
set.seed(2)
t_par <- timed(par_res <- phylo_signal(trees, x, nsim = nsim))
future::plan(future::sequential)
stopifnot(identical(seq_res$table, par_res$table))

t_peer <- NA_real_
if (requireNamespace("phytools", quietly = TRUE) && n_peer > 0L) {
  t_peer <- timed(lapply(trees[seq_len(n_peer)], function(tr)
    phytools::phylosig(tr, x, test = TRUE, nsim = nsim + 1L))) * n_trees / n_peer
}
tab <- data.frame(
  run = c("phylo_signal, plan(sequential)", "phylo_signal, plan(multisession, workers = 2)",
          sprintf("lapply(phylosig), %d trees scaled to %d", n_peer, n_trees)),
  seconds = c(t_seq, t_par, t_peer))
tab$speedup_vs_sequential <- t_seq / tab$seconds
tab$speedup_over_phytools <- t_peer / tab$seconds
print(format(tab, digits = 3), row.names = FALSE)
cat("\ntargets: two workers >= 1.7x sequential on an idle machine; the set >= 100x the phytools loop\n")
cat("load average at end:", load_avg(), "\n")
