# Before/after check of the K permutation test on large trees: every result
# element (P, counts, sim_K, ...) and R's generator state after the call, for
# several trait counts, simulation chunks, block budgets and thread counts.
#
#   Rscript tools/compare-k-permutations.R snapshot FILE
#   Rscript tools/compare-k-permutations.R compare A B
#
# Run the snapshot against each build (R_LIBS=...) and compare; the builds
# agree when every recorded call is identical().
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[[1]] == "compare") {
  a <- readRDS(args[[2]]); b <- readRDS(args[[3]])
  stopifnot(identical(names(a), names(b)))
  same <- vapply(names(a), function(k) identical(a[[k]], b[[k]]), TRUE)
  if (!all(same)) {
    cat(sum(!same), "of", length(same), "calls differ:\n", paste0("  ", names(a)[!same], "\n"), sep = "")
    quit(status = 1)
  }
  cat("identical:", length(same), "calls\n")
  quit(status = 0)
}
if (!(length(args) == 2 && args[[1]] == "snapshot")) stop("usage: compare-k-permutations.R snapshot FILE | compare A B")
suppressPackageStartupMessages(library(tarnwick))
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

fixture <- function(n, p) {
  set.seed(n + p)
  tree <- ape::rtree(n)  # rcoal is quadratic in n
  list(record = tw("compile_tree_cpp", tree$edge, tree$edge.length, n), X = matrix(rnorm(n * p), n))
}
out <- list()
run <- function(name, f, nsim, trait_chunk, threads, chunk, budget_mb, include_observed = TRUE, perms = NULL) {
  old <- options(tarnwick.k_block_memory_mb = budget_mb)
  on.exit(options(old))
  set.seed(99)
  value <- tryCatch(tw("fast_k_tree_permutation_cpp", f$record, f$X, nsim, perms, trait_chunk, TRUE,
                       include_observed, threads, chunk), error = conditionMessage)
  out[[name]] <<- list(value = value, seed = .Random.seed)
}
grid <- function(label, f, nsim, trait_chunks, threads, chunks, budgets) {
  for (tc in trait_chunks) for (th in threads) for (ch in chunks) for (b in budgets) {
    run(sprintf("%s tc=%d threads=%d chunk=%d budget=%g", label, tc, th, ch, b), f, nsim, tc, th, ch, b)
  }
}
# Small trees take the fused blocks; large ones one permutation at a time;
# up to 8 traits the shuffles are drawn as values, beyond as indices.
grid("200 tips x 3", fixture(200L, 3L), 101L, c(1L, 2L, 64L), c(1L, 2L), c(1L, 1000L), c(64, 0.01, 1e-9))
grid("10k tips x 1", fixture(10000L, 1L), 199L, 64L, c(1L, 2L), c(1L, 7L, 64L, 1000L), c(64, 0.5, 1e-9))
grid("10k tips x 3", fixture(10000L, 3L), 99L, c(1L, 2L, 64L), c(1L, 2L), c(5L, 1000L), c(64, 1))
grid("10k tips x 12", fixture(10000L, 12L), 29L, c(5L, 64L), c(1L, 2L), c(7L, 1000L), c(64, 1))
grid("100k tips x 1", fixture(100000L, 1L), 49L, 64L, c(1L, 2L), c(3L, 64L, 1000L), c(64, 1))
grid("100k tips x 2", fixture(100000L, 2L), 29L, c(1L, 2L), 1L, c(16L, 1000L), 64)
f <- fixture(10000L, 2L)
set.seed(5)
perms <- t(replicate(40L, sample.int(10000L)))
for (th in c(1L, 2L)) run(sprintf("10k supplied threads=%d", th), f, 40L, 2L, th, 1000L, 64, FALSE, perms)
run("10k without observed", fixture(10000L, 1L), 50L, 64L, 1L, 9L, 64, FALSE)
saveRDS(out, args[[2]])
cat("recorded", length(out), "calls\n")
