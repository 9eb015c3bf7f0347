# Before/after comparison of every registered routine.
#
#   Rscript tools/compare-routines.R snapshot FILE   # run the table, saveRDS to FILE
#   Rscript tools/compare-routines.R compare A B     # identical() on two snapshots
#
# The snapshot runs each case of the table below against the installed build
# (R_LIBS=.lib) with a fixed seed and records, for every call: the value (or
# the error message), the warnings raised, and the state of R's generator
# after the call. Two builds agree when every record is identical(). Workspace
# handles are recorded as their type and attributes only, since addresses
# differ per run. The run ends with a line naming any registered routine the
# table does not call.
suppressPackageStartupMessages(library(ape))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3 && args[[1]] == "compare") {
  a <- readRDS(args[[2]]); b <- readRDS(args[[3]])
  # Walks both trees down to the recorded calls and lists those that differ.
  differ <- function(x, y, path) {
    if (identical(x, y)) return(character(0))
    if (is.list(x) && is.list(y) && !("seed" %in% names(x)) && length(x) == length(y))
      return(unlist(lapply(seq_along(x), function(i) differ(x[[i]], y[[i]],
        paste0(path, "/", if (!is.null(names(x)) && nzchar(names(x)[i])) names(x)[i] else i)))))
    path
  }
  d <- differ(a, b, "")
  if (length(d)) {
    cat(length(d), " recorded calls differ:\n", paste0("  ", d, "\n"), sep = "")
    quit(status = 1)
  }
  cat("identical:", length(unlist(a, recursive = TRUE)), "recorded values\n")
  quit(status = 0)
}
if (!(length(args) == 2 && args[[1]] == "snapshot")) stop("usage: compare-routines.R snapshot FILE | compare A B")
suppressPackageStartupMessages(library(tarnwick))

# Routines the table has called, for the list of those it misses.
called <- new.env()
call <- function(routine, ...) {
  assign(routine, TRUE, envir = called)
  .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
}

scrub <- function(x) {
  if (typeof(x) == "externalptr") {
    # The handle's attributes (class, diagnostics) are part of its value.
    a <- lapply(attributes(x), scrub)
    x <- "<externalptr>"
    attributes(x) <- a
    return(x)
  }
  if (is.list(x)) {
    a <- attributes(x)
    x <- lapply(x, scrub)
    attributes(x) <- a
  }
  x
}

