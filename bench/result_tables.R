# Share of a many-trait run of phylo_signal spent in R rather than in its
# compiled routine: 5,000 traits on 200 tips, K with nsim = 9 (the traits as
# a numeric matrix in tip order, and as a data frame in alphabetical order)
# and lambda with its bootstrap (nsim = 9). The whole call is timed against
# the routine alone on the same tree and traits, for this build and, side by
# side, for an earlier build installed in another library: each in its own
# Rscript child per method, the two builds taking turns for `rounds` rounds
# (CPU medians within a child, then the median over rounds).
#
#   Rscript bench/result_tables.R [reps] [library of the earlier build] [rounds] [methods]
#
# For example, with the build before a change installed by
# `R CMD INSTALL --library=/tmp/before .` from that commit:
#   Rscript bench/result_tables.R 5 /tmp/before 3 K,K_matrix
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
  k_kernel <- function() tw("fast_k_tree_permutation_cpp", compiled, X, 10L, NULL, 64L, TRUE, TRUE, 1L, 10L)
  kernels <- list(
    K_matrix = k_kernel,
    K = k_kernel,
    lambda = function() {
      tw("fast_lambda_tree_optimize_cpp", compiled, X, NULL, TRUE, FALSE, 2L, 64L, 1L, 1e-8)
      tw("fast_lambda_tree_optimize_cpp", compiled, sims, NULL, TRUE, FALSE, 2L, 64L, 1L, 1e-8)
    })
  calls <- list(K_matrix = function() phylo_signal(tree, X, nsim = 9),
                K = function() phylo_signal(tree, traits, nsim = 9),
                lambda = function() phylo_signal(tree, traits, method = "lambda", nsim = 9,
                                                 lambda_test = "bootstrap"))
  for (m in strsplit(args[3], ",")[[1]]) {
    calls[[m]]()  # the first call loads and compiles the package's code
    # The routine and the whole call take turns.
    cpu <- vapply(seq_len(reps), function(i) c(timed(kernels[[m]], 1L)[["cpu"]],
                                               timed(calls[[m]], 1L)[["cpu"]]), numeric(2))
    cat(m, stats::median(cpu[1L, ]), stats::median(cpu[2L, ]), "\n")
  }
  quit(save = "no")
}

reps <- if (length(args)) as.integer(args[1]) else 5L
before <- if (length(args) > 1L && nzchar(args[2])) args[2]
rounds <- if (length(args) > 2L) as.integer(args[3]) else 1L
methods <- if (length(args) > 3L) args[4] else "K_matrix,K,lambda"
# One child per build and method: what one method leaves in the allocator
# would otherwise weigh on the next.
run <- function(lib, method) {
  env <- if (!is.null(lib)) paste0("R_LIBS=", lib)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(here, "result_tables.R"), "--child", reps, method), stdout = TRUE, env = env)
  utils::read.table(text = out, col.names = c("method", "kernel_s", "whole_s"))
}
runs <- function(lib) do.call(rbind, lapply(strsplit(methods, ",")[[1]], run, lib = lib))
# The builds take turns, the first to go alternating, so that both see the
# same load.
now <- old <- list()
for (r in seq_len(rounds)) {
  if (!is.null(before) && r %% 2L == 0L) old[[r]] <- runs(before)
  now[[r]] <- runs(NULL)
  if (!is.null(before) && r %% 2L == 1L) old[[r]] <- runs(before)
}
over_rounds <- function(runs) {
  tab <- runs[[1L]]
  for (col in c("kernel_s", "whole_s")) {
    by_round <- matrix(vapply(runs, function(t) t[[col]], numeric(nrow(tab))), nrow(tab))
    tab[[col]] <- apply(by_round, 1L, stats::median)
  }
  tab$R_share <- sprintf("%.0f%%", 100 * (1 - tab$kernel_s / tab$whole_s))
  tab
}
now <- over_rounds(now)
cat(sprintf(paste("phylo_signal, 5,000 traits x 200 tips, nsim = 9; CPU medians of %d calls,",
                  "median over %d round%s; load %s\n"), reps, rounds, if (rounds == 1L) "" else "s",
            load_avg()))
if (!is.null(before)) {
  old <- over_rounds(old)
  print(data.frame(method = now$method, kernel_before_s = old$kernel_s, whole_before_s = old$whole_s,
                   R_share_before = old$R_share, kernel_now_s = now$kernel_s, whole_now_s = now$whole_s,
                   R_share_now = now$R_share),
        row.names = FALSE)
} else {
  print(now, row.names = FALSE)
}
