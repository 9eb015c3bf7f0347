#' @references Adams, D. C. (2014) A generalized K statistic for estimating
#'   phylogenetic signal from shape and other high-dimensional multivariate
#'   data. *Systematic Biology* 63, 685-697. \doi{10.1093/sysbio/syu030}