# One recorded call: value or error message, warnings, generator state after.
record <- function(expr) {
  warnings <- character(0)
  out <- withCallingHandlers(
    tryCatch(list(value = scrub(expr)), error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  out$warnings <- warnings
  out$seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  out
}

# Evaluates every argument list of `args` through `routine`, each from seed 99.
over <- function(routine, args) {
  lapply(args, function(a) {
    set.seed(99)
    record(do.call(call, c(routine, a), quote = TRUE))
  })
}

# One call of `routine` from the given seed.
at_seed <- function(seed, routine, ...) {
  set.seed(seed)
  record(call(routine, ...))
}

# ---- fixtures -------------------------------------------------------------
set.seed(1)
tree_bin <- reorder(rtree(24), "postorder")
tree_ultra <- reorder(rcoal(30), "postorder")
tree_poly <- {
  t <- rtree(40)
  internal <- which(t$edge[, 2] > 40)[1:8]
  t$edge.length[internal] <- 0
  di2multi(t, tol = 1e-8)
}
tree_single <- {
  t <- rtree(16)
  r <- 5L
  new <- max(t$edge) + 1L
  child <- t$edge[r, 2]
  t$edge[r, 2] <- new
  t$edge <- rbind(t$edge, c(new, child))
  t$edge.length <- c(t$edge.length, t$edge.length[r] / 2)
  t$edge.length[r] <- t$edge.length[r] / 2
  t$Nnode <- t$Nnode + 1L
  t
}
small <- read.tree(text = "((a:1,b:2):1,(c:1,d:1):0.5);")
# Zero-length branches left in place: one tip, one internal.
tree_zero <- {
  t <- reorder(rtree(18), "postorder")
  t$edge.length[which(t$edge[, 2] <= 18)[3]] <- 0
  t$edge.length[which(t$edge[, 2] > 18)[2]] <- 0
  t
}
trees <- list(bin = tree_bin, ultra = tree_ultra, poly = tree_poly, single = tree_single,
              small = small, zero = tree_zero)
records <- lapply(trees, function(t) call("compile_tree_cpp", t$edge, t$edge.length,
                                          length(t$tip.label)))
traits <- lapply(trees, function(t) {
  n <- length(t$tip.label)
  C <- vcv(t)
  bm <- drop(t(chol(C)) %*% rnorm(n))
  cbind(bm, 1e6 + bm, rnorm(n), rep(2, n))
})

# Record edits: each is run through every reader of the compiled tree record.
rec <- unclass(records$small)
edit <- function(...) utils::modifyList(rec, list(...), keep.null = TRUE)
drop_fields <- function(...) rec[setdiff(names(rec), c(...))]
bl <- rec$branch_length_by_node
record_edits <- list(
  plain = rec,
  zero_based = edit(child_ptr = rec$child_ptr - 1L, children = rec$children - 1L),
  zero_based_bare = c(drop_fields("root", "parent", "preorder", "postorder", "child_ptr",
                                  "children", "branch_length_by_node"),
                      list(child_ptr = rec$child_ptr - 1L, children = rec$children - 1L,
                           branch_length_by_node = bl)),
  aliases = drop_fields("child_ptr", "children_ptr", "branch_length_by_node"),
  alias_only = rec[intersect(c("n_tip", "n_total", "children_offset", "children", "branch_length"),
                             names(rec))],
  doubles = edit(n_tip = as.numeric(rec$n_tip), n_total = as.numeric(rec$n_total),
                 child_ptr = as.numeric(rec$child_ptr), children = as.numeric(rec$children)),
  root_length = { r <- drop_fields("branch_length"); r$branch_length_by_node[rec$root] <- -1; r },
  neg_edge = edit(branch_length_by_node = replace(bl, 2, -1)),
  no_n_tip = drop_fields("n_tip"),
  n_tip_chr = edit(n_tip = "4"),
  n_tip_two = edit(n_tip = c(4L, 4L)),
  n_total_two = edit(n_total = c(7, 7)),
  n_tip_na = edit(n_tip = NA_integer_),
  n_tip_inf = edit(n_tip = Inf),
  n_tip_frac = edit(n_tip = 2.5),
  n_total_zero = edit(n_total = 0),
  n_total_small = edit(n_total = 3L),
  n_tip_big = edit(n_tip = 7L),
  n_tip_one = edit(n_tip = 1L),
  root_frac = edit(root = 1.5),
  root_na = edit(root = NA_integer_),
  root_tip = edit(root = 2L),
  root_neg = edit(root = -3L),
  root_child = edit(root = 6L),
  no_root = drop_fields("root"),
  no_csr = drop_fields("child_ptr", "children_ptr", "children_offset"),
  no_children = drop_fields("children"),
  no_postorder = drop_fields("postorder"),
  no_preorder = drop_fields("preorder"),
  no_parent = drop_fields("parent"),
  parent_short = edit(parent = 1:4),
  parent_bad = edit(parent = replace(rec$parent, 1, 9L)),
  preorder_bad = edit(preorder = replace(rec$preorder, 7, 0L)),
  postorder_bad = edit(postorder = rev(rec$postorder)),
  ptr_short = edit(child_ptr = rec$child_ptr[-1]),
  ptr_chr = edit(child_ptr = as.character(rec$child_ptr)),
  ptr_shift = edit(child_ptr = rec$child_ptr + 1L),
  ptr_nonmono = edit(child_ptr = c(1L, 1L, 1L, 9L, 1L, 3L, 5L, 7L)),
  ptr_tip_kids = edit(child_ptr = c(1L, 2L, 2L, 2L, 2L, 3L, 5L, 7L)),
  ptr_empty_node = edit(child_ptr = c(1L, 1L, 1L, 1L, 1L, 1L, 5L, 7L)),
  children_frac = edit(children = c(rec$children[-1], 1.5)),
  children_na = edit(children = replace(rec$children, 2, NA)),
  children_short = edit(children = rec$children[-1]),
  children_range = edit(children = replace(rec$children, 1, 9L)),
  children_two_parents = edit(children = replace(rec$children, 1, 7L)),
  children_root_child = edit(children = replace(rec$children, 1, 5L)),
  two_roots = c(drop_fields("root", "children"), list(children = replace(rec$children, 1, 7L))),
  cycle = edit(child_ptr = c(1L, 1L, 1L, 1L, 1L, 2L, 5L, 7L), children = c(7L, 1L, 2L, 6L, 3L, 4L)),
  no_lengths = drop_fields("branch_length_by_node", "branch_length"),
  lengths_int = edit(branch_length_by_node = 1:7),
  lengths_short = edit(branch_length_by_node = 1:3),
  lengths_nan = edit(branch_length_by_node = replace(bl, 1, NaN)),
  lengths_inf = edit(branch_length_by_node = replace(bl, 2, Inf)),
  lengths_zero_tip = edit(branch_length_by_node = replace(bl, 1, 0)),
  lengths_zero_node = edit(branch_length_by_node = replace(bl, 6, 0)),
  lengths_huge = edit(branch_length_by_node = c(1e308, 1e308, 1, 1, 0, 1e308, 0.5)),
  lengths_subnormal = edit(branch_length_by_node = replace(bl, 3, 1e-320)),
  root_int_min = edit(root = -2147483648),
  ptr_int_min = edit(child_ptr = replace(as.numeric(rec$child_ptr), 1, -2147483648)),
  children_int_min = edit(children = replace(as.numeric(rec$children), 1, -2147483648)),
  dup_and_root_child = edit(children = replace(rec$children, 1:2, c(5L, 5L))),
  root_child_then_dup = edit(children = c(rec$children[1], 5L, rec$children[1], rec$children[4:6])),
  storage_bad = edit(storage = "bogus"),
  not_list = 1:3
)
rec_X <- matrix(c(1, 3, 2, 5, 0.5, -1, 2, 2), 4)

ace_case <- function(tree, k, model, seed, n_threads) {
  set.seed(seed)
  n <- length(tree$tip.label)
  x <- sample.int(k, n, replace = TRUE)
  x[2] <- NA_integer_
  m <- matrix(0L, k, k)
  off <- which(row(m) != col(m))
  m[off] <- switch(model, ER = 1L, ARD = seq_along(off), SYM = {
    low <- which(row(m) > col(m)); idx <- matrix(0L, k, k); idx[low] <- seq_along(low)
    idx <- idx + t(idx); idx[off]
  })
  list(tree = tree, x = x, pattern = m, par = seq(0.2, 1.4, length.out = max(m)),
       n_threads = n_threads)
}
ace_chain <- matrix(0L, 3, 3); ace_chain[1, 2] <- 1L; ace_chain[2, 3] <- 1L

# ---- the table ------------------------------------------------------------
cases <- list()

cases$canonical_order_bytes <- over("canonical_order_bytes_cpp", list(
  list(list(as.raw(c(1, 2)), as.raw(1), as.raw(c(1, 2)), as.raw(c(0, 255)))),
  list(list()), list(list(as.raw(1), "a")), list(1:3)))

cases$canonical_tree_graph <- over("canonical_tree_graph_cpp", c(
  lapply(trees, function(t) list(t$edge, t$edge.length, length(t$tip.label), t$Nnode,
                                 order(t$tip.label))),
  list(list(c(3L, 3L, 1L, 2L), c(1, 1), 2L, 1L, 1:2),
       list(small$edge, small$edge.length, 4L, 3L, 1:3),
       list(small$edge, NULL, 4L, 3L, 4:1))))

cases$compile_validate <- lapply(list(
  list(tree_poly$edge, tree_poly$edge.length, 40L),
  list(tree_single$edge, tree_single$edge.length, 16L),
  list(matrix(c(3L, 3L, 2L, 1L), 2), c(0.25, 0.75), 2L),
  list(matrix(c(3, 3, 2, 1), 2), c(0.25, 0.75), 2),
  list(matrix(c(4L, 3L, 3L, 3L, 1L, 2L), 3), c(-0, 0, 1), 2L),
  list(matrix(c(3L, 3L, 2L, 1L), 2), c(-1, 1), 2L),
  list(matrix(c(3L, 3L, 2L, 2L), 2), c(1, 1), 2L),
  list(matrix(c(3L, 3L, 2L, 1L), 2), c(1, 1, 1), 2L),
  list(NULL, NULL, NULL),
  list(matrix(c(3L, 3L, 2L, 1L), 2), c(NA, 1), 2L)), function(a) {
    set.seed(99)
    list(compile = record(do.call(call, c("compile_tree_cpp", a), quote = TRUE)),
         validate = record(do.call(call, c("tree_core_validate_cpp", a), quote = TRUE)))
  })

cases$group_na_masks <- over("group_na_masks_cpp", {
  set.seed(3)
  p <- matrix(runif(70 * 9) > 0.2, 70, 9)
  p[, 4] <- p[, 1]
  list(list(p), list(matrix(TRUE, 5, 0)), list(matrix(TRUE, 0, 3)), list(p[, 1:2] * 1L),
       list(matrix(c(TRUE, NA, TRUE, FALSE), 2)), list("a"))
})

# Readers of the compiled record: K tree permutation and batch, lambda fixed
# and optimised, over every record edit.
cases$record_readers <- lapply(record_edits, function(r) {
  set.seed(99)
  list(
    k_perm = record(call("fast_k_tree_permutation_cpp", r, rec_X, 5L, NULL, 64L, TRUE, FALSE, 1L, 1000L)),
    k_batch = record(call("fast_k_tree_batch_cpp", r, rec_X, 64L)),
    lambda_fixed = record(call("fast_lambda_tree_fixed_cpp", r, rec_X, c(0, 0.5, 1), 1L, 1L)),
    lambda_opt = record(call("fast_lambda_tree_optimize_cpp", r, rec_X[, 1:2], NULL, TRUE, FALSE,
                             5L, 1L, 1L, 1e-8)))
})

cases$k_tree_permutation <- c(
  lapply(names(records), function(nm) {
    r <- records[[nm]]; X <- traits[[nm]]; n <- nrow(X)
    set.seed(5)
    perms <- t(replicate(7, sample.int(n)))
    list(
      default = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 60L, NULL, 64L, TRUE, FALSE, 1L, 1000L)) },
      threads = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 60L, NULL, 2L, TRUE, TRUE, 2L, 16L)) },
      no_sims = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X[, 1:2], 33L, NULL, 1L, FALSE, TRUE, 2L, 7L)) },
      supplied = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 7L, perms, 64L, TRUE, FALSE, 1L, 1000L)) },
      supplied_0 = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 7L, perms - 1L, 64L, TRUE, FALSE, 2L, 3L)) },
      bad_perm = { set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 7L, perms[, -1], 64L, TRUE, FALSE, 1L, 1000L)) },
      budget = { old <- options(tarnwick.k_block_memory_mb = 0.001); on.exit(options(old));
                 set.seed(11); record(call("fast_k_tree_permutation_cpp", r, X, 40L, NULL, 64L, TRUE, FALSE, 1L, 1000L)) })
  }),
  list(args = over("fast_k_tree_permutation_cpp", list(
    list(records$small, rec_X, 0L, NULL, 64L, TRUE, FALSE, 1L, 1000L),
    list(records$small, rec_X, 5L, NULL, 0L, TRUE, FALSE, 1L, 1000L),
    list(records$small, rec_X, 5L, NULL, 64L, TRUE, FALSE, 0L, 1000L),
    list(records$small, rec_X, 5L, NULL, 64L, TRUE, FALSE, 1000L, 1000L),
    list(records$small, rec_X, 5L, NULL, 64L, TRUE, FALSE, 1L, 0L),
    list(records$small, rec_X[-1, ], 5L, NULL, 64L, TRUE, FALSE, 1L, 1000L),
    list(records$small, replace(rec_X, 3, NA), 5L, NULL, 64L, TRUE, FALSE, 1L, 1000L),
    list(records$small, rec_X, 5L, matrix(1.5, 5, 4), 64L, TRUE, FALSE, 1L, 1000L)))))

