# Benchmark of the three-state ARD transition enclosures.
#
#   Rscript bench/bounds_ard.R
#
# heterogeneity_ard_boundary_cpp (the backward-Euler resolvent over the
# box's corners plus ard_box_transition) on 1000 random rate boxes, against
# the unverified double-precision expm::expm at each box's centre. Boxes are the centre rates times [1 - r, 1 + r] for radii r
# = 1e-6, 1e-3 and 0.1, and boxes with one unbounded rate (which take the
# resolvent path of ard_box_transition). Reported: CPU time per box (median
# over repeats), the median and largest enclosure width over all entries.
suppressPackageStartupMessages(library(tarnwick))
if (file.exists("/proc/loadavg")) cat("load average at start:", readLines("/proc/loadavg"), "\n\n")
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

generator <- function(rates) {
  Q <- rates
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  Q
}

n_box <- 1000
set.seed(1)
centres <- lapply(seq_len(n_box), function(i) {
  m <- matrix(10^runif(9, -1, 0.5), 3)
  diag(m) <- 0
  m
})
times <- runif(n_box, 0.05, 2)

rows <- list()
for (case in c("1e-6", "1e-3", "0.1", "unbounded")) {
  r <- if (case == "unbounded") 0.1 else as.numeric(case)
  lower <- lapply(centres, function(m) m * (1 - r))
  upper <- lapply(seq_len(n_box), function(i) {
    u <- centres[[i]] * (1 + r)
    if (case == "unbounded") u[2, 1] <- Inf
    u
  })
  audit <- cpu_median(function() {
    for (i in seq_len(n_box)) tw("heterogeneity_ard_boundary_cpp", lower[[i]], upper[[i]], times[i], 12L)
  }, 3) / n_box
  w <- unlist(lapply(seq_len(n_box), function(i) {
    res <- tw("heterogeneity_ard_boundary_cpp", lower[[i]], upper[[i]], times[i], 12L)
    c(res$upper - res$lower)
  }))
  dense <- cpu_median(function() {
    for (i in seq_len(n_box)) expm::expm(times[i] * generator(centres[[i]]))
  }, 3) / n_box
  rows[[length(rows) + 1]] <- data.frame(
    box = if (case == "unbounded") "r = 0.1, one rate to Inf" else paste("r =", case),
    audit_us = audit * 1e6, expm_centre_us = dense * 1e6, ratio = audit / dense,
    median_width = median(w), max_width = max(w))
}
print(do.call(rbind, rows), row.names = FALSE, digits = 4)
