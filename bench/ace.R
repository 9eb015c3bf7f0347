# Benchmark of the Mk ancestral-state routines.
#
#   Rscript bench/ace.R
#
# 1. Deviance evaluations as an optimiser makes them: the fit workspace
#    (prepared once) against the standalone routine, at 1000 and 10,000
#    tips and k = 2, 3, 5 (all-rates-different patterns). Two rate
#    sequences: every vector new, and four vectors visited in turn
#    (repeated rates, where the three-state exponent cache can hit).
# 2. Threads: one prepared workspace with block tables at 10,000 tips,
#    n_threads = 1 against 2.
# 3. The equal-rates reference fit against R's optimize() over the
#    standalone deviance on the same log-rate range, with the deviances.
# Times are medians over repeats, per deviance evaluation where it says so.
# Sections 1 and 3 are single-threaded and report CPU time (user + system),
# which stays meaningful on a shared, loaded machine; section 2 compares
# thread counts and reports elapsed time.
suppressPackageStartupMessages(library(tarnwick))
# Thread comparisons mean little when other work holds the cores.
if (file.exists("/proc/loadavg")) cat("load average at start:", readLines("/proc/loadavg"), "\n")
cat("OMP_WAIT_POLICY:", Sys.getenv("OMP_WAIT_POLICY", "(unset)"), "\n\n")
tw <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")

median_time <- function(f, reps, clock = c("cpu", "elapsed")) {
  clock <- match.arg(clock)
  median(vapply(seq_len(reps), function(i) {
    t <- system.time(f())
    if (clock == "cpu") t[["user.self"]] + t[["sys.self"]] else t[["elapsed"]]
  }, 0))
}

ard <- function(k) {
  m <- matrix(0L, k, k)
  m[row(m) != col(m)] <- seq_len(k * (k - 1))
  m
}

setup <- function(n, k) {
  set.seed(n + k)
  tree <- ape::reorder.phylo(ape::rtree(n), "postorder")
  x <- sample(seq_len(k), n, TRUE)
  list(tree = tree, x = x, pattern = ard(k))
}

rate_sequence <- function(k, evals, repeated) {
  set.seed(k)
  base <- matrix(rexp(k * (k - 1) * evals, 2), evals)
  if (repeated) base <- base[rep_len(1:4, evals), , drop = FALSE]
  base
}

cat("== Deviance per evaluation: workspace vs standalone\n")
rows <- list()
for (n in c(1000L, 10000L)) for (k in c(2L, 3L, 5L)) for (repeated in c(FALSE, TRUE)) {
  s <- setup(n, k)
  evals <- if (n > 5000) 40L else 300L
  par <- rate_sequence(k, evals, repeated)
  ws <- tw("fast_ace_fit_prepare_cpp", s$tree$edge, s$tree$edge.length, s$x, s$pattern, 1L)
  run_ws <- function() for (i in seq_len(evals)) tw("fast_ace_fit_deviance_cpp", ws, par[i, ], FALSE)
  run_sa <- function() for (i in seq_len(evals)) {
    tw("fast_ace_discrete_deviance_cpp", s$tree$edge, s$tree$edge.length, s$x, s$pattern, par[i, ], FALSE)
  }
  d_ws <- vapply(1:4, function(i) tw("fast_ace_fit_deviance_cpp", ws, par[i, ], FALSE), 0)
  d_sa <- vapply(1:4, function(i) tw("fast_ace_discrete_deviance_cpp", s$tree$edge, s$tree$edge.length,
                                     s$x, s$pattern, par[i, ], FALSE), 0)
  t_ws <- median_time(run_ws, 5) / evals
  t_sa <- median_time(run_sa, 5) / evals
  rows[[length(rows) + 1]] <- data.frame(tips = n, k = k, rates = if (repeated) "repeated" else "new",
    workspace_us = round(1e6 * t_ws, 1), standalone_us = round(1e6 * t_sa, 1),
    speedup = round(t_sa / t_ws, 2), max_rel_diff = signif(max(abs(d_ws - d_sa) / abs(d_sa)), 2))
  tw("fast_ace_fit_release_cpp", ws)
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\n== Threads on a workspace with block tables (10,000 tips, new rates)\n")
rows <- list()
for (k in c(2L, 3L, 5L)) {
  s <- setup(10000L, k)
  par <- rate_sequence(k, 20L, FALSE)
  one <- tw("fast_ace_fit_prepare_cpp", s$tree$edge, s$tree$edge.length, s$x, s$pattern, 1L)
  two <- tw("fast_ace_fit_prepare_cpp", s$tree$edge, s$tree$edge.length, s$x, s$pattern, 2L)
  run <- function(ws) function() for (i in 1:20) tw("fast_ace_fit_deviance_cpp", ws, par[i, ], FALSE)
  t1 <- median_time(run(one), 5, "elapsed") / 20
  t2 <- median_time(run(two), 5, "elapsed") / 20
  rows[[length(rows) + 1]] <- data.frame(k = k, blocks = tw("fast_ace_fit_bytes_cpp", two) > tw("fast_ace_fit_bytes_cpp", one),
    one_thread_us = round(1e6 * t1, 1), two_threads_us = round(1e6 * t2, 1), speedup = round(t1 / t2, 2),
    same_answer = identical(tw("fast_ace_fit_deviance_cpp", one, par[1, ], FALSE),
                            tw("fast_ace_fit_deviance_cpp", two, par[1, ], FALSE)))
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\n== Equal-rates reference fit vs optimize() over the standalone deviance\n")
rows <- list()
for (n in c(1000L, 10000L)) for (k in c(2L, 3L, 5L)) {
  set.seed(n * k)
  tree <- ape::reorder.phylo(ape::rtree(n), "postorder")
  depth <- ape::node.depth.edgelength(tree)[seq_len(n)]
  x <- as.integer(cut(depth + rnorm(n, sd = sd(depth)), k))
  er <- matrix(1L, k, k)
  diag(er) <- 0L
  ws <- tw("fast_ace_fit_prepare_cpp", tree$edge, tree$edge.length, x, er, 1L)
  fit <- NULL
  inner <- if (n > 5000) 2L else 10L
  t_ref <- median_time(function() for (i in seq_len(inner)) fit <<- tw("fast_ace_er_reference_cpp", ws), 5) / inner
  # The same log-rate range as the reference grid.
  lo <- log(2^-52 / (k * max(tree$edge.length)))
  hi <- log(52 * log(2) / (k * min(tree$edge.length)))
  opt <- NULL
  count <- 0L
  f <- function(l) {
    count <<- count + 1L
    tw("fast_ace_discrete_deviance_cpp", tree$edge, tree$edge.length, x, er, exp(l), FALSE)
  }
  t_opt <- median_time(function() for (i in seq_len(inner)) {
    count <<- 0L
    opt <<- optimize(f, c(lo, hi))
  }, 5) / inner
  rows[[length(rows) + 1]] <- data.frame(tips = n, k = k, reference_ms = round(1e3 * t_ref, 2),
    optimize_ms = round(1e3 * t_opt, 2), speedup = round(t_opt / t_ref, 2),
    reference_dev = round(-2 * fit$loglik, 6), optimize_dev = round(opt$objective, 6),
    reference_evals = fit$diagnostics$objective_evaluations, optimize_evals = count,
    endpoint = fit$diagnostics$endpoint)
  tw("fast_ace_fit_release_cpp", ws)
}
print(do.call(rbind, rows), row.names = FALSE)
