#' @references Lewis, P. O. (2001) A likelihood approach to estimating phylogeny
#'   from discrete morphological character data. *Systematic Biology* 50,
#'   913-925. \doi{10.1080/106351501753462876}
#'
#'   Pagel, M. (1994) Detecting correlated evolution on phylogenies: a general
#'   method for the comparative analysis of discrete characters. *Proceedings
#'   of the Royal Society B* 255, 37-45. \doi{10.1098/rspb.1994.0006}
