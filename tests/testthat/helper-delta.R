# Fixtures and plain-R transcriptions for the delta tests. The transcriptions
# follow the documented algorithms line by line, drawing with runif / rnorm /
# rexp in the same order, so a fixed seed must reproduce the compiled results.

# Entropy of one probability row: 1 linear, 2 Shannon, other codes quadratic.
r_row_entropy <- function(p, type) {
  k <- length(p)
  if (type == 2) return(-sum(p[p > 0] * log(p[p > 0])) / log(k))
  if (type == 1) return(sum(ifelse(p > 1 / k, p / (1 - k) - 1 / (1 - k), p)))
  (1 - sum(p^2)) * k / (k - 1)
}

# Entropies with endpoint jitter (no clamping: callers pass clean rows).
r_delta_entropies <- function(probs, type) {
  h <- apply(probs, 1, r_row_entropy, type = type)
  if (any(h == 0)) { u <- runif(1); h[h == 0] <- u / 10000 }
  if (any(h == 1)) { u <- runif(1); h[h == 1] <- 1 - u / 10000 }
  h
}

# One log-scale Metropolis step; `s` holds x, lgamma(x), log(x) and the
# shared lgamma(alpha + beta).
r_delta_update <- function(s, other, rate, m, sd) {
  z <- rnorm(1, s$log_x, sd)
  xp <- exp(z)
  if (!is.finite(xp) || xp <= 0) return(s)
  lg_p <- lgamma(xp)
  lg_sum_p <- lgamma(xp + other)
  r <- (m * (lg_sum_p - lg_p) - rate * xp) - (m * (s$lg_sum - s$lg_x) - rate * s$x) +
    (z - s$log_x)
  if (!is.finite(r)) return(s)
  if (r < 0) {
    repeat { u <- runif(1); if (u > 0 && u < 1) break }
    if (!(r > log(u))) return(s)
  }
  list(x = xp, lg_x = lg_p, log_x = log(xp), lg_sum = lg_sum_p)
}

r_delta_chain <- function(a0, b0, m, rate_a, rate_b, sd, sim, thin, burn) {
  a <- list(x = a0, lg_x = lgamma(a0), log_x = log(a0))
  b <- list(x = b0, lg_x = lgamma(b0), log_x = log(b0))
  lg_sum <- lgamma(a0 + b0)
  alpha <- beta <- numeric(0)
  countdown <- burn
  for (it in seq_len(sim)) {
    a$lg_sum <- lg_sum
    a <- r_delta_update(a, b$x, rate_a, m, sd)
    b$lg_sum <- a$lg_sum
    b <- r_delta_update(b, a$x, rate_b, m, sd)
    lg_sum <- b$lg_sum
    if (countdown == 1) {
      alpha <- c(alpha, a$x); beta <- c(beta, b$x)
      countdown <- thin
    } else {
      countdown <- countdown - 1
    }
  }
  list(alpha = alpha, beta = beta)
}

r_delta_mcmc <- function(probs, lambda0, sd, sim, thin, burn, type) {
  h <- r_delta_entropies(probs, type)
  rate_a <- lambda0 - sum(log(h))
  rate_b <- lambda0 - sum(log(1 - h))
  chains <- lapply(1:2, function(i) {
    a0 <- rexp(1); b0 <- rexp(1)
    r_delta_chain(a0, b0, length(h), rate_a, rate_b, sd, sim, thin, burn)
  })
  alpha <- cbind(chains[[1]]$alpha, chains[[2]]$alpha)
  beta <- cbind(chains[[1]]$beta, chains[[2]]$beta)
  list(delta = mean(beta / alpha), alpha_mean = mean(alpha), beta_mean = mean(beta),
       n_saved = length(alpha), entropy = h, alpha_chain = alpha, beta_chain = beta)
}

# A probability matrix with every row strictly inside the simplex, plus
# optional certain and uniform rows.
delta_probs <- function(n, k, seed = 1) {
  set.seed(seed)
  p <- matrix(rgamma(n * k, shape = 0.7), n, k)
  p / rowSums(p)
}

# Positive, autocorrelated chains (n iterations x m chains): exp of AR(1).
ar1_chains <- function(n, m, phi = 0.8, shift = 0, seed = 1) {
  set.seed(seed)
  x <- matrix(0, n, m)
  x[1, ] <- rnorm(m)
  for (t in 2:n) x[t, ] <- phi * x[t - 1, ] + rnorm(m, sd = sqrt(1 - phi^2))
  exp(0.3 * x + shift)
}

# Single-chain ESS from stats::acf and Geyer's initial positive sequence
# over lag pairs up to min(n - 1, 1000).
r_single_ess <- function(x) {
  n <- length(x)
  if (n < 2 || var(x) == 0) return(n)
  k <- min(n - 1, 1000)
  rho <- stats::acf(x, lag.max = k, plot = FALSE, demean = TRUE)$acf[-1]
  tau <- 1
  for (lag in seq(1, k, by = 2)) {
    g <- rho[lag] + if (lag + 1 <= k) rho[lag + 1] else 0
    if (!is.finite(g) || g <= 0) break
    tau <- tau + 2 * g
  }
  max(1, min(n, n / max(1, tau)))
}

# Batch-means covariance of the grand means of (alpha, beta, beta / alpha).
r_batch_means_cov <- function(a, b) {
  n <- nrow(a); m <- ncol(a)
  e <- max(1, floor(sqrt(n))); g <- floor(n / e)
  v <- lapply(seq_len(m), function(j) {
    y <- cbind(a[, j], b[, j], b[, j] / a[, j])[seq_len(g * e), , drop = FALSE]
    means <- apply(y, 2, function(col) colMeans(matrix(col, e)))
    cov(means) / g
  })
  Reduce(`+`, v) / m^2
}
