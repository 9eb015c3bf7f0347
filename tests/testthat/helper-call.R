# Calls a registered routine by its implementation name.
tw_call <- function(routine, ...) {
  .Call(paste0("_tarnwick_", routine), ..., PACKAGE = "tarnwick")
}

# Compiles an ape tree into the compiled tree record.
tw_compile <- function(tree) {
  tw_call("compile_tree_cpp", tree$edge, tree$edge.length, length(tree$tip.label))
}
