# Tree sets: one result per tree through future.apply, identical for every
# plan and chunking under one seed, per-tree messages, failed trees kept apart.

tree_set_fixture <- function() {
  set.seed(1)
  trees <- ape::rmtree(6, 30)
  for (i in seq_along(trees)) trees[[i]]$tip.label <- paste0("t", 1:30)
  trees[[3]] <- ape::drop.tip(trees[[3]], c("t1", "t2"))
  trees[[5]]$edge.length <- NULL
  list(trees = trees, x = stats::setNames(rnorm(30), paste0("t", 1:30)))
}

test_that("a tree set gives the per-tree results whatever the plan and chunk size", {
  skip_if_not_installed("future.apply")
  f <- tree_set_fixture()
  run <- function() {
    set.seed(7)
    suppressWarnings(suppressMessages(phylo_signal(f$trees, f$x, nsim = 49)))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  base <- run()
  options(tarnwick.tree_chunk_size = 2)
  on.exit(options(tarnwick.tree_chunk_size = NULL), add = TRUE)
  expect_identical(run()$table, base$table)
  future::plan(future::multisession, workers = 2)
  expect_identical(run()$table, base$table)
  future::plan(future::sequential)
  # Each tree's row is what the function gives on that tree alone, under the
  # stream the set gave it: K itself does not depend on the draws.
  for (i in c(1, 3, 6)) {
    alone <- suppressMessages(phylo_signal(f$trees[[i]], f$x, nsim = 49))
    expect_equal(base$table$K[base$table$tree == paste0("tree", i)], alone$table$K,
                 tolerance = 1e-12)
  }
  expect_identical(base$table$n, c(30L, 30L, 28L, 30L, 30L))
})

test_that("trees with other tip sets get a message each, and a failing tree is kept apart", {
  f <- tree_set_fixture()
  set.seed(2)
  expect_message(
    expect_warning(res <- phylo_signal(f$trees, f$x, method = "lambda"),
                   "1 of 6 trees failed; see $failed (first: tree5: tree has no branch lengths",
                   fixed = TRUE),
    "tree3: 2 species of traits not in the tree were dropped ('t1', 't2').", fixed = TRUE)
  expect_identical(res$failed$tree, "tree5")
  expect_null(res$results$tree5)
  expect_identical(unique(res$table$tree), paste0("tree", c(1:4, 6)))
  expect_s3_class(res$results$tree1, "tarnwick_signal")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(res))
  expect_output(print(res), "Pagel's lambda over 6 trees (5 computed, 1 failed)", fixed = TRUE)
  expect_output(print(res), "failed: 'tree5': tree has no branch lengths", fixed = TRUE)
  # Trees that fail alike are listed once with their error.
  bare <- lapply(f$trees[c(1, 2, 4, 6, 1, 2, 4)], function(t) {
    t$edge.length <- NULL
    t
  })
  all_failed <- suppressWarnings(phylo_signal(bare, f$x, nsim = 9))
  shown <- capture.output(print(all_failed))
  expect_identical(shown[1], "Blomberg's K over 7 trees (0 computed, 7 failed)")
  expect_match(shown[2], "^  failed: 'tree1', 'tree2', 'tree3', 'tree4', 'tree5' and 2 more: tree has no branch lengths")
  expect_length(shown, 2L)
})

test_that("every signal function takes a tree set", {
  f <- tree_set_fixture()
  trees <- f$trees[c(1, 2, 4)]
  bin <- stats::setNames(as.integer(f$x > 0), names(f$x))
  set.seed(3)
  d <- phylo_d(trees, bin, nsim = 50)
  mk <- ancestral_states(trees, bin)
  dl <- phylo_delta(trees, bin, sim = 200, burn = 20, thin = 2)
  for (res in list(d, mk, dl)) {
    expect_s3_class(res, "tarnwick_tree_set")
    expect_identical(res$table$tree, paste0("tree", 1:3))
  }
  expect_equal(mk$table$logLik[2], ancestral_states(trees[[2]], bin)$logLik, tolerance = 1e-12)
})

