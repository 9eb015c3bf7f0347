# Blomberg's K permutation tests: the linear-time tree kernel against the
# dense Cholesky kernel on the same trees, traits and permutation rows;
# fused blocks against one permutation at a time; one thread against two.
#
#   Rscript bench/k.R            all sections
#   Rscript bench/k.R threads    only the thread scaling (re-run on a quiet machine)
#
# Times are medians over repeated runs (system.time) of elapsed seconds and of
# CPU seconds (user + system of this process). Other processes share the
# cores, so the load average is printed and the single-thread ratios are
# given on CPU time too; the thread scaling can only be read from elapsed
# time on a quiet machine.
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
sections <- commandArgs(trailingOnly = TRUE)
want <- function(s) length(sections) == 0 || s %in% sections
# c(elapsed, cpu) medians.
timed <- function(f, reps) {
  t <- vapply(seq_len(reps), function(i) {
    s <- system.time(f())
    c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
  }, numeric(2))
  c(elapsed = median(t[1, ]), cpu = median(t[2, ]))
}
load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
nsim <- 999L

fixture <- function(n, p, seed = 1) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  list(tree = tree, record = tw("compile_tree_cpp", tree$edge, tree$edge.length, n),
       X = matrix(rnorm(n * p), n), perms = t(replicate(nsim, sample.int(n))))
}

# The tree test on supplied rows (the same rows the dense test gets).
tree_test <- function(f, n_threads = 1L, perms = f$perms) {
  tw("fast_k_tree_permutation_cpp", f$record, f$X, nrow(perms), perms, 64L, FALSE, FALSE,
     as.integer(n_threads), 1000L)
}

# Forces the one-at-a-time evaluation by leaving no room for a fused block.
one_at_a_time <- function(code) {
  old <- options(tarnwick.k_block_memory_mb = 1e-9)
  on.exit(options(old))
  code
}

cat("K permutation benchmark,", nsim, "permutations, load average at start:", load_avg(), "\n")
cat("cores:", parallel::detectCores(), "\n\n")

tree_times <- list()
if (want("dense")) {
  cat("Tree test vs dense Cholesky test (1 thread each, same rows; seconds):\n")
  cat(sprintf("%6s %6s %9s %9s %9s %9s %8s %8s %10s %6s\n", "tips", "traits", "tree_el", "tree_cpu",
              "dense_el", "dense_cpu", "ratio_el", "ratio_cpu", "K_rel_diff", "rows"))
  for (n in c(100L, 1000L, 10000L)) {
    f <- fixture(n, 8L)
    C <- ape::vcv(f$tree)
    R <- chol(C)
    trace_C <- sum(diag(C))
    rm(C)
    # At 10,000 tips the dense test runs 99 rows, scaled to 999.
    dense_rows <- if (n >= 10000L) 99L else nsim
    reps <- if (n <= 1000L) 5L else 3L
    for (p in c(1L, 8L)) {
      g <- f
      g$X <- f$X[, seq_len(p), drop = FALSE]
      t_tree <- timed(function() tree_test(g), reps)
      t_dense <- timed(function() tw("fast_k_chol_permutation_p_cpp", g$X, R, trace_C,
                                     g$perms[seq_len(dense_rows), , drop = FALSE], 1L),
                       if (n >= 10000L) 1L else reps) * nsim / dense_rows
      agree <- max(abs(tree_test(g)$K / tw("fast_k_chol_batch_cpp", g$X, R, trace_C)[, 1] - 1))
      tree_times[[paste(n, p)]] <- t_tree
      cat(sprintf("%6d %6d %9.4f %9.4f %9.3f %9.3f %8.1f %8.1f %10.1e %6d\n", n, p, t_tree[1], t_tree[2],
                  t_dense[1], t_dense[2], t_dense[1] / t_tree[1], t_dense[2] / t_tree[2], agree, dense_rows))
    }
    rm(R)
    invisible(gc())
  }
  for (p in c("1", "8")) {
    r <- tree_times[[paste("10000", p)]] / tree_times[[paste("1000", p)]]
    cat(sprintf("Tree test, %s trait(s): time at 10,000 tips / time at 1,000 tips = %.1f elapsed, %.1f CPU\n",
                p, r[1], r[2]))
  }
  cat("\n")
}

if (want("large")) {
  f <- fixture(100000L, 1L)
  t_large <- timed(function() tree_test(f), 1L)
  cat(sprintf("Tree test at 100,000 tips, 1 trait, 1 thread: %.1f s elapsed, %.1f s CPU\n\n",
              t_large[1], t_large[2]))
}

if (want("fused")) {
  cat("Fused blocks vs one permutation at a time (1 thread, 1 trait, internal shuffles):\n")
  cat(sprintf("%6s %9s %9s %9s %9s %8s %8s\n", "tips", "fused_el", "fused_cpu", "one_el", "one_cpu",
              "ratio_el", "ratio_cpu"))
  for (n in c(1000L, 10000L)) {
    f <- fixture(n, 1L)
    internal <- function() tw("fast_k_tree_permutation_cpp", f$record, f$X, nsim, NULL, 64L, FALSE, FALSE, 1L, 1000L)
    t_fused <- timed(internal, 5L)
    t_one <- one_at_a_time(timed(internal, 5L))
    cat(sprintf("%6d %9.4f %9.4f %9.4f %9.4f %8.2f %8.2f\n", n, t_fused[1], t_fused[2], t_one[1], t_one[2],
                t_one[1] / t_fused[1], t_one[2] / t_fused[2]))
  }
  cat("\n")
}

if (want("threads")) {
  cat("One permutation at a time, 1 thread vs 2 threads, elapsed s (load average now ", load_avg(), "):\n", sep = "")
  cat(sprintf("%6s %6s %9s %9s %8s\n", "tips", "traits", "1_thread", "2_threads", "speedup"))
  for (p in c(1L, 8L)) {
    f <- fixture(10000L, p)
    internal <- function(threads) {
      tw("fast_k_tree_permutation_cpp", f$record, f$X, nsim, NULL, 64L, FALSE, FALSE, threads, 1000L)
    }
    t1 <- one_at_a_time(timed(function() internal(1L), 5L))[["elapsed"]]
    t2 <- one_at_a_time(timed(function() internal(2L), 5L))[["elapsed"]]
    cat(sprintf("%6d %6d %9.3f %9.3f %8.2f\n", 10000L, p, t1, t2, t1 / t2))
  }
}
cat("\nload average at end:", load_avg(), "\n")
