#' tarnwick: fast phylogenetic signal
#'
#' The package's compiled routines are registered for `.Call` under the names
#' `_tarnwick_<routine>`; R code calls them through the native symbol objects
#' that `useDynLib(.registration = TRUE)` creates in the namespace.
#' @keywords internal
#' @importFrom ape keep.tip
"_PACKAGE"
