# The exported functions against the peers users come from, on the same
# simulated data in one run: CPU seconds per call (median of 3; calls under
# 0.2 s are repeated within a timing and divided), the ratio peer / ours, and
# beside it how far the estimates agree.
#
#   Rscript bench/peers.R [sizes]    # default sizes 100,1000,10000
#   Rscript bench/peers.R large      # 1,000,000 tips, exported functions only
#
# Workloads (one trait each):
# - K with 999 shuffles (phylo_signal) vs phytools::phylosig(test = TRUE,
#   nsim = 1000, its count includes the observed arrangement);
# - lambda with its likelihood-ratio test (phylo_signal, lambda_test =
#   "chisq") vs phylolm::phylolm(model = "lambda") and the lambda = 0 fit
#   (phylolm "BM" on the tree with internal branches at 0);
# - D with 1000 simulations (phylo_d) vs caper::phylo.d(permut = 1000);
# - Mk ER and ARD, 2 and 3 states, with marginal ancestral states
#   (ancestral_states, its default starts) vs castor::asr_mk_model (one trial,
#   flat root prior; its logLik + log k is in this package's convention).
# A peer call that would take more than about a minute is skipped; its time
# is then extrapolated from the two smaller sizes (power law) and marked "~".
#
# `large`: each workload in a child process on one core, CPU seconds and
# the peak resident memory during the call (VmHWM after clearing it).
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)[1])),
                 "common.R"))
suppressPackageStartupMessages(library(tarnwick))
args <- commandArgs(trailingOnly = TRUE)
large <- identical(args, "large")
sizes <- if (length(args) && !large) as.integer(strsplit(args[1], ",")[[1]]) else c(100L, 1000L, 10000L)
peer_limit <- 60  # seconds per call beyond which a peer is skipped
options(width = 250)

# CPU seconds of one call: median of 3 timings, each repeating a short call
# until it lasts 0.2 s.
cpu_per_call <- function(f, reps = 3L) {
  one <- system.time(f())
  once <- one[["user.self"]] + one[["sys.self"]]
  inner <- if (once < 0.2) max(1L, ceiling(0.2 / max(once, 1e-3))) else 1L
  median(vapply(seq_len(reps), function(i) {
    s <- system.time(for (r in seq_len(inner)) f())
    (s[["user.self"]] + s[["sys.self"]]) / inner
  }, 0))
}

simulate_data <- function(n, seed) {
  set.seed(seed)
  tree <- ape::rcoal(n)
  h <- max(ape::node.depth.edgelength(tree))
  bm <- ape::rTraitCont(tree, sigma = 1)
  # Brownian with lambda 0.7: a shared part and an independent one.
  x <- sqrt(0.7) * bm + sqrt(0.3 * h) * stats::rnorm(n)
  names(x) <- tree$tip.label
  b <- stats::setNames(as.integer(bm > stats::median(bm)), tree$tip.label)
  disc <- lapply(2:3, function(k) {
    y <- ape::rTraitDisc(tree, model = "ER", k = k, rate = 1 / h, states = seq_len(k))
    stats::setNames(as.integer(y), tree$tip.label)
  })
  list(tree = tree, x = x, b = b, disc = disc)
}

# Lambda = 0: no shared history; each tip keeps its root distance.
lambda_zero_tree <- function(tree) {
  n <- length(tree$tip.label)
  depth <- ape::node.depth.edgelength(tree)
  tip_edge <- tree$edge[, 2] <= n
  tree$edge.length[!tip_edge] <- 0
  tree$edge.length[tip_edge] <- depth[tree$edge[tip_edge, 2]]
  tree
}

