# The R layer against the core: phylo_signal(method = "K", nsim = 999)
# against the direct routine calls it wraps (compile the tree, one
# permutation test with the observed arrangement included) on the same tree,
# traits and seed, at 1000 and 100,000 tips; and both against
# phytools::phylosig at 1000 tips. Medians of elapsed seconds; the load
# average is printed because other processes share the cores.
#
#   Rscript bench/api.R
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
elapsed <- function(f, reps) {
  median(vapply(seq_len(reps), function(i) {
    t0 <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - t0)
  }, 0))
}
nsim <- 999L

cat("phylo_signal(K) against the direct routine calls,", nsim,
    "shuffles; load average at start:", load_avg(), "\n\n")
rows <- list()
for (n in c(1000L, 100000L)) {
  set.seed(1)
  tree <- ape::rcoal(n)
  x <- stats::setNames(rnorm(n), tree$tip.label)
  X <- cbind(x)
  direct <- function() {
    set.seed(2)
    record <- tw("compile_tree_cpp", tree$edge, tree$edge.length, n)
    tw("fast_k_tree_permutation_cpp", record, X, nsim + 1L, NULL, 64L, FALSE, TRUE, 1L, 1000L)
  }
  exported <- function() {
    set.seed(2)
    phylo_signal(tree, x, nsim = nsim)
  }
  stopifnot(identical(direct()$P, exported()$table$P))
  reps <- if (n <= 1000L) 101L else 5L
  # Interleave the two so that a change of load hits both alike. CPU time
  # (user + system of this process, summed over the runs) is what the R
  # layer costs; elapsed time on a loaded machine includes waiting for a core.
  t_direct <- t_exported <- numeric(reps)
  cpu <- c(direct = 0, exported = 0)
  for (r in seq_len(reps)) {
    c0 <- proc.time()
    t_direct[r] <- elapsed(direct, 1L)
    c1 <- proc.time()
    t_exported[r] <- elapsed(exported, 1L)
    c2 <- proc.time()
    cpu <- cpu + c(sum((c1 - c0)[c("user.self", "sys.self")]),
                   sum((c2 - c1)[c("user.self", "sys.self")]))
  }
  d <- median(t_direct)
  e <- median(t_exported)
  cpu <- cpu / reps
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n, direct_s = d, exported_s = e, ratio = e / d, extra_ms = 1000 * (e - d),
    direct_cpu_s = cpu[["direct"]], exported_cpu_s = cpu[["exported"]],
    cpu_ratio = cpu[["exported"]] / cpu[["direct"]],
    extra_cpu_ms = 1000 * (cpu[["exported"]] - cpu[["direct"]]))
  if (n == 1000L && requireNamespace("phytools", quietly = TRUE)) {
    peer <- elapsed(function() phytools::phylosig(tree, x, test = TRUE, nsim = nsim + 1L), 3L)
    rows[[length(rows)]]$phytools_s <- peer
  }
}
tab <- do.call(rbind, lapply(rows, function(r) {
  if (is.null(r$phytools_s)) r$phytools_s <- NA_real_
  r
}))
print(format(tab, digits = 3), row.names = FALSE)
cat("\ntargets: ratio <= 1.2 at 100,000 tips; extra_ms <= 5 at 1000 tips",
    "(on a loaded machine read the CPU columns)\n")
cat("load average at end:", load_avg(), "\n")
