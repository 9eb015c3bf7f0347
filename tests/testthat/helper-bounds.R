# Fixtures for the verified-bounds tests: the stand-alone interval driver,
# exact references in Rmpfr, and small trees.

bounds_src <- function() normalizePath(test_path("..", "..", "src"), mustWork = FALSE)

# The compiler R builds packages with, split into command and arguments
# ("ccache g++" is two words).
r_cxx <- function() {
  cxx <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)
  words <- strsplit(trimws(cxx[length(cxx)]), "[[:space:]]+")[[1]]
  words[nzchar(words)]
}

# Builds tests/testthat/cpp/<name>.cpp with the given files of src (paths
# below it, as "bounds/tree.cpp"); NULL when the sources or a compiler are
# not at hand (installed-package checks), an error when it does not build.
# Built once per session.
bounds_driver <- local({
  built <- list()
  function(name, sources) {
    if (!is.null(built[[name]])) return(built[[name]])
    src <- bounds_src()
    files <- file.path(src, sources)
    if (!all(file.exists(files))) return(NULL)
    cxx <- r_cxx()
    if (!length(cxx) || !nzchar(Sys.which(cxx[1]))) return(NULL)
    exe <- tempfile(name)
    status <- system2(cxx[1], c(cxx[-1], "-std=c++17", "-O2", "-I", shQuote(src),
                                shQuote(test_path("cpp", paste0(name, ".cpp"))),
                                shQuote(files), "-o", shQuote(exe)))
    # With the sources and a compiler at hand, a driver that does not build
    # is a fault of the sources, not a reason to skip.
    if (status != 0) stop("tests/testthat/cpp/", name, ".cpp does not build with ", paste(sources, collapse = ", "))
    built[[name]] <<- exe
    exe
  }
})

interval_driver <- function() bounds_driver("interval_driver", "bounds/interval.cpp")

hexd <- function(x) ifelse(is.na(x) & !is.nan(x), "NaN", sprintf("%a", x))

# Runs driver lines; each result is a numeric vector of numbers or interval
# ends (lo, hi, lo, hi, ...), or the error message as a string.
run_driver <- function(exe, lines) {
  if (is.null(exe)) skip("package sources or C++ compiler not available")
  out <- system2(exe, stdout = TRUE, input = lines)
  lapply(out, function(l) {
    if (startsWith(l, "error ")) return(sub("^error ", "", l))
    as.numeric(strsplit(l, " ", fixed = TRUE)[[1]])
  })
}

run_interval <- function(lines) run_driver(interval_driver(), lines)

# One driver line from an operation name and numbers.
op_line <- function(op, ...) paste(op, paste(hexd(c(...)), collapse = " "))

# Exact references carried at 256 bits.
mp <- function(x) Rmpfr::mpfr(x, 256)

# Width of [lo, hi] in units in the last place of `ref` (a double near the
# enclosed value).
ulps <- function(lo, hi, ref) {
  e <- floor(log2(abs(ref)))
  (hi - lo) / 2^(max(e, -1022) - 52)
}

# lo <= x <= hi for an mpfr x, with the ends converted exactly.
encloses <- function(lo, hi, x) {
  all(mp(lo) <= x) && all(x <= mp(hi))
}

# Seeded random binary tree with positive branches, as a compiled record.
bounds_tree <- function(n, seed) {
  set.seed(seed)
  tree <- ape::rtree(n)
  tree$edge.length <- tree$edge.length + 0.01
  tree
}

bounds_record <- function(tree) tw_compile(tree)

# The common Mk proposal's cumulative table, from tests/testthat/cpp/
# mk_table_driver.cpp built with Rcpp::sourceCpp against the package
# sources: list(cdf, branch_class, k), cdf(a, b, c) at (c k + a) k + b.
mk_table <- local({
  fn <- NULL
  function(record, rate_index, rates) {
    if (is.null(fn)) {
      src <- bounds_src()
      if (!file.exists(file.path(src, "bounds", "common_mk.cpp"))) {
        skip("package sources not available")
      }
      old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
      Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)))
      on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
      env <- new.env()
      ok <- tryCatch({
        Rcpp::sourceCpp(test_path("cpp", "mk_table_driver.cpp"), env = env,
                        cacheDir = file.path(tempdir(), "mk_table"))
        TRUE
      }, error = function(e) FALSE)
      if (!ok) skip("could not build the Mk table driver")
      fn <<- env$mk_table
    }
    fn(record, rate_index, rates)
  }
})

