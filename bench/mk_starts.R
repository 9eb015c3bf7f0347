# Mk fits with several starts against castor::asr_mk_model's single start:
# a default ancestral_states() fit (ER by its log-rate search; ARD with all
# its starts and the analytic gradient) and castor's default (one trial,
# numerical gradient), on the same simulated characters, at 100, 1,000 and
# 10,000 tips and 2-4 states. CPU time, medians of 3 (1 at 10,000 tips);
# the log-likelihoods are printed in the package's convention (castor's
# plus log k, its flat root prior averaging the root states; castor's own
# figure carries the error of its approximate matrix exponential).
#
# With --baseline=LIB, the same fits of the build installed in LIB run in a
# second R session, each case alternating with this build's, and the table
# gains their time and the ratio (baseline / this build).
#
#   Rscript bench/mk_starts.R          # 100, 1,000 and 10,000 tips
#   Rscript bench/mk_starts.R quick    # 100 and 1,000 tips
#   Rscript bench/mk_starts.R quick --baseline=/tmp/base-lib
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
if (!requireNamespace("castor", quietly = TRUE)) stop("castor is needed for this comparison")
sizes <- if ("quick" %in% commandArgs(TRUE)) c(100, 1000) else c(100, 1000, 10000)
baseline_lib <- sub("^--baseline=", "", grep("^--baseline=", commandArgs(TRUE), value = TRUE))
baseline <- NULL
if (length(baseline_lib)) {
  if (!requireNamespace("callr", quietly = TRUE)) stop("callr is needed for --baseline")
  baseline <- callr::r_session$new(callr::r_session_options(libpath = c(baseline_lib, .libPaths())))
  invisible(baseline$run(function(common) {
    source(common)
    suppressPackageStartupMessages(library(tarnwick))
    NULL
  }, list(common = file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE),
                                                               value = TRUE))), "common.R"))))
}

simulate <- function(n, k, seed) {
  set.seed(seed)
  tree <- ape::rtree(n)
  Q <- matrix(stats::runif(k * k, 0.2, 1.5), k)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  x <- ape::rTraitDisc(tree, model = Q * 0.6, k = k, states = seq_len(k))
  list(tree = tree, x = stats::setNames(as.integer(x), tree$tip.label))
}

rows <- list()
for (n in sizes) for (k in 2:4) for (model in c("ER", "ARD")) {
  d <- simulate(n, k, n + k)
  reps <- if (n >= 10000) 1 else 3
  # Fits of 100 tips take a few milliseconds, near the clock's resolution:
  # each timing runs them `inner` times.
  inner <- if (n <= 100) 20L else 1L
  ours <- NULL
  peer <- NULL
  t_ours <- cpu_median(function() {
    for (i in seq_len(inner)) {
      set.seed(1)
      ours <<- ancestral_states(d$tree, d$x, model)
    }
  }, reps) / inner
  t_peer <- cpu_median(function() {
    for (i in seq_len(inner)) {
      peer <<- castor::asr_mk_model(d$tree, d$x, Nstates = k, rate_model = model,
                                    root_prior = "flat")
    }
  }, reps) / inner
  row <- data.frame(
    tips = n, k = k, model = model, starts = ours$starts, ours_s = t_ours, castor_s = t_peer,
    ratio = t_peer / t_ours, logLik = ours$logLik, castor_logLik = peer$loglikelihood + log(k))
  if (!is.null(baseline)) {
    base <- baseline$run(function(d, model, reps, inner) {
      fit <- NULL
      t <- cpu_median(function() {
        for (i in seq_len(inner)) {
          set.seed(1)
          fit <<- ancestral_states(d$tree, d$x, model)
        }
      }, reps) / inner
      list(t = t, logLik = fit$logLik)
    }, list(d = d, model = model, reps = reps, inner = inner))
    row$baseline_s <- base$t
    row$speedup <- base$t / t_ours
    row$baseline_logLik <- base$logLik
  }
  rows[[length(rows) + 1L]] <- row
}
out <- do.call(rbind, rows)
cat("load average:", load_avg(), "\n")
print(format(out, digits = 4), row.names = FALSE)
for (m in c("ER", "ARD")) {
  cat(sprintf("median ratio (castor / ours), %s: %s\n", m,
              format(stats::median(out$ratio[out$model == m]), digits = 3)))
  if (!is.null(baseline)) {
    cat(sprintf("median speed-up over the baseline build, %s: %s\n", m,
                format(stats::median(out$speedup[out$model == m]), digits = 3)))
  }
}
if (!is.null(baseline)) invisible(baseline$close())
