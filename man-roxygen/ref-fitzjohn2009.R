#' @references FitzJohn, R. G., Maddison, W. P. and Otto, S. P. (2009) Estimating
#'   trait-dependent speciation and extinction rates from incompletely
#'   resolved phylogenies. *Systematic Biology* 58, 595-611.
#'   \doi{10.1093/sysbio/syp067}