workloads <- function(d) {
  tree <- d$tree
  n <- length(tree$tip.label)
  frame <- data.frame(x = d$x)
  bframe <- data.frame(sp = tree$tip.label, b = d$b)
  w <- list(
    list(name = "K, 999 shuffles", peer = "phytools",
         ours = function() phylo_signal(tree, d$x, nsim = 999),
         theirs = function() phytools::phylosig(tree, d$x, method = "K", test = TRUE, nsim = 1000),
         agree = function(o, p) sprintf("K %.3g vs %.3g (rel %.1e); P %.3f vs %.3f", o$table$K, p$K,
                                        abs(o$table$K / p$K - 1), o$table$P, p$P)),
    list(name = "lambda + LR test", peer = "phylolm",
         ours = function() phylo_signal(tree, d$x, method = "lambda", lambda_test = "chisq"),
         theirs = function() {
           fit <- suppressWarnings(phylolm::phylolm(x ~ 1, data = frame, phy = tree, model = "lambda"))
           null <- phylolm::phylolm(x ~ 1, data = frame, phy = lambda_zero_tree(tree), model = "BM")
           list(lambda = fit$optpar, logLik = fit$logLik, LR = 2 * (fit$logLik - null$logLik))
         },
         agree = function(o, p) sprintf("lambda %.4f vs %.4f; logLik %+.1e; LR %.3f vs %.3f",
                                        o$table$lambda, p$lambda, o$table$logLik - p$logLik,
                                        o$table$LR, p$LR)),
    list(name = "D, 1000 sims", peer = "caper",
         ours = function() phylo_d(tree, d$b, nsim = 1000),
         theirs = function() {
           cd <- caper::comparative.data(tree, bframe, "sp")
           suppressWarnings(caper::phylo.d(cd, binvar = b, permut = 1000))
         },
         agree = function(o, p) sprintf("D %.3f vs %.3f (Monte Carlo)", o$D, p$DEstimate)))
  for (k in 2:3) for (model in c("ER", "ARD")) local({
    y <- d$disc[[k - 1L]]
    kk <- k
    mm <- model
    w[[length(w) + 1L]] <<- list(
      name = sprintf("Mk %s, %d states", mm, kk), peer = "castor",
      ours = function() ancestral_states(tree, y, mm),
      theirs = function() castor::asr_mk_model(tree, y, Nstates = kk, rate_model = mm,
                                               root_prior = "flat"),
      agree = function(o, p) {
        # castor's marginals are by node number, as are ours.
        sprintf("logLik %+.1e; marginals max diff %.1e", o$logLik - (p$loglikelihood + log(kk)),
                max(abs(o$lik.anc - p$ancestral_likelihoods)))
      })
  })
  w
}

peer_installed <- function(peer) requireNamespace(peer, quietly = TRUE)

run_table <- function(sizes) {
  cat("load average at start:", load_avg(), "\n\n")
  rows <- list()
  history <- list()  # peer seconds by workload, for extrapolation
  for (n in sizes) {
    d <- simulate_data(n, n)
    for (w in workloads(d)) {
      set.seed(1)
      t_ours <- cpu_per_call(w$ours)
      set.seed(1)
      ours <- w$ours()
      key <- w$name
      prev <- history[[key]]
      guess <- NA_real_
      if (length(prev) >= 2L) {
        m <- length(prev)
        slope <- log(prev[[m]]$t / prev[[m - 1L]]$t) / log(prev[[m]]$n / prev[[m - 1L]]$n)
        guess <- prev[[m]]$t * (n / prev[[m]]$n)^max(slope, 1)
      } else if (length(prev) == 1L) {
        guess <- prev[[1L]]$t * (n / prev[[1L]]$n)^2
      }
      row <- data.frame(tips = n, workload = w$name, peer = w$peer, ours_s = t_ours,
                        peer_s = NA_real_, ratio = NA_character_, agreement = "",
                        stringsAsFactors = FALSE)
      if (!peer_installed(w$peer)) {
        row$agreement <- "peer not installed"
      } else if (is.finite(guess) && guess > peer_limit) {
        row$peer_s <- guess
        row$ratio <- sprintf("~%.0f", guess / t_ours)
        row$agreement <- sprintf("peer skipped: ~%.0f s per call, extrapolated", guess)
      } else {
        theirs <- NULL
        t_peer <- system.time(theirs <- w$theirs())
        t_peer <- t_peer[["user.self"]] + t_peer[["sys.self"]]
        if (t_peer < peer_limit / 3) t_peer <- cpu_per_call(w$theirs)
        history[[key]] <- c(prev, list(list(n = n, t = t_peer)))
        row$peer_s <- t_peer
        row$ratio <- sprintf("%.1f", t_peer / t_ours)
        row$agreement <- tryCatch(w$agree(ours, theirs), error = function(e) conditionMessage(e))
      }
      rows[[length(rows) + 1L]] <- row
      print(format(row, digits = 3), row.names = FALSE)
      flush.console()
    }
  }
  out <- do.call(rbind, rows)
  cat("\nCPU seconds per call (medians of 3); ratio = peer / ours\n")
  print(format(out, digits = 3), row.names = FALSE, right = FALSE)
  cat("load average at end:", load_avg(), "\n")
}