test_that("without future.apply the trees get the streams future.apply would give them", {
  skip_if_not_installed("future.apply")
  draw <- function(i) c(stats::runif(2), stats::rnorm(1))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  for (kind in list(c("Mersenne-Twister", "Inversion"), c("L'Ecuyer-CMRG", "Box-Muller"))) {
    RNGkind(kind[1], kind[2])
    set.seed(7)
    via_future <- future.apply::future_lapply(1:4, draw, future.seed = TRUE)
    set.seed(7)
    in_order <- tarnwick:::run_in_order(4L, draw)
    expect_identical(in_order, via_future)
    expect_identical(RNGkind()[1:2], kind)
    # A second call draws on new streams.
    expect_false(identical(tarnwick:::run_in_order(4L, draw), in_order))
  }
})

test_that("a tree set's arguments are checked once, as values, before any tree runs", {
  f <- tree_set_fixture()
  trees <- f$trees[c(1, 2, 4)]
  bin <- stats::setNames(as.integer(f$x > 0), names(f$x))
  probe <- tempfile()
  evaluated <- quote(file.create(probe))
  cases <- list(
    list(quote(phylo_signal(trees, f$x, threads = evaluated)), "threads must be a whole number of at least 1."),
    list(quote(phylo_signal(trees, f$x, nsim = evaluated)), "nsim must be a whole number of at least 1."),
    list(quote(phylo_signal(trees, f$x, keep_sims = evaluated)), "keep_sims must be TRUE or FALSE."),
    list(quote(phylo_d(trees, bin, nsim = evaluated)), "nsim must be a whole number of at least 1."),
    list(quote(ancestral_states(trees, bin, model = evaluated)),
         "model must be \"ER\", \"SYM\", \"ARD\" or a square rate index matrix."),
    list(quote(ancestral_states(trees, bin, threads = evaluated)), "threads must be a whole number of at least 1."),
    list(quote(phylo_signal(trees, f$x, threads = 0)), "threads must be a whole number of at least 1."),
    list(quote(phylo_signal(trees, f$x, nsim = -1)), "nsim must be a whole number of at least 1."),
    list(quote(phylo_signal(trees, f$x, nsim = Inf)), "nsim must be a whole number no larger than 2147483646."),
    list(quote(phylo_signal(trees, f$x, threads = Inf)),
         "threads must be a whole number no larger than 2147483647."),
    list(quote(phylo_signal(trees, unname(f$x))),
         "traits has no names; name it by tip label (names(traits) <- tree$tip.label if it is in tip order)."),
    list(quote(phylo_d(trees, cbind(a = bin, b = bin))),
         "traits has 2 columns; phylo_d() takes one character, for example traits = setNames(df$trait, df$species)."),
    list(quote(phylo_delta(trees, bin, sim = Inf)), "sim must be a whole number no larger than 2147483647."),
    list(quote(phylo_signal(trees[0], f$x)), "tree is an empty tree set; give at least one tree."),
    list(quote(phylo_signal(trees, f$x, nsim = 1e9, memory_mb = 64)),
         paste0("keeping the 1,000,000,001 simulated K of each trait (keep_sims = TRUE) would need 7.5 GiB, ",
                "more than the memory budget of 64 MiB (memory_mb, or the option tarnwick.memory_mb); ",
                "use keep_sims = FALSE or fewer simulations.")),
    list(quote(phylo_d(trees, bin, nsim = 1e9)),
         paste0("1,000,000,000 simulations of each null would need 29.8 GiB, more than the memory budget ",
                "of 512 MiB (the option tarnwick.memory_mb); use a smaller nsim."))
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_false(file.exists(probe))
})

test_that("a compressed tree set runs every tree, and the caller's generator kind stays", {
  f <- tree_set_fixture()
  trees <- f$trees[c(1, 2, 4)]
  packed <- ape::.compressTipLabel(trees)
  set.seed(5)
  res <- phylo_signal(packed, f$x, nsim = 19)
  expect_identical(res$failed$tree, character())
  set.seed(5)
  expect_identical(res$table, phylo_signal(trees, f$x, nsim = 19)$table)
  # A session that has not drawn yet: the call must not switch the kind.
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  rm(".Random.seed", envir = globalenv())
  phylo_d(packed, stats::setNames(as.integer(f$x > 0), names(f$x)), nsim = 20)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("future workers load the package from the private library it was loaded from", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("processx")
  skip_on_cran()
  out <- run_with_private_library(c(
    "future::plan(future::multisession, workers = 2)",
    "set.seed(1)",
    "trees <- ape::rmtree(3, 12, tip.label = paste0('t', 1:12))",
    "x <- setNames(rnorm(12), paste0('t', 1:12))",
    "res <- phylo_signal(trees, x, nsim = 9)",
    "cat(nrow(res$failed), nrow(res$table), '\\n')"))
  expect_identical(out$status, 0L, info = out$stderr)
  expect_identical(trimws(out$stdout), "0 3")
})

test_that("every argument the caller gives reaches each tree's call, as the value it checked", {
  f <- tree_set_fixture()
  trees <- f$trees[c(1, 2)]
  bin <- stats::setNames(as.integer(f$x > 0), names(f$x))
  se <- stats::setNames(rep(0.1, 30), names(f$x))
  # A non-default value of every formal of each function; `tree`, the data
  # and the species column are the set's own, and each tree runs without a
  # progress bar of its own (the set has one over the trees).
  given <- list(
    phylo_signal = list(data = f$x, args = list(
      method = "lambda", nsim = 19L, threads = 2L, keep_sims = FALSE, profile_points = 5L,
      memory_mb = 64, se = se, lambda_test = "chisq")),
    phylo_d = list(data = bin, args = list(nsim = 19L, threads = 2L, keep_sims = FALSE, state1 = 0)),
    ancestral_states = list(data = bin, args = list(
      model = "ARD", threads = 2L, control = list(starts = 2L), root_prior = "equal")),
    phylo_delta = list(data = bin, base = list(control = delta_control(sim = 200, burn = 20, thin = 2)),
                       args = list(control = delta_control(sim = 200, burn = 20, thin = 2, lambda0 = 0.2),
                                   nsim = 2L, threads = 2L, keep_sims = FALSE))
  )
  own <- c("tree", "traits", "x", "species", "progress", "...")
  for (name in names(given)) {
    fun <- getExportedValue("tarnwick", name)
    expect_setequal(names(given[[name]]$args), setdiff(names(formals(fun)), own))
    for (arg in names(given[[name]]$args)) {
      seen <- list()
      # Each tree's call goes through the namespace binding: record what it
      # is handed, then run it.
      recorder <- function(tree, ...) {
        if (!is_tree_set(tree)) seen[[length(seen) + 1L]] <<- list(...)
        fun(tree, ...)
      }
      args <- as.list(given[[name]]$base)
      args[arg] <- given[[name]]$args[arg]
      set.seed(4)
      with_binding(name, recorder, suppressMessages(do.call(fun, c(list(trees, given[[name]]$data), args))))
      expect_length(seen, 2L)
      for (s in seen) {
        # se arrives as the species frame its check made of the named vector.
        value <- if (arg == "se") stats::setNames(s$se[[1L]], rownames(s$se)) else s[[arg]]
        expect_equal(value, given[[name]]$args[[arg]], info = paste(name, arg))
      }
    }
  }
})

test_that("a tree's result in a set is the result of the same arguments on that tree alone", {
  f <- tree_set_fixture()
  trees <- f$trees[c(1, 2)]
  bin <- stats::setNames(as.integer(f$x > 0), names(f$x))
  cases <- list(
    list(fun = phylo_signal, data = f$x,
         args = list(method = "lambda", profile_points = 5L, lambda_test = "chisq"),
         key = function(r) r[c("table", "profiles")]),
    list(fun = ancestral_states, data = bin, args = list(model = "ARD", root_prior = "equal"),
         key = function(r) r[c("rates", "logLik", "lik.anc")]),
    list(fun = phylo_d, data = bin, args = list(nsim = 7L, state1 = 0, keep_sims = FALSE),
         key = function(r) r[c("observed", "nsim", "state1", "random")])
  )
  for (case in cases) {
    set.seed(4)
    res <- suppressMessages(do.call(case$fun, c(list(trees, case$data), case$args)))
    for (i in 1:2) {
      alone <- suppressMessages(do.call(case$fun, c(list(trees[[i]], case$data), case$args)))
      expect_equal(case$key(res$results[[i]]), case$key(alone), tolerance = 1e-12)
    }
  }
})
