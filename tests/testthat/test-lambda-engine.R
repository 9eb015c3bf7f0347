# The linear-time tree engine against the dense likelihood on ape::vcv, its
# boundary, per-cell failures and the reader's messages.

fixed <- function(rec, X, lambda, chunk = 2L, threads = 1L) {
  tw_call("fast_lambda_tree_fixed_cpp", rec, X, lambda, chunk, threads)
}

test_that("tree likelihood equals the dense likelihood from 0 to the boundary", {
  for (kind in c("ultrametric", "nonultrametric")) {
    tree <- lambda_trees()[[kind]]
    expect_lt(tree$Nnode, length(tree$tip.label) - 1)  # has polytomies
    X <- lambda_traits(tree)
    C <- ape::vcv(tree)
    res <- fixed(tw_compile(tree), X, seq(0, 1, by = 0.1))
    grid <- c(seq(0, 0.9, by = 0.1), 0.999) * res$max_lambda
    res <- fixed(tw_compile(tree), X, grid)
    expect_true(all(res$valid))
    for (j in seq_len(ncol(X))) {
      dense <- vapply(grid, function(l) tw_call("lambda_loglik_cpp", l, C, X[, j]), 0)
      expect_equal(res$logLik[, j], dense, tolerance = 1e-9, info = paste(kind, j))
      # GLS mean and ML rate from the same model, written out in R.
      for (i in c(1, 6)) {
        Cl <- grid[i] * C
        diag(Cl) <- diag(C)
        Ci <- solve(Cl)
        mu <- sum(Ci %*% X[, j]) / sum(Ci)
        r <- X[, j] - mu
        expect_equal(res$gls_mean[i, j], mu, tolerance = 1e-9)
        expect_equal(res$sigma2[i, j], drop(t(r) %*% Ci %*% r) / nrow(X), tolerance = 1e-9)
      }
    }
  }
})

test_that("the boundary is the ultrametric ratio, or 1 on other trees", {
  trees <- lambda_trees()
  X <- lambda_traits(trees$ultrametric)
  ultra <- fixed(tw_compile(trees$ultrametric), X, 0.5)
  expect_equal(ultra$max_lambda, lambda_boundary_r(trees$ultrametric), tolerance = 1e-12)
  expect_gt(ultra$max_lambda, 1)
  plain <- fixed(tw_compile(trees$nonultrametric), X, 0.5)
  expect_identical(plain$max_lambda, 1)

  # Slightly above the boundary is evaluated at it; further above is a status.
  L <- ultra$max_lambda
  res <- fixed(tw_compile(trees$ultrametric), X, c(L * (1 - 1e-3), L + 1e-6, -0.1, NaN))
  expect_identical(res$lambda, c(L * (1 - 1e-3), L + 1e-6, -0.1, NaN))
  outside <- paste0("lambda is outside phytools domain [0, ", format(L, digits = 6), "]")
  expect_identical(res$lambda_status, c("ok", outside, outside, "lambda is not finite"))
  expect_identical(res$lambda_valid, c(TRUE, FALSE, FALSE, FALSE))
  expect_true(all(is.na(res$gls_mean[2:4, ])) && all(is.na(res$sigma2[2:4, ])))
  expect_identical(res$logLik[2:4, ], matrix(-Inf, 3, 3))
  expect_identical(res$status[4, ], rep("lambda is not finite", 3))

  # A star tree with equal tips has no tip below a non-root node: boundary 1.
  star <- ape::read.tree(text = "(a:1,b:1,c:1,d:1);")
  expect_identical(fixed(tw_compile(star), matrix(c(1, 3, 2, 5)), 0.5)$max_lambda, 1)
  # A zero-length terminal edge has no variance left at lambda = 1.
  zero_tip <- ape::read.tree(text = "((a:0,b:1):1,(c:1,d:2):0.5);")
  res <- fixed(tw_compile(zero_tip), matrix(c(1, 3, 2, 5)), c(0.5, 1))
  expect_identical(res$lambda_status, c("ok", "lambda produces a non-positive terminal variance"))
  expect_identical(res$status[2, 1], "lambda produces a non-positive terminal variance")
  nudge <- fixed(tw_compile(trees$nonultrametric), X, 1 + 2^-46)
  expect_identical(nudge$logLik, fixed(tw_compile(trees$nonultrametric), X, 1)$logLik)
})

