# tarnwick demo: phylogenetic signal on the bundled example (64 species).
# Each numbered script in this folder adds one analysis; they share the
# objects defined here.
suppressPackageStartupMessages(library(tarnwick))
showcase_dir <- system.file("showcase", package = "tarnwick")
tree <- ape::read.tree(system.file("extdata", "example_tree.nwk", package = "tarnwick"))
traits <- read.csv(system.file("extdata", "example_traits.csv", package = "tarnwick"))
traits <- traits[match(tree$tip.label, traits$species), ]
rownames(traits) <- traits$species
tw_call <- function(routine, ...) .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
section <- function(title) cat("\n==", title, "==\n")
set.seed(1)
cat("tarnwick demo:", length(tree$tip.label), "species,", ncol(traits) - 1, "traits\n")
for (step in sort(list.files(showcase_dir, pattern = "^[0-9]+-.*\\.R$", full.names = TRUE))) {
  sys.source(step, envir = environment())
}
