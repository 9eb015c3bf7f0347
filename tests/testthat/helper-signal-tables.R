# The result table of phylo_signal built the plain way, one data frame per
# trait bound by rows: the reference the column-wise builder must equal
# (bench/result_tables.R times the two).
rowwise_signal_table <- function(method, parts, groups, names, nsim, frame, tree) {
  p <- length(names)
  n <- groups$n_keep[groups$group_id]
  rows <- vector("list", p)
  extra <- vector("list", p)
  for (g in seq_along(parts)) {
    part <- parts[[g]]
    for (j in seq_along(groups$columns[[g]])) {
      t <- groups$columns[[g]][j]
      if (method == "K") {
        rows[[t]] <- data.frame(K = part$K[j], P = part$P[j], MCSE_P = part$MCSE_P[j])
        if (!is.null(part$sigma2)) {
          rows[[t]] <- cbind(rows[[t]], sigma2 = part$sigma2[j], logLik = part$logLik[j])
        }
        extra[t] <- list(if (!is.null(part$sims)) part$sims[, j])
      } else {
        rows[[t]] <- data.frame(lambda = part$lambda[j], logLik = part$logLik[j],
                                logLik0 = part$logLik0[j], LR = part$LR[j], P = part$P[j],
                                MCSE_P = part$MCSE_P[j], P_chisq = part$P_chisq[j],
                                P_mixture = part$P_mixture[j], upper = part$upper,
                                peaks = part$peaks[j], status = part$status[j],
                                stringsAsFactors = FALSE)
        if (!is.null(part$sigma2)) rows[[t]]$sigma2 <- part$sigma2[j]
        extra[t] <- list(part$profiles[[j]])
      }
    }
  }
  table <- cbind(data.frame(trait = names, n = n, stringsAsFactors = FALSE),
                 do.call(rbind, rows))
  names(extra) <- names
  structure(list(method = method, table = table,
                 sims = if (method == "K") extra,
                 profiles = if (method == "lambda" && !is.null(parts[[1L]]$profiles)) extra,
                 nsim = if (method == "K") nsim, n_tips = length(tree$tip.label),
                 se = "sigma2" %in% names(parts[[1L]]),
                 missing = stats::setNames(length(tree$tip.label) - n, names)),
            class = "tarnwick_signal")
}
