# The exported clade scan against the whole-tree functions on the same
# crowns, name matching, missing values, the user's mistakes, and what a
# reader sees.

test_that("clade K and lambda equal the whole-tree functions on each crown", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$mixed[c(3, 17, 40)] <- NA
  k <- clade_signal(tree, traits, min_tips = 6, max_tips = 20)
  lambda <- clade_signal(tree, traits, method = "lambda", min_tips = 6, max_tips = 20,
                         signal_test = TRUE)
  expect_gt(nrow(k$clades), 2L)
  for (c in seq_len(nrow(k$clades))) {
    crown <- ape::extract.clade(tree, k$clades$node[c])
    expect_setequal(crown$tip.label, k$crowns[[c]]$tip.label)
    data <- traits[crown$tip.label, ]
    for (trait in names(traits)) {
      row <- k$table[k$table$clade == c & k$table$trait == trait, ]
      x <- stats::setNames(data[[trait]], crown$tip.label)
      expect_equal(row$n_obs, sum(!is.na(x)))
      whole <- suppressMessages(phylo_signal(crown, x[!is.na(x)], nsim = 1, keep_sims = FALSE))
      expect_equal(row$estimate, whole$table$K, tolerance = 1e-12)
      fit <- suppressMessages(phylo_signal(crown, x[!is.na(x)], method = "lambda"))
      lrow <- lambda$table[lambda$table$clade == c & lambda$table$trait == trait, ]
      # The scan and the whole-tree fit run the same search.
      expect_equal(lrow$estimate, fit$table$lambda, tolerance = 1e-8)
      expect_equal(lrow$P, fit$table$P_chisq, tolerance = 1e-8)
    }
  }
  expect_true(all(k$table$status == "ok"))
})

test_that("species are matched by name and given nodes keep their order", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  nodes <- c(90L, 70L, 75L)
  ref <- clade_signal(tree, x, nodes = nodes)
  shuffled <- clade_signal(tree, rev(x), nodes = nodes)
  expect_identical(ref$table$estimate, shuffled$table$estimate)
  expect_identical(ref$clades$node, nodes)
  tips <- lapply(nodes, function(v) ape::extract.clade(tree, v)$tip.label)
  expect_identical(ref$clades$n_tip, lengths(tips))
  nested <- any(outer(seq_along(tips), seq_along(tips), Vectorize(function(i, j) {
    i != j && all(tips[[i]] %in% tips[[j]])
  })))
  expect_identical(ref$overlap, nested)
  labelled <- tree
  labelled$node.label <- paste0("n", seq_len(tree$Nnode))
  by_label <- clade_signal(labelled, x, nodes = paste0("n", nodes - 64L))
  expect_identical(by_label$table$estimate, ref$table$estimate)
  expect_identical(by_label$clades$label, paste0("n", nodes - 64L))
})

test_that("rows say why a value is missing", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  k <- clade_signal(tree, x, min_tips = 6, max_tips = 20)
  small <- k$clades$node[which.min(k$clades$n_tip)]
  inside <- ape::extract.clade(tree, small)$tip.label
  sparse <- x
  sparse[inside[-(1:2)]] <- NA
  flat <- x
  flat[inside] <- 1
  zero <- tree
  zero$edge.length[zero$edge[, 2] == match(inside[1], tree$tip.label)] <- 0
  set.seed(2)
  cases <- list(
    list(clade_signal(tree, sparse, nodes = small), "insufficient_data",
         "fewer than 3 observed species"),
    list(clade_signal(tree, flat, nodes = small), "undefined",
         "K is undefined for a constant or numerically degenerate trait"),
    list(clade_signal(zero, x, nodes = small), "invalid_subtree", NA_character_),
    list(clade_signal(tree, stats::setNames(rep(c("a", "b"), 32), names(x)), method = "delta",
                      nodes = small, control = delta_control(sim = 300)),
         "ok", NA_character_),
    list(clade_signal(tree, stats::setNames(ifelse(names(x) %in% inside, "a", "b"), names(x)),
                      method = "delta", nodes = small, control = delta_control(sim = 300)),
         "undefined", "delta is undefined for a single-state character"))
  for (case in cases) {
    expect_identical(case[[1]]$table$status, case[[2]])
    expect_identical(case[[1]]$table$message, case[[3]])
  }
  expect_identical(cases[[1]][[1]]$table$n_obs, 2L)
  expect_true(is.na(cases[[1]][[1]]$table$estimate))
})

