#' @references Blomberg, S. P., Garland, T. and Ives, A. R. (2003) Testing for
#'   phylogenetic signal in comparative data: behavioral traits are more
#'   labile. *Evolution* 57, 717-745. \doi{10.1111/j.0014-3820.2003.tb00285.x}
