# Bundled example data and small fixtures for the exported functions.
example_tree <- function() {
  ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
}
example_traits <- function() {
  read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"), row.names = 1)
}
named <- function(values, tree) stats::setNames(values, tree$tip.label)

# Runs the lines of `code` in a fresh Rscript that loads tarnwick from the
# private library of this session (library(tarnwick, lib.loc = ...)) and,
# like its future workers, sees only the site library otherwise.
run_with_private_library <- function(code) {
  lib <- dirname(getNamespaceInfo("tarnwick", "path"))
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("library(tarnwick, lib.loc = %s)", deparse(lib)), code), script)
  env <- c(R_LIBS = "", R_LIBS_USER = "", R_LIBS_SITE = paste(.Library.site, collapse = ":"))
  processx::run(file.path(R.home("bin"), "Rscript"), script, env = c("current", env),
                error_on_status = FALSE)
}

# Evaluates `code` with the package's function `name` replaced by `value`.
with_binding <- function(name, value, code) {
  ns <- asNamespace("tarnwick")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  assign(name, value, envir = ns)
  code
}

# The streams clade scans and calibrations give their clades or traits
# after set.seed(seed): one draw of the generator, then consecutive
# L'Ecuyer-CMRG streams.
item_streams <- function(seed, n) {
  set.seed(seed)
  tarnwick:::replicate_streams(n)
}

# `expr` evaluated on the generator state `stream`; the state before is put back.
on_stream <- function(stream, expr) {
  before <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", before, envir = globalenv()))
  assign(".Random.seed", stream, envir = globalenv())
  expr
}

# A small observed character on a random tree with a bank of simulated
# patterns, for the nuisance-rate workspace.
nuisance_data <- function(k = 2, n_tip = 9, n_sim = 25, seed = 11) {
  set.seed(seed)
  tree <- ape::rtree(n_tip)
  tree$edge.length <- tree$edge.length + 0.05
  states <- letters[seq_len(k)]
  draw <- function() stats::setNames(sample(states, n_tip, TRUE), tree$tip.label)
  x <- draw()
  bank <- vapply(seq_len(n_sim), function(i) draw(), character(n_tip))
  rownames(bank) <- tree$tip.label
  centre <- -n_tip * log(k) + stats::rnorm(n_sim + 1, sd = 0.3)
  list(tree = tree, x = x, bank = bank, proposal = cbind(centre - 0.01, centre + 0.01),
       tail = stats::runif(n_sim) < 0.4)
}