test_that("delta by clade is reproducible under set.seed and reads given states", {
  tree <- example_tree()
  diet <- example_traits()["diet_state"]
  run <- function(control, data = diet) {
    set.seed(5)
    clade_signal(tree, data, method = "delta", min_tips = 6, max_tips = 20, control = control)
  }
  a <- run(delta_control(sim = 600, burn = 50))
  expect_identical(a$table, run(delta_control(sim = 600, burn = 50))$table)
  ok <- a$table$status == "ok"
  expect_true(any(ok))
  expect_true(all(is.finite(a$table$estimate[ok]) & a$table$estimate[ok] > 0))
  # States given as words and named in the control give the fits of their
  # codes: every crown's Mk model has all three states either way.
  worded <- data.frame(diet = c("grass", "seeds", "insects")[diet$diet_state],
                       row.names = rownames(diet))
  b <- run(delta_control(sim = 600, burn = 50, states = c("grass", "seeds", "insects")), worded)
  codes <- run(delta_control(sim = 600, burn = 50, states = 1:3))
  expect_identical(b$table$estimate, codes$table$estimate)
  expect_identical(b$table$status, codes$table$status)
  expect_error(clade_signal(tree, worded, method = "delta", min_tips = 6, max_tips = 20,
                            control = delta_control(states = c("grass", "seeds"))),
               "trait 'diet' has states that are not among the states given to delta_control(): 'insects'.",
               fixed = TRUE)
})

test_that("clade_signal mistakes give clear messages", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  cases <- list(
    list(quote(clade_signal(tree, x, method = "Pagel")), "method must be \"K\" or \"lambda\" or \"D\" or \"delta\"."),
    list(quote(clade_signal(c(tree, tree), x)),
         "clade_signal() takes one tree; the clades of a tree set differ from tree to tree, so call it on each tree (lapply(trees, clade_signal, traits, ...))."),
    list(quote(clade_signal(tree, x, nodes = 3)),
         "nodes '3' is not an internal node of tree; internal nodes are numbered 65 to 127 (tips are 1 to 64)."),
    list(quote(clade_signal(tree, x, nodes = c(70, 80, 70))), "nodes lists '70' more than once."),
    list(quote(clade_signal(tree, x, nodes = "root")), "nodes 'root' is not a node label of tree."),
    list(quote(clade_signal(tree, x, nodes = 70.5)),
         "nodes must be internal node numbers of tree (65 to 127) or node labels."),
    list(quote(clade_signal(tree, x, min_tips = 2)), "min_tips must be a whole number of at least 3."),
    list(quote(clade_signal(tree, x, min_tips = 20, max_tips = 10)),
         "max_tips (10) is below min_tips (20); no clade can meet both bounds."),
    list(quote(clade_signal(tree, x, min_tips = 60, max_tips = 63)),
         "No clades meet the size bounds; lower min_tips or increase max_tips."),
    list(quote(clade_signal(tree, x, nodes = c(70, 80), max_total_tips = 10)),
         "Selected clades exceed max_total_tips; use fewer nodes or disjoint clades."),
    list(quote(clade_signal(tree, x, max_total_tips = NA)),
         "max_total_tips must be one number of at least 1 (Inf for no limit)."),
    list(quote(clade_signal(tree, x, min_obs = 2)), "min_obs must be a whole number of at least 3."),
    list(quote(clade_signal(tree, x, signal_test = NA)), "signal_test must be TRUE or FALSE."),
    list(quote(clade_signal(tree, traits["body_size"], method = "delta")),
         "body_size looks continuous (it has non-integer values); a discrete character is a factor, a character vector or whole-number codes."),
    list(quote(clade_signal(tree, data.frame(a = letters[1:64], row.names = names(x)))),
         "traits must be numeric; 'a' is not (convert with as.numeric() or leave it out).")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a clade scan prints, summarises and plots", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$mixed[c(3, 17, 40)] <- NA
  k <- clade_signal(tree, traits, min_tips = 6, max_tips = 20)
  expect_snapshot({
    k
    summary(k)
  })
  expect_identical(as.data.frame(k), k$table)
  expect_identical(nrow(k$table), nrow(k$clades) * 2L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(k, trait = "mixed"), k)
  expect_identical(plot(k, trait = "mixed", node_labels = TRUE, show.tip.label = FALSE), k)
  expect_error(plot(k, trait = "size"), "trait 'size' is not among the traits of this result.",
               fixed = TRUE)
})