cases$k_tree_batch <- c(
  lapply(names(records), function(nm) over("fast_k_tree_batch_cpp", list(
    list(records[[nm]], traits[[nm]], 64L), list(records[[nm]], traits[[nm]], 1L)))),
  list(args = over("fast_k_tree_batch_cpp", list(
    list(records$small, rec_X, 0L), list(records$small, rec_X[-1, ], 1L),
    list(records$small, matrix(0, 4, 0), 1L)))))

cases$k_strategy <- over("k_strategy_cpp", list(
  list(100L, 1L, 1000L, 64, 0L, 0L, 1L), list(100L, 70L, 10L, 64, 0L, 0L, 1L),
  list(5000L, 40L, 10000L, 8, 16L, 9999L, 2L), list(100L, 1L, 1L, 64, 0L, 0L, 1L),
  list(100L, 1L, 1000L, NA_real_, 0L, 0L, 1L), list(100L, 1L, 1000L, -1, 0L, 0L, 1L),
  list(0L, 1L, 1000L, 64, 0L, 0L, 1L), list(100L, 1L, 1000L, 64, -1L, 0L, 1L),
  list(NA_integer_, 1L, 1000L, 64, 0L, 0L, 1L), list(100L, "a", 1000L, 64, 0L, 0L, 1L)))

cases$k_chol <- {
  set.seed(8)
  t <- rcoal(25)
  C <- vcv(t)
  R <- chol(C)
  X <- matrix(rnorm(25 * 3), 25)
  perms <- t(replicate(9, sample.int(25)))
  Rf <- R; Rf[lower.tri(Rf)] <- 7
  list(batch = over("fast_k_chol_batch_cpp", list(
         list(X, R, sum(diag(C))), list(X, Rf, sum(diag(C))), list(matrix(3, 1, 2), matrix(2, 1, 1), 2),
         list(X, R[-1, ], 1))),
       perm = lapply(c(1L, 2L, 64L, 0L, -1L), function(th) over("fast_k_chol_permutation_cpp", list(
         list(X, R, sum(diag(C)), perms, th), list(X, R, sum(diag(C)), matrix(0L, 0, 25), th),
         list(X, R, sum(diag(C)), perms[, -1], th), list(X, R, sum(diag(C)), perms - 1L, th)))),
       perm_p = lapply(c(1L, 2L, 64L, 0L), function(th) over("fast_k_chol_permutation_p_cpp", list(
         list(X, R, sum(diag(C)), perms, th), list(X[-1, ], R, sum(diag(C)), perms, th)))))
}

cases$lambda_dense <- {
  C <- vcv(tree_ultra)
  y <- traits$ultra[, 1]
  d <- diag(C); Rm <- C / sqrt(outer(d, d)); eig <- eigen(Rm, symmetric = TRUE); w <- 1 / sqrt(d)
  s <- drop(crossprod(eig$vectors, w)); tY <- crossprod(eig$vectors, w * traits$ultra)
  lam <- c(0, 0.3, 1, 1.2, -0.1, NA)
  list(dense = lapply(lam, function(l) over("lambda_loglik_cpp", list(list(l, C, y), list(l, C, rep(1, 30))))),
       spectral = lapply(lam, function(l) over("lambda_loglik_spectral_cpp",
                                                list(list(l, eig$values, eig$vectors, w, sum(log(d)), y)))),
       projected = lapply(lam, function(l) over("lambda_loglik_spectral_projected_cpp",
                                                 list(list(l, eig$values, s, tY[, 1], sum(log(d)))))),
       batch = lapply(c(1L, 2L, 0L, 99L), function(th) over("lambda_loglik_spectral_projected_batch_cpp",
         list(list(c(0, 0.2, 0.7, 1, 2), eig$values, s, tY, sum(log(d)), th)))),
       asymmetric = over("lambda_loglik_cpp", list(list(0.5, replace(C, cbind(2, 1), 9), y),
                                                    list(0.5, replace(C, cbind(2, 1), Inf), y),
                                                    list(0.5, replace(C, cbind(1, 2), Inf), y),
                                                    list(Inf, C, y), list(-Inf, C[1, 1, drop = FALSE], y[1]),
                                                    list(NaN, C, y))),
       errors = over("lambda_loglik_cpp", list(list(0.5, C[-1, ], y), list(0.5, C, y[-1]))))
}

