# Fixtures for the lambda tests.

# Builds the stand-alone driver of the R-free search helpers (Brent search,
# chi-square tail) from the package sources; NULL when the sources or a C++
# compiler are not at hand (for example in an installed-package check).
lambda_search_driver <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    src <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
    driver <- test_path("cpp", "lambda_search_driver.cpp")
    # The compiler R builds packages with (a command and its flags).
    cxx <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"),
                            stdout = TRUE, stderr = FALSE), error = function(e) character(0))
    cxx <- strsplit(trimws(paste(cxx, collapse = " ")), "[[:space:]]+")[[1]]
    if (!dir.exists(file.path(src, "lambda")) || !length(cxx) || !nzchar(cxx[1])) return(NULL)
    exe <- tempfile("lambda_search_driver")
    status <- system2(cxx[1], c(cxx[-1], "-std=c++17", "-O2", "-I", shQuote(src), shQuote(driver),
                             shQuote(file.path(src, "core", "brent.cpp")),
                             shQuote(file.path(src, "core", "global_min.cpp")),
                             shQuote(file.path(src, "lambda", "chisq.cpp")),
                             "-o", shQuote(exe)))
    if (status != 0) return(NULL)
    built <<- exe
    exe
  }
})

run_search_driver <- function(...) {
  exe <- lambda_search_driver()
  if (is.null(exe)) skip("package sources or C++ compiler not available")
  system2(exe, vapply(list(...), function(a) format(a, digits = 17), ""), stdout = TRUE)
}

# Pagel's lambda log-likelihood (ML, mean and rate profiled out) written
# directly from the model with base R's solve() and determinant().
lambda_loglik_r <- function(lambda, C, y) {
  n <- length(y)
  Cl <- lambda * C
  diag(Cl) <- diag(C)
  Ci <- solve(Cl)
  one <- rep(1, n)
  mu <- sum(Ci %*% y) / sum(Ci)
  r <- y - mu
  Q <- drop(t(r) %*% Ci %*% r)
  s2 <- Q / n
  ld <- determinant(Cl, logarithm = TRUE)$modulus
  -0.5 * Q / s2 - n / 2 * log(2 * pi) - 0.5 * (as.numeric(ld) + n * log(s2))
}

# Seeded trees: ultrametric and not, both with polytomies (short internal
# edges collapsed).
lambda_trees <- function(n = 40, seed = 11) {
  set.seed(seed)
  ultra <- ape::di2multi(ape::rcoal(n), tol = 0.05)
  # Collapsing drops edge length; stretch the terminal edges back to one height.
  depth <- ape::node.depth.edgelength(ultra)
  tips <- ultra$edge[, 2] <= n
  ultra$edge.length[tips] <- ultra$edge.length[tips] + max(depth[1:n]) - depth[ultra$edge[tips, 2]]
  plain <- ape::di2multi(ape::rtree(n), tol = 0.08)
  list(ultrametric = ultra, nonultrametric = plain)
}

# Trait matrix: one Brownian trait, one trait with a large offset, one
# without signal.
lambda_traits <- function(tree, seed = 5) {
  set.seed(seed)
  n <- length(tree$tip.label)
  C <- ape::vcv(tree)
  bm <- drop(t(chol(C)) %*% rnorm(n))
  cbind(bm = bm, offset = 1e6 + bm, noise = rnorm(n))
}

# The boundary of an ultrametric tree: height over the height of the deepest
# node that has a tip child.
lambda_boundary_r <- function(tree) {
  n <- length(tree$tip.label)
  depth <- ape::node.depth.edgelength(tree)
  tip_rows <- tree$edge[, 2] <= n
  parent_depth <- depth[tree$edge[tip_rows, 1]]
  max(depth[1:n]) / max(parent_depth[parent_depth > 0])
}
