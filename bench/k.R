# Blomberg's K permutation tests: the linear-time tree kernel against the
# dense Cholesky kernel on the same trees, traits and permutation rows;
# fused blocks against one permutation at a time; one thread against two.
#
#   Rscript bench/k.R            all sections
#   Rscript bench/k.R threads    only the thread scaling (re-run on a quiet machine)
#   Rscript bench/k.R large      10k, 100k and 1M tips: time, peak memory, growth per 10x tips,
#                                two threads against one
#                                (a build with -DTARNWICK_K_PROFILE in PKG_CPPFLAGS also prints
#                                each run's CPU split into drawing, gathering and tree passes)
#
# Times are medians over repeated runs (system.time) of elapsed seconds and of
# CPU seconds (user + system of this process). Other processes share the
# cores, so the load average is printed and the single-thread ratios are
# given on CPU time too; the thread scaling can only be read from elapsed
# time on a quiet machine.
suppressPackageStartupMessages(library(tarnwick))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
sections <- commandArgs(trailingOnly = TRUE)
want <- function(s) length(sections) == 0 || s %in% sections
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
  # Each run happens in a fresh R process that reads the inputs and measures
  # its resident-memory high-water mark beyond what it held before the call
  # (reset through /proc/self/clear_refs), so freed heap from building the
  # tree does not hide the test's own memory.
  case_script <- tempfile(fileext = ".R")
  writeLines(c(
    'suppressPackageStartupMessages(library(tarnwick))',
    'a <- commandArgs(trailingOnly = TRUE); f <- readRDS(a[[1]]); chunk <- as.integer(a[[2]]); threads <- as.integer(a[[3]])',
    'status_kb <- function(field) as.numeric(gsub("[^0-9]", "", grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)))',
    'invisible(gc()); before <- status_kb("VmRSS"); cat("5\\n", file = "/proc/self/clear_refs")',
    's <- system.time(.Call("_tarnwick_fast_k_tree_permutation_cpp", f$record, f$X, 999L, NULL, 64L, FALSE, FALSE, threads, chunk, PACKAGE = "tarnwick"))',
    'cat(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]], (status_kb("VmHWM") - before) / 1024, "\\n")'),
    case_script)
  cat("Large trees, 1 trait, internal shuffles (one at a time), medians of 7 runs at 10k and 3 at 100k, one at\n")
  cat("1M; growth per 10x tips on one\n")
  cat("thread with chunk 64, speedup of two threads over one at chunk 64:\n")
  cat(sprintf("%8s %6s %7s %9s %9s %9s %9s %9s %8s  %s\n", "tips", "chunk", "threads", "elapsed", "cpu", "peak_MB",
              "el_growth", "cpu_growth", "speedup", "load"))
  # A coalescent tree as ape::rcoal draws it, built in linear time (rcoal's
  # pool update is quadratic), with tips numbered in preorder like a tree read
  # from Newick.
  coalescent_record <- function(n) {
    height <- cumsum(2 * rexp(n - 1) / (as.double(n:2) * as.double((n - 1):1)))
    node_height <- numeric(2 * n - 1)
    parent <- integer(2 * n - 1)
    pool <- seq_len(n)
    size <- n
    node <- 2L * n - 1L
    for (i in seq_len(n - 1)) {
      # Two distinct pool positions (sample.int without replacement would
      # allocate the whole pool per draw).
      at <- floor(runif(2L) * c(size, size - 1)) + 1
      if (at[2] >= at[1]) at[2] <- at[2] + 1
      at <- sort(at)
      parent[pool[at]] <- node
      node_height[node] <- height[i]
      pool[at[2]] <- pool[size]
      pool[at[1]] <- node
      size <- size - 1L
      node <- node - 1L
    }
    child <- seq_len(2 * n - 1)[-(n + 1)]
    edge <- cbind(parent[child], child)
    length <- node_height[edge[, 1]] - node_height[edge[, 2]]
    pre <- tw("compile_tree_cpp", edge, length, n)$preorder
    rank <- integer(2 * n - 1)
    rank[pre[pre <= n]] <- seq_len(n)
    tips <- edge[, 2] <= n
    edge[tips, 2] <- rank[edge[tips, 2]]
    tw("compile_tree_cpp", edge, length, n)
  }
  # Building the million-tip tree takes a minute or two in R: with
  # TARNWICK_BENCH_CACHE set to a directory, the inputs are kept there.
  cache <- Sys.getenv("TARNWICK_BENCH_CACHE")
  prev <- NULL
  for (n in c(10000L, 100000L, 1000000L)) {
    input <- if (nzchar(cache)) file.path(cache, sprintf("k-large-%d.rds", n)) else tempfile(fileext = ".rds")
    if (!file.exists(input)) {
      set.seed(1)
      saveRDS(list(record = coalescent_record(n), X = matrix(rnorm(n), n)), input, compress = FALSE)
    }
    one <- NULL
    # Small runs are repeated (a 10,000-tip run takes a tenth of a second and
    # its time varies twofold between processes): medians of time, largest
    # peak.
    reps <- if (n <= 10000L) 7L else if (n <= 100000L) 3L else 1L
    for (run in list(c(64L, 1L), c(1000L, 1L), c(64L, 2L))) {
      runs <- vapply(seq_len(reps), function(i) {
        as.numeric(strsplit(trimws(system2(file.path(R.home("bin"), "Rscript"), c(case_script, input, run),
                                           stdout = TRUE)), " +")[[1]])
      }, numeric(3))
      r <- c(apply(runs[1:2, , drop = FALSE], 1, median), max(runs[3, ]))
      first <- run[1] == 64L && run[2] == 1L
      growth <- if (!is.null(prev) && first) r[1:2] / prev else c(NA, NA)
      speedup <- if (run[2] == 2L) one[1] / r[1] else NA
      cat(sprintf("%8d %6d %7d %9.2f %9.2f %9.0f %9.1f %9.1f %8.2f  %s\n", n, run[1], run[2], r[1], r[2], r[3],
                  growth[1], growth[2], speedup, load_avg()))
      if (first) prev <- one <- r[1:2]
    }
    if (!nzchar(cache)) unlink(input)
  }
  unlink(case_script)
  cat("\n")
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