cases$lambda_tree <- lapply(names(records), function(nm) {
  r <- records[[nm]]; X <- traits[[nm]]
  grid <- c(0, 0.25, 0.5, 0.99, 1)
  c(over("fast_lambda_tree_fixed_cpp", list(list(r, X, grid, 1L, 1L), list(r, X, grid, 3L, 2L),
                                            list(r, X, 1.3, 1L, 1L))),
    over("fast_lambda_tree_optimize_cpp", list(
      list(r, X, NULL, TRUE, FALSE, 5L, 1L, 1L, 1e-8),
      list(r, X, NULL, TRUE, TRUE, 7L, 2L, 2L, 1e-8),
      list(r, X[, 1:3], 1.5, FALSE, FALSE, 5L, 1L, 1L, 1e-4),
      list(r, X[, 1], NULL, TRUE, FALSE, 0L, 1L, 1L, 1e-8),
      list(r, X, NULL, TRUE, FALSE, 5L, 1L, 1L, -1))))
})
cases$lambda_tree_args <- over("fast_lambda_tree_fixed_cpp", list(
  list(records$small, matrix(1, 3, 1), 0.5, 1L, 1L), list(records$small, matrix(0, 4, 0), 0.5, 1L, 1L),
  list(records$small, rec_X, numeric(0), 1L, 1L), list(records$small, rec_X, 0.5, 0L, 1L),
  list(records$small, rec_X, 0.5, 1L, 0L), list(records$small, replace(rec_X, 2, NA), 0.5, 1L, 1L),
  list(records$small, rec_X, NA_real_, 1L, 1L), list(records$small, rec_X, -1, 1L, 1L)))

cases$d <- {
  t <- reorder(rtree(30), "postorder")
  set.seed(4)
  x <- rbinom(30, 1, 0.4)
  states <- matrix(rbinom(30 * 6, 1, 0.5), 30)
  dp <- structure(list(edge = matrix(c(6L, 1L, 6L, 2L, 6L, 3L, 5L, 6L, 5L, 4L), ncol = 2, byrow = TRUE),
                       edge.length = c(1, 1, 2, 1, 1), Nnode = 2L, tip.label = paste0("t", 1:4)),
                  class = "phylo")
  list(
    stream = lapply(list(list(x, t$edge, t$edge.length, 30L, 70L, 0.4, 32L, TRUE, 1L),
                         list(x, t$edge, t$edge.length, 30L, 70L, 0.4, 32L, TRUE, 2L),
                         list(x, t$edge, t$edge.length, 30L, 20L, 0.5, 512L, FALSE, 2L),
                         list(rep(1, 30), t$edge, t$edge.length, 30L, 50L, 0, 16L, TRUE, 1L),
                         list(c(1, 0, 1, 1), dp$edge, dp$edge.length, 4L, 30L, 0.5, 8L, TRUE, 1L),
                         list(x, t$edge, t$edge.length, 30L, 0L, 0.4, 32L, TRUE, 1L),
                         list(x, t$edge, t$edge.length, 30L, 10L, 1.4, 32L, TRUE, 1L),
                         list(x[-1], t$edge, t$edge.length, 30L, 10L, 0.4, 32L, TRUE, 1L)),
                    function(a) { set.seed(2024); record(do.call(call, c("phylo_d_stream_cpp", a), quote = TRUE)) }),
    sums = over("phylo_d_sums_cpp", list(list(states, t$edge, t$edge.length, 30L, 1L),
                                         list(states, t$edge, t$edge.length, 30L, 2L),
                                         list(states[, 0, drop = FALSE], t$edge, t$edge.length, 30L, 1L),
                                         list(matrix(c(1, 0, 1, 1)), dp$edge, dp$edge.length, 4L, 1L),
                                         list(states[-1, ], t$edge, t$edge.length, 30L, 1L))),
    threshold = over("brownian_threshold_cpp", list(list(matrix(rnorm(60), 20), 0.3),
                                                    list(matrix(0, 0, 3), 0.5),
                                                    list(matrix(rnorm(6), 3), 1.5))),
    tree_threshold = over("brownian_tree_threshold_cpp", list(list(t$edge, t$edge.length, 30L, 5L, 0.4),
                                                              list(dp$edge, dp$edge.length, 4L, 3L, 0.5),
                                                              list(t$edge, t$edge.length, 30L, 0L, 0.4))))
}

cases$ace_direct <- lapply(list(
  ace_case(tree_bin, 2L, "ER", 1, 1L), ace_case(tree_bin, 3L, "SYM", 2, 1L),
  ace_case(tree_bin, 4L, "ARD", 3, 1L), ace_case(tree_poly, 3L, "ARD", 4, 1L),
  ace_case(reorder(rtree(12), "postorder"), 5L, "ARD", 5, 1L)), function(a) {
    tr <- a$tree
    lapply(c(FALSE, TRUE), function(projection) {
      set.seed(99)
      list(dev = record(call("fast_ace_discrete_deviance_cpp", tr$edge, tr$edge.length, a$x, a$pattern, a$par, projection)),
           liks = record(call("fast_ace_discrete_liks_cpp", tr$edge, tr$edge.length, a$x, a$pattern, a$par, FALSE, projection)),
           cond = record(call("fast_ace_discrete_liks_cpp", tr$edge, tr$edge.length, a$x, a$pattern, a$par, TRUE, projection)),
           bad = record(call("fast_ace_discrete_liks_cpp", tr$edge, tr$edge.length, a$x, a$pattern, -a$par, TRUE, projection)),
           badd = record(call("fast_ace_discrete_deviance_cpp", tr$edge, tr$edge.length, a$x, a$pattern, c(a$par, 1), projection)))
    })
  })