test_that("a constant trait fails only its own cells; chunking and threads change nothing", {
  tree <- lambda_trees()$nonultrametric
  X <- cbind(lambda_traits(tree), const = 2.5)
  rec <- tw_compile(tree)
  grid <- c(0, 0.4, 1)
  ref <- fixed(rec, X, grid, chunk = 1L)
  expect_identical(ref$status[, 4], rep("non-positive residual quadratic (constant trait)", 3))
  expect_identical(ref$valid[, 4], rep(FALSE, 3))
  expect_identical(ref$gls_mean[, 4], rep(2.5, 3))
  expect_identical(ref$logLik[, 4], rep(-Inf, 3))
  expect_true(all(is.na(ref$sigma2[, 4])))
  expect_true(all(ref$valid[, 1:3]))
  expect_identical(ref$lambda_status, rep("one or more traits are undefined", 3))
  expect_identical(ref$lambda_valid, rep(FALSE, 3))
  alone <- fixed(rec, X[, 1:3], grid)
  expect_identical(ref$logLik[, 1:3], alone$logLik)
  for (chunk in c(2L, 3L, 4L, 100L)) {
    for (threads in c(1L, 2L)) {
      expect_identical(fixed(rec, X, grid, chunk, threads), ref)
    }
  }
})

test_that("lambda = 0 is the likelihood of independent species", {
  tree <- lambda_trees()$ultrametric
  y <- lambda_traits(tree)[, "noise"]
  v <- diag(ape::vcv(tree))
  w <- 1 / v
  mu <- sum(w * y) / sum(w)
  s2 <- sum(w * (y - mu)^2) / length(y)
  expected <- sum(dnorm(y, mu, sqrt(s2 * v), log = TRUE))
  res <- fixed(tw_compile(tree), cbind(y), 0)
  expect_equal(res$logLik[1, 1], expected, tolerance = 1e-12)
})

test_that("0-based and root-less records read like the compiled record", {
  tree <- lambda_trees()$ultrametric
  X <- lambda_traits(tree)
  rec <- tw_compile(tree)
  ref <- fixed(rec, X, c(0.2, 0.8))
  zero <- rec[c("n_tip", "n_total", "root", "branch_length_by_node")]
  zero$child_ptr <- rec$child_ptr - 1L
  zero$children <- as.numeric(rec$children - 1L)
  expect_identical(fixed(zero, X, c(0.2, 0.8)), ref)
  rootless <- rec
  rootless$root <- NULL
  rootless$child_ptr <- NULL  # falls back to children_ptr
  expect_identical(fixed(rootless, X, c(0.2, 0.8)), ref)
  alias_only <- rec[c("n_tip", "n_total", "children_offset", "children", "branch_length")]
  expect_identical(fixed(alias_only, X, c(0.2, 0.8)), ref)
})

