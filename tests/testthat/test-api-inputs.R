# What users pass and pass back: names that are not strings, tables without
# traits, and results or workspaces edited after they were made.

test_that("names that are not strings and tables without traits get a message", {
  tree <- example_tree()
  traits <- example_traits()
  diet <- stats::setNames(traits$diet_state, rownames(traits))
  with_species <- cbind(species = rownames(traits), traits)
  bank <- cbind(s1 = diet)
  na_row <- traits["habitat_binary"]
  attr(na_row, "row.names")[1] <- NA_character_
  cases <- list(
    list(quote(phylo_signal(tree, with_species, species = identity)),
         "species must be the name of the species column of traits (one string)."),
    list(quote(phylo_signal(tree, with_species, species = globalenv())),
         "species must be the name of the species column of traits (one string)."),
    list(quote(phylo_d(tree, with_species["habitat_binary"], species = c("a", "b"))),
         "species must be the name of the species column of traits (one string)."),
    list(quote(nuisance_workspace(tree, diet, bank, proposal = c(0, 0), tail = TRUE, levels = identity)),
         "levels must be a vector of the 2 to 8 states (for example c(\"a\", \"b\", \"c\")), without NA or repeats."),
    list(quote(nuisance_workspace(tree, diet, bank, proposal = c(0, 0), tail = TRUE, levels = c(1, 1, 2))),
         "levels must be a vector of the 2 to 8 states (for example c(\"a\", \"b\", \"c\")), without NA or repeats."),
    list(quote(phylo_d(tree, traits["habitat_binary"], state1 = identity)),
         "state1 must be one state of traits (a string, a number or TRUE/FALSE)."),
    list(quote(clade_signal(tree, traits[0])), "traits has no trait columns; give at least one trait."),
    list(quote(phylo_signal(tree, as.matrix(traits)[, 0])), "traits has no trait columns; give at least one trait."),
    list(quote(phylo_signal(tree, with_species["species"], species = "species")),
         "traits has no trait columns; give at least one trait."),
    list(quote(phylo_signal(tree, stats::setNames(diet, replace(names(diet), 3, NA)), method = "lambda")),
         "traits has values without a species name (NA or \"\"); name every value by its tip label."),
    list(quote(phylo_signal(tree, unname(traits[1:2]))), "traits has unnamed columns; name every trait column."),
    list(quote(phylo_d(tree, na_row)),
         "traits has rows without a species name (NA or \"\"); name every row by its tip label."),
    list(quote(clade_signal(tree, traits["habitat_binary"], method = "D", nsim = 1e8)),
         paste0("100,000,000 simulations of each null per clade would need 3.0 GiB, more than the memory ",
                "budget of 512 MiB (the option tarnwick.memory_mb); use a smaller nsim.")),
    list(quote(clade_signal(tree, traits["body_size"], min_tips = Inf)),
         "min_tips must be a whole number no larger than 2147483647.")
  )
  for (case in cases) {
    expect_error(suppressMessages(eval(case[[1]])), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("an edited clade_signal() result is refused by the field that was changed", {
  tree <- example_tree()
  traits <- example_traits()
  k <- clade_signal(tree, traits[c("body_size", "mixed")], min_tips = 6, max_tips = 20)
  edit <- function(field, value) {
    y <- k
    y[field] <- list(value)
    y
  }
  unnamed <- k$crowns
  unnamed[[1]] <- unclass(unname(unnamed[[1]]))
  cases <- list(
    method = edit("method", NULL), method = edit("method", c("K", "lambda")),
    traits = edit("traits", character()), traits = edit("traits", c("body_size", NA)),
    X = edit("X", k$X[, 1, drop = FALSE]), crowns = edit("crowns", unnamed),
    crowns = edit("crowns", list()), tips = edit("tips", k$tips[-1]),
    tips = edit("tips", lapply(k$tips, `+`, 1000L)), table = edit("table", k$table[-1, ]),
    table = edit("table", k$table[c("trait", "estimate")]), min_obs = edit("min_obs", Inf)
  )
  for (i in seq_along(cases)) {
    expect_error(clade_heterogeneity(cases[[i]], nsim = 9),
                 paste0("x was changed after clade_signal() made it, or comes from another version of ",
                        "tarnwick (its $", names(cases)[i], " is not as clade_signal() leaves it); run ",
                        "clade_signal() again."), fixed = TRUE, info = i)
  }
  d <- clade_signal(tree, traits["habitat_binary"], method = "D", min_tips = 6, max_tips = 20, nsim = 20)
  d$nsim <- 1
  expect_error(clade_heterogeneity(d, nsim = 9), "(its $nsim is not", fixed = TRUE)
  expect_error(clade_heterogeneity(k, nsim = Inf), "nsim must be a whole number no larger than 2147483647.",
               fixed = TRUE)
  expect_error(clade_heterogeneity(k, nsim = 1e9),
               paste0("1,000,000,000 null simulations kept for every trait (keep_null = TRUE) would need 14.9 GiB, ",
                      "more than the memory budget of 512 MiB (the option tarnwick.memory_mb); use a smaller ",
                      "nsim or keep_null = FALSE."), fixed = TRUE)
})

test_that("a nuisance workspace whose fields were changed is refused", {
  set.seed(1)
  tree <- ape::rtree(8)
  x <- stats::setNames(rep(c("a", "b"), 4), tree$tip.label)
  bank <- cbind(s1 = x, s2 = rev(x))
  rownames(bank) <- tree$tip.label
  ws <- nuisance_workspace(tree, x, bank, proposal = rep(0, 3), tail = c(TRUE, FALSE))
  expect_s3_class(rate_box_bound(ws, 0.5, 1), "tarnwick_rate_box")
  message <- paste0("workspace was changed after nuisance_workspace() made it, or comes from another ",
                    "version of tarnwick (its $handle, $model or $n_rates is not what the workspace was ",
                    "prepared for); prepare it again with nuisance_workspace().")
  for (field in list(list("model", "ARD"), list("n_rates", 6L), list("handle", NULL), list("handle", "a"))) {
    y <- ws
    y[field[[1]]] <- list(field[[2]])
    expect_error(rate_box_bound(y, 0.5, 1), message, fixed = TRUE, info = field[[1]])
  }
})

test_that("caper's comparative.data and geiger's treedata() results are taken as they come", {
  tree <- example_tree()
  traits <- example_traits()
  set.seed(4)
  base <- phylo_signal(tree, traits[c("body_size", "mixed")], nsim = 19)
  together <- list(phy = tree, data = as.matrix(traits))
  set.seed(4)
  expect_identical(phylo_signal(together, c("body_size", "mixed"), nsim = 19)$table, base$table)
  expect_identical(ancestral_states(list(phy = tree, data = traits["diet_state"]))$logLik,
                   ancestral_states(tree, traits["diet_state"])$logLik)
  cases <- list(
    list(quote(phylo_d(together)),
         "traits is missing and tree$data has 4 columns; phylo_d() takes one character: name its column, for example traits = \"body_size\"."),
    list(quote(phylo_signal(tree)),
         "traits is missing; give the trait values named by tip label, or pass a comparative.data (caper) or treedata() (geiger) result as tree."),
    list(quote(phylo_signal(list(phy = 1, data = traits))),
         "tree holds no phylo in $phy and table in $data; pass them separately (tree = obj$phy, traits = obj$data).")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  skip_if_not_installed("caper")
  cd <- suppressWarnings(caper::comparative.data(tree, cbind(sp = rownames(traits), traits), "sp"))
  expect_s3_class(cd, "comparative.data")
  set.seed(4)
  expect_identical(phylo_signal(cd, c("body_size", "mixed"), nsim = 19)$table, base$table)
  set.seed(5)
  d <- phylo_d(cd, "habitat_binary", nsim = 50)
  set.seed(5)
  expect_identical(d$D, phylo_d(tree, traits["habitat_binary"], nsim = 50)$D)
  skip_if_not_installed("geiger")
  td <- geiger::treedata(tree, as.matrix(traits), warnings = FALSE)
  expect_identical(clade_signal(td, "body_size", min_tips = 6, max_tips = 20)$table,
                   clade_signal(tree, traits["body_size"], min_tips = 6, max_tips = 20)$table)
})

test_that("a species column is found without species =", {
  tree <- example_tree()
  traits <- example_traits()
  set.seed(6)
  base <- phylo_signal(tree, traits[c("body_size", "mixed")], nsim = 19)
  with_column <- data.frame(Species = rownames(traits), traits[c("body_size", "mixed")], row.names = NULL)
  set.seed(6)
  expect_identical(phylo_signal(tree, with_column, nsim = 19)$table, base$table)
  named_otherwise <- with_column
  names(named_otherwise)[1] <- "binomial"
  set.seed(6)
  expect_message(res <- phylo_signal(tree, named_otherwise, nsim = 19),
                 "traits: species taken from its column 'binomial', whose values are tip labels; give species = to choose another column.",
                 fixed = TRUE)
  expect_identical(res$table, base$table)
  d_frame <- data.frame(species = rownames(traits), habitat = traits$habitat_binary)
  set.seed(7)
  expect_identical(phylo_d(tree, d_frame, nsim = 30)$D,
                   { set.seed(7); phylo_d(tree, traits["habitat_binary"], nsim = 30)$D })
})

test_that("print counts the tips each trait dropped for want of a value", {
  tree <- example_tree()
  traits <- example_traits()[c("body_size", "mixed")]
  traits$body_size[1:3] <- NA
  shown <- capture.output(print(phylo_signal(tree, traits, nsim = 9)))
  expect_true("  tips without a value (NA or absent from the data), dropped trait by trait: body_size 3" %in% shown)
  shown <- capture.output(print(phylo_signal(tree, example_traits()["mixed"], nsim = 9)))
  expect_false(any(grepl("dropped trait by trait", shown, fixed = TRUE)))
})

test_that("one-character fits count the tips they dropped for want of a value", {
  tree <- example_tree()
  traits <- example_traits()
  gappy <- traits[-(1:2), ]
  gappy$habitat_binary[1] <- gappy$diet_state[1] <- NA
  line <- "  3 tips of the tree without a value (NA or absent from the data) dropped"
  fits <- list(
    D = function(x) phylo_d(tree, x["habitat_binary"], nsim = 9),
    Mk = function(x) ancestral_states(tree, x["diet_state"]),
    delta = function(x) phylo_delta(tree, x["diet_state"], sim = 200, burn = 20, thin = 2, nsim = 0))
  for (f in names(fits)) {
    set.seed(1)
    fit <- suppressMessages(fits[[f]](gappy))
    expect_identical(fit$dropped, 3L, label = f)
    expect_true(line %in% capture.output(print(fit)), label = f)
    set.seed(1)
    full <- fits[[f]](traits)
    expect_identical(full$dropped, 0L, label = f)
    expect_false(any(grepl("without a value", capture.output(print(full)), fixed = TRUE)), label = f)
  }
})

test_that("the data named by its former name x still runs, with one warning", {
  tree <- example_tree()
  traits <- example_traits()
  bin <- stats::setNames(traits$habitat_binary, rownames(traits))
  diet <- stats::setNames(traits$diet_state, rownames(traits))
  nd <- nuisance_data()
  fast <- delta_control(sim = 200, burn = 20, thin = 2)
  cases <- list(
    list(fun = phylo_d, data = bin, tree = tree, more = list(nsim = 20), key = identity),
    list(fun = ancestral_states, data = diet, tree = tree, more = list(), key = identity),
    list(fun = phylo_delta, data = diet, tree = tree, more = list(control = fast, nsim = 2),
         key = identity),
    # A workspace holds a compiled handle: compare what it bounds.
    list(fun = nuisance_workspace, data = nd$x, tree = nd$tree,
         more = list(bank = nd$bank, proposal = nd$proposal, tail = nd$tail),
         key = function(ws) rate_box_bound(ws, 0.8, 1.25))
  )
  for (case in cases) {
    set.seed(1)
    new <- do.call(case$fun, c(list(case$tree, traits = case$data), case$more))
    set.seed(1)
    expect_warning(old <- do.call(case$fun, c(list(case$tree, x = case$data), case$more)),
                   "argument 'x' is deprecated; use 'traits'.", fixed = TRUE)
    expect_identical(case$key(old), case$key(new))
    expect_error(do.call(case$fun, c(list(case$tree, traits = case$data, x = case$data), case$more)),
                 "traits and x are the same argument (x is its former name); give traits only.",
                 fixed = TRUE)
  }
  # A tree set warns once, not once per tree, and its trees get the data.
  trees <- structure(list(tree, tree), class = "multiPhylo")
  warnings <- character()
  res <- withCallingHandlers(phylo_d(trees, x = bin, nsim = 20), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, "argument 'x' is deprecated; use 'traits'.")
  expect_identical(nrow(res$failed), 0L)
})
