test_that("tree K, GLS mean and quadratic forms equal the dense formulas", {
  set.seed(11)
  cases <- list(
    list(n = 30, ultrametric = FALSE, polytomies = FALSE, singles = 0),
    list(n = 45, ultrametric = TRUE, polytomies = FALSE, singles = 0),
    list(n = 50, ultrametric = FALSE, polytomies = TRUE, singles = 3),
    list(n = 35, ultrametric = TRUE, polytomies = TRUE, singles = 2)
  )
  for (cfg in cases) {
    tree <- k_random_tree(cfg$n, cfg$ultrametric, cfg$polytomies, cfg$singles)
    X <- matrix(rnorm(cfg$n * 5, sd = 3), cfg$n) + rep(c(0, 100, -5, 1e3, 2), each = cfg$n)
    C <- k_vcv(tree)
    Ci <- solve(C)
    one <- rep(1, cfg$n)
    S <- sum(Ci)
    gls <- drop(one %*% Ci %*% X) / S
    E <- sweep(X, 2, gls)
    res <- tw_call("fast_k_tree_batch_cpp", tw_compile(tree), X, 2L)
    label <- paste(unlist(cfg), collapse = "/")
    expect_lt(k_rel_diff(res$K, k_dense(C, X)), 1e-10, label = label)
    expect_lt(k_rel_diff(res$gls_mean, gls), 1e-10, label = label)
    expect_lt(k_rel_diff(res$numerator, colSums(E^2)), 1e-10, label = label)
    expect_lt(k_rel_diff(res$denominator, colSums(E * (Ci %*% E))), 1e-10, label = label)
    expect_lt(k_rel_diff(res$sum_inv, S), 1e-10, label = label)
    expect_lt(k_rel_diff(res$normalization, (sum(diag(C)) - cfg$n / S) / (cfg$n - 1)), 1e-10,
              label = label)
    # The chunk width changes the working layout only.
    for (chunk in c(1L, 3L, 64L)) {
      expect_identical(tw_call("fast_k_tree_batch_cpp", tw_compile(tree), X, chunk), res)
    }
  }
})

test_that("batch K is shift-invariant and NaN for a constant trait", {
  set.seed(2)
  tree <- k_random_tree(25)
  rec <- tw_compile(tree)
  x <- rnorm(25)
  res <- tw_call("fast_k_tree_batch_cpp", rec, cbind(x, x + 1e4, 7), 64L)
  expect_equal(res$K[2], res$K[1], tolerance = 1e-10)
  expect_equal(res$gls_mean[2] - res$gls_mean[1], 1e4, tolerance = 1e-10)
  expect_identical(c(res$numerator[3], res$denominator[3]), c(0, 0))
  expect_true(is.nan(res$K[3]))
})

test_that("two tips: S and the normalisation have their closed forms", {
  tree <- ape::read.tree(text = "(a:0.5,b:2);")
  res <- tw_call("fast_k_tree_batch_cpp", tw_compile(tree), matrix(c(1, 3)), 1L)
  S <- 1 / 0.5 + 1 / 2
  expect_equal(res$sum_inv, S, tolerance = 1e-15)
  expect_equal(res$normalization, 0.5 + 2 - 2 / S, tolerance = 1e-15)
})

test_that("the batch reader accepts 0-based arrays, alias names and no root", {
  set.seed(5)
  tree <- k_random_tree(20, polytomies = TRUE, singles = 2)
  rec <- unclass(tw_compile(tree))
  X <- matrix(rnorm(40), 20)
  ref <- tw_call("fast_k_tree_batch_cpp", rec, X, 64L)
  zero_based <- k_edit(rec, child_ptr = rec$child_ptr - 1L, children = rec$children - 1L,
                       root = NULL, parent = NULL, preorder = NULL, postorder = NULL)
  aliases <- k_edit(rec, child_ptr = NULL, children_ptr = NULL, branch_length_by_node = NULL)
  doubles <- k_edit(rec, n_tip = 20, n_total = as.numeric(rec$n_total),
                    child_ptr = as.numeric(rec$child_ptr))
  # A zero or negative length on the root entry is ignored.
  root_length <- rec
  root_length$branch_length_by_node[rec$root] <- -1
  root_length$branch_length <- NULL
  for (variant in list(zero_based, aliases, doubles, root_length)) {
    expect_identical(tw_call("fast_k_tree_batch_cpp", variant, X, 64L), ref)
  }
})