test_that("invalid records and arguments give their messages", {
  tree <- ape::read.tree(text = "((a:1,b:2):1,(c:1,d:1):0.5);")
  rec <- tw_compile(tree)
  X <- matrix(c(1, 3, 2, 5))
  edit <- function(...) utils::modifyList(rec, list(...), keep.null = TRUE)
  cases <- list(
    list(edit(n_tip = NULL), "compiled_tree must contain n_tip and n_total."),
    list(edit(n_tip = "4"), "compiled_tree$n_tip must be a single numeric value."),
    list(edit(n_total = c(7, 7)), "compiled_tree$n_total must be a single numeric value."),
    list(edit(n_tip = NA_integer_), "compiled_tree$n_tip must be finite."),
    list(edit(n_tip = Inf), "compiled_tree$n_tip must be finite."),
    list(edit(n_tip = 2.5), "compiled_tree$n_tip must be an integer >= 1."),
    list(edit(n_total = 0), "compiled_tree$n_total must be an integer >= 1."),
    list(edit(n_tip = 7L), "compiled_tree must contain at least two tips and one internal node."),
    list(edit(n_tip = 1L), "compiled_tree must contain at least two tips and one internal node."),
    list(edit(root = 1.5), "compiled_tree$root must be an integer."),
    list(edit(root = 2L), "compiled_tree root must be an internal node."),
    list(edit(root = -3L), "compiled_tree root must be an internal node."),
    list(edit(child_ptr = NULL, children_ptr = NULL, children_offset = NULL),
         "compiled_tree must contain CSR child_ptr and children arrays."),
    list(edit(children = NULL), "compiled_tree must contain CSR child_ptr and children arrays."),
    list(edit(child_ptr = rec$child_ptr[-1]), "compiled_tree child_ptr has an incompatible length or type."),
    list(edit(child_ptr = as.character(rec$child_ptr)), "compiled_tree child_ptr has an incompatible length or type."),
    list(edit(children = c(rec$children[-1], 1.5)), "compiled_tree children must contain integer values."),
    list(edit(children = rec$children[-1]), "compiled_tree children has an incompatible length or type."),
    list(edit(child_ptr = rec$child_ptr + 1L), "compiled_tree child_ptr must be a contiguous CSR offset array."),
    list(edit(child_ptr = c(1L, 1L, 1L, 9L, 1L, 3L, 5L, 7L)), "compiled_tree child_ptr is not monotone and in range."),
    list(edit(children = replace(rec$children, 1, 9L)), "compiled_tree children contain an out-of-range node."),
    list(edit(branch_length_by_node = NULL, branch_length = NULL), "compiled_tree must contain branch_length_by_node."),
    list(edit(branch_length_by_node = 1:3), "compiled_tree branch_length_by_node has an incompatible length or type."),
    list(edit(branch_length_by_node = replace(rec$branch_length_by_node, 2, -1)),
         "compiled_tree branch_length_by_node must contain finite non-negative values."),
    list(edit(root = NULL, children = replace(rec$children, 1, 7L)), "compiled_tree must have exactly one root."),
    list(edit(children = replace(rec$children, 1, 7L)), "compiled_tree has a child with more than one parent."),
    list(edit(children = replace(rec$children, 1, 5L)), "compiled_tree root must have no parent."),
    list(edit(child_ptr = c(1L, 2L, 2L, 2L, 2L, 3L, 5L, 7L)), "tip nodes must not have children in compiled_tree."),
    list(edit(child_ptr = c(1L, 1L, 1L, 1L, 1L, 1L, 5L, 7L)), "internal nodes must have at least one child."),
    list(edit(branch_length_by_node = c(1e308, 1e308, 1, 1, 0, 1e308, 0.5)),
         "compiled_tree root distances are not finite.")
  )
  for (cs in cases) {
    expect_error(fixed(cs[[1]], X, 0.5), cs[[2]], fixed = TRUE, info = cs[[2]])
  }
  # Node 6 is its own parent: every non-root node has a parent, yet the walk
  # from the root never reaches 6 and its tips.
  cyc <- edit(child_ptr = c(1L, 1L, 1L, 1L, 1L, 2L, 5L, 7L), children = c(7L, 1L, 2L, 6L, 3L, 4L))
  expect_error(fixed(cyc, X, 0.5), "compiled_tree is disconnected from its root.", fixed = TRUE)

  args <- list(
    list(matrix(1, 3, 1), 0.5, 1L, 1L, "X must have one row per compiled_tree tip (in tip-id order)."),
    list(matrix(0, 4, 0), 0.5, 1L, 1L, "X must contain at least one trait column."),
    list(X, numeric(0), 1L, 1L, "lambda must contain at least one value."),
    list(X, 0.5, 0L, 1L, "trait_chunk must be a positive integer."),
    list(X, 0.5, 1L, 0L, "n_threads must be a positive integer."),
    list(replace(X, 2, NA), 0.5, 1L, 1L, "X must contain only finite trait values.")
  )
  for (a in args) {
    expect_error(fixed(rec, a[[1]], a[[2]], a[[3]], a[[4]]), a[[5]], fixed = TRUE)
  }
})