test_that("a long clade scan prints its first 20 clades and 6 traits, with labels and P values", {
  set.seed(11)
  tree <- ape::rtree(120)
  tree$node.label <- paste0("n", seq_len(tree$Nnode))
  traits <- matrix(rnorm(120 * 8), 120, 8, dimnames = list(tree$tip.label, paste0("x", 1:8)))
  k <- clade_signal(tree, traits, min_tips = 3, max_tips = 5, nsim = 19)
  expect_gt(nrow(k$clades), 20L)
  expect_snapshot(k)
})

test_that("per-clade K tests equal the whole-tree permutation test on each crown", {
  tree <- example_tree()
  x <- stats::setNames(example_traits()$body_size, rownames(example_traits()))
  set.seed(4)
  k <- clade_signal(tree, x, min_tips = 6, max_tips = 20, nsim = 99)
  # Each clade's test is a test of the crown alone, on the clade's stream.
  streams <- item_streams(4, nrow(k$clades))
  for (c in seq_len(nrow(k$clades))) {
    crown <- k$crowns[[c]]
    whole <- on_stream(streams[[c]],
                       phylo_signal(crown, x[crown$tip.label], nsim = 99, keep_sims = FALSE))
    expect_equal(k$table$P[c], whole$table$P)
  }
  expect_error(clade_signal(tree, x, method = "lambda", nsim = 9),
               "nsim asks for permutation tests of K or the nulls of D; for lambda use signal_test = TRUE.", fixed = TRUE)
})

test_that("clade heterogeneity calibrates each trait on its own pruned crowns", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$mixed[c(3, 17, 40)] <- NA
  for (method in c("K", "lambda")) {
    fit <- clade_signal(tree, traits, method = method, min_tips = 6, max_tips = 20)
    set.seed(9)
    het <- clade_heterogeneity(fit, nsim = 30)
    streams <- item_streams(9, length(fit$traits))
    for (t in seq_along(fit$traits)) {
      rows <- fit$table[fit$table$trait == fit$traits[t], ]
      # Each crown pruned to the trait's species, in crown order, compiled.
      values <- lapply(fit$crowns, function(crown) {
        v <- traits[crown$tip.label, t]
        stats::setNames(v[!is.na(v)], crown$tip.label[!is.na(v)])
      })
      records <- lapply(seq_along(fit$crowns), function(c) {
        crown <- fit$crowns[[c]]
        tw_compile(if (length(values[[c]]) == length(crown$tip.label)) crown else
          ape::keep.tip(crown, names(values[[c]])))
      })
      row <- het$table[t, ]
      if (method == "K") {
        expect_equal(row$observed, stats::sd(log(rows$estimate)))
        direct <- on_stream(streams[[t]], tw_call("heterogeneity_calibrate_cpp", records,
                                                  row$observed, 30L, 64L, TRUE))
        expect_identical(c(row$P, row$MCSE_P), c(direct$P_BM, direct$MCSE_P_BM))
        expect_identical(het$null[[t]], direct$null)
      } else {
        expect_equal(row$observed, stats::sd(rows$estimate))
        direct <- on_stream(streams[[t]], tw_call("heterogeneity_lambda_calibrate_cpp", records,
                                                  unname(values), row$observed, 30L, TRUE, FALSE,
                                                  NA_real_))
        expect_identical(c(row$P, row$lambda_common), c(direct$P_heterogeneity, direct$lambda_common))
        expect_identical(het$null[[t]], direct$null)
      }
    }
    expect_true(all(het$table$P > 0 & het$table$P <= 1))
  }
})