ace_fit_steps <- function(a) {
  tr <- a$tree
  set.seed(99)
  out <- list()
  out$prepare <- record(ws <- call("fast_ace_fit_prepare_cpp", tr$edge, tr$edge.length, a$x, a$pattern, a$n_threads))
  if (!is.null(out$prepare$error)) return(out)
  out$dev <- record(call("fast_ace_fit_deviance_cpp", ws, a$par, FALSE))
  out$dev_stiff <- record(call("fast_ace_fit_deviance_cpp", ws, a$par * 40, TRUE))
  out$dev_bad <- record(call("fast_ace_fit_deviance_cpp", ws, c(NA, a$par[-1]), FALSE))
  out$er_dev <- record(call("fast_ace_er_deviance_cpp", ws, 0.7))
  out$er_ref <- record(call("fast_ace_er_reference_cpp", ws))
  out$liks <- record(call("fast_ace_fit_liks_cpp", ws, a$par, FALSE, FALSE))
  out$liks_cond <- record(call("fast_ace_fit_liks_cpp", ws, a$par, TRUE, TRUE))
  k <- nrow(a$pattern)
  weights <- seq_len(k) / sum(seq_len(k))
  out$gradient <- record(call("fast_ace_fit_gradient_cpp", ws, a$par, rep(1, k)))
  out$gradient_weighted <- record(call("fast_ace_fit_gradient_cpp", ws, a$par, weights))
  out$gradient_zero <- record(call("fast_ace_fit_gradient_cpp", ws, a$par * 0, rep(1, k)))
  out$gradient_bad <- record(call("fast_ace_fit_gradient_cpp", ws, a$par, rep(1, k + 1)))
  out$root <- lapply(0:3, function(mode) list(
    deviance = record(call("fast_ace_fit_root_cpp", ws, a$par, mode, weights, FALSE)),
    marginal = record(call("fast_ace_fit_root_cpp", ws, a$par, mode, weights, TRUE))))
  out$root_bad <- record(call("fast_ace_fit_root_cpp", ws, a$par, 9L, weights, FALSE))
  set.seed(7)
  out$update <- record(call("fast_ace_fit_update_cpp", ws, sample(a$x)))
  out$liks2 <- record(call("fast_ace_fit_liks_cpp", ws, a$par, FALSE, FALSE))
  out$update_bad <- record(call("fast_ace_fit_update_cpp", ws, a$x[-1]))
  out$recoveries <- record(call("fast_ace_fit_recoveries_cpp", ws))
  out$stability <- record(call("fast_ace_fit_stability_cpp", ws))
  out$bytes <- record(call("fast_ace_fit_bytes_cpp", ws))
  out$rate_scale <- record(call("fast_ace_fit_rate_scale_cpp", ws))
  out$release <- record(call("fast_ace_fit_release_cpp", ws))
  out$after_release <- record(call("fast_ace_fit_deviance_cpp", ws, a$par, FALSE))
  out$bytes_after <- record(call("fast_ace_fit_bytes_cpp", ws))
  out
}
cases$ace_fit <- lapply(list(
  ace_case(tree_bin, 2L, "ER", 1, 1L), ace_case(tree_bin, 2L, "ER", 1, 2L),
  ace_case(tree_bin, 3L, "ER", 6, 2L), ace_case(tree_bin, 3L, "SYM", 2, 1L),
  ace_case(tree_bin, 4L, "ARD", 3, 2L), ace_case(reorder(rtree(200), "postorder"), 4L, "SYM", 8, 2L),
  ace_case(reorder(rtree(200), "postorder"), 2L, "ER", 9, 1L),
  ace_case(tree_poly, 3L, "ER", 4, 1L),
  ace_case(reorder(rtree(12), "postorder"), 6L, "ARD", 5, 1L),
  { a <- ace_case(tree_bin, 3L, "ER", 10, 1L); a$pattern <- ace_chain; a$par <- 1; a },
  { a <- ace_case(tree_bin, 3L, "ER", 10, 0L); a },
  { a <- ace_case(tree_bin, 3L, "ER", 10, 1L); a$x[3] <- 9L; a }), ace_fit_steps)
cases$ace_handles <- list(
  record(call("fast_ace_fit_deviance_cpp", NULL, 1, FALSE)),
  record(call("fast_ace_fit_bytes_cpp", NULL)),
  record(call("fast_ace_fit_release_cpp", 1)),
  record(call("fast_ace_er_reference_cpp", list())),
  record(call("fast_ace_er_deviance_cpp", NULL, 0.5)),
  record(call("fast_ace_fit_recoveries_cpp", "x")),
  record(call("fast_ace_fit_stability_cpp", NULL)),
  record(call("fast_ace_fit_liks_cpp", NULL, 1, FALSE, FALSE)),
  record(call("fast_ace_fit_update_cpp", NULL, 1:3)),
  record(call("fast_ace_fit_gradient_cpp", NULL, 1, c(1, 1))),
  record(call("fast_ace_fit_root_cpp", NULL, 1, 0L, c(1, 1), FALSE)))

cases$delta <- {
  set.seed(1)
  p <- matrix(rgamma(40 * 3, shape = 0.7), 40, 3); p <- p / rowSums(p)
  pc <- rbind(p, c(1, 0, 0), c(1, 1, 1) / 3)
  list(
    entropy = lapply(1:3, function(ty) over("delta_entropy_cpp", list(list(p, ty), list(pc, ty)))),
    entropy_bad = over("delta_entropy_cpp", list(list(replace(p, 1, NA), 2L), list(p * 2, 2L))),
    mcmc = lapply(list(list(p, 0.1, 0.5, 200L, 2L, 20L, 2L, TRUE), list(pc, 0.1, 0.5, 100L, 1L, 5L, 1L, FALSE),
                       list(p, 0.1, 0.5, 0L, 1L, 5L, 2L, FALSE), list(p, 0.1, -1, 20L, 1L, 5L, 2L, FALSE)),
                  function(a) { set.seed(5); record(do.call(call, c("delta_mcmc_cpp", a), quote = TRUE)) }),
    diagnostics = {
      set.seed(5)
      fit <- call("delta_mcmc_cpp", p, 0.1, 0.5, 300L, 1L, 1L, 2L, TRUE)
      d <- call("delta_diagnostics_cpp", fit$alpha_chain, fit$beta_chain)
      list(d = record(call("delta_diagnostics_cpp", fit$alpha_chain, fit$beta_chain)),
           d4 = record(call("delta_diagnostics_cpp", fit$alpha_chain[1:4, ], fit$beta_chain[1:4, ])),
           bad = record(call("delta_diagnostics_cpp", fit$alpha_chain, fit$beta_chain[-1, ])),
           reason = record(call("delta_warning_reason_cpp", fit$delta, d)),
           reason2 = record(call("delta_warning_reason_cpp", 1e9, d)),
           reason_bad = record(call("delta_warning_reason_cpp", 1, list(a = 1))))
    })
}

