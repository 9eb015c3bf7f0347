#' @references Ives, A. R., Midford, P. E. and Garland, T. (2007) Within-species
#'   variation and measurement error in phylogenetic comparative methods.
#'   *Systematic Biology* 56, 252-270. \doi{10.1080/10635150701313830}
