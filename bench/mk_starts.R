# Mk fits with several starts against castor::asr_mk_model's single start:
# a default ancestral_states() fit (SYM or ARD with all its starts, the
# analytic gradient) and castor's default (one trial, numerical gradient),
# on the same simulated characters. CPU time, medians of 3; the
# log-likelihoods are printed in the package's convention (castor's plus
# log k, its flat root prior averaging the root states).
#
#   Rscript bench/mk_starts.R
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
if (!requireNamespace("castor", quietly = TRUE)) stop("castor is needed for this comparison")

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
for (n in c(100, 1000)) for (k in 2:4) for (model in c("SYM", "ARD")) {
  if (model == "SYM" && k == 2) next
  d <- simulate(n, k, n + k)
  ours <- NULL
  peer <- NULL
  t_ours <- cpu_median(function() {
    set.seed(1)
    ours <<- ancestral_states(d$tree, d$x, model)
  }, 3)
  t_peer <- cpu_median(function() {
    peer <<- castor::asr_mk_model(d$tree, d$x, Nstates = k, rate_model = model,
                                  root_prior = "flat")
  }, 3)
  rows[[length(rows) + 1L]] <- data.frame(
    tips = n, k = k, model = model, starts = ours$starts, ours_s = t_ours, castor_s = t_peer,
    ratio = t_peer / t_ours, logLik = ours$logLik, castor_logLik = peer$loglikelihood + log(k))
}
out <- do.call(rbind, rows)
cat("load average:", load_avg(), "\n")
print(format(out, digits = 4), row.names = FALSE)
cat("median ratio (castor / ours):", format(stats::median(out$ratio), digits = 3), "\n")