# Clade plans, maps and scans over the binary, polytomous and ultrametric
# trees, with the crowns and caches the calibrations below take.
clade <- lapply(c("bin", "poly", "ultra"), function(nm) {
  t <- trees[[nm]]; r <- records[[nm]]; n <- length(t$tip.label)
  set.seed(12)
  X <- traits[[nm]][, 1:3]
  X[sample.int(n * 3, 4)] <- NA
  binary <- cbind((X[, 1] > median(X[, 1], na.rm = TRUE)) * 1, rbinom(n, 1, 0.5), rep(1, n))
  discrete <- cbind(sample.int(3, n, replace = TRUE), sample.int(2, n, replace = TRUE))
  list(tree = t, record = r, X = X, binary = binary, discrete = discrete)
})
names(clade) <- c("bin", "poly", "ultra")
plan_args <- function(f) {
  n <- length(f$tree$tip.label)
  list(list(f$record, f$tree$tip.label, NULL, 4L, 12L, Inf),
       list(f$record, f$tree$tip.label, NULL, 3L, n, as.double(n)),
       list(f$record, f$tree$tip.label, n + c(2L, 3L), 3L, n, Inf),
       list(f$record, f$tree$tip.label, NULL, 12L, 4L, Inf),
       list(f$record, f$tree$tip.label[-1], NULL, 4L, 12L, Inf),
       list(f$record, f$tree$tip.label, 1L, 4L, 12L, Inf))
}
scan_delta_control <- delta_control(sim = 200L, burn = 20L, thin = 2L)
cases$heterogeneity_plan <- lapply(clade, function(f) {
  plans <- over("heterogeneity_plan_cpp", plan_args(f))
  set.seed(99)
  plan <- call("heterogeneity_plan_cpp", f$record, f$tree$tip.label, NULL, 4L, 12L, Inf)
  tips <- unlist(plan$tips)
  offsets <- c(0L, cumsum(plan$n_tip))
  map <- over("heterogeneity_tree_map_cpp", list(
    list(f$record, plan$nodes, tips, offsets),
    list(f$record, plan$nodes[1], plan$tips[[1]], c(0L, plan$n_tip[1])),
    list(f$record, plan$nodes, tips[-1], offsets),
    list(f$record, replace(plan$nodes, 1, 2L), tips, offsets)))
  scan <- function(data, method, min_obs, keep, control, test) {
    set.seed(99)
    record(call("heterogeneity_scan_cpp", plan, data, method, min_obs, keep, control, test))
  }
  scans <- list(
    K = scan(f$X, "K", 3L, TRUE, NULL, TRUE), K_plain = scan(f$X, "K", 5L, FALSE, NULL, FALSE),
    lambda = scan(f$X, "lambda", 3L, TRUE, NULL, TRUE), lambda_plain = scan(f$X, "lambda", 3L, FALSE, NULL, FALSE),
    D = scan(f$binary, "D", 3L, TRUE, NULL, TRUE),
    Delta = scan(f$discrete, "Delta", 3L, TRUE, scan_delta_control, FALSE),
    bad_method = scan(f$X, "k", 3L, TRUE, NULL, TRUE), bad_min_obs = scan(f$X, "K", 2L, TRUE, NULL, TRUE),
    bad_rows = scan(f$X[-1, ], "K", 3L, TRUE, NULL, TRUE))
  # Caches of the scans for the local K test and the calibrations.
  set.seed(99)
  k_scan <- call("heterogeneity_scan_cpp", plan, f$X, "K", 3L, TRUE, NULL, TRUE)
  one <- call("heterogeneity_scan_cpp", plan, f$X[, 1, drop = FALSE], "K", 3L, TRUE, NULL, TRUE)
  d_one <- call("heterogeneity_scan_cpp", plan, f$binary[, 1, drop = FALSE], "D", 3L, TRUE, NULL, TRUE)
  ok <- k_scan$status == "ok"
  signal <- function(...) at_seed(21, "heterogeneity_k_signal_cpp", ...)
  crowns <- lapply(one$cores, `[[`, 1L)
  values <- lapply(one$data, `[[`, 1L)
  d_crowns <- lapply(d_one$cores, `[[`, 1L)
  d_values <- lapply(d_one$data, `[[`, 1L)
  seeded <- function(routine, ...) at_seed(31, routine, ...)
  list(plan = plans, map = map, scan = scans,
       k_signal = list(signal(k_scan$cores, k_scan$data, ok, 20L, 64L),
                       signal(k_scan$cores, k_scan$data, ok, 20L, 3L),
                       signal(k_scan$cores, k_scan$data, rep(FALSE, length(ok)), 20L, 64L),
                       signal(k_scan$cores, k_scan$data, ok, 0L, 64L)),
       bm_k = list(seeded("heterogeneity_bm_k_cpp", f$record, 15L, 4L),
                   seeded("heterogeneity_bm_k_cpp", f$record, 15L, 64L),
                   seeded("heterogeneity_bm_k_cpp", f$record, 1L, 5L)),
       calibrate = list(seeded("heterogeneity_calibrate_cpp", crowns, 0.3, 12L, 64L, TRUE),
                        seeded("heterogeneity_calibrate_cpp", crowns, 0.3, 12L, 5L, FALSE),
                        seeded("heterogeneity_calibrate_cpp", crowns[1], 0.3, 12L, 64L, TRUE),
                        seeded("heterogeneity_calibrate_cpp", crowns, NA_real_, 12L, 64L, TRUE)),
       lambda_calibrate = list(
         seeded("heterogeneity_lambda_calibrate_cpp", crowns, values, 0.2, 6L, TRUE, FALSE, NA_real_),
         seeded("heterogeneity_lambda_calibrate_cpp", crowns, values, 0.2, 6L, FALSE, TRUE, NA_real_),
         seeded("heterogeneity_lambda_calibrate_cpp", crowns, values, 0.2, 6L, TRUE, FALSE, 0.5),
         seeded("heterogeneity_lambda_calibrate_cpp", crowns, values[-1], 0.2, 6L, TRUE, FALSE, NA_real_),
         seeded("heterogeneity_lambda_calibrate_cpp", crowns, values, 0.2, 6L, TRUE, FALSE, 2)),
       d_calibrate = list(
         seeded("heterogeneity_d_calibrate_cpp", d_crowns, d_values, 20L, 6L, TRUE, TRUE),
         seeded("heterogeneity_d_calibrate_cpp", d_crowns, d_values, 20L, 6L, FALSE, FALSE),
         seeded("heterogeneity_d_calibrate_cpp", d_crowns[1], d_values[1], 20L, 2L, FALSE, FALSE),
         seeded("heterogeneity_d_calibrate_cpp", d_crowns, d_values[-1], 20L, 6L, TRUE, TRUE),
         seeded("heterogeneity_d_calibrate_cpp", d_crowns, d_values, 1L, 6L, TRUE, TRUE)))
})