# The simulator's transition probabilities: the differences of each
# cumulative row, clamped into [0, 1] and made non-decreasing exactly as the
# simulator reads them. One mpfr vector, class c row a column b (0-based) at
# c k^2 + a k + b + 1.
mk_table_probabilities <- function(table) {
  cdf <- table$cdf
  prev <- numeric(length(cdf))
  cur <- numeric(length(cdf))
  k <- table$k
  for (i in seq_along(cdf)) {
    before <- if ((i - 1) %% k == 0) 0 else cur[i - 1]
    g <- min(cdf[i], 1)
    cur[i] <- if (cdf[i] > 0 && g > before) g else before
    prev[i] <- before
  }
  mp(cur) - mp(prev)
}

# Exact natural-log probabilities of pattern columns (tip states 1..k or
# NA) under per-class probability rows, uniform root, by pruning in mpfr.
# All nodes of one height are pruned together: Rmpfr's cost is per call.
mk_exact_loglik <- function(record, probs, classes, patterns, k) {
  patterns <- as.matrix(patterns)
  m <- ncol(patterns)
  n <- record$n_total
  kids <- lapply(seq_len(n), function(v) {
    if (record$child_ptr[v] < record$child_ptr[v + 1]) {
      record$children[record$child_ptr[v]:(record$child_ptr[v + 1] - 1)]
    } else integer(0)
  })
  height <- integer(n)
  for (v in rev(record$preorder)) if (length(kids[[v]])) height[v] <- 1L + max(height[kids[[v]]])
  # L[node, pattern, state] at ((node - 1) m + pattern - 1) k + state.
  tip_val <- numeric(record$n_tip * m * k)
  for (v in seq_len(record$n_tip)) for (j in seq_len(m)) {
    s <- patterns[v, j]
    tip_val[((v - 1) * m + j - 1) * k + seq_len(k)] <- if (is.na(s)) 1 else as.numeric(seq_len(k) == s)
  }
  L <- mp(numeric(n * m * k))
  L[seq_along(tip_val)] <- mp(tip_val)
  for (h in seq_len(max(height))) {
    nodes <- which(height == h)
    first <- vapply(nodes, function(v) kids[[v]][1], 1L)
    second <- vapply(nodes, function(v) kids[[v]][2], 1L)
    # One entry per (child, pattern, parent state), children first then second.
    child <- rep(c(first, second), each = m * k)
    j <- rep(rep(seq_len(m), each = k), 2 * length(nodes))
    a <- rep(seq_len(k), 2 * m * length(nodes))
    msg <- NULL
    for (b in seq_len(k)) {
      term <- probs[classes[child] * k * k + (a - 1) * k + b] * L[((child - 1) * m + j - 1) * k + b]
      msg <- if (is.null(msg)) term else msg + term
    }
    half <- length(nodes) * m * k
    parent_idx <- ((rep(nodes, each = m * k) - 1) * m + j[seq_len(half)] - 1) * k + a[seq_len(half)]
    L[parent_idx] <- msg[seq_len(half)] * msg[half + seq_len(half)]
  }
  root <- record$root
  out <- NULL
  for (jj in seq_len(m)) {
    v <- log(sum(L[((root - 1) * m + jj - 1) * k + seq_len(k)]) / k)
    out <- if (is.null(out)) v else c(out, v)
  }
  out
}

# The simulator transcribed in R: root from runif(0, k), then one runif per
# non-root node in preorder against the cumulative row of its class.
mk_simulate_r <- function(record, table, n_sim) {
  k <- table$k
  state <- integer(record$n_total)
  out <- matrix(0L, record$n_tip, n_sim)
  for (i in seq_len(n_sim)) {
    state[record$root] <- min(floor(runif(1, 0, k)), k - 1)
    for (v in record$preorder[-1]) {
      c <- table$branch_class[v]
      row <- table$cdf[(c * k + state[record$parent[v]]) * k + seq_len(k)]
      u <- runif(1)
      hit <- which(u < row[-k])
      state[v] <- if (length(hit)) hit[1] - 1 else k - 1
    }
    out[, i] <- as.integer(state[seq_len(record$n_tip)] + 1)
  }
  out
}

# Rate patterns: "ER", "SYM" or "ARD" over k states.
rate_pattern <- function(k, model) {
  m <- matrix(0L, k, k)
  off <- row(m) != col(m)
  m[off] <- switch(model,
    ER = 1L,
    ARD = seq_len(k * (k - 1)),
    SYM = {
      s <- matrix(0L, k, k)
      s[lower.tri(s)] <- seq_len(k * (k - 1) / 2)
      s <- s + t(s)
      s[off]
    })
  m
}