test_that("clade heterogeneity refuses what it cannot test", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  k <- clade_signal(tree, x, nodes = c(70L, 90L))
  one <- clade_signal(tree, x, nodes = 70L)
  delta <- clade_signal(tree, traits["diet_state"], method = "delta", nodes = c(70L, 90L),
                        control = delta_control(sim = 200))
  cases <- list(
    list(quote(clade_heterogeneity(list())), "x must be a result of clade_signal()."),
    list(quote(clade_heterogeneity(delta)),
         "clade_heterogeneity() tests K, lambda and D; delta has no calibrated null here."),
    list(quote(clade_heterogeneity(k, nsim = 1)), "nsim must be a whole number of at least 2."),
    list(quote(clade_heterogeneity(k, reml = NA)), "reml must be TRUE or FALSE."))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  untested <- clade_heterogeneity(one, nsim = 5)
  expect_identical(untested$table$clades, 1L)
  expect_true(is.na(untested$table$P))
  expect_output(print(untested), "not tested (fewer than 2 clades with a value): 'x'", fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(untested), "no simulated spreads for 'x'", fixed = TRUE)
  set.seed(3)
  het <- clade_heterogeneity(k, nsim = 20)
  expect_identical(plot(het), het)
  expect_output(print(summary(het)), sprintf("%d of 1 traits differ among clades at P < 0.05",
                                              sum(het$table$P < 0.05)), fixed = TRUE)
})

test_that("clade D agrees with phylo_d on each crown and feeds its calibration", {
  tree <- example_tree()
  binary <- example_traits()["habitat_binary"]
  set.seed(6)
  d <- clade_signal(tree, binary, method = "D", min_tips = 6, max_tips = 20, nsim = 4000)
  for (c in seq_len(nrow(d$clades))) {
    crown <- d$crowns[[c]]
    whole <- phylo_d(crown, stats::setNames(binary[crown$tip.label, 1], crown$tip.label), nsim = 4000,
                     keep_sims = FALSE)
    # Two independent sets of 4000 null draws: D agrees to Monte Carlo error.
    expect_lt(abs(d$table$estimate[c] - whole$D), 0.1)
    expect_lt(abs(d$table$P_random[c] - whole$P_random), 0.03)
  }
  # The calibration sees the same crowns and states, drawn in the same order.
  records <- lapply(d$crowns, tw_compile)
  states <- lapply(d$crowns, function(crown) binary[crown$tip.label, 1])
  set.seed(7)
  het <- clade_heterogeneity(d, nsim = 50)
  direct <- on_stream(item_streams(7, 1L)[[1L]],
                      tw_call("heterogeneity_d_calibrate_cpp", records, states, 4000L, 50L, TRUE, TRUE))
  expect_identical(het$table$observed, direct$dispersion)
  expect_identical(c(het$table$P, het$table$q_common), c(direct$P_heterogeneity, direct$q_common))
  expect_identical(het$null[[1]], direct$null)
  logical <- data.frame(habitat = binary$habitat_binary == 1, row.names = rownames(binary))
  set.seed(6)
  expect_identical(clade_signal(tree, logical, method = "D", min_tips = 6, max_tips = 20,
                                nsim = 4000)$table$estimate, d$table$estimate)
  expect_error(clade_signal(tree, example_traits()["body_size"], method = "D"),
               "D needs binary traits coded 0/1; 'body_size' is not (recode, for example as.integer(x == \"present\")).",
               fixed = TRUE)
  expect_error(clade_signal(tree, binary, method = "D", nsim = 1),
               "nsim must be a whole number of at least 2.", fixed = TRUE)
})

test_that("scanning the clades in groups gives the results and draws of one scan", {
  tree <- example_tree()
  traits <- example_traits()
  two <- traits[c("body_size", "mixed")]
  two$mixed[c(3, 17, 40)] <- NA
  binary <- data.frame(a = traits$habitat_binary, b = rev(traits$habitat_binary),
                       row.names = rownames(traits))
  runs <- list(
    function(...) clade_signal(tree, two, min_tips = 6, max_tips = 20, nsim = 49, ...),
    function(...) clade_signal(tree, two, method = "lambda", min_tips = 6, max_tips = 20,
                               signal_test = TRUE, ...),
    function(...) clade_signal(tree, binary, method = "D", min_tips = 6, max_tips = 20, nsim = 50, ...),
    function(...) clade_signal(tree, traits["diet_state"], method = "delta", min_tips = 6, max_tips = 20,
                               control = delta_control(sim = 300), ...))
  for (run in runs) {
    set.seed(8)
    whole <- run()
    after_whole <- stats::runif(1)
    set.seed(8)
    grouped <- run(memory_mb = 1e-6, progress = TRUE)
    expect_identical(grouped$table, whole$table)
    expect_identical(stats::runif(1), after_whole)
  }
})