cases$heterogeneity_summaries <- list(
  bootstrap_summary = over("heterogeneity_bootstrap_summary_cpp", list(
    list(c(0.1, 0.4, NaN, 0.3, 0.9, 0.35), 0.35, TRUE), list(c(0.1, 0.4, NaN, 0.3, 0.9), 0.35, FALSE),
    list(numeric(0), 0.35, TRUE), list(c(NaN, NaN), 0.35, TRUE), list(c(0.2, 0.5), NaN, TRUE),
    list(c("a", "b"), 1, FALSE))),
  bootstrap_bounds = over("heterogeneity_bootstrap_bounds_cpp", list(
    list(c(0.1, 0.4, NaN, 0.3, 0.9, 0.35), 0.35), list(seq(0, 1, length.out = 41), 0.5),
    list(numeric(0), 0.35), list(c(0.2, 0.5), NA_real_), list(list("a"), 0.35))),
  delta_flags = over("heterogeneity_delta_flags_cpp", list(
    list(list(estimate = 0.8, details = list(optimizer_retry = TRUE)),
         list(list(estimate = 1.2, details = list(optimizer_recovered = TRUE)),
              list(estimate = 3, details = list(single_state = TRUE)))),
    list(list(estimate = 1, details = list()), list()),
    list(list(), list()),
    list(list(estimate = 1, details = list()), list(list(estimate = 1:2, details = list()))))),
  delta_between = over("heterogeneity_delta_between_cpp", list(
    list(c(0.8, 1.2, 2.5)), list(c(0.8, NA, 2.5, Inf)), list(numeric(0)), list(2), list("a"))))

# The verified bounds: common Mk and nuisance workspaces on small binary
# trees, and the R-free pieces (mixtures, gamma allowance, rate audits,
# count proposals).
bounds_tree <- { set.seed(21); t <- rtree(8); t$edge.length <- t$edge.length + 0.01; t }
bounds_rec <- call("compile_tree_cpp", bounds_tree$edge, bounds_tree$edge.length, 8L)
poly_rec <- { t <- read.tree(text = "(a:1,b:1,(c:1,d:1):1,(e:1,f:1):1);")
              call("compile_tree_cpp", t$edge, t$edge.length, 6L) }
index_er2 <- matrix(c(0L, 1L, 1L, 0L), 2)
index_er3 <- matrix(c(0L, 1L, 1L, 1L, 0L, 1L, 1L, 1L, 0L), 3)
index_ard3 <- matrix(c(0L, 3L, 5L, 1L, 0L, 6L, 2L, 4L, 0L), 3)
bank2 <- { set.seed(22); b <- matrix(sample(1:2, 8 * 12, TRUE), 8); b[3, 4] <- NA; storage.mode(b) <- "integer"; b }
bank3 <- { set.seed(23); b <- matrix(sample(1:3, 8 * 12, TRUE), 8); b[2, 5] <- NA; storage.mode(b) <- "integer"; b }
proposal <- { set.seed(24); centre <- -7 + rnorm(12, sd = 0.5); cbind(centre - 0.01, centre + 0.01) }
tail <- c(TRUE, rep(c(TRUE, FALSE, FALSE), 4)[-1])

