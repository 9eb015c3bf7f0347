# Share of a many-trait run of phylo_signal spent in R rather than in its
# compiled routine: 5,000 traits on 200 tips, K with nsim = 9 and lambda
# with its bootstrap (nsim = 9). The whole call is timed against the
# routine alone on the same tree and traits, for this build and, side by
# side, for an earlier build installed in another library (each in its own
# Rscript child; CPU medians).
#
#   Rscript bench/result_tables.R [reps] [library of the earlier build]
#
# For example, with the build before a change installed by
# `R CMD INSTALL --library=/tmp/before .` from that commit:
#   Rscript bench/result_tables.R 5 /tmp/before
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "common.R"))

if (identical(args[1], "--child")) {
  suppressMessages(library(tarnwick))
  reps <- as.integer(args[2])
  set.seed(1)
  n_tip <- 200L
  n_trait <- 5000L
  tree <- ape::rcoal(n_tip, tip.label = paste0("t", seq_len(n_tip)))
  X <- matrix(rnorm(n_tip * n_trait), n_tip,
              dimnames = list(tree$tip.label, paste0("trait", seq_len(n_trait))))
  # The data as users hold it: a data frame, rows in alphabetical order.
  traits <- as.data.frame(X)[order(tree$tip.label), ]
  compiled <- tw("compile_tree_cpp", tree$edge, tree$edge.length, n_tip)
  sims <- matrix(rnorm(n_tip * 9), n_tip)
  kernels <- list(
    K = function() tw("fast_k_tree_permutation_cpp", compiled, X, 10L, NULL, 64L, TRUE, TRUE, 1L, 10L),
    lambda = function() {
      tw("fast_lambda_tree_optimize_cpp", compiled, X, NULL, TRUE, FALSE, 2L, 64L, 1L, 1e-8)
      tw("fast_lambda_tree_optimize_cpp", compiled, sims, NULL, TRUE, FALSE, 2L, 64L, 1L, 1e-8)
    })
  calls <- list(K = function() phylo_signal(tree, traits, nsim = 9),
                lambda = function() phylo_signal(tree, traits, method = "lambda", nsim = 9,
                                                 lambda_test = "bootstrap"))
  for (m in names(calls)) {
    calls[[m]]()  # the first call loads and compiles the package's code
    cat(m, cpu_median(kernels[[m]], reps), cpu_median(calls[[m]], reps), "\n")
  }
  quit(save = "no")
}

reps <- if (length(args)) as.integer(args[1]) else 5L
before <- if (length(args) > 1L) args[2]
run <- function(lib) {
  env <- if (!is.null(lib)) paste0("R_LIBS=", lib)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(here, "result_tables.R"), "--child", reps), stdout = TRUE, env = env)
  tab <- utils::read.table(text = out, col.names = c("method", "kernel_s", "whole_s"))
  tab$R_share <- sprintf("%.0f%%", 100 * (1 - tab$kernel_s / tab$whole_s))
  tab
}
now <- run(NULL)
cat(sprintf("phylo_signal, 5,000 traits x 200 tips, nsim = 9; CPU medians of %d; load %s\n", reps,
            load_avg()))
if (!is.null(before)) {
  old <- run(before)
  print(data.frame(method = now$method, kernel_s = now$kernel_s, whole_before_s = old$whole_s,
                   R_share_before = old$R_share, whole_now_s = now$whole_s, R_share_now = now$R_share),
        row.names = FALSE)
} else {
  print(now, row.names = FALSE)
}
