# clade_signal(method = "lambda") on two future workers against one
# process: the same scan, elapsed seconds (medians of 3; the workers are
# started before timing), and whether the tables are identical. The load
# average is printed: on a shared machine the two workers compete with
# everything else for the cores.
#
#   Rscript bench/clade_workers.R [tips] [traits]
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1] else 20000L
traits <- if (length(args) >= 2L) args[2] else 20L
set.seed(1)
tree <- ape::rcoal(n)
X <- vapply(seq_len(traits), function(j) ape::rTraitCont(tree) + rnorm(n, sd = 0.3), numeric(n))
dimnames(X) <- list(tree$tip.label, paste0("t", seq_len(traits)))
run_scan <- function() clade_signal(tree, X, method = "lambda", min_tips = 10, max_tips = 100,
                                signal_test = TRUE)
wall <- function(f) median(vapply(1:3, function(i) system.time(f())[["elapsed"]], 0))
cat("load average at start:", load_avg(), "\n")
future::plan(future::sequential)
one <- run_scan()
t_one <- wall(run_scan)
future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(loadNamespace("tarnwick"))))
two <- run_scan()
t_two <- wall(run_scan)
future::plan(future::sequential)
cat(sprintf("%d tips, %d traits, %d clades: one process %.2f s, two workers %.2f s, ratio %.2f; tables identical: %s\n",
            n, traits, nrow(one$clades), t_one, t_two, t_one / t_two, identical(one$table, two$table)))
cat("load average at end:", load_avg(), "\n")