test_that("the batch reader and routine reject bad input with their messages", {
  rec <- k_small_record()
  X <- matrix(c(1, 2, 4), 3)
  bad_branch <- rec$branch_length_by_node
  cases <- list(
    list(k_edit(rec, n_tip = NULL), "compiled_tree must contain n_tip and n_total."),
    list(k_edit(rec, n_tip = "3"), "compiled_tree$n_tip must be a single numeric value."),
    list(k_edit(rec, n_tip = c(3L, 3L)), "compiled_tree$n_tip must be a single numeric value."),
    list(k_edit(rec, n_tip = NA_integer_), "compiled_tree$n_tip must be finite."),
    list(k_edit(rec, n_tip = 2.5), "compiled_tree$n_tip must be an integer >= 1."),
    list(k_edit(rec, n_total = 0), "compiled_tree$n_total must be an integer >= 1."),
    list(k_edit(rec, n_tip = 1L), "compiled_tree must contain at least two tips and one internal node."),
    list(k_edit(rec, n_tip = 5L), "compiled_tree must contain at least two tips and one internal node."),
    list(k_edit(rec, root = 1.5), "compiled_tree$root must be an integer."),
    list(k_edit(rec, child_ptr = NULL, children_ptr = NULL, children_offset = NULL),
         "compiled_tree must contain CSR child_ptr and children arrays."),
    list(k_edit(rec, children = NULL), "compiled_tree must contain CSR child_ptr and children arrays."),
    list(k_edit(rec, child_ptr = 1:5), "compiled_tree child_ptr has an incompatible length or type."),
    list(k_edit(rec, children = c(5L, 3L, NA, 2L)), "compiled_tree children must contain integer values."),
    list(k_edit(rec, child_ptr = c(2L, 1L, 1L, 1L, 3L, 5L)),
         "compiled_tree child_ptr must be a contiguous CSR offset array."),
    list(k_edit(rec, child_ptr = c(1L, 1L, 3L, 1L, 3L, 5L)), "compiled_tree child_ptr is not monotone and in range."),
    list(k_edit(rec, children = c(5L, 3L, 1L, 6L)), "compiled_tree children contain an out-of-range node."),
    list(k_edit(rec, branch_length_by_node = NULL, branch_length = NULL),
         "compiled_tree must contain branch_length_by_node."),
    list(k_edit(rec, branch_length_by_node = 1:4), "compiled_tree branch_length_by_node has an incompatible length or type."),
    list(k_edit(rec, branch_length_by_node = replace(bad_branch, 2, Inf)),
         "compiled_tree branch_length_by_node must contain only finite values."),
    list(k_edit(rec, children = c(5L, 3L, 1L, 1L), root = NULL), "compiled_tree must have exactly one root."),
    list(k_edit(rec, root = 2L), "compiled_tree root must be an internal node."),
    list(k_edit(rec, root = 5L), "compiled_tree root must have no parent."),
    list(k_edit(rec, children = c(5L, 3L, 1L, 1L)), "compiled_tree has a child with more than one parent."),
    list(k_edit(rec, child_ptr = c(1L, 2L, 2L, 2L, 4L, 5L), children = c(2L, 5L, 3L, 1L)),
         "tip nodes must not have children in compiled_tree."),
    list(k_edit(rec, child_ptr = c(1L, 1L, 1L, 1L, 5L, 5L), children = c(5L, 3L, 1L, 2L)),
         "internal nodes must have at least one child."),
    list(k_edit(rec, branch_length_by_node = replace(bad_branch, 5, 0)),
         "fast_k_tree_batch_cpp currently requires strictly positive branch lengths."),
    list(k_edit(rec, branch_length_by_node = c(1e308, 1, 1, 0, 1e308)),
         "compiled_tree root distances are not finite."),
    list(k_edit(rec, branch_length_by_node = replace(bad_branch, 3, 1e-320)),
         "tree Schur-complement precision is not finite and positive.")
  )
  for (case in cases) {
    expect_error(tw_call("fast_k_tree_batch_cpp", case[[1]], X, 1L), case[[2]], fixed = TRUE)
  }

  # A cycle of non-root nodes beside the root: 4 -> (1, 2, 3), 5 -> 6 -> 5.
  cyc <- list(n_tip = 3L, n_total = 6L, child_ptr = c(1L, 1L, 1L, 1L, 4L, 5L, 6L),
              children = c(1L, 2L, 3L, 6L, 5L), branch_length_by_node = rep(1, 6))
  expect_error(tw_call("fast_k_tree_batch_cpp", cyc, X, 1L), "compiled_tree is disconnected from its root.",
               fixed = TRUE)

  routine_cases <- list(
    list(matrix(1:4, 4), 1L, "X must have one row per compiled_tree tip (in tip-id order)."),
    list(matrix(0, 3, 0), 1L, "X must contain at least one trait column."),
    list(X, 0L, "trait_chunk must be a positive integer."),
    list(cbind(X, c(1, NA, 2)), 1L, "X must contain only finite trait values.")
  )
  for (case in routine_cases) {
    expect_error(tw_call("fast_k_tree_batch_cpp", rec, case[[1]], case[[2]]), case[[3]], fixed = TRUE)
  }
})
