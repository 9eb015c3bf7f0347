#' @references Fritz, S. A. and Purvis, A. (2010) Selectivity in mammalian
#'   extinction risk and threat types: a new measure of phylogenetic signal
#'   strength in binary traits. *Conservation Biology* 24, 1042-1051.
#'   \doi{10.1111/j.1523-1739.2010.01455.x}
