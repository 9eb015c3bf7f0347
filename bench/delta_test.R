# Cost of the randomisation test of delta, per shuffle of the tip states.
#
#   Rscript bench/delta_test.R
#
# 1. One shuffle = an Mk fit of the shuffled states and a run of the sampler
#    (two chains of 10,000 iterations, thin 10, burn 100: the defaults). For
#    ER, SYM and ARD on 3-state characters and coalescent trees of 50, 200
#    and 1000 tips: phylo_delta(nsim = 20) minus phylo_delta(nsim = 0),
#    divided by 20, with the Mk fit and the sampler timed apart. Baseline:
#    the same shuffle as the method's published script does it, ape::ace for
#    the marginal states and the sampler in plain R (timed on 1,000
#    iterations per chain and scaled to 10,000).
# 2. The default nsim = 100 on the 200-tip tree (ER), sequential against two
#    multisession workers (elapsed time; the workers' start-up is included).
# Medians of the repeats, CPU seconds (user + system) unless said otherwise.
suppressPackageStartupMessages({library(tarnwick); library(ape)})
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))
source(file.path("tests", "testthat", "helper-delta.R"))
ns <- asNamespace("tarnwick")
cat("load average:", load_avg(), "\n")

rows <- list()
for (n in c(50L, 200L, 1000L)) {
  set.seed(n)
  tree <- rcoal(n)
  x <- setNames(sample(1:3, n, TRUE), tree$tip.label)
  post <- reorder(tree, "postorder")
  for (model in c("ER", "SYM", "ARD")) {
    if (model != "ER" && n == 1000L) next
    reps <- if (model == "ER") 5 else 3
    with_test <- cpu_median(function() phylo_delta(tree, x, model = model, nsim = 20), reps)
    alone <- cpu_median(function() phylo_delta(tree, x, model = model, nsim = 0), reps)
    shuffled <- sample(unname(x))
    mk <- NULL
    fit <- cpu_median(function() mk <<- ns$mk_fit(post, shuffled, 3L, model, 1L, 1:3), reps)
    sampler <- cpu_median(function() tw("delta_mcmc_cpp", mk$lik_anc, 0.1, 0.5, 10000L, 10L,
                                        100L, 2L, FALSE), reps)
    ace <- cpu_median(function() suppressWarnings(
      ace(factor(shuffled), post, type = "discrete", model = model)), reps)
    r_sampler <- 10 * cpu_median(function() r_delta_mcmc(mk$lik_anc, 0.1, 0.5, 1000L, 10L,
                                                           100L, 2L), 3)
    per_shuffle <- (with_test - alone) / 20
    rows[[length(rows) + 1L]] <- data.frame(
      tips = n, model = model, shuffle_ms = 1000 * per_shuffle, mk_fit_ms = 1000 * fit,
      sampler_ms = 1000 * sampler, baseline_ms = 1000 * (ace + r_sampler),
      ape_ace_ms = 1000 * ace, R_sampler_ms = 1000 * r_sampler,
      ratio = (ace + r_sampler) / per_shuffle)
  }
}
cat("\nCost per shuffle (ms CPU); baseline = ape::ace + the sampler in plain R\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

if (requireNamespace("future.apply", quietly = TRUE)) {
  set.seed(200)
  tree <- rcoal(200)
  x <- setNames(sample(1:3, 200, TRUE), tree$tip.label)
  run <- function() {
    set.seed(1)
    phylo_delta(tree, x, nsim = 100)$P
  }
  future::plan(future::sequential)
  seq_t <- timed(run, 3)
  p_seq <- run()
  future::plan(future::multisession, workers = 2)
  par_t <- timed(run, 3)
  p_par <- run()
  future::plan(future::sequential)
  cat(sprintf(paste0("\nnsim = 100, 200 tips, ER: sequential %.2f s elapsed | 2 multisession ",
                     "workers %.2f s elapsed | same P: %s\n"),
              seq_t[["elapsed"]], par_t[["elapsed"]], identical(p_seq, p_par)))
}
