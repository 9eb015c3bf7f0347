# Every ordinary mistake of a user gets a message that names the problem and
# the fix, raised in R before any compiled routine runs.

test_that("user mistakes give clear messages", {
  tree <- example_tree()
  traits <- example_traits()
  x <- stats::setNames(traits$body_size, rownames(traits))
  bin <- stats::setNames(traits$habitat_binary, rownames(traits))
  diet <- stats::setNames(traits$diet_state, rownames(traits))
  no_lengths <- tree
  no_lengths$edge.length <- NULL
  poly <- ape::di2multi(tree, tol = 0.01)
  zero <- tree
  zero$edge.length[5] <- 0
  few <- x
  few[-(1:2)] <- NA
  negative <- tree
  negative$edge.length[3] <- -0.1
  twice <- tree
  twice$tip.label[2] <- twice$tip.label[1]
  tabled <- cbind(size = x)
  rownames(tabled)[2] <- rownames(tabled)[1]
  worded <- data.frame(size = traits$body_size, diet = c("herb", "carn")[traits$habitat_binary + 1],
                       row.names = rownames(traits))
  cases <- list(
    list(quote(phylo_signal(list(), x)),
         "tree must be an ape 'phylo' object; read one with ape::read.tree() or convert it with ape::as.phylo()."),
    list(quote(phylo_signal(no_lengths, x)),
         "tree has no branch lengths; give it lengths (for example ape::compute.brlen(tree)) before measuring phylogenetic signal."),
    list(quote(phylo_signal(tree, unname(x))),
         "traits has no names; name it by tip label (names(traits) <- tree$tip.label if it is in tip order)."),
    list(quote(phylo_signal(tree, stats::setNames(x, paste0("z", 1:64)))),
         "no species of traits match the tip labels of tree (traits has 'z1', 'z2', 'z3' and 61 more; tree has 'sp01', 'sp02', 'sp03' and 61 more); check that the names are tip labels."),
    list(quote(phylo_signal(negative, x)),
         "tree has missing, infinite or negative branch lengths; every edge needs a finite length of at least 0."),
    list(quote(phylo_signal(twice, x)), "tree has duplicated tip labels ('sp01'); tip labels must be unique."),
    list(quote(phylo_signal(tree, tabled)),
         "traits names some species more than once ('sp01'); give one row per species."),
    list(quote(phylo_signal(tree, unname(tabled))),
         "traits has no row names; name the rows by tip label (rownames(traits) <- tree$tip.label if they are in tip order)."),
    list(quote(phylo_signal(tree, data.frame(size = unname(x)))),
         "traits has no species names; give the species as row names or name the species column with species = \"...\"."),
    list(quote(phylo_signal(tree, c(x, sp01 = 1))),
         "traits names some species more than once ('sp01'); give one value per species."),
    list(quote(phylo_signal(tree, list(x))),
         "traits must be a named vector, a matrix or a data frame with species as row names."),
    list(quote(phylo_signal(tree, replace(x, 4, Inf))),
         "traits contains infinite or NaN values; use NA for a missing value."),
    list(quote(phylo_signal(tree, worded)),
         "traits must be numeric; 'diet' is not (convert with as.numeric() or leave it out)."),
    list(quote(phylo_signal(tree, few)),
         "trait 'few' has fewer than 3 species with values after dropping NA; K needs at least 3."),
    list(quote(phylo_signal(zero, x)),
         "tree has 1 zero-length tip branch ('sp02'); K needs every tip branch longer than 0 (give it a small positive length or leave that species out)."),
    list(quote(phylo_d(replace(zero, "edge.length", list(replace(zero$edge.length, 4, 0))), bin)),
         "tree has 2 zero-length tip branches ('sp01', 'sp02'); D needs every tip branch longer than 0 (give them a small positive length or leave those species out)."),
    list(quote(phylo_signal(replace(tree, "edge.length", list(replace(tree$edge.length, 1, 1e-305))), x)),
         "tree has branch lengths from 1e-305 to 0.461, a range too wide to compute K with in double precision; treat the shortest as 0 or rescale them."),
    list(quote(phylo_signal(tree, x * 0)),
         "trait 'trait' is constant; K is undefined for a trait without variation."),
    list(quote(phylo_signal(tree, x, nsim = 0)), "nsim must be a whole number of at least 1."),
    list(quote(phylo_signal(tree, x, threads = 1.5)), "threads must be a whole number of at least 1."),
    list(quote(phylo_signal(tree, x, method = "D")), "method must be \"K\" or \"lambda\" or \"Kmult\"."),
    list(quote(phylo_signal(tree, x, keep_sims = NA)), "keep_sims must be TRUE or FALSE."),
    list(quote(phylo_d(tree, bin, progress = "yes")),
         "progress must be TRUE or FALSE (or NULL to decide by the size of the run)."),
    list(quote(phylo_signal(tree, traits, species = "sp")), "species = 'sp' is not a column of traits."),
    list(quote(phylo_signal(tree, x, memory_mb = 0)), "memory_mb must be one positive number of MiB."),
    list(quote(phylo_d(tree, diet)),
         "traits must be a binary trait; it has 3 states ('1', '2', '3'), D needs two (recode it, for example traits == \"3\")."),
    list(quote(phylo_d(tree, x)),
         "traits looks continuous (it has non-integer values); D needs a binary trait (recode it, for example as.integer(traits > median(traits)))."),
    list(quote(phylo_d(tree, bin * 0 + 1)),
         "traits has a single state (every species is 1); D needs two states."),
    list(quote(phylo_d(tree, bin, state1 = "yes")),
         "state1 must name one of the two states of traits: '0' or '1'."),
    list(quote(phylo_d(tree, traits)),
         "traits has 4 columns; phylo_d() takes one character, for example traits = setNames(df$trait, df$species)."),
    list(quote(ancestral_states(tree, x)),
         "traits looks continuous (it has non-integer values); a discrete character is a factor, a character vector or whole-number codes."),
    list(quote(ancestral_states(tree, diet * 0 + 2)),
         "traits has a single state ('2'); an Mk model needs at least two observed states."),
    list(quote(ancestral_states(tree, diet, model = "XYZ")),
         "model must be \"ER\" or \"SYM\" or \"ARD\"."),
    list(quote(ancestral_states(tree, diet, model = matrix(1, 2, 2))),
         "the rate index matrix must be 3 x 3 (one row and column per state)."),
    list(quote(ancestral_states(tree, diet, model = matrix(c(0, 1, 3, 1, 0, 3, 3, 3, 0), 3))),
         "the rate index matrix must number its rates 1, 2, ... without gaps."),
    list(quote(phylo_delta(tree, diet * 0 + 1)),
         "traits has a single state ('1'); delta needs at least two observed states."),
    list(quote(phylo_delta(tree, diet, burn = 20000)),
         "burn must not exceed sim (the burn-in is part of the chain)."),
    list(quote(phylo_delta(tree, diet, control = delta_control(states = 1:2))),
         "traits has states that are not among the states given to delta_control(): '3'."),
    list(quote(delta_control(se = -1)), "se must be one finite positive number."),
    list(quote(phylo_delta(tree, diet, control = list(sim = 500, iterations = 10))),
         "control must name settings of delta_control(); it does not know 'iterations'."),
    list(quote(phylo_delta(tree, diet, control = list(500))), "control must name settings of delta_control().")
  )
  for (case in cases) {
    expect_error(suppressMessages(eval(case[[1]])), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
})

test_that("species missing on either side are reported once, with the first few listed", {
  tree <- example_tree()
  x <- stats::setNames(example_traits()$body_size, rownames(example_traits()))
  x <- c(x[-(1:7)], extra1 = 1, extra2 = 2)
  expect_message(phylo_signal(tree, x, nsim = 9),
                 paste0("2 species of traits not in the tree were dropped ('extra1', 'extra2'); ",
                        "7 tips of the tree without data were dropped ('sp01', 'sp02', 'sp03', ",
                        "'sp04', 'sp05' and 2 more)."), fixed = TRUE)
})
