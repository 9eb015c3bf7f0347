# Bundled example data and small fixtures for the exported functions.
example_tree <- function() {
  ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
}
example_traits <- function() {
  read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"), row.names = 1)
}
named <- function(values, tree) stats::setNames(values, tree$tip.label)