test_that("a crown whose deepest sister tips are tied has no lambda; two peaks are noted", {
  tree <- ape::read.tree(text = paste0("(((a:1,b:1):1,(c:1.5,d:1.5):0.5,e:2):1,",
                                       "((f:1,g:1):1,(h:1.5,i:1.5):0.5,j:2):1);"))
  x <- c(a = 1, b = 1, c = 3, d = 0, e = 2, f = 1, g = 1.4, h = 3, i = 0, j = 2)
  nodes <- ape::getMRCA(tree, c("a", "e"))
  nodes <- c(nodes, ape::getMRCA(tree, c("f", "j")))
  res <- clade_signal(tree, x, method = "lambda", nodes = nodes, min_tips = 3, signal_test = TRUE)
  expect_identical(res$table$status, c("unbounded", "ok"))
  expect_identical(res$table$message[1], paste(
    "the likelihood grows without limit as lambda approaches its upper bound: sister tips a and b",
    "have identical values"))
  expect_true(is.na(res$table$estimate[1]) && is.na(res$table$P[1]))
  expect_output(print(res), "1 unbounded", fixed = TRUE)
  # A crown whose likelihood has two peaks keeps "ok" and says so.
  set.seed(477)
  crown <- ape::rcoal(10)
  y <- rnorm(10) + drop(t(chol(ape::vcv(crown))) %*% rnorm(10))
  names(y) <- crown$tip.label
  two <- clade_signal(crown, y, method = "lambda", nodes = 11L, min_tips = 3)
  expect_identical(two$table$status, "ok")
  expect_identical(two$table$message, "the likelihood has 2 peaks on [0, upper]; the highest is reported")
  expect_equal(two$table$estimate, phylo_signal(crown, y, method = "lambda")$table$lambda,
               tolerance = 1e-10)
  expect_output(print(two), "1 clade/trait row with more than one likelihood peak", fixed = TRUE)
})

test_that("clade scans and calibrations give the same results for any plan and grouping", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  tree <- example_tree()
  traits <- example_traits()
  cont <- traits[c("body_size", "mixed")]
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  run <- function(...) {
    set.seed(21)
    k <- clade_signal(tree, cont, min_tips = 6, max_tips = 20, nsim = 49, ...)
    d <- clade_signal(tree, traits["habitat_binary"], method = "D", min_tips = 6, max_tips = 20,
                      nsim = 200, ...)
    lambda <- clade_signal(tree, cont, method = "lambda", min_tips = 6, max_tips = 20,
                           signal_test = TRUE, ...)
    list(k = k$table, d = d$table, lambda = lambda$table,
         het = clade_heterogeneity(k, nsim = 20)$table, after = stats::runif(1))
  }
  one <- run()
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  # A clade per group (a tiny memory budget) and a bar over groups.
  expect_identical(run(memory_mb = 1e-4), one)
  expect_identical(run(progress = TRUE), one)
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), one)
  future::plan(future::sequential)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
})

test_that("scans with standard errors that draw nothing leave an unseeded generator unseeded, on workers too", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  set.seed(3)
  tree <- ape::rcoal(120)
  X <- matrix(stats::rnorm(240), 120, dimnames = list(tree$tip.label, c("a", "b")))
  SE <- matrix(stats::runif(240, 0.05, 0.2), 120, dimnames = dimnames(X))
  saved <- .Random.seed
  on.exit(assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
  scans <- list(
    K = function() clade_signal(tree, X, min_tips = 10, max_tips = 40, nsim = 0, se = SE)$table,
    lambda = function() clade_signal(tree, X, method = "lambda", min_tips = 10, max_tips = 40,
                                     signal_test = TRUE, se = SE)$table)
  alone <- lapply(scans, function(scan) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) rm(".Random.seed", envir = globalenv())
    out <- scan()
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    out
  })
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  for (m in names(scans)) expect_identical(expect_warning(scans[[m]](), NA), alone[[m]])
})