# One workload of the large run in a child process: the data are read from
# a file, the peak resident memory is cleared, the call timed.
large_child <- '
suppressPackageStartupMessages(library(tarnwick))
d <- readRDS(Sys.getenv("PEERS_DATA"))
what <- Sys.getenv("PEERS_WHAT")
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
call <- switch(what,
  K = function() phylo_signal(d$tree, d$x, nsim = 999, keep_sims = FALSE),
  lambda = function() phylo_signal(d$tree, d$x, method = "lambda"),
  Mk = function() ancestral_states(d$tree, d$disc[[1]], "ER"),
  D = function() phylo_d(d$tree, d$b, nsim = 1000, keep_sims = FALSE))
gc()
before <- status_kb("VmRSS")
cat("5", file = "/proc/self/clear_refs")
set.seed(1)
t <- system.time(res <- call())
peak <- status_kb("VmHWM")
cat(sprintf("%.2f %.0f %.0f\\n", t[["user.self"]] + t[["sys.self"]], before / 1024, peak / 1024))
'

# The large data through castor's compiled simulators (ape's take minutes at
# this size): an ultrametric birth tree, a Brownian trait with lambda 0.7,
# the binary trait above its median, a two-state Mk character.
simulate_large <- function(n, seed) {
  set.seed(seed)
  tree <- castor::generate_random_tree(list(birth_rate_factor = 1), max_tips = n,
                                       coalescent = TRUE)$tree
  tree$tip.label <- paste0("t", seq_len(n))
  h <- max(castor::get_all_distances_to_root(tree))
  bm <- castor::simulate_bm_model(tree, diffusivity = 0.5, include_nodes = FALSE)$tip_states
  x <- stats::setNames(sqrt(0.7) * bm + sqrt(0.3 * h) * stats::rnorm(n), tree$tip.label)
  b <- stats::setNames(as.integer(bm > stats::median(bm)), tree$tip.label)
  Q <- matrix(c(-1, 1, 1, -1), 2) / h
  y <- castor::simulate_mk_model(tree, Q, include_nodes = FALSE)$tip_states
  list(tree = tree, x = x, b = b, disc = list(stats::setNames(as.integer(y), tree$tip.label)))
}

run_large <- function(n = 1e6) {
  cat("load average at start:", load_avg(), "\n")
  file <- tempfile(fileext = ".rds")
  t <- system.time(d <- simulate_large(n, 1))
  cat(sprintf("simulated %s tips in %.0f s\n\n", format(n, big.mark = ","), t[["elapsed"]]))
  saveRDS(d, file, compress = FALSE)
  rm(d)
  script <- tempfile(fileext = ".R")
  writeLines(large_child, script)
  targets <- c(K = 20, lambda = 8, Mk = 8, D = 60)
  label <- c(K = "K, 999 shuffles", lambda = "lambda + LR test", Mk = "Mk ER (2 states) + marginals",
             D = "D, 1000 sims")
  rows <- lapply(names(targets), function(what) {
    out <- system2("Rscript", script, stdout = TRUE,
                   env = c(sprintf("PEERS_DATA=%s", file), sprintf("PEERS_WHAT=%s", what),
                           "OMP_NUM_THREADS=1", sprintf("R_LIBS=%s", Sys.getenv("R_LIBS"))))
    v <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1]])
    row <- data.frame(workload = label[[what]], cpu_s = v[1], target_s = targets[[what]],
                      rss_before_mb = v[2], peak_mb = v[3])
    print(format(row, digits = 3), row.names = FALSE)
    flush.console()
    row
  })
  unlink(c(file, script))
  cat("\n1,000,000 tips, one core: CPU seconds and peak resident memory during the call",
      "(targets: the seconds given, 2048 MB)\n")
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE, right = FALSE)
  cat("load average at end:", load_avg(), "\n")
}

if (large) run_large() else run_table(sizes)
