# Fixtures for the shared-generator Taylor models: the stand-alone driver, and
# exact references (matrix exponentials, pruned likelihoods, importance-
# sampling p-values) carried at 200 bits with Rmpfr.

# tests/testthat/cpp/taylor_driver.cpp built with the bound sources it needs.
taylor_driver <- function() {
  bounds_driver("taylor_driver", c(paste0("bounds/", c("interval.cpp", "tree.cpp", "taylor.cpp",
                                                      "taylor_tree.cpp")),
                                   "tree/tree.cpp"))
}

# Runs driver lines; each result is a numeric vector, "ok ..." for a
# command that only sets state, or the failure as "error <message>" /
# "overflow <message>".
run_taylor <- function(lines, exe = taylor_driver()) {
  if (is.null(exe)) skip("package sources or C++ compiler not available")
  out <- system2(exe, stdout = TRUE, input = lines)
  lapply(out, function(l) {
    if (grepl("^(error|overflow|ok)( |$)", l)) return(l)
    as.numeric(strsplit(l, " ", fixed = TRUE)[[1]])
  })
}

# 18 numbers -> a model: intervals c, r, range (lo, hi) and a 6 x 2 matrix g.
as_model <- function(x) {
  list(c = x[1:2], r = x[3:4], range = x[5:6], g = matrix(x[7:18], ncol = 2, byrow = TRUE))
}
model_line <- function(m) paste(hexd(c(m$c, m$r, m$range, t(m$g))), collapse = " ")

# Models of a driver line of `n` models.
as_models <- function(x, n) lapply(seq_len(n), function(i) as_model(x[(i - 1) * 18 + 1:18]))

mp200 <- function(x) Rmpfr::mpfr(x, 200)

# The model's enclosure at variables u (mpfr), and its range, both contain v.
model_encloses <- function(m, u, v) {
  lo <- mp200(m$c[1]) + mp200(m$r[1])
  hi <- mp200(m$c[2]) + mp200(m$r[2])
  for (k in seq_along(u)) {
    a <- mp200(m$g[k, 1]) * u[k]
    b <- mp200(m$g[k, 2]) * u[k]
    lo <- lo + Rmpfr::pmin(a, b)
    hi <- hi + Rmpfr::pmax(a, b)
  }
  lo <= v && v <= hi && mp200(m$range[1]) <= v && v <= mp200(m$range[2])
}

# Variable value of each of the six rates inside the box: the driver's
# variable model is m + e u.
rate_variables <- function(rates, lower, upper) {
  vars <- run_taylor(sprintf("variable %s %s 0", hexd(lower), hexd(upper)))
  u <- mp200(rep(0, 6))
  for (k in seq_along(rates)) {
    m <- as_model(vars[[k]])
    if (m$g[1, 2] > 0) u[k] <- (mp200(rates[k]) - mp200(m$c[1])) / mp200(m$g[1, 2])
  }
  u
}

# 3 x 3 generator from six rates and a row-major rate index, in mpfr.
mp_generator <- function(rates, index) {
  q <- mp200(matrix(0, 3, 3))
  for (a in 1:3) for (b in 1:3) if (a != b) q[a, b] <- mp200(rates[index[(a - 1) * 3 + b]])
  for (a in 1:3) q[a, a] <- -(q[a, 1] + q[a, 2] + q[a, 3])
  q
}

# exp(t Q) by scaling, a 30-term series and squaring, at 200 bits.
mp_expm <- function(q, t) {
  a <- q * mp200(t)
  size <- max(abs(as.numeric(a)))
  s <- max(0, ceiling(log2(3 * size)) + 4)
  a <- a / 2^s
  e <- mp200(diag(3))
  term <- e
  for (j in 1:30) {
    term <- (term %*% a) / mp200(j)
    e <- e + term
  }
  for (i in seq_len(s)) e <- e %*% e
  e
}

# Driver line of a compiled tree record.
tree_line <- function(rec) {
  paste("tree", rec$n_tip, rec$n_total, rec$root,
        paste(rec$preorder, collapse = " "), paste(rec$parent, collapse = " "),
        paste(hexd(rec$branch_length_by_node), collapse = " "))
}

# Likelihood of each pattern column (states 1..3, NA) by pruning in mpfr
# with a uniform root; an mpfr vector.
mp_likelihoods <- function(rec, patterns, q) {
  # One exponential per distinct branch length.
  lengths <- unique(rec$branch_length_by_node[rec$parent != 0])
  p_by_length <- lapply(lengths, function(t) mp_expm(q, t))
  p_by_node <- lapply(seq_len(rec$n_total), function(a) {
    if (rec$parent[a] == 0) return(NULL)
    p_by_length[[match(rec$branch_length_by_node[a], lengths)]]
  })
  post <- rev(rec$preorder)
  liks <- lapply(seq_len(ncol(patterns)), function(j) {
    partial <- vector("list", rec$n_total)
    for (a in post) {
      if (a <= rec$n_tip) {
        s <- patterns[a, j]
        partial[[a]] <- mp200(if (is.na(s)) c(1, 1, 1) else as.numeric(1:3 == s))
        next
      }
      v <- mp200(c(1, 1, 1))
      for (c in which(rec$parent == a)) v <- v * as.vector(p_by_node[[c]] %*% partial[[c]])
      partial[[a]] <- v
    }
    sum(partial[[rec$root]]) / 3
  })
  do.call(c, liks)
}

# Number of distinct (internal node, subtree pattern) pairs of a pattern
# matrix, NA counted as its own state: the internal messages that pruning
# each distinct subtree once computes.
distinct_subtrees <- function(rec, patterns) {
  tips_below <- function(a) if (a <= rec$n_tip) a else unlist(lapply(which(rec$parent == a), tips_below))
  sum(vapply((rec$n_tip + 1):rec$n_total, function(a) {
    sub <- patterns[sort(tips_below(a)), , drop = FALSE]
    sub[is.na(sub)] <- 0L
    nrow(unique(t(sub)))
  }, 0))
}

# Pattern matrix as driver numbers: column-major, NA as 0.
pattern_numbers <- function(patterns) {
  x <- as.vector(patterns)
  x[is.na(x)] <- 0
  paste(ncol(patterns), paste(x, collapse = " "))
}

# Rate vectors in a box: its two extreme corners, two mixed corners, the
# centre and `n_random` uniform draws (seeded by the caller).
box_samples <- function(lower, upper, n_random = 2) {
  k <- length(lower)
  pick <- function(bits) ifelse(bits, upper, lower)
  out <- list(lower, upper, pick(rep(c(TRUE, FALSE), length.out = k)),
              pick(rep(c(FALSE, TRUE), length.out = k)), 0.5 * lower + 0.5 * upper)
  c(out, lapply(seq_len(n_random), function(i) runif(k, lower, upper)))
}