mk_steps <- function(rec, index, rates, patterns) {
  set.seed(99)
  out <- list()
  out$prepare <- record(ws <- call("heterogeneity_mk_prepare_cpp", rec, index, rates))
  if (!is.null(out$prepare$error)) return(out)
  set.seed(41)
  out$simulate <- record(call("heterogeneity_mk_simulate_cpp", ws, 7L))
  out$simulate_bad <- record(call("heterogeneity_mk_simulate_cpp", ws, 0L))
  out$bounds <- record(call("heterogeneity_mk_loglik_bounds_cpp", ws, rec, patterns))
  out$bounds_other <- record(call("heterogeneity_mk_loglik_bounds_cpp", ws, poly_rec, patterns[1:6, ]))
  out$bounds_states <- record(call("heterogeneity_mk_loglik_bounds_cpp", ws, rec, patterns + 5L))
  out$release <- record(call("heterogeneity_mk_release_cpp", ws))
  out$after_release <- record(call("heterogeneity_mk_loglik_bounds_cpp", ws, rec, patterns))
  out$simulate_released <- record(call("heterogeneity_mk_simulate_cpp", ws, 2L))
  out
}
nuisance_steps <- function(rec, bank, index, proposal, tail, equal_rates, lower, upper) {
  set.seed(99)
  out <- list()
  out$prepare <- record(ws <- call("heterogeneity_nuisance_prepare_cpp", rec, bank, index, proposal, tail,
                                   equal_rates))
  if (!is.null(out$prepare$error)) return(out)
  box <- function(...) record(call("heterogeneity_nuisance_box_cpp", ws, ...))
  out$box <- box(lower, upper, 0, FALSE, 12L, TRUE, 0L)
  out$box_loglik <- box(lower, upper, 0.01, TRUE, 10L, FALSE, 0L)
  out$box_taylor <- lapply(1:4, function(corr) box(lower, upper * 1.05, 0, FALSE, 12L, TRUE, corr))
  out$box_bad <- list(box(lower, upper, 1, FALSE, 12L, TRUE, 0L), box(lower, upper, 0, FALSE, 7L, TRUE, 0L),
                      box(lower, upper, 0, FALSE, 12L, TRUE, 5L), box(upper, lower * 0.5, 0, FALSE, 12L, TRUE, 0L))
  out$release <- record(call("heterogeneity_nuisance_release_cpp", ws))
  out$after_release <- box(lower, upper, 0, FALSE, 12L, TRUE, 0L)
  out
}
# Count proposals need one missing mask across the bank.
count_bank3 <- { b <- replace(bank3, is.na(bank3), 1L); b[4, ] <- NA; b }
cases$bounds <- list(
  mk = list(er2 = mk_steps(bounds_rec, index_er2, 0.6, bank2),
            ard3 = mk_steps(bounds_rec, index_ard3, c(0.3, 0.5, 0.2, 0.8, 0.4, 0.6), bank3),
            poly = mk_steps(poly_rec, index_er2, 0.6, bank2[1:6, ]),
            bad_rates = mk_steps(bounds_rec, index_er2, -1, bank2),
            short_rates = mk_steps(bounds_rec, index_ard3, 0.5, bank3)),
  nuisance = list(
    er2 = nuisance_steps(bounds_rec, bank2, index_er2, proposal, tail, TRUE, 0.4, 0.42),
    er3 = nuisance_steps(bounds_rec, bank3, index_er3, proposal, tail, TRUE, 0.3, 0.33),
    ard3 = nuisance_steps(bounds_rec, bank3, index_ard3, proposal, tail, FALSE,
                          c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4), c(0.3, 0.1, 0.5, 0.2, 0.05, 0.4) * 1.02),
    poly = nuisance_steps(poly_rec, bank2[1:6, ], index_er2, proposal, tail, TRUE, 0.4, 0.42),
    short_tail = nuisance_steps(bounds_rec, bank2, index_er2, proposal, tail[-1], TRUE, 0.4, 0.42),
    ard2 = nuisance_steps(bounds_rec, bank2, index_er2, proposal, tail, FALSE, 0.4, 0.42)),
  handles = list(record(call("heterogeneity_mk_release_cpp", list())),
                 record(call("heterogeneity_nuisance_release_cpp", NULL)),
                 record(call("heterogeneity_mk_simulate_cpp", 1, 2L)),
                 record(call("heterogeneity_nuisance_box_cpp", list(), 0.3, 0.4, 0, FALSE, 12L, TRUE, 0L))),
  mixture = over("heterogeneity_nuisance_mixture_cpp", list(
    list(list(proposal, proposal + 0.5, matrix(-Inf, 12, 2))),
    list(list(matrix(c(-2, -700, 0, -1, -699, 0), 3))),
    list(list(matrix(c(-1, Inf), 1), matrix(c(-3, -2), 1))),
    list(list()), list(list(matrix(0, 2, 2), matrix(0, 3, 2))), list(list(matrix(c(0, 2, 1, 1), 2))))),
  add_gamma = over("heterogeneity_nuisance_add_gamma_cpp", list(
    list(0.2, 0.3, 0.05), list(0.5, 0.98, 0.05), list(0, 0, 0), list(0.3, 0.2, 0.1), list(0.2, 0.3, NaN))),
  ard_boundary = over("heterogeneity_ard_boundary_cpp", list(
    list(matrix(c(0, 0.1, 0.2, 0.3, 0, 0.1, 0.2, 0.1, 0), 3),
         matrix(c(0, 0.5, 0.4, 0.6, 0, 0.3, 0.5, Inf, 0), 3), 0.7, 8L),
    list(matrix(0.5, 3, 3), matrix(0.5, 3, 3), 2.5, 30L),
    list(matrix(0, 3, 3), matrix(1e-3, 3, 3), 1e-3, 12L),
    list(matrix(1, 3, 3), matrix(1, 3, 3), 1, 7L),
    list(matrix(1, 3, 3), replace(matrix(1, 3, 3), 4, 0.5), 1, 10L))),
  count_simulate = lapply(list(list(3L, c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)), list(2L, rep(TRUE, 9)),
                               list(8L, rep(TRUE, 20)), list(4L, rep(FALSE, 5)), list(1L, TRUE),
                               list(3L, c(TRUE, NA))),
                          function(a) do.call(at_seed, c(51, "heterogeneity_count_simulate_cpp", a))),
  count_loglik = over("heterogeneity_count_loglik_cpp", list(
    list(replace(bank2, is.na(bank2), 1L), 2L), list(count_bank3, 3L), list(count_bank3, 5L),
    list(matrix(1L, 3, 0), 2L), list(bank2, 2L), list(count_bank3, 2L))))

# Measurement error and multivariate K over the same trees.
cases$me_kmult <- lapply(names(records), function(nm) {
  r <- records[[nm]]; X <- traits[[nm]][, c(1, 3, 4)]; n <- nrow(X)
  set.seed(61)
  SE <- matrix(runif(n * 3, 0, 0.3), n)
  SE[1, 1] <- 0
  seeded <- function(routine, ...) at_seed(71, routine, ...)
  list(
    loglik = over("me_loglik_cpp", list(list(r, X[, 1], SE[, 1], 0.7, 0.5), list(r, X[, 1], SE[, 1] * 0, 1, 1),
                                        list(r, X[, 2], SE[, 2], 0, 2), list(r, X[, 1], SE[-1, 1], 0.7, 0.5),
                                        list(r, X[, 1], -SE[, 1], 0.7, 0.5), list(r, X[, 1], SE[, 1], 0.7, -1))),
    k = list(seeded("me_k_permutation_cpp", r, X, SE, 15L, TRUE, TRUE, 1L),
             seeded("me_k_permutation_cpp", r, X, SE, 15L, FALSE, FALSE, 2L),
             seeded("me_k_permutation_cpp", r, X, SE[, 1:2], 15L, TRUE, TRUE, 1L),
             seeded("me_k_permutation_cpp", r, X, SE, 0L, TRUE, TRUE, 1L)),
    lambda = list(seeded("me_lambda_fit_cpp", r, X, SE, 5L, 1L, 1e-6),
                  seeded("me_lambda_fit_cpp", r, X[, 1:2], SE[, 1:2] * 0, 3L, 2L, 1e-8),
                  seeded("me_lambda_fit_cpp", r, X, SE[-1, ], 5L, 1L, 1e-6),
                  seeded("me_lambda_fit_cpp", r, X, SE, 5L, 1L, -1)),
    kmult = list(seeded("kmult_tree_permutation_cpp", r, X[, 1:2], 25L, TRUE, 1L, 16),
                 seeded("kmult_tree_permutation_cpp", r, X, 25L, FALSE, 2L, 0.02),
                 seeded("kmult_tree_permutation_cpp", r, X[, 1, drop = FALSE], 10L, TRUE, 1L, 16),
                 seeded("kmult_tree_permutation_cpp", r, X[-1, ], 10L, TRUE, 1L, 16),
                 seeded("kmult_tree_permutation_cpp", r, X, 0L, TRUE, 1L, 16),
                 seeded("kmult_tree_permutation_cpp", r, X, 10L, TRUE, 1L, 0)))
})

# ---- write ------------------------------------------------------------------
saveRDS(cases, args[[2]])
cat("snapshot of", length(unlist(cases, recursive = TRUE)), "recorded values written to", args[[2]], "\n")
registered <- sub("^_tarnwick_", "", names(getDLLRegisteredRoutines("tarnwick")$.Call))
missed <- setdiff(registered, ls(called))
cat(length(registered) - length(missed), "of", length(registered), "registered routines called;",
    if (length(missed)) paste("not called:", paste(sort(missed), collapse = ", ")) else "none missed", "\n")
